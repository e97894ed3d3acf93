// Characters cut in two between events. A server that cuts its text by
// UTF-16 units may end one event's string with the first half of a
// surrogate pair ("\ud83d") and begin the next event's string with the
// second ("\ude00"). Read apart, each half is a lone surrogate, which a JSON
// reader can only turn into U+FFFD. So the halves are joined in the events'
// JSON text, before either is read: the second half's escape moves to the
// end of the first event's string, where it completes the pair.
//
// Which strings belong together: a string value that ends in a first half,
// and the first string value of the same member name in the next event that
// begins with a second half. Array elements and member names are never
// joined. Pure: texts in, texts out.
#pragma once

#include <cstddef>

#include "common/byte_buffer.h"
#include "common/outcome.h"

// True when some string value in the JSON text (len bytes) ends in an
// escaped first half of a surrogate pair: the next event may hold the rest
// of its character.
bool ends_in_first_half(const char *text, size_t len);

// Joins the halves split between held (an event's text, changed in place)
// and next (the following event's text, next_len bytes). When a second half
// moved, *moved is set and *next_out holds next without it; otherwise
// next_out is left as it was. ok, or out_of_memory (which ends the stream).
[[nodiscard]] outcome join_split_surrogates(byte_buffer *held, const char *next,
                                            size_t next_len,
                                            byte_buffer *next_out, bool *moved);
