// Messages requests on the door, to the row their model names.
#include "http/messages_request.h"

#include <cstring>

#include "common/body_text.h"
#include "common/heap_text.h"
#include "common/json_helpers.h"
#include "common/json_reader.h"
#include "dialects/chat_form.h"
#include "dialects/dialect.h"
#include "http/model_name.h"
#include "providers/row_table.h"

// The first row that speaks the messages form itself, which takes a bare
// model when no default row is set: an agent's own model names reach it
// with no setting.
static const provider_entry *messages_form_row()
{
  // Table order decides when several rows speak this form.
  for (size_t i = 0; i < row_count(); i++)
    if (speaks_form(row_at(i), chat_dialect::anthropic_messages))
      return row_at(i);
  return nullptr;
}

// The body for a row of the messages form: as it came when the model it
// names is the row's own name for it, else with that name in "model".
static outcome relayed_body(std::string_view body, json_object *request,
                            std::string_view model, bool names_row,
                            sized_text *out)
{
  // The client's bytes are copied unparsed, so spacing, member order and number spelling reach the
  // provider unchanged.
  if (!names_row) {
    out->text.reset(copy_to_heap(body.data(), body.size()));
    out->len = body.size();
    return *out ? outcome::ok : outcome::out_of_memory;
  }
  // The new string is made from model before the member is replaced, which matters because model
  // may point into the very string being replaced. The body is then written out again from the
  // parsed object.
  if (!add_member(request, "model",
                  json_object_new_string_len(model.data(),
                                             static_cast<int>(model.size()))))
    return outcome::out_of_memory;
  return write_body_text(request, out);
}

// Picks the row first, then takes one of three ways out: the body relayed, the row and model
// alone, or a chat-form request. *out may be partly filled on any result but ok.
outcome read_messages_request(std::string_view body,
                              const provider_entry *default_row,
                              bool translates, messages_request *out,
                              request_error *error)
{
  const dialect &form = dialect_named(chat_dialect::anthropic_messages);
  out->form = &form;
  json_ptr request;
  const char *why = nullptr;
  const outcome read = read_json(body.data(), body.size(), &request, &why);
  // Passed on before the general refusal, so that a shortage of memory isn't reported to the
  // client as bad JSON.
  if (read == outcome::out_of_memory) return read;
  if (read != outcome::ok)
    return refuse(error, "the body is not JSON: %s", why != nullptr ? why : "");
  json_object *model = string_member(request.get(), "model");
  if (model == nullptr) return refuse(error, "model must be a string");
  // Borrowed from request, as are choice.model and usually bare, so the parsed body has to stay
  // alive until the function returns.
  const std::string_view name(
      json_object_get_string(model),
      static_cast<size_t>(json_object_get_string_len(model)));
  model_choice choice;
  // The first call fails only when the name has no known row in front and default_row is null. The
  // second then repeats the lookup with the first messages-form row as fallback, and fails only if
  // there is no such row.
  if (!choose_model_row(name, default_row, &choice) &&
      !choose_model_row(name, messages_form_row(), &choice))
    return refuse(error,
                  "the model names no provider: write it as \"row/model\"");
  // choose_model_row returns the whole name for a bare model and a shorter tail after "row/", so
  // unequal sizes mean a row was named. For "velto/m1" that is 2 against 8.
  const bool names_row = choice.model.size() != name.size();
  // "row/" with nothing after it stands for the row's default model.
  const std::string_view bare =
      choice.model.empty() ? std::string_view(choice.row->default_model)
                           : choice.model;
  out->model_id.reset(model_id_text(choice.row->name, bare));
  if (out->model_id == nullptr) return outcome::out_of_memory;
  out->row = choice.row;
  out->is_streamed = asks_for_stream(request.get());
  if (speaks_form(choice.row, chat_dialect::anthropic_messages)) {
    out->is_relayed = true;
    return relayed_body(body, request.get(), bare, names_row, &out->body);
  }
  // The caller gets the row, model_id and is_streamed, with is_relayed false and neither body nor
  // request filled.
  if (!translates) return outcome::ok;
  json_ptr chat;
  // The dialect fills *error itself when it declines, so its outcome goes back untouched.
  const outcome translated = form.read_request(request.get(), &chat, error);
  if (translated != outcome::ok) return translated;
  // Set after the translation, so the chat form carries the row's own model name and not the
  // "row/model" the client wrote.
  if (!add_member(chat.get(), "model",
                  json_object_new_string_len(bare.data(),
                                             static_cast<int>(bare.size()))) ||
      !add_member(chat.get(), "provider",
                  json_object_new_string(choice.row->name)))
    return outcome::out_of_memory;
  out->request = std::move(chat);
  return outcome::ok;
}

const dialect *messages_list_form(const http_request &request)
{
  std::string_view value;
  // Only the presence of either field counts; value is never looked at.
  if (!http_field_value(request, "anthropic-version", &value) &&
      !http_field_value(request, "x-api-key", &value))
    return nullptr;
  return &dialect_named(chat_dialect::anthropic_messages);
}
