// A provider host setting (VELTOD_<NAME>_HOST) from the environment.
// Properties: a value the check accepts is a non-empty authority without
// '/', '@', '?', '#', blanks or control characters, start-up takes it, and
// libcurl's URL parser reads the URLs built from it with the row's scheme
// and path unchanged; a value the check refuses stops start-up naming the
// setting.
#include <curl/curl.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "providers/providers.h"

namespace {

std::string setting;  // the value the lookup hands out

const char *lookup(const char *name)
{
  return strcmp(name, "VELTOD_OPENAI_HOST") == 0 ? setting.c_str() : nullptr;
}

// curl's reading of url: the named part, or "" when curl refuses the URL.
std::string url_part(const char *url, CURLUPart part)
{
  CURLU *parsed = curl_url();
  FUZZ_CHECK(parsed != nullptr);
  std::string value;
  char *text = nullptr;
  if (curl_url_set(parsed, CURLUPART_URL, url, 0) == CURLUE_OK &&
      curl_url_get(parsed, part, &text, 0) == CURLUE_OK) {
    value = text;
    curl_free(text);
  }
  curl_url_cleanup(parsed);
  return value;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
  const std::string_view value(reinterpret_cast<const char *>(data), size);
  const bool valid = is_valid_host_setting(value);
  if (valid) {
    FUZZ_CHECK(!value.empty());
    for (const char c : value) {
      const auto byte = static_cast<unsigned char>(c);
      FUZZ_CHECK(byte > 0x20 && byte != 0x7f && c != '/' && c != '@' &&
                 c != '?' && c != '#');
    }
  }
  // An environment value ends at its first NUL.
  if (value.find('\0') != std::string_view::npos) return 0;
  setting.assign(value);

  const char *bad_name = nullptr;
  const char *bad_value = nullptr;
  const bool configured =
      configure_provider_hosts(lookup, &bad_name, &bad_value);
  FUZZ_CHECK(configured == valid);
  if (!configured) {
    FUZZ_CHECK(strcmp(bad_name, "VELTOD_OPENAI_HOST") == 0);
    return 0;
  }
  const provider_entry *row = find_provider("openai");
  FUZZ_CHECK(url_part(row->chat_url, CURLUPART_SCHEME) == "https");
  FUZZ_CHECK(url_part(row->chat_url, CURLUPART_PATH) == "/v1/chat/completions");
  FUZZ_CHECK(url_part(row->models_url, CURLUPART_PATH) == "/v1/models");
  return 0;
}
