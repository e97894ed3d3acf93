// One row of the provider table: where a provider lives and how it is spoken
// to. Everything that differs between providers is data in the row; no code
// compares provider names.
#pragma once

#include <cstdint>

// The dialect the row's provider speaks: how a chat is written for it and
// how its answers read. Each is a folder of src/dialects/, whose table
// (dialects/dialect.h) is the only code that tells them apart.
enum class chat_dialect : uint8_t {
  velto_backend,       // the body relayed as it stands (minus the credential)
                       // and the answer returned byte for byte
  openai_chat,         // chat-completions body; text in choices[0].message
  ollama,              // the chat-completions form; a native answer keeps its
                       // counts at its top level
  anthropic_messages,  // messages body; text in content blocks
};

// Where the credential goes.
enum class credential_style : uint8_t {
  bearer,   // "Authorization: Bearer <token>"
  api_key,  // "x-api-key: <token>"
};

// Where a provider's model-list answer keeps its names.
enum class model_list_shape : uint8_t {
  builtin,       // no endpoint: the row's default model is the list
  data_ids,      // {"data":[{"id":…},…]}
  models_names,  // {"models":[{"name":…},…]}
};

// How a model list spans several answers.
enum class model_list_paging : uint8_t {
  single,    // one answer holds the whole list
  after_id,  // pages of "limit" models: "has_more" and "last_id" lead to the
             // next page, asked for with "after_id"
};

struct provider_entry {
  const char *name;      // request "provider" key, compared byte for byte
  const char *chat_url;  // POST endpoint
  const char
      *models_url;  // GET endpoint, or null (answered from a built-in list)
  const char *default_model;  // used when the request names no model
  chat_dialect dialect;       // dialect_of(row) gives its functions
  credential_style credential;
  model_list_shape model_list;
  const char *fixed_header;  // a header line every request carries, or null
  model_list_paging paging = model_list_paging::single;
  // A streamed chat asks for its token counts with
  // "stream_options": {"include_usage": true}, which the provider documents;
  // providers that refuse unknown members, or send the counts anyway, leave
  // it out.
  bool stream_usage_option = false;
  // A streamed chunk may carry its counts as "usage" inside this member
  // rather than at its top level (Groq's "x_groq"); null: the top level only.
  const char *stream_usage_holder = nullptr;
  // Where a person conventionally keeps the row's credential: environment
  // variables, most preferred first, null-ended. Clients read VELTO_TOKEN
  // before these for every row; the velto backend's own variable is that
  // one.
  const char *key_variables[3] = {};
  // The answers count cached input apart from their input tokens (Anthropic:
  // cache reads and writes), not as a part of them; the cost reads it.
  bool counts_cached_apart = false;
  // A local server that answers without a credential.
  bool needs_no_key = false;
  // The server may speak HTTP/2, so a burst of requests waits for the
  // connection being set up and shares it. False for a server that only
  // speaks HTTP/1.1 (plain http): a request waiting there would only wait
  // for the other's answer, as such a connection never carries two at once.
  bool multiplexes = true;
};
