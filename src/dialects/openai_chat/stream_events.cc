// OpenAI-compatible chat-completion chunks. Each carries choices[].delta
// (content, refusal, tool_calls fragments by index, the legacy function_call
// in fragments) and finish_reason; usage
// comes in a chunk of its own (often with an empty choices array), or, for
// a row that names a holder, inside that member of the last chunk; a
// provider that fails mid-stream sends an "error" member. Only the choice
// with index 0 is assembled: it is the one the reply reads. The answer is
// {"choices":[{"index":0,"message":{...},"finish_reason":…}],"usage":{…}}.
#include <cstring>

#include "common/json_helpers.h"
#include "dialects/openai_chat/openai_chat.h"

// Keeps a shared reference to value in *slot when it is a non-empty string:
// fragments after the first may repeat a member or leave it empty.
static void keep_string(json_ptr *slot, json_object *value)
{
  if (is_string(value) && json_object_get_string_len(value) > 0)
    slot->reset(json_object_get(value));
}

static json_object *first_choice(json_object *chunk)
{
  json_object *choices = member(chunk, "choices");
  if (!json_object_is_type(choices, json_type_array)) return nullptr;
  for (size_t i = 0; i < json_object_array_length(choices); i++) {
    json_object *choice = json_object_array_get_idx(choices, i);
    json_object *index = member(choice, "index");
    // A provider that always answers one choice may leave its index out.
    if (index == nullptr || (json_object_is_type(index, json_type_int) &&
                             json_object_get_int64(index) == 0))
      return choice;
  }
  return nullptr;
}

// One tool_calls fragment; position is its place in the fragment's array,
// taken as its index when the fragment names none.
static outcome add_tool_call(stream_assembly *assembly, json_object *call,
                             size_t position)
{
  json_object *index = member(call, "index");
  int64_t at = static_cast<int64_t>(position);
  if (index != nullptr) {
    at = json_object_is_type(index, json_type_int)
             ? json_object_get_int64(index)
             : -1;
  }
  stream_part *part = nullptr;
  const outcome found = stream_part_at(assembly, at, &part);
  if (found == outcome::declined) {
    assembly->skipped++;
    return outcome::ok;
  }
  if (found != outcome::ok) return found;
  part->is_used = true;
  keep_string(&part->head, member(call, "id"));
  keep_string(&part->type, member(call, "type"));
  json_object *function = member(call, "function");
  keep_string(&part->name, member(function, "name"));
  json_object *arguments = member(function, "arguments");
  return is_string(arguments) ? gather(assembly, &part->text, arguments)
                              : outcome::ok;
}

// delta.content: a string, or (reasoning models) an array of parts whose
// "text" parts are the text, in order, as in a whole answer; thinking and
// other parts are never shown. The text this chunk adds is what it shows.
static outcome add_content(stream_assembly *assembly, json_object *content,
                           stream_delta *shown)
{
  const size_t start = assembly->text.size();
  if (is_string(content)) {
    const outcome status = gather(assembly, &assembly->text, content);
    if (status != outcome::ok) return status;
    assembly->has_text = true;
  } else if (json_object_is_type(content, json_type_array)) {
    for (size_t i = 0; i < json_object_array_length(content); i++) {
      json_object *part = json_object_array_get_idx(content, i);
      json_object *text = member(part, "text");
      if (!string_is(member(part, "type"), "text") || !is_string(text))
        continue;
      const outcome status = gather(assembly, &assembly->text, text);
      if (status != outcome::ok) return status;
      assembly->has_text = true;
    }
  }
  // The buffer stays as it is until the next chunk, which the delta does
  // not outlive.
  *shown = {assembly->text.text() + start, assembly->text.size() - start};
  return outcome::ok;
}

static outcome add_delta(stream_assembly *assembly, json_object *delta,
                         stream_delta *shown)
{
  const outcome added = add_content(assembly, member(delta, "content"), shown);
  if (added != outcome::ok) return added;
  json_object *refusal = member(delta, "refusal");
  if (is_string(refusal)) {
    const outcome status = gather(assembly, &assembly->refusal, refusal);
    if (status != outcome::ok) return status;
    assembly->has_refusal = true;
  }
  json_object *function_call = member(delta, "function_call");
  if (json_object_is_type(function_call, json_type_object)) {
    assembly->has_function_call = true;
    keep_string(&assembly->function_name, member(function_call, "name"));
    json_object *arguments = member(function_call, "arguments");
    if (is_string(arguments)) {
      const outcome status =
          gather(assembly, &assembly->function_arguments, arguments);
      if (status != outcome::ok) return status;
    }
  }
  json_object *calls = member(delta, "tool_calls");
  if (!json_object_is_type(calls, json_type_array)) return outcome::ok;
  for (size_t i = 0; i < json_object_array_length(calls); i++) {
    const outcome status =
        add_tool_call(assembly, json_object_array_get_idx(calls, i), i);
    if (status != outcome::ok) return status;
  }
  return outcome::ok;
}

outcome openai_chat_read_event(stream_assembly *assembly, json_object *chunk,
                               stream_delta *delta)
{
  json_object *error = member(chunk, "error");
  if (error != nullptr) {
    assembly->error.reset(json_object_get(error));
    return outcome::ok;
  }
  json_object *usage = member(chunk, "usage");
  if (usage == nullptr && assembly->usage_holder != nullptr)
    usage = member(member(chunk, assembly->usage_holder), "usage");
  if (json_object_is_type(usage, json_type_object))
    assembly->usage.reset(json_object_get(usage));
  json_object *choice = first_choice(chunk);
  if (choice == nullptr) return outcome::ok;
  json_object *finish = member(choice, "finish_reason");
  if (finish != nullptr) assembly->finish.reset(json_object_get(finish));
  return add_delta(assembly, member(choice, "delta"), delta);
}

// --- the answer -------------------------------------------------------------

// {"name":…,"arguments":…}
static json_object *function_of(const stream_part &part)
{
  json_object *function = json_object_new_object();
  if (function == nullptr) return nullptr;
  if (!add_member(function, "name",
                  part.name != nullptr ? json_object_get(part.name.get())
                                       : json_object_new_string("")) ||
      !add_member(function, "arguments", new_json_string(part.text))) {
    json_object_put(function);
    return nullptr;
  }
  return function;
}

// {"id":…,"type":"function","function":{…}}
static json_object *tool_call(const stream_part &part)
{
  json_object *call = json_object_new_object();
  if (call == nullptr) return nullptr;
  if (!add_kept(call, "id", part.head) ||
      !add_member(call, "type",
                  part.type != nullptr ? json_object_get(part.type.get())
                                       : json_object_new_string("function")) ||
      !add_member(call, "function", function_of(part))) {
    json_object_put(call);
    return nullptr;
  }
  return call;
}

// The assembled calls in index order; null when memory runs out.
static json_object *tool_calls(const stream_assembly *assembly)
{
  json_object *calls = json_object_new_array();
  if (calls == nullptr) return nullptr;
  for (size_t i = 0; i < assembly->part_count; i++) {
    if (assembly->parts[i].is_used &&
        !append_element(calls, tool_call(assembly->parts[i]))) {
      json_object_put(calls);
      return nullptr;
    }
  }
  return calls;
}

static bool has_tool_calls(const stream_assembly *assembly)
{
  for (size_t i = 0; i < assembly->part_count; i++)
    if (assembly->parts[i].is_used) return true;
  return false;
}

// The legacy {"name":…,"arguments":…} call; null when memory runs out.
static json_object *function_call(const stream_assembly *assembly)
{
  json_object *call = json_object_new_object();
  if (call == nullptr) return nullptr;
  if (!add_member(call, "name",
                  assembly->function_name != nullptr
                      ? json_object_get(assembly->function_name.get())
                      : json_object_new_string("")) ||
      !add_member(call, "arguments",
                  new_json_string(assembly->function_arguments))) {
    json_object_put(call);
    return nullptr;
  }
  return call;
}

// {"role":"assistant","content":…[,"tool_calls":[…]][,"function_call":{…}]
// [,"refusal":…]}
static json_object *message(const stream_assembly *assembly)
{
  json_object *message = json_object_new_object();
  if (message == nullptr) return nullptr;
  const bool has_calls =
      has_tool_calls(assembly) || assembly->has_function_call;
  // A turn that only called tools or refused has no text: null, as the
  // non-streamed answer has it.
  const bool has_content =
      assembly->has_text || (!has_calls && !assembly->has_refusal);
  const bool made =
      add_member(message, "role", json_object_new_string("assistant")) &&
      (has_content
           ? add_member(message, "content", new_json_string(assembly->text))
           : json_object_object_add(message, "content", nullptr) == 0) &&
      (!has_tool_calls(assembly) ||
       add_member(message, "tool_calls", tool_calls(assembly))) &&
      (!assembly->has_function_call ||
       add_member(message, "function_call", function_call(assembly))) &&
      (!assembly->has_refusal ||
       add_member(message, "refusal", new_json_string(assembly->refusal)));
  if (!made) {
    json_object_put(message);
    return nullptr;
  }
  return message;
}

// [{"index":0,"message":{…}[,"finish_reason":…]}]
static json_object *choices(const stream_assembly *assembly)
{
  json_object *choice = json_object_new_object();
  if (choice == nullptr) return nullptr;
  if (!add_member(choice, "index", json_object_new_int(0)) ||
      !add_member(choice, "message", message(assembly)) ||
      !add_kept(choice, "finish_reason", assembly->finish)) {
    json_object_put(choice);
    return nullptr;
  }
  json_object *choices = json_object_new_array();
  if (choices == nullptr) {
    json_object_put(choice);
    return nullptr;
  }
  if (!append_element(choices, choice)) {
    json_object_put(choices);
    return nullptr;
  }
  return choices;
}

json_object *openai_chat_stream_answer(stream_assembly *assembly)
{
  json_object *answer = json_object_new_object();
  if (answer == nullptr) return nullptr;
  const bool made = assembly->error != nullptr
                        ? add_kept(answer, "error", assembly->error)
                        : add_member(answer, "choices", choices(assembly)) &&
                              add_kept(answer, "usage", assembly->usage);
  if (!made) {
    json_object_put(answer);
    return nullptr;
  }
  return answer;
}

// A finish reason ends the chat-completions form's stream.
const stream_events OPENAI_CHAT_EVENTS = {openai_chat_read_event,
                                          openai_chat_stream_answer, true};
