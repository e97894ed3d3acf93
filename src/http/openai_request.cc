// Chat-completions requests on the door, to the row their model names.
#include "http/openai_request.h"

#include <cstdio>
#include <cstring>

#include "common/json_helpers.h"
#include "dialects/openai_chat/client_request.h"
#include "http/model_name.h"
#include "providers/providers.h"
#include "providers/row_table.h"

// Needs a size of at least 1 for the first NUL. Rows are appended until one doesn't fit; snprintf
// then leaves a cut but terminated text, and the listing stops there.
void list_row_choices(char *out, size_t size)
{
  size_t used = 0;
  out[0] = '\0';
  for (size_t i = 0; i < row_count(); i++) {
    const int written = snprintf(out + used, size - used, "%s%s/…",
                                 used == 0 ? "" : ", ", row_at(i)->name);
    // snprintf returns the length it wanted, not what it wrote. Adding that to used after a cut
    // would put it past size and make size - used wrap round.
    if (written < 0 || static_cast<size_t>(written) >= size - used) return;
    used += static_cast<size_t>(written);
  }
}

// The dialect reads and checks the body, then this resolves the model to a row and writes both
// back into the same chat object. *out gets its request last, by move, so on a failure it holds
// none.
outcome read_openai_request(std::string_view body,
                            const provider_entry *default_row,
                            openai_request *out, client_error *error)
{
  openai_client_request read;
  const outcome got =
      openai_chat_read_client_request(body.data(), body.size(), &read, error);
  // A refusal by the reader has already filled *error.
  if (got != outcome::ok) return got;
  json_object *model = member(read.chat.get(), "model");
  const std::string_view name(
      json_object_get_string(model),
      static_cast<size_t>(json_object_get_string_len(model)));
  model_choice choice;
  if (!choose_model_row(name, default_row, &choice)) {
    char rows[512];
    list_row_choices(rows, sizeof rows);
    // At most 200 bytes of the name are quoted, to keep a long one from crowding out the advice
    // that follows it.
    set_client_error(error, 400, "model_not_found", "model",
                     "The model '%.*s' names no provider: write it as "
                     "\"row/model\" (%s), or set VELTOD_HTTP_DEFAULT_PROVIDER",
                     static_cast<int>(name.size() > 200 ? 200 : name.size()),
                     name.data(), rows);
    return outcome::declined;
  }
  // "row/" alone is the row's default model.
  const std::string_view bare =
      choice.model.empty() ? std::string_view(choice.row->default_model)
                           : choice.model;
  // Built before the members are set: bare may point into the string that "model" holds, and
  // replacing that member can free it. For the same reason bare isn't used after the replacement.
  out->model_id.reset(model_id_text(choice.row->name, bare));
  if (out->model_id == nullptr ||
      !add_member(read.chat.get(), "model",
                  json_object_new_string_len(bare.data(),
                                             static_cast<int>(bare.size()))) ||
      !add_member(read.chat.get(), "provider",
                  json_object_new_string(choice.row->name)))
    return outcome::out_of_memory;
  // A pointer to the table's row, not a copy of it.
  out->row = choice.row;
  out->is_streamed = read.is_streamed;
  out->include_usage = read.include_usage;
  out->request = std::move(read.chat);
  return outcome::ok;
}
