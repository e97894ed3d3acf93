// Answer text on its way to standard output. On a terminal, control
// characters other than newline and tab are shown escaped ("\x1b", and
// "\u009b" for the C1 controls of UTF-8), so that an answer cannot clear the
// screen, ring the bell or move the cursor; a pipe or a file gets the bytes
// as they are.
#pragma once

#include <cstddef>
#include <cstdio>

class answer_printer {
 public:
  answer_printer(FILE *out, bool escape) : out_(out), escape_(escape) {}

  // Writes the next piece; a UTF-8 sequence split between two pieces is
  // judged whole.
  void write(const char *text, size_t len);
  // Writes a byte held back from the last piece.
  void finish();

 private:
  FILE *out_;
  bool escape_;
  bool holding_c2_ = false;  // a 0xC2 lead byte waits for the next piece
};
