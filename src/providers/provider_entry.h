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
  bearer,         // "Authorization: Bearer <token>"
  api_key,        // "x-api-key: <token>"
  azure_api_key,  // "api-key: <token>", as Azure OpenAI takes it
  none,           // nowhere: the server takes none, and is sent none
};

// Where a row comes from.
enum class row_source : uint8_t {
  builtin,  // the program's own table
  user,     // the user's providers file
};

// Where a provider's model-list answer keeps its names.
enum class model_list_shape : uint8_t {
  builtin,       // no endpoint: the row's model_names, else its default
                 // model, are the list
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
  // The server answers a chat with an event stream when asked. False: a
  // chat that asks for one goes without "stream", and its whole answer is
  // the reply (a stream of no deltas and its final frame).
  bool streams = true;
  // The path of the row's OpenAI-form embeddings endpoint on its host (the
  // HTTP door's POST /v1/embeddings), or null when it has none.
  const char *embeddings_path = nullptr;
  row_source source = row_source::builtin;
  // More header lines ("Name: value") every request carries, null-ended;
  // null: none.
  const char *const *extra_headers = nullptr;
  // A fixed model list, null-ended, for a server without a list endpoint
  // (model_list is builtin); null: the default model alone.
  const char *const *model_names = nullptr;
  // Where the state others keep per row lives (counters, the retry budget
  // and circuit, transfer caches): slot indexes their tables (ROW_SLOTS
  // entries). The rows of one name share a slot while any of them lives, so
  // that state outlives a reload that changes the row; generation tells the
  // slot's later name from an earlier one it held, whose state is stale.
  uint16_t slot = 0;
  uint32_t generation = 0;
  // Unique to this row for the life of the process: what is made from the
  // row's own fields (its header lines) is kept for this serial only.
  uint64_t serial = 0;
};

// The number of per-row state slots: the built-in rows, and room for the
// user's rows of the table in force and of tables that requests still use.
inline constexpr size_t ROW_SLOTS = 256;
