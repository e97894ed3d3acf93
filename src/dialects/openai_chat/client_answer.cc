// OpenAI-form answers written from the daemon's chat replies.
#include "dialects/openai_chat/client_answer.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "common/json_helpers.h"
#include "common/json_reader.h"
#include "common/json_writer.h"
#include "common/owned.h"

namespace {

// These mark the content of a reply whose status is outside 2xx. Text after the first may be JSON
// and goes to read_provider_error; text after the second is copied as plain words.
constexpr std::string_view PROVIDER_ERROR_PREFIX = "Provider Error: ";
constexpr std::string_view REQUEST_ERROR_PREFIX = "Request Error: ";

// The view borrows the string's bytes, so it holds only while the JSON object lives. Taking the
// length from json-c keeps any NUL byte inside the string.
std::string_view text_of(json_object *string)
{
  return {json_object_get_string(string),
          static_cast<size_t>(json_object_get_string_len(string))};
}

// Writes the bytes raw, for JSON punctuation and ready-made text. False means memory ran out;
// callers chain these calls with &&, so the first failure stops the writing and leaves out partly
// written.
bool append_text(byte_buffer *out, std::string_view text)
{
  return out->append(text.data(), text.size());
}

// Writes text as a quoted, escaped JSON string. Words from a client or provider must go through
// here, not append_text, or a quote in them would break the JSON.
bool append_string(byte_buffer *out, std::string_view text)
{
  return append_json_string(out, text.data(), text.size());
}

// The error type OpenAI's clients expect for an HTTP status.
const char *type_for_status(int status)
{
  switch (status) {
    case 401:
      return "authentication_error";
    case 403:
      return "permission_error";
    case 404:
      return "not_found_error";
    case 429:
      return "rate_limit_error";
    default:
      // Reached by statuses without a case above: 503 gives api_error, 422 gives
      // invalid_request_error.
      return status >= 500 ? "api_error" : "invalid_request_error";
  }
}

// A string member of a provider's error object into field.
void take_error_text(json_object *object, const char *key, char *field,
                     size_t size)
{
  json_object *value = string_member(object, key);
  // An absent member leaves field as it was. append_openai_error writes an empty param or code as
  // null and replaces an empty type by one chosen from the status.
  if (value == nullptr) return;
  const std::string_view text = text_of(value);
  copy_error_text(field, size, text.data(), text.size());
}

// The words of a provider's error, from the text after "Provider Error: ":
// its error value in JSON (OpenAI's {message, type, param, code}, Anthropic's
// {type, message}), a JSON string, or plain words.
void read_provider_error(std::string_view text, client_error *error)
{
  // Plain words yield no JSON value, which leaves object and message null and leads to the last
  // copy below.
  const json_ptr value = read_json_value(text.data(), text.size());
  json_object *object = json_object_is_type(value.get(), json_type_object)
                            ? value.get()
                            : nullptr;
  json_object *message = string_member(object, "message");
  // An object counts as an error only with a string message. Without one, as in {"type":"x"}, its
  // whole JSON text becomes the message.
  if (message != nullptr) {
    const std::string_view words = text_of(message);
    copy_error_text(error->message, sizeof error->message, words.data(),
                    words.size());
    take_error_text(object, "type", error->type, sizeof error->type);
    take_error_text(object, "code", error->code, sizeof error->code);
    take_error_text(object, "param", error->param, sizeof error->param);
    return;
  }
  // The new view points into value, which lives until the function returns, so the copy below can
  // still read it.
  if (is_string(value.get())) text = text_of(value.get());
  copy_error_text(error->message, sizeof error->message, text.data(),
                  text.size());
}

bool contains(std::string_view text, std::string_view part)
{
  return text.find(part) != std::string_view::npos;
}

// The model of an answer: the answering row's when a fallback answered
// (the reply names it), else the one the client asked for.
bool append_model(byte_buffer *out, json_object *reply,
                  const openai_answer_names &names)
{
  // Both members are needed to name a row. With a null reply, as append_openai_text_event passes,
  // the client's own model name is written.
  json_object *row = string_member(reply, "provider");
  json_object *model = string_member(reply, "model");
  if (row == nullptr || model == nullptr)
    return append_string(out, names.model);
  // The id is joined in its own buffer so that it is escaped as one JSON string. Provider "ollama"
  // and model "m" give "ollama/m", the form append_openai_model lists.
  byte_buffer id;
  return append_text(&id, text_of(row)) && id.append("/", 1) &&
         append_text(&id, text_of(model)) &&
         append_json_string(out, id.data(), id.size());
}

// What every chunk begins with, up to the choices.
bool append_chunk_start(byte_buffer *out, json_object *reply,
                        const openai_answer_names &names)
{
  // A 64-bit count takes at most 20 characters with its sign, so 32 bytes hold it and the ending
  // NUL.
  char created[32];
  snprintf(created, sizeof created, "%" PRId64, names.created);
  // The JSON object is left open after the model. The caller adds its choices, closes the object
  // and ends the event with a blank line.
  return append_text(out, "data: {\"id\":") && append_string(out, names.id) &&
         append_text(out,
                     ",\"object\":\"chat.completion.chunk\",\"created\":") &&
         append_text(out, created) && append_text(out, ",\"model\":") &&
         append_model(out, reply, names);
}

// A chunk of one choice whose delta is the members written by write_delta
// (after "{"), with finish_reason (null: none yet).
template <typename Writer>
bool append_choice_chunk(byte_buffer *out, json_object *reply,
                         const openai_answer_names &names, Writer write_delta,
                         json_object *finish_reason)
{
  // write_delta supplies the members without the braces around them, so a writer that adds nothing
  // gives "delta":{}. The two newlines at the end close the server-sent event.
  return append_chunk_start(out, reply, names) &&
         append_text(out, ",\"choices\":[{\"index\":0,\"delta\":{") &&
         write_delta(out) && append_text(out, "},\"logprobs\":null,") &&
         append_text(out, "\"finish_reason\":") &&
         append_json_value(out, finish_reason) && append_text(out, "}]}\n\n");
}

// "usage" in OpenAI's words, from the reply's {"input_tokens",
// "output_tokens"[, "cached_tokens"]}. prompt_tokens counts the cached
// input too, as OpenAI's does.
bool append_usage(byte_buffer *out, json_object *usage,
                  const openai_answer_names &names)
{
  json_object *input = member(usage, "input_tokens");
  json_object *output = member(usage, "output_tokens");
  json_object *cached = member(usage, "cached_tokens");
  // Cached input is added only when the provider counts it apart and both counts are integers.
  // With input 100, cached 40 and output 10, prompt_tokens is 140 and total_tokens 150; when not
  // counted apart they are 100 and 110.
  const bool adds_cached = names.counts_cached_apart &&
                           json_object_is_type(input, json_type_int) &&
                           json_object_is_type(cached, json_type_int);
  char prompt[32];
  if (adds_cached)
    snprintf(prompt, sizeof prompt, "%" PRId64,
             json_object_get_int64(input) + json_object_get_int64(cached));
  // Where nothing is added, input is written as the JSON value it came as, so its own number text
  // is kept and a missing count becomes null. The prompt buffer is filled, and read, only when
  // adds_cached holds.
  if (!append_text(out, "{\"prompt_tokens\":") ||
      !(adds_cached ? append_text(out, prompt)
                    : append_json_value(out, input)) ||
      !append_text(out, ",\"completion_tokens\":") ||
      !append_json_value(out, output))
    return false;
  // The total is left out unless both counts are integers, as there is no sum to give otherwise.
  if (json_object_is_type(input, json_type_int) &&
      json_object_is_type(output, json_type_int)) {
    char total[32];
    snprintf(total, sizeof total, ",\"total_tokens\":%" PRId64,
             json_object_get_int64(input) + json_object_get_int64(output) +
                 (adds_cached ? json_object_get_int64(cached) : 0));
    if (!append_text(out, total)) return false;
  }
  // json-c holds JSON null as a null pointer, so a null cached count is left out just like an
  // absent one.
  if (cached != nullptr &&
      (!append_text(out, ",\"prompt_tokens_details\":{\"cached_tokens\":") ||
       !append_json_value(out, cached) || !append_text(out, "}")))
    return false;
  return append_text(out, "}");
}

// The reply's finish reason, or the one its content implies.
const char *finish_reason_of(json_object *reply)
{
  json_object *finish = string_member(reply, "finish_reason");
  // The provider's own reason wins, even when the reply carries calls. The returned text belongs
  // to the reply, so it must be used before the reply is released.
  if (finish != nullptr) return json_object_get_string(finish);
  return member(reply, "tool_calls") != nullptr ||
                 member(reply, "function_call") != nullptr
             ? "tool_calls"
             : "stop";
}

// One tool call of the reply ({id, type, function}) as a stream delta's
// element, with its index.
bool append_streamed_call(byte_buffer *out, json_object *call, size_t index)
{
  // The opening text takes 9 bytes and a 64-bit index at most 20 digits, so 48 bytes are enough.
  char head[48];
  snprintf(head, sizeof head, "{\"index\":%zu", index);
  if (!append_text(out, head)) return false;
  // Only these three members reach the stream; others kept on the call are dropped.
  // append_openai_completion, by contrast, writes the calls whole.
  for (const char *key : {"id", "type", "function"}) {
    json_object *value = member(call, key);
    if (value == nullptr) continue;
    if (!append_text(out, ",\"") || !append_text(out, key) ||
        !append_text(out, "\":") || !append_json_value(out, value))
      return false;
  }
  return append_text(out, "}");
}

// Reads a reply that must be a JSON object. The callers look at *read, not at the pointer, since a
// value of another type is still returned with a declined outcome.
json_ptr read_reply(std::string_view reply, outcome *read)
{
  json_ptr value;
  *read = read_json(reply.data(), reply.size(), &value);
  // Valid JSON such as [] or "x" holds none of the members the callers read, so it is declined
  // like unreadable text.
  if (*read == outcome::ok &&
      !json_object_is_type(value.get(), json_type_object))
    *read = outcome::declined;
  return value;
}

}  // namespace

// Sorts a reply into success or error, testing in turn for unreadable text, an "error" string and
// a status outside 2xx. Only lack of memory makes the call itself fail; an unreadable reply
// returns ok with is_error set. is_error is only ever raised here, so out should be freshly made.
outcome read_chat_outcome(std::string_view reply, chat_outcome *out)
{
  outcome read;
  const json_ptr value = read_reply(reply, &read);
  if (read == outcome::out_of_memory) return read;
  client_error &error = out->error;
  // Read before the error tests, so the wait is kept whichever of them applies. An absent or
  // non-numeric value leaves out->retry_after unchanged.
  json_object *retry_after = member(value.get(), "retry_after");
  if (json_object_is_type(retry_after, json_type_double) ||
      json_object_is_type(retry_after, json_type_int))
    out->retry_after = json_object_get_double(retry_after);
  json_object *status = typed_member(value.get(), "status", json_type_int);
  // A reply without an integer status counts as 200, so its error string alone decides whether it
  // failed.
  const int64_t status_value =
      status != nullptr ? json_object_get_int64(status) : 200;
  json_object *failure = string_member(value.get(), "error");
  if (read != outcome::ok) {
    out->is_error = true;
    set_client_error(&error, 502, nullptr, nullptr,
                     "the provider's answer could not be read");
  } else if (failure != nullptr) {
    // A transfer that failed, or a model list the provider refused.
    const std::string_view text = text_of(failure);
    out->is_error = true;
    // A status from 400 to 599 is passed on, so 429 stays 429. Otherwise the words decide: "timed
    // out" gives 504 and the rest 502, even where the status says 200.
    const int code =
        status != nullptr && status_value >= 400 && status_value <= 599
            ? static_cast<int>(status_value)
        : contains(text, "timed out") ? 504
                                      : 502;
    // The text goes in as an argument, never as the format, so a percent sign in it stays plain.
    // The precision bounds the view, which carries its own length.
    set_client_error(&error, code, nullptr, nullptr, "%.*s",
                     static_cast<int>(text.size()), text.data());
  } else if (status != nullptr && (status_value < 200 || status_value > 299)) {
    out->is_error = true;
    json_object *content = string_member(value.get(), "content");
    std::string_view text = content != nullptr ? text_of(content) : "";
    // Only error statuses can be handed to the client as they are. A 302 from the provider becomes
    // 502.
    error.status = status_value >= 400 && status_value <= 599
                       ? static_cast<int>(status_value)
                       : 502;
    if (text.starts_with(PROVIDER_ERROR_PREFIX)) {
      read_provider_error(text.substr(PROVIDER_ERROR_PREFIX.size()), &error);
    } else {
      // Text with neither prefix is copied whole; missing content gives an empty message.
      if (text.starts_with(REQUEST_ERROR_PREFIX))
        text.remove_prefix(REQUEST_ERROR_PREFIX.size());
      copy_error_text(error.message, sizeof error.message, text.data(),
                      text.size());
    }
  }
  // Each error branch above has set error.status by now, so both fields agree.
  out->status = out->is_error ? error.status : 200;
  return outcome::ok;
}

// Writes the bare error object, without event framing, so it serves as a whole body and, after
// "data: ", as a stream event.
bool append_openai_error(byte_buffer *out, const client_error &error)
{
  const char *type =
      error.type[0] != '\0' ? error.type : type_for_status(error.status);
  // An empty field means the provider gave no such detail, which the client is told as null, not
  // as "".
  auto optional = [out](const char *text) {
    return text[0] == '\0' ? append_text(out, "null")
                           : append_string(out, text);
  };
  return append_text(out, "{\"error\":{\"message\":") &&
         append_string(out, error.message) && append_text(out, ",\"type\":") &&
         append_string(out, type) && append_text(out, ",\"param\":") &&
         optional(error.param) && append_text(out, ",\"code\":") &&
         optional(error.code) && append_text(out, "}}");
}

// Turns a whole reply into one completion object. It does not look at "error" or "status", so
// errors have to be told apart with read_chat_outcome first. A declined reply returns before
// anything is written; after out_of_memory, out may hold part of the object.
outcome append_openai_completion(byte_buffer *out, std::string_view reply,
                                 const openai_answer_names &names)
{
  outcome read;
  const json_ptr value = read_reply(reply, &read);
  if (read != outcome::ok) return read;
  json_object *answer = value.get();
  json_object *content = member(answer, "content");
  json_object *tool_calls = typed_member(answer, "tool_calls", json_type_array);
  json_object *function_call = member(answer, "function_call");
  json_object *usage = typed_member(answer, "usage", json_type_object);
  // A call without words has null content, as OpenAI writes it.
  const bool is_empty_content =
      is_string(content) && json_object_get_string_len(content) == 0;
  // Only the local pointer changes; the reply still owns the string. Content "" beside tool calls
  // is written as null, while "" without a call stays "".
  if (is_empty_content && (tool_calls != nullptr || function_call != nullptr))
    content = nullptr;
  char created[32];
  snprintf(created, sizeof created, "%" PRId64, names.created);
  // The && order is the order of the members in the output. content and refusal are always
  // present, as null when there is none, while the calls and usage are left out when absent.
  const bool written =
      append_text(out, "{\"id\":") && append_string(out, names.id) &&
      append_text(out, ",\"object\":\"chat.completion\",\"created\":") &&
      append_text(out, created) && append_text(out, ",\"model\":") &&
      append_model(out, answer, names) &&
      append_text(out,
                  ",\"choices\":[{\"index\":0,\"message\":{\"role\":"
                  "\"assistant\",\"content\":") &&
      append_json_value(out, content) && append_text(out, ",\"refusal\":") &&
      append_json_value(out, member(answer, "refusal")) &&
      (tool_calls == nullptr || (append_text(out, ",\"tool_calls\":") &&
                                 append_json_value(out, tool_calls))) &&
      (function_call == nullptr || (append_text(out, ",\"function_call\":") &&
                                    append_json_value(out, function_call))) &&
      append_text(out, "},\"logprobs\":null,\"finish_reason\":") &&
      append_string(out, finish_reason_of(answer)) && append_text(out, "}]") &&
      (usage == nullptr ||
       (append_text(out, ",\"usage\":") && append_usage(out, usage, names))) &&
      append_text(out, "}");
  return written ? outcome::ok : outcome::out_of_memory;
}

// Writes one piece of text as it arrives. No reply exists yet at that point, hence the null reply
// and the client's own model name in the chunk.
bool append_openai_text_event(byte_buffer *out,
                              const openai_answer_names &names,
                              std::string_view text, bool with_role)
{
  return append_choice_chunk(
      out, nullptr, names,
      [&](byte_buffer *delta) {
        // The role goes ahead of the content in the same delta: with_role and "Hi" give
        // {"role":"assistant","content":"Hi"}.
        return (!with_role || append_text(delta, "\"role\":\"assistant\",")) &&
               append_text(delta, "\"content\":") && append_string(delta, text);
      },
      nullptr);
}

// Closes a stream from the finished reply. Chunks go out in a fixed order: role and text, refusal,
// tool calls, finish reason, usage, then the [DONE] mark. Each but the finish reason and the mark
// depends on the options or on what the reply holds.
outcome append_openai_stream_end(byte_buffer *out, std::string_view reply,
                                 const openai_answer_names &names,
                                 const stream_end_options &options)
{
  chat_outcome ended;
  if (read_chat_outcome(reply, &ended) == outcome::out_of_memory)
    return outcome::out_of_memory;
  // Errors are settled before any chunk is written, so a failed reply adds just one error event to
  // the stream.
  if (ended.is_error) {
    // No [DONE]: the client learns that the answer is not whole.
    return append_text(out, "data: ") &&
                   append_openai_error(out, ended.error) &&
                   append_text(out, "\n\n")
               ? outcome::ok
               : outcome::out_of_memory;
  }
  // The reply is parsed a second time because chat_outcome carries the status and error but not
  // the content, calls or usage needed below.
  outcome read;
  const json_ptr value = read_reply(reply, &read);
  if (read != outcome::ok) return read;
  json_object *answer = value.get();
  json_object *content = string_member(answer, "content");
  json_object *refusal = string_member(answer, "refusal");
  json_object *tool_calls = typed_member(answer, "tool_calls", json_type_array);
  json_object *usage = typed_member(answer, "usage", json_type_object);
  // Without with_text, neither content nor refusal is repeated in the closing chunks. Empty
  // content counts as no text.
  const bool has_text = options.with_text && content != nullptr &&
                        json_object_get_string_len(content) > 0;
  if ((options.with_role || has_text) &&
      !append_choice_chunk(
          out, answer, names,
          [&](byte_buffer *delta) {
            // A role wanted without text still gets a chunk, with "" as its content. When there is
            // text, the role goes with it whether or not with_role is set.
            return append_text(delta, "\"role\":\"assistant\",\"content\":") &&
                   append_string(delta, has_text ? text_of(content) : "");
          },
          nullptr))
    return outcome::out_of_memory;
  if (options.with_text && refusal != nullptr &&
      !append_choice_chunk(
          out, answer, names,
          [&](byte_buffer *delta) {
            return append_text(delta, "\"refusal\":") &&
                   append_string(delta, text_of(refusal));
          },
          nullptr))
    return outcome::out_of_memory;
  // All calls go out complete in a single chunk, not in fragments. Their place in the array
  // becomes their index: two calls get 0 and 1.
  if (tool_calls != nullptr &&
      !append_choice_chunk(
          out, answer, names,
          [&](byte_buffer *delta) {
            if (!append_text(delta, "\"tool_calls\":[")) return false;
            const size_t count = json_object_array_length(tool_calls);
            for (size_t i = 0; i < count; i++)
              if ((i > 0 && !append_text(delta, ",")) ||
                  !append_streamed_call(
                      delta, json_object_array_get_idx(tool_calls, i), i))
                return false;
            return append_text(delta, "]");
          },
          nullptr))
    return outcome::out_of_memory;
  // append_choice_chunk takes a JSON value, so the reason is wrapped in a new string that finish
  // owns. Null here means the allocation failed.
  const json_ptr finish(json_object_new_string(finish_reason_of(answer)));
  if (finish == nullptr ||
      !append_choice_chunk(
          out, answer, names, [](byte_buffer *) { return true; }, finish.get()))
    return outcome::out_of_memory;
  // The usage chunk has an empty choices array, which append_choice_chunk cannot write, so it is
  // put together here from the shared start.
  if (options.with_usage && usage != nullptr &&
      (!append_chunk_start(out, answer, names) ||
       !append_text(out, ",\"choices\":[],\"usage\":") ||
       !append_usage(out, usage, names) || !append_text(out, "}\n\n")))
    return outcome::out_of_memory;
  // Written last, and only once each chunk above has succeeded, as it tells the client the answer
  // is whole.
  return append_text(out, "data: [DONE]\n\n") ? outcome::ok
                                              : outcome::out_of_memory;
}

// Writes one element of the model list. Its id has the row/model form that append_model gives for
// an answering row; created is a fixed 0, and the row stands as the owner.
bool append_openai_model(byte_buffer *out, std::string_view row,
                         std::string_view model)
{
  byte_buffer id;
  return append_text(&id, row) && id.append("/", 1) &&
         append_text(&id, model) && append_text(out, "{\"id\":") &&
         append_json_string(out, id.data(), id.size()) &&
         append_text(out,
                     ",\"object\":\"model\",\"created\":0,\"owned_by\":") &&
         append_string(out, row) && append_text(out, "}");
}

bool append_openai_model_list(byte_buffer *out, std::string_view models)
{
  // models goes in raw, so it must already be elements in JSON, such as append_openai_model
  // writes, with commas between them. Empty text gives a valid empty list, "data":[].
  return append_text(out, "{\"object\":\"list\",\"data\":[") &&
         append_text(out, models) && append_text(out, "]}");
}
