// Anthropic message events. message_start carries the message (id, usage
// with the input count); each content block comes as content_block_start,
// content_block_delta (text_delta, input_json_delta, thinking_delta;
// signature_delta and others are not gathered) and content_block_stop, by
// index; message_delta brings stop_reason and the cumulative usage;
// message_stop ends the stream; ping keeps it alive; error replaces the
// answer. Only text_delta text is shown. The answer is {"id":…,"type":
// "message","role":"assistant","content":[…],"stop_reason":…,"usage":{…}},
// or {"type":"error","error":{…}}.
#include <cstring>

#include "common/json_helpers.h"
#include "dialects/anthropic_messages/anthropic_messages.h"

static constexpr const char *INPUT_KEY = "input";

static bool is_input(const char *key)
{
  return key != nullptr && strcmp(key, INPUT_KEY) == 0;
}

// The member a block's gathered text becomes: its "text" or "thinking", or
// the "input" that a tool block's partial JSON builds; null for a block
// that gathers nothing (redacted_thinking).
static const char *text_key_of(json_object *block)
{
  json_object *type = member(block, "type");
  if (string_is(type, "text")) return "text";
  if (string_is(type, "thinking")) return "thinking";
  json_object *input = nullptr;
  if (json_object_object_get_ex(block, INPUT_KEY, &input)) return INPUT_KEY;
  return nullptr;
}

// Adds the members of usage to the kept counts: message_delta repeats them
// as running totals, so a later value replaces an earlier one.
static outcome merge_usage(stream_assembly *assembly, json_object *usage)
{
  if (!json_object_is_type(usage, json_type_object)) return outcome::ok;
  if (assembly->usage == nullptr) {
    assembly->usage.reset(json_object_new_object());
    if (assembly->usage == nullptr) return outcome::out_of_memory;
  }
  json_object_object_foreach(usage, key, value)
  {
    if (value == nullptr) continue;  // a null count says nothing new
    if (!add_member(assembly->usage.get(), key, json_object_get(value)))
      return outcome::out_of_memory;
  }
  return outcome::ok;
}

// The block an event's index names, in *part; declined (the event counted
// as skipped) when it names none that can be used.
static outcome indexed_part(stream_assembly *assembly, json_object *event,
                            stream_part **part)
{
  json_object *index = member(event, "index");
  const outcome found =
      json_object_is_type(index, json_type_int)
          ? stream_part_at(assembly, json_object_get_int64(index), part)
          : outcome::declined;
  if (found == outcome::declined) assembly->skipped++;
  return found;
}

// What an event whose block was not found adds up to: a skipped event ends
// nothing.
static outcome without_part(outcome found)
{
  return found == outcome::declined ? outcome::ok : found;
}

static void show(json_object *text, stream_delta *delta)
{
  *delta = {json_object_get_string(text),
            static_cast<size_t>(json_object_get_string_len(text))};
}

static outcome start_block(stream_assembly *assembly, json_object *event,
                           stream_delta *delta)
{
  stream_part *part = nullptr;
  const outcome found = indexed_part(assembly, event, &part);
  if (found != outcome::ok) return without_part(found);
  json_object *block = member(event, "content_block");
  if (!json_object_is_type(block, json_type_object)) {
    assembly->skipped++;
    return outcome::ok;
  }
  part->is_used = true;
  part->head.reset(json_object_get(block));
  part->text_key = text_key_of(block);
  part->text.reuse();
  // A block may start with some of its text already in it.
  if (part->text_key == nullptr || is_input(part->text_key)) return outcome::ok;
  json_object *text = member(block, part->text_key);
  if (!is_string(text)) return outcome::ok;
  const outcome status = gather(assembly, &part->text, text);
  if (status == outcome::ok && strcmp(part->text_key, "text") == 0)
    show(text, delta);
  return status;
}

static outcome add_to_block(stream_assembly *assembly, json_object *event,
                            stream_delta *delta)
{
  stream_part *part = nullptr;
  const outcome found = indexed_part(assembly, event, &part);
  if (found != outcome::ok) return without_part(found);
  if (!part->is_used) {  // a delta for a block that never started
    assembly->skipped++;
    return outcome::ok;
  }
  json_object *change = member(event, "delta");
  json_object *type = member(change, "type");
  json_object *text = nullptr;
  if (string_is(type, "text_delta")) {
    text = member(change, "text");
  } else if (string_is(type, "thinking_delta")) {
    text = member(change, "thinking");
  } else if (string_is(type, "input_json_delta")) {
    text = member(change, "partial_json");
  }
  if (!is_string(text)) return outcome::ok;
  const outcome status = gather(assembly, &part->text, text);
  if (status == outcome::ok && string_is(type, "text_delta")) show(text, delta);
  return status;
}

static outcome start_message(stream_assembly *assembly, json_object *event)
{
  json_object *message = member(event, "message");
  json_object *id = member(message, "id");
  if (id != nullptr) assembly->id.reset(json_object_get(id));
  json_object *stop_reason = member(message, "stop_reason");
  if (stop_reason != nullptr)
    assembly->finish.reset(json_object_get(stop_reason));
  return merge_usage(assembly, member(message, "usage"));
}

static outcome change_message(stream_assembly *assembly, json_object *event)
{
  json_object *stop_reason = member(member(event, "delta"), "stop_reason");
  if (stop_reason != nullptr)
    assembly->finish.reset(json_object_get(stop_reason));
  return merge_usage(assembly, member(event, "usage"));
}

outcome messages_read_event(stream_assembly *assembly, json_object *event,
                            stream_delta *delta)
{
  json_object *type = member(event, "type");
  if (string_is(type, "content_block_delta"))
    return add_to_block(assembly, event, delta);
  if (string_is(type, "content_block_start"))
    return start_block(assembly, event, delta);
  if (string_is(type, "message_start")) return start_message(assembly, event);
  if (string_is(type, "message_delta")) return change_message(assembly, event);
  if (string_is(type, "message_stop")) {
    assembly->is_complete = true;
  } else if (string_is(type, "error")) {
    json_object *error = member(event, "error");
    assembly->error.reset(json_object_get(error != nullptr ? error : event));
  }
  return outcome::ok;  // content_block_stop, ping, and the unknown
}

// --- the answer -------------------------------------------------------------

// The value a block's gathered text becomes: the text itself, or for a tool
// block the parsed input ({} when none arrived; the text as it stands when
// it does not parse, as in a stream cut short).
static json_object *gathered_value(stream_assembly * /*assembly*/,
                                   const stream_part &part)
{
  if (!is_input(part.text_key)) return new_json_string(part.text);
  if (part.text.size() == 0) {
    json_object *started = member(part.head.get(), INPUT_KEY);
    return started != nullptr ? json_object_get(started)
                              : json_object_new_object();
  }
  json_ptr input;
  if (stream_parse_json(part.text.text(), part.text.size(), &input) !=
      outcome::ok)
    return nullptr;
  return input != nullptr ? input.release() : new_json_string(part.text);
}

// The block as it started, its gathered member in the place it had there
// (or at the end).
static json_object *block(stream_assembly *assembly, const stream_part &part)
{
  json_object *block = json_object_new_object();
  if (block == nullptr) return nullptr;
  bool made = true;
  bool has_key = false;
  json_object_object_foreach(part.head.get(), key, value)
  {
    if (!made) break;
    if (part.text_key != nullptr && strcmp(key, part.text_key) == 0) {
      made = add_member(block, key, gathered_value(assembly, part));
      has_key = true;
    } else {
      made = value == nullptr ? json_object_object_add(block, key, nullptr) == 0
                              : add_member(block, key, json_object_get(value));
    }
  }
  if (made && part.text_key != nullptr && !has_key)
    made = add_member(block, part.text_key, gathered_value(assembly, part));
  if (!made) {
    json_object_put(block);
    return nullptr;
  }
  return block;
}

static json_object *content(stream_assembly *assembly)
{
  json_object *blocks = json_object_new_array();
  if (blocks == nullptr) return nullptr;
  for (size_t i = 0; i < assembly->part_count; i++) {
    const stream_part &part = assembly->parts[i];
    if (part.is_used && !append_element(blocks, block(assembly, part))) {
      json_object_put(blocks);
      return nullptr;
    }
  }
  return blocks;
}

static json_object *error_answer(const stream_assembly *assembly)
{
  json_object *answer = json_object_new_object();
  if (answer == nullptr) return nullptr;
  if (!add_member(answer, "type", json_object_new_string("error")) ||
      !add_kept(answer, "error", assembly->error)) {
    json_object_put(answer);
    return nullptr;
  }
  return answer;
}

json_object *messages_stream_answer(stream_assembly *assembly)
{
  if (assembly->error != nullptr) return error_answer(assembly);
  json_object *answer = json_object_new_object();
  if (answer == nullptr) return nullptr;
  const bool made =
      add_kept(answer, "id", assembly->id) &&
      add_member(answer, "type", json_object_new_string("message")) &&
      add_member(answer, "role", json_object_new_string("assistant")) &&
      add_member(answer, "content", content(assembly)) &&
      (assembly->finish != nullptr
           ? add_kept(answer, "stop_reason", assembly->finish)
           : json_object_object_add(answer, "stop_reason", nullptr) == 0) &&
      add_kept(answer, "usage", assembly->usage);
  if (!made) {
    json_object_put(answer);
    return nullptr;
  }
  return answer;
}
