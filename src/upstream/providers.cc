// Not yet built: the provider table arrives with request routing.
#include "upstream/providers.h"

static const provider_entry no_rows[1] = {};
const provider_entry *const provider_table = no_rows;
const char *VELTO_COMMAND_URL = "";

bool is_valid_host_setting(std::string_view) { return true; }

bool configure_provider_hosts(env_lookup_fn, const char **, const char **)
{
  return true;
}

const provider_entry *find_provider(std::string_view) { return nullptr; }
