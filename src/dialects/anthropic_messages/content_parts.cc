// Content parts of the chat form and the blocks of the messages form they
// become. Images come as an image_url part holding a data: URL (base64 bytes
// with their media type) or an https: URL; the messages API takes both in
// an image block's "source". Audio and file parts have no equivalent, and
// neither has a part of a type neither form names.
#include "dialects/anthropic_messages/content_parts.h"

#include <strings.h>

#include <cstdio>
#include <cstring>

#include "common/json_helpers.h"

// The media types the messages API takes in a base64 image source.
static constexpr const char *IMAGE_MEDIA_TYPES[] = {"image/jpeg", "image/png",
                                                    "image/gif", "image/webp"};

static bool has_prefix(const char *text, size_t len, const char *prefix)
{
  const size_t prefix_len = strlen(prefix);
  return len >= prefix_len && strncasecmp(text, prefix, prefix_len) == 0;
}

// The canonical spelling of a media type the API takes (compared without
// regard to case, as media types are), or null.
static const char *known_media_type(const char *text, size_t len)
{
  for (const char *type : IMAGE_MEDIA_TYPES)
    if (strlen(type) == len && strncasecmp(text, type, len) == 0) return type;
  return nullptr;
}

// {"type":"base64","media_type":…,"data":…} from a data: URL of len bytes,
// in *source (new); a URL that is not base64 or names another media type is
// refused.
static outcome base64_source(const char *url, size_t len, const char *where,
                             json_object **source, request_error *error)
{
  static constexpr char BASE64_MARK[] = ";base64";
  static constexpr size_t SCHEME_LEN = 5;  // "data:"
  const char *comma = static_cast<const char *>(memchr(url, ',', len));
  const size_t header_len =
      comma == nullptr ? 0 : static_cast<size_t>(comma - url);
  const size_t mark_len = sizeof BASE64_MARK - 1;
  if (comma == nullptr || header_len < SCHEME_LEN + mark_len ||
      strncasecmp(comma - mark_len, BASE64_MARK, mark_len) != 0)
    return refuse(error, "%s.image_url.url: a data: URL must hold base64 data",
                  where);
  const char *type_start = url + SCHEME_LEN;
  const char *type_end = static_cast<const char *>(
      memchr(type_start, ';', header_len - SCHEME_LEN));
  const char *media_type =
      known_media_type(type_start, static_cast<size_t>(type_end - type_start));
  if (media_type == nullptr)
    return refuse(error,
                  "%s.image_url.url: the image must be image/jpeg, "
                  "image/png, image/gif or image/webp",
                  where);
  const char *data = comma + 1;
  const auto data_len = static_cast<int>(len - header_len - 1);
  json_object *made = json_object_new_object();
  if (made == nullptr) return outcome::out_of_memory;
  if (!add_member(made, "type", json_object_new_string("base64")) ||
      !add_member(made, "media_type", json_object_new_string(media_type)) ||
      !add_member(made, "data", json_object_new_string_len(data, data_len))) {
    json_object_put(made);
    return outcome::out_of_memory;
  }
  *source = made;
  return outcome::ok;
}

// {"type":"url","url":…} for an https: URL (shared).
static outcome url_source(json_object *url, json_object **source)
{
  json_object *made = json_object_new_object();
  if (made == nullptr ||
      !add_member(made, "type", json_object_new_string("url")) ||
      !add_member(made, "url", json_object_get(url))) {
    json_object_put(made);
    return outcome::out_of_memory;
  }
  *source = made;
  return outcome::ok;
}

// The URL of an image_url part: {"url":…} as the chat form writes it, or a
// bare string as some clients do.
static json_object *image_url_of(json_object *part)
{
  json_object *image_url = nullptr;
  json_object_object_get_ex(part, "image_url", &image_url);
  if (json_object_is_type(image_url, json_type_string)) return image_url;
  return string_member(image_url, "url");
}

// The image block for an image_url part, in *block (new). The part's
// "detail" has no equivalent: the API sizes images itself.
static outcome image_block(json_object *part, const char *where,
                           json_object **block, request_error *error)
{
  json_object *url = image_url_of(part);
  if (url == nullptr)
    return refuse(error, "%s.image_url: an image part needs a string url",
                  where);
  const char *text = json_object_get_string(url);
  const auto len = static_cast<size_t>(json_object_get_string_len(url));
  json_object *source = nullptr;
  outcome status;
  if (has_prefix(text, len, "data:"))
    status = base64_source(text, len, where, &source, error);
  else if (has_prefix(text, len, "https://"))
    status = url_source(url, &source);
  else
    return refuse(error,
                  "%s.image_url.url: an image is sent as a data: or an "
                  "https: URL",
                  where);
  if (status != outcome::ok) return status;
  json_object *made = json_object_new_object();
  if (made == nullptr ||
      !add_member(made, "type", json_object_new_string("image"))) {
    json_object_put(source);
    json_object_put(made);
    return outcome::out_of_memory;
  }
  if (!add_member(made, "source", source)) {
    json_object_put(made);
    return outcome::out_of_memory;
  }
  *block = made;
  return outcome::ok;
}

// Chat part types with no block of the messages form.
static constexpr const char *REFUSED_PART_TYPES[] = {"input_audio", "file",
                                                     "refusal"};

// The block types of the messages form a message's content may hold, which
// pass as written; a part of any other type is refused, as the provider
// would refuse it.
static constexpr const char *MESSAGES_BLOCK_TYPES[] = {
    "text",
    "image",
    "document",
    "search_result",
    "thinking",
    "redacted_thinking",
    "tool_use",
    "tool_result",
    "server_tool_use",
    "web_search_tool_result",
    "web_fetch_tool_result",
    "code_execution_tool_result",
    "bash_code_execution_tool_result",
    "text_editor_code_execution_tool_result",
    "mcp_tool_use",
    "mcp_tool_result",
    "container_upload",
};

static bool is_messages_block_type(json_object *type)
{
  for (const char *known : MESSAGES_BLOCK_TYPES)
    if (string_is(type, known)) return true;
  return false;
}

// The block for one part, in *block (new or shared).
static outcome part_block(json_object *part, const char *where,
                          json_object **block, request_error *error)
{
  json_object *type = string_member(part, "type");
  if (type == nullptr)
    return refuse(error, "%s: a content part needs a string type", where);
  if (string_is(type, "image_url"))
    return image_block(part, where, block, error);
  for (const char *refused : REFUSED_PART_TYPES)
    if (string_is(type, refused))
      return refuse(error,
                    "%s: %s parts have no equivalent in the messages "
                    "form",
                    where, refused);
  if (!is_messages_block_type(type))
    return refuse(error,
                  "%s: parts of this type have no equivalent in the messages "
                  "form",
                  where);
  if (string_is(type, "text") && string_member(part, "text") == nullptr)
    return refuse(error, "%s: a text part needs a string text", where);
  // Text parts have the same shape in both forms, and a block type of the
  // messages form (an image with its source, a document) passes as written.
  *block = json_object_get(part);
  return outcome::ok;
}

outcome append_part_blocks(json_object *parts, const char *where,
                           json_object *blocks, request_error *error)
{
  const size_t count = json_object_array_length(parts);
  for (size_t i = 0; i < count; i++) {
    json_object *block = nullptr;
    const outcome status =
        part_block(json_object_array_get_idx(parts, i),
                   place_in_request("%s[%zu]", where, i).text, &block, error);
    if (status != outcome::ok) return status;
    if (!append_element(blocks, block)) return outcome::out_of_memory;
  }
  return outcome::ok;
}

bool append_paragraph(byte_buffer *text, json_object *string)
{
  static constexpr char SEPARATOR[] = "\n\n";
  if (!text->empty() && !text->append(SEPARATOR, sizeof SEPARATOR - 1))
    return false;
  return text->append(json_object_get_string(string),
                      static_cast<size_t>(json_object_get_string_len(string)));
}

outcome append_system_text(json_object *content, const char *where,
                           byte_buffer *text, request_error *error)
{
  if (json_object_is_type(content, json_type_string))
    return append_paragraph(text, content) ? outcome::ok
                                           : outcome::out_of_memory;
  if (!json_object_is_type(content, json_type_array))
    return refuse(error, "%s: a system message holds a string or text parts",
                  where);
  const size_t count = json_object_array_length(content);
  for (size_t i = 0; i < count; i++) {
    json_object *part = json_object_array_get_idx(content, i);
    json_object *type = string_member(part, "type");
    json_object *part_text = string_member(part, "text");
    if (type == nullptr || !string_is(type, "text") || part_text == nullptr)
      return refuse(error, "%s[%zu]: a system message holds text parts only",
                    where, i);
    if (!append_paragraph(text, part_text)) return outcome::out_of_memory;
  }
  return outcome::ok;
}

json_object *typed_object(const char *type)
{
  json_object *object = json_object_new_object();
  if (object != nullptr &&
      !add_member(object, "type", json_object_new_string(type))) {
    json_object_put(object);
    return nullptr;
  }
  return object;
}
