// Not yet built: no usage, no records.
#include "reply/audit.h"

void extract_usage(client_conn *) {}

void write_audit_record(client_conn *, const char *, int) {}
