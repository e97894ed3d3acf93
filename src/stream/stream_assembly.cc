// What every dialect's events share: parsing an event's data, the parts
// table by index, gathering texts within the bound; and the entry points,
// which hand each event to its dialect's reader. Owns everything in the
// assembly; borrows the events.
#include "stream/stream_assembly.h"

#include <cstring>
#include <new>
#include <utility>

#include "common/json_reader.h"

// Turns each event's data into a JSON object and hands it to the dialect's function table, which
// fills the assembly and later builds the answer. The parsed event stays in the assembly between
// calls because a delta may point into it. The helpers serve the dialect readers: one grows the
// parts table on demand, another charges gathered text to a single shared byte count.
static constexpr size_t FIRST_PART_SLOTS = 4;

outcome stream_parse_json(const char *text, size_t len, json_ptr *value)
{
  // Only memory failure is passed on; a text that does not parse shows up as a null value under
  // ok.
  const outcome read = read_json(text, len, value);
  return read == outcome::out_of_memory ? read : outcome::ok;
}

outcome stream_part_at(stream_assembly *assembly, int64_t index,
                       stream_part **part)
{
  if (index < 0 || static_cast<uint64_t>(index) >= STREAM_MAX_PARTS)
    return outcome::declined;
  const auto slot = static_cast<size_t>(index);
  if (slot < assembly->part_count) {
    *part = &assembly->parts[slot];
    return outcome::ok;
  }

  size_t count =
      assembly->part_count > 0 ? assembly->part_count * 2 : FIRST_PART_SLOTS;
  // Doubling may fall short of a distant index: with 4 slots, index 9 gives 8, raised here to 10.
  if (count <= slot) count = slot + 1;
  if (count > STREAM_MAX_PARTS) count = STREAM_MAX_PARTS;
  std::unique_ptr<stream_part[]> grown(new (std::nothrow) stream_part[count]);
  if (grown == nullptr) return outcome::out_of_memory;
  for (size_t i = 0; i < assembly->part_count; i++)
    grown[i] = std::move(assembly->parts[i]);
  // Growing moves the parts, so a stream_part pointer from an earlier call dangles afterwards.
  assembly->parts = std::move(grown);
  assembly->part_count = count;
  *part = &assembly->parts[slot];
  return outcome::ok;
}

outcome gather(stream_assembly *assembly, byte_buffer *buffer,
               json_object *string)
{
  const auto len = static_cast<size_t>(json_object_get_string_len(string));
  // Subtracting avoids overflow in the sum, and holds because gathered never passes max_bytes
  // here.
  if (len > assembly->max_bytes - assembly->gathered) return outcome::too_large;
  if (!buffer->append(json_object_get_string(string), len))
    return outcome::out_of_memory;
  assembly->gathered += len;
  return outcome::ok;
}

json_object *new_json_string(const byte_buffer &buffer)
{
  return json_object_new_string_len(buffer.text(),
                                    static_cast<int>(buffer.size()));
}

outcome stream_assembly_add(stream_assembly *assembly, const sse_event &event,
                            stream_delta *delta)
{
  *delta = {"", 0};
  // Frees the previous event, which ends the life of the last delta's text.
  assembly->event.reset();
  if (event.is_done) {
    assembly->is_complete = true;
    return outcome::ok;
  }
  // After an error the provider has nothing more to say that counts.
  if (assembly->error != nullptr) return outcome::ok;
  if (stream_parse_json(event.data, event.data_len, &assembly->event) !=
      outcome::ok)
    return outcome::out_of_memory;
  // JSON null arrives as a null pointer, fails this test too, and counts as skipped.
  if (!json_object_is_type(assembly->event.get(), json_type_object)) {
    assembly->skipped++;
    assembly->event.reset();
    return outcome::ok;
  }
  return assembly->events->add(assembly, assembly->event.get(), delta);
}

bool stream_assembly_is_finished(const stream_assembly *assembly)
{
  if (assembly->is_complete || assembly->error != nullptr) return true;
  return assembly->events->ends_at_finish_reason && assembly->finish != nullptr;
}

json_object *stream_assembly_answer(stream_assembly *assembly)
{
  return assembly->events->answer(assembly);
}
