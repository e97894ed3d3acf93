// Model lists fetched from a provider's endpoint: the answer's array of model
// objects becomes the uniform {"models":[...]} reply, page by page for a
// paged row; an error status or an answer that is not JSON becomes the
// spaced error object.
#include "reply/provider_model_list.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/json_helpers.h"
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

static bool is_unreserved(unsigned char c)
{
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
         (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
}

// base + query + value, the value percent-encoded. Malloc'd, or null.
static char *url_with_query(const char *base, const char *query,
                            const char *value, size_t value_len)
{
  static constexpr char HEX[] = "0123456789ABCDEF";
  const size_t base_len = strlen(base);
  const size_t query_len = strlen(query);
  auto *url =
      static_cast<char *>(malloc(base_len + query_len + 3 * value_len + 1));
  if (url == nullptr) return nullptr;
  memcpy(url, base, base_len);
  memcpy(url + base_len, query, query_len);
  size_t len = base_len + query_len;
  for (size_t i = 0; i < value_len; i++) {
    const auto c = static_cast<unsigned char>(value[i]);
    if (is_unreserved(c)) {
      url[len++] = static_cast<char>(c);
    } else {
      url[len++] = '%';
      url[len++] = HEX[c >> 4];
      url[len++] = HEX[c & 0x0F];
    }
  }
  url[len] = '\0';
  return url;
}

char *model_list_first_url(const provider_entry *row)
{
  if (row == nullptr || row->models_url == nullptr) return nullptr;
  if (row->paging == model_list_paging::single) return strdup(row->models_url);
  return url_with_query(row->models_url, "?limit=", MODEL_LIST_PAGE_LIMIT,
                        strlen(MODEL_LIST_PAGE_LIMIT));
}

// The URL after a page that says it has more, or null: the row is not
// paged, the page is the last, or pages_read + 1 pages are all there may be.
// *out_of_memory is set when the URL cannot be made.
static char *next_page_url(const provider_entry *row, json_object *answer,
                           int pages_read, bool *out_of_memory)
{
  if (row == nullptr || row->paging != model_list_paging::after_id ||
      row->models_url == nullptr || pages_read + 1 >= MODEL_LIST_MAX_PAGES)
    return nullptr;
  json_object *has_more = nullptr;
  json_object *last_id = string_member(answer, "last_id");
  if (!json_object_object_get_ex(answer, "has_more", &has_more) ||
      !json_object_is_type(has_more, json_type_boolean) ||
      !json_object_get_boolean(has_more) || last_id == nullptr ||
      json_object_get_string_len(last_id) == 0)
    return nullptr;
  char query[64];
  snprintf(query, sizeof query, "?limit=%s&after_id=", MODEL_LIST_PAGE_LIMIT);
  char *url =
      url_with_query(row->models_url, query, json_object_get_string(last_id),
                     static_cast<size_t>(json_object_get_string_len(last_id)));
  if (url == nullptr) *out_of_memory = true;
  return url;
}

// { "error": text } in spaced form, as for a transport failure. Malloc'd,
// or null.
static char *error_reply_text(const char *text, size_t text_len, size_t *len)
{
  json_ptr reply(json_object_new_object());
  if (reply == nullptr ||
      !add_member(reply.get(), "error",
                  json_object_new_string_len(text, static_cast<int>(text_len))))
    return nullptr;
  return json_text_to_heap(reply.get(), JSON_C_TO_STRING_SPACED, len);
}

model_list_page read_model_list_page_from(const provider_entry *row,
                                          long status, json_object *answer,
                                          const char *body, size_t body_len,
                                          int pages_read)
{
  model_list_page page;
  if (answer == nullptr || !is_success_status(status)) {
    size_t text_len = 0;
    owned_text text(http_error_text("Provider error: ", status, answer, body,
                                    body_len, &text_len));
    if (text != nullptr)
      page.error_reply.reset(
          error_reply_text(text.get(), text_len, &page.error_reply_len));
    page.out_of_memory = page.error_reply == nullptr;
    return page;
  }
  page.names.reset(json_object_new_array());
  if (page.names == nullptr ||
      !collect_page_names(answer, row, page.names.get())) {
    page.names.reset();
    page.out_of_memory = true;
    return page;
  }
  page.next_url.reset(
      next_page_url(row, answer, pages_read, &page.out_of_memory));
  if (page.out_of_memory) page.names.reset();
  return page;
}

model_list_page read_model_list_page(const provider_entry *row, long status,
                                     const char *answer, size_t answer_len,
                                     int pages_read)
{
  json_ptr parsed = parse_answer(answer, answer_len);
  return read_model_list_page_from(row, status, parsed.get(), answer,
                                   answer_len, pages_read);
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
  model_list_page page =
      read_model_list_page(row, status, answer, answer_len, 0);
  if (page.out_of_memory) return nullptr;
  if (page.error_reply != nullptr) {
    *len = page.error_reply_len;
    return page.error_reply.release();
  }
  return model_list_reply_text(page.names.get(), len);
}
