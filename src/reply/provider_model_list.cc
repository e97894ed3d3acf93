// Model lists fetched from a provider's endpoint: the answer's array of model
// objects becomes the uniform {"models":[...]} reply, page by page for a
// paged row; an error status or an answer that is not JSON becomes the
// spaced error object.
#include "reply/provider_model_list.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/json_helpers.h"
#include "common/utf8.h"
#include "reply/model_list.h"
#include "reply/provider_answer.h"

namespace {

// Where a provider's answer keeps its model names.
struct model_list_location {
  const char *array_member;    // member of the top-level object
  const char *element_member;  // member of each array element
};

}  // namespace

static model_list_location location_of(const provider_entry *row)
{
  if (row != nullptr && row->model_list == model_list_shape::models_names)
    return {"models", "name"};
  return {"data", "id"};
}

// Appends every string element_member of the objects in array to names, in
// order. Other elements are skipped silently. False when memory runs out.
static bool collect_names(json_object *array, const char *element_member,
                          json_object *names)
{
  const size_t count = json_object_array_length(array);
  for (size_t i = 0; i < count; i++) {
    json_object *element = json_object_array_get_idx(array, i);
    json_object *name = string_member(element, element_member);
    if (name == nullptr) continue;
    // Shared with the answer: the reply array takes its own reference.
    if (json_object_array_add(names, json_object_get(name)) != 0) {
      json_object_put(name);
      return false;
    }
  }
  return true;
}

// Names in a top-level array of model objects: "id", or else "name".
static bool collect_array_names(json_object *array, json_object *names)
{
  const size_t count = json_object_array_length(array);
  for (size_t i = 0; i < count; i++) {
    json_object *element = json_object_array_get_idx(array, i);
    json_object *name = string_member(element, "id");
    if (name == nullptr) name = string_member(element, "name");
    if (name == nullptr) continue;
    if (json_object_array_add(names, json_object_get(name)) != 0) {
      json_object_put(name);
      return false;
    }
  }
  return true;
}

// The names of a parsed answer: the row's array member of an object, or a
// top-level array. Any other JSON value has none. False when memory runs
// out.
static bool collect_page_names(json_object *answer, const provider_entry *row,
                               json_object *names)
{
  if (json_object_is_type(answer, json_type_array))
    return collect_array_names(answer, names);
  const model_list_location shape = location_of(row);
  json_object *array = nullptr;
  if (!json_object_object_get_ex(answer, shape.array_member, &array) ||
      !json_object_is_type(array, json_type_array))
    return true;
  return collect_names(array, shape.element_member, names);
}

// The last model's id when the answer says more models follow it.
static json_object *more_after(json_object *answer)
{
  json_object *has_more = nullptr;
  json_object *last_id = string_member(answer, "last_id");
  if (!json_object_object_get_ex(answer, "has_more", &has_more) ||
      !json_object_is_type(has_more, json_type_boolean) ||
      !json_object_get_boolean(has_more) || last_id == nullptr ||
      json_object_get_string_len(last_id) == 0)
    return nullptr;
  return last_id;
}

// { "error": text } in spaced form, as for a transport failure, with the
// error status. Malloc'd, or null.
static char *error_reply_text(const char *text, size_t text_len, long status,
                              double retry_after, size_t *len)
{
  json_ptr reply(json_object_new_object());
  if (reply == nullptr ||
      !add_member(reply.get(), "error", new_utf8_string(text, text_len)) ||
      !add_error_status(reply.get(), status, retry_after))
    return nullptr;
  return json_text_to_heap(reply.get(), JSON_C_TO_STRING_SPACED, len);
}

outcome read_model_list_page(const provider_entry *row, long status,
                             const char *body, size_t body_len,
                             model_list_page *page, double retry_after)
{
  json_ptr answer;
  if (parse_answer(body, body_len, &answer) != outcome::ok)
    return outcome::out_of_memory;
  if (answer == nullptr || !is_success_status(status)) {
    size_t text_len = 0;
    owned_text text(http_error_text("Provider error: ", status, answer.get(),
                                    body, body_len, &text_len));
    if (text == nullptr) return outcome::out_of_memory;
    page->error_reply.text.reset(error_reply_text(
        text.get(), text_len, status, retry_after, &page->error_reply.len));
    return page->error_reply ? outcome::ok : outcome::out_of_memory;
  }
  page->names.reset(json_object_new_array());
  if (page->names == nullptr ||
      !collect_page_names(answer.get(), row, page->names.get())) {
    page->names.reset();
    return outcome::out_of_memory;
  }
  page->more_after.reset(json_object_get(more_after(answer.get())));
  return outcome::ok;
}

bool append_model_names(json_object *all, json_object *page)
{
  const size_t count = json_object_array_length(page);
  for (size_t i = 0; i < count; i++) {
    json_object *name = json_object_array_get_idx(page, i);
    if (json_object_array_add(all, json_object_get(name)) != 0) {
      json_object_put(name);
      return false;
    }
  }
  return true;
}

char *model_list_reply_text(json_object *names, size_t *len)
{
  json_ptr reply(json_object_new_object());
  if (reply == nullptr ||
      !add_member(reply.get(), "models", json_object_get(names)))
    return nullptr;
  return json_text_to_heap(reply.get(), JSON_C_TO_STRING_PLAIN, len);
}

char *model_list_reply(const provider_entry *row, long status,
                       const char *answer, size_t answer_len, size_t *len)
{
  model_list_page page;
  if (read_model_list_page(row, status, answer, answer_len, &page) !=
      outcome::ok)
    return nullptr;
  if (page.error_reply) {
    *len = page.error_reply.len;
    return page.error_reply.text.release();
  }
  return model_list_reply_text(page.names.get(), len);
}
