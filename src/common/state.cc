// Storage of the process-wide state declared in state.h.
#include "common/state.h"

bool debug_mode;
bool audit_mode;
bool foreground_mode;
volatile sig_atomic_t stop_requested;
volatile sig_atomic_t reload_requested;

int listen_fd = -1;
int http_listen_fd = -1;
CURLSH *share_handle;
CURLM *multi_handle;
char socket_path[SOCKET_PATH_SIZE];
