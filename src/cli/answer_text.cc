// The escaping of control characters in answer text.
#include "cli/answer_text.h"

void answer_printer::write(const char *text, size_t len)
{
  if (!escape_) {
    fwrite(text, 1, len, out_);
    return;
  }
  for (size_t i = 0; i < len; i++) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (holding_c2_) {
      holding_c2_ = false;
      // U+0080..U+009F: C1 controls (0x9B is a CSI on many terminals).
      if (byte >= 0x80 && byte <= 0x9f) {
        fprintf(out_, "\\u%04x", byte);
        continue;
      }
      fputc(0xc2, out_);
    }
    if (byte == 0xc2) {
      holding_c2_ = true;
    } else if ((byte < 0x20 && byte != '\n' && byte != '\t') || byte == 0x7f) {
      fprintf(out_, "\\x%02x", byte);
    } else {
      fputc(byte, out_);
    }
  }
}

void answer_printer::finish()
{
  if (holding_c2_) fputc(0xc2, out_);
  holding_c2_ = false;
}
