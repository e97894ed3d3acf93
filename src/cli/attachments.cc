// Reading -f files and telling text, image and other binary apart.
#include "cli/attachments.h"

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string_view>

namespace {

struct image_kind {
  std::string_view magic;
  size_t at;  // where the magic bytes start
  const char *media_type;
};

// WebP is a RIFF file whose form type, at offset 8, is "WEBP".
constexpr image_kind IMAGE_KINDS[] = {
    {std::string_view("\x89PNG\r\n\x1a\n", 8), 0, "image/png"},
    {std::string_view("\xff\xd8\xff", 3), 0, "image/jpeg"},
    {"GIF87a", 0, "image/gif"},
    {"GIF89a", 0, "image/gif"},
    {"WEBP", 8, "image/webp"},
};

const char *image_media_type(std::string_view bytes)
{
  for (const image_kind &kind : IMAGE_KINDS)
    if (bytes.size() >= kind.at + kind.magic.size() &&
        bytes.substr(kind.at, kind.magic.size()) == kind.magic &&
        (kind.at == 0 || bytes.starts_with("RIFF")))
      return kind.media_type;
  return nullptr;
}

// Text: no NUL and well-formed UTF-8 (the provider would refuse the rest).
bool is_text(std::string_view bytes)
{
  size_t i = 0;
  while (i < bytes.size()) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    if (lead == 0) return false;
    size_t follow = lead < 0x80                    ? 0
                    : (lead & 0xe0) == 0xc0        ? 1
                    : (lead & 0xf0) == 0xe0        ? 2
                    : lead >= 0xf0 && lead <= 0xf4 ? 3
                                                   : 4;
    if (follow == 4 || (follow == 1 && lead < 0xc2) ||
        i + follow >= bytes.size())
      return false;
    for (size_t k = 1; k <= follow; k++)
      if ((static_cast<unsigned char>(bytes[i + k]) & 0xc0) != 0x80)
        return false;
    i += follow + 1;
  }
  return true;
}

}  // namespace

std::string base64_encode(const std::string &bytes)
{
  static constexpr char ALPHABET[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    const uint32_t group =
        static_cast<uint32_t>(static_cast<unsigned char>(bytes[i]) << 16 |
                              static_cast<unsigned char>(bytes[i + 1]) << 8 |
                              static_cast<unsigned char>(bytes[i + 2]));
    for (int shift = 18; shift >= 0; shift -= 6)
      out.push_back(ALPHABET[(group >> shift) & 0x3f]);
  }
  const size_t left = bytes.size() - i;
  if (left > 0) {
    uint32_t group =
        static_cast<uint32_t>(static_cast<unsigned char>(bytes[i]) << 16);
    if (left == 2)
      group |=
          static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1]) << 8);
    out.push_back(ALPHABET[(group >> 18) & 0x3f]);
    out.push_back(ALPHABET[(group >> 12) & 0x3f]);
    out.push_back(left == 2 ? ALPHABET[(group >> 6) & 0x3f] : '=');
    out.push_back('=');
  }
  return out;
}

bool read_attachments(const std::vector<const char *> &paths, size_t cap,
                      attachments *out, std::string *error)
{
  size_t total = 0;
  for (const char *path : paths) {
    std::ifstream file(path, std::ios::binary);
    if (!file) {
      *error = std::string(path) + ": " + strerror(errno);
      return false;
    }
    const std::string bytes((std::istreambuf_iterator<char>(file)),
                            std::istreambuf_iterator<char>());
    if (file.bad()) {
      *error = std::string(path) + ": cannot be read";
      return false;
    }
    total += bytes.size();
    if (total > cap) {
      *error = "the attached files are larger than veltod accepts (10 MiB)";
      return false;
    }
    if (const char *media_type = image_media_type(bytes)) {
      out->image_urls.push_back(std::string("data:") + media_type + ";base64," +
                                base64_encode(bytes));
    } else if (is_text(bytes)) {
      out->context += std::string("<file name=\"") + path + "\">\n" + bytes;
      if (!bytes.empty() && bytes.back() != '\n') out->context += '\n';
      out->context += "</file>\n\n";
    } else {
      *error = std::string(path) +
               ": a binary file; -f takes text files and png, jpeg, gif or "
               "webp images";
      return false;
    }
  }
  return true;
}
