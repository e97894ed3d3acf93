// One row of the provider table: where a provider lives and how it is spoken to.
#pragma once

struct provider_entry {
  const char *name;           // request "provider" key, compared byte for byte
  const char *chat_url;       // POST endpoint
  const char *models_url;     // GET endpoint, or null (answered from a built-in list)
  const char *default_model;  // used when the request names no model
  bool uses_api_key_header;   // "x-api-key" + "anthropic-version" instead of Bearer
};
