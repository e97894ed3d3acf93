// A dialect is how one family of providers is spoken to: the body a chat
// becomes, how its answers and a streamed answer's events read, and (for
// the doors that take requests in a provider's own form) how a client of
// that form is read and answered. Each dialect is a folder here with the
// same small set of functions behind one table; a provider row names its
// dialect once (providers/provider_entry.h), dialect_of gives that table,
// and no code outside src/dialects/ tells one dialect from another.
//
// Between two dialects a chat goes through one shared form, the chat form
// (chat_form.h), and an answer through one, the answer form
// (chat_answer.h): a new dialect is one more folder, never a translator per
// pair. A chat whose provider speaks the chat form itself passes as it came;
// so does a request a door reads in a dialect's own form for a row of that
// same dialect, which is this folder's to tell.
#pragma once

#include <json-c/json.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/byte_buffer.h"
#include "common/outcome.h"
#include "common/owned.h"
#include "common/request_error.h"
#include "dialects/chat_answer.h"
#include "providers/provider_entry.h"
#include "stream/stream_assembly.h"

// What an answer written for a client names besides the answer itself.
struct client_answer_names {
  const char *id;     // the answer's id
  const char *model;  // the model as the client may name it again
  int64_t created;    // seconds since the epoch
  // The answering row's input count holds its cached input too (its
  // dialect's input_includes_cached), which a form that counts the two
  // apart takes out.
  bool input_includes_cached = false;
};

// How far a stream written for a client has got. It starts empty; only the
// dialect's stream writers change it.
struct client_stream {
  bool has_begun = false;     // the stream's opening is out
  bool is_text_open = false;  // a text part takes the text deltas
  bool has_text = false;      // some text went out
  unsigned next_block = 0;    // the index of the next part
};

// How a row of the user's providers file that speaks a dialect is reached:
// its endpoints under the row's base URL and how they answer.
struct user_row_form {
  const char *word;         // what names the dialect in the file
  const char *chat_path;    // the chat endpoint, after the base URL
  const char *models_path;  // the model-list endpoint, likewise
  model_list_shape model_list;
  model_list_paging paging;
  credential_style credential;  // when the row names no "auth"
  const char *fixed_header;     // a line every request carries, or null
  bool stream_usage_option;     // when the row names no "stream_usage"
};

struct dialect {
  // ---- toward a provider ----

  // How a user's row of the dialect is reached; null: no user row speaks
  // it.
  const user_row_form *user_rows = nullptr;

  // True when a chat goes as the client wrote it and its answer comes back
  // byte for byte: the provider speaks the framed protocol's own form.
  bool relays_chats = false;

  // The endpoint where the row's provider takes relayed commands, which
  // then carry the daemon's key; null: a command is relayed to the row's
  // chat endpoint, with only the client's own token.
  const char *(*command_url)() = nullptr;

  // The body for a chat to row, written from the chat form (borrowed; a
  // relaying dialect drops the daemon's keys from it) into *body, plain
  // form. declined: the chat cannot be put into the dialect's form, and
  // *error says what and where.
  outcome (*write_request)(json_object *chat, const provider_entry *row,
                           sized_text *body, request_error *error) = nullptr;

  // The counts of a parsed answer (borrowed) in the answer form's shape
  // (dialects/usage.h); a new reference, or null when it has none.
  json_object *(*read_usage)(json_object *answer) = nullptr;

  // A parsed answer (borrowed) into the answer form, all but its usage.
  // declined: the answer is not in the dialect's shape.
  outcome (*read_answer)(json_object *answer, chat_answer *out) = nullptr;

  // The same, usage included, straight from an ordinary answer's text
  // without a tree of it; declined leaves the answer to be parsed and read
  // whole. Null: the dialect always reads the whole tree.
  outcome (*scan_answer)(const char *text, size_t len,
                         chat_answer *out) = nullptr;

  // How a streamed answer's events read, and the answer they add up to (in
  // the dialect's own shape, read by read_answer).
  const stream_events *events = nullptr;

  // The input count of its answers holds the input read from the provider's
  // cache too; false: the dialect counts the two apart.
  bool input_includes_cached = true;

  // ---- toward a client, for a door that takes the dialect's own form
  // (null until a door does) ----

  // A client's request (its parsed body, borrowed) in the dialect's form,
  // as the chat form in *chat. declined: *error says what cannot be read.
  outcome (*read_request)(json_object *request, json_ptr *chat,
                          request_error *error) = nullptr;

  // An answer in the dialect's form for its client, into *out.
  outcome (*write_answer)(const chat_answer &answer,
                          const client_answer_names &names,
                          byte_buffer *out) = nullptr;

  // A streamed answer for its client, in the dialect's events: what a text
  // delta adds (len 0: the stream's opening alone), as the client's form
  // shows text as it comes.
  outcome (*write_stream_text)(client_stream *stream,
                               const client_answer_names &names,
                               const char *text, size_t len,
                               byte_buffer *out) = nullptr;

  // The events that end the stream, from its whole answer: what the text
  // deltas did not carry, why it stopped, the counts, the end mark.
  // declined: the answer cannot be put into the form, and nothing is
  // written.
  outcome (*write_stream_end)(client_stream *stream, const chat_answer &answer,
                              const client_answer_names &names,
                              byte_buffer *out) = nullptr;

  // The event that ends a stream that failed after it began, in place of
  // its end mark, so that a client never takes a cut answer for a whole one.
  outcome (*write_stream_error)(client_stream *stream, long status,
                                const char *message,
                                byte_buffer *out) = nullptr;

  // An event that keeps a quiet stream from being taken for a dead one.
  outcome (*write_stream_ping)(client_stream *stream,
                               byte_buffer *out) = nullptr;

  // An error (an HTTP status and the daemon's words) in the dialect's form
  // for its client, into *out.
  outcome (*write_error)(long status, const char *message,
                         byte_buffer *out) = nullptr;

  // A model list in the dialect's form, of ids (an array of "row/model"
  // strings, borrowed), and one model of it.
  outcome (*write_model_list)(json_object *ids, byte_buffer *out) = nullptr;
  outcome (*write_model)(const char *id, byte_buffer *out) = nullptr;
};

// The table of a dialect, by its name.
const dialect &dialect_named(chat_dialect name);

// The dialect a providers file names word, or null; *name is its value.
const dialect *dialect_for_word(std::string_view word, chat_dialect *name);

// The words that name a dialect in a providers file, ", " between them.
std::string dialect_words();

// The table of row's dialect. A null row (an answer that belongs to no row)
// reads as the chat-completions dialect.
const dialect &dialect_of(const provider_entry *row);

// True when a request a door read in form goes to row as it came (less the
// model's row name): the row speaks that form itself.
bool speaks_form(const provider_entry *row, chat_dialect form);

// The body for a chat to row, written by its dialect (see write_request).
[[nodiscard]] outcome translate_chat(json_object *chat,
                                     const provider_entry *row,
                                     sized_text *body, request_error *error);
