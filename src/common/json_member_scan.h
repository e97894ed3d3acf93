// Finding a few members in a JSON text without building a json-c tree of
// all of it: one pass over the text that checks it is JSON the strict
// reader takes (common/json_reader.h: the same lexer, the same nesting
// limit) and notes where the wanted values are. Each value found is then
// read by the strict reader alone (read_json_span), so its bytes, escapes
// and number texts come out exactly as a whole parse gives them. A scan may
// refuse more than the reader (its caller then parses the whole text) but
// never takes a text the reader refuses.
//
// A dialect's scan of its answers (dialects/*/answer_scan.*) names the
// members it wants, object by object, and what to look into.
#pragma once

#include <cstddef>

#include "common/outcome.h"
#include "common/owned.h"

// A value's text inside the scanned text; at is null when the member is
// absent.
struct json_span {
  const char *at = nullptr;
  size_t len = 0;
};

struct json_scanner {
  const char *at;
  const char *end;
};

// A member name an object is searched for, and where its value goes.
struct json_wanted_member {
  const char *name;
  json_span *span;
  // The scan of this member's value when it is a container the caller
  // looks into (null: the value is only checked and noted). spans is the
  // caller's own, passed through.
  bool (*scan_inside)(json_scanner *, int depth, void *spans);
};

// Steps over one value at depth (checking it); false when the text is not
// one the reader takes.
bool json_scan_value(json_scanner *s, int depth);

// A value that must be an object, searched for the wanted members: each
// found has its value's span noted (and is scanned inside when it says so);
// any other member is only checked. A wanted member named twice, or any
// member of the object named with an escape, refuses the text.
bool json_scan_object(json_scanner *s, int depth,
                      const json_wanted_member *wanted, size_t count,
                      void *spans);

// The same when the value may be something else than an object: such a
// value is only checked, as lookups in it find nothing.
bool json_scan_object_or_value(json_scanner *s, int depth,
                               const json_wanted_member *wanted, size_t count,
                               void *spans);

// An array whose first element is scanned by first (the others only
// checked).
bool json_scan_first_element(json_scanner *s, int depth,
                             bool (*first)(json_scanner *, int depth,
                                           void *spans),
                             void *spans);

// An array whose every element is scanned by each.
bool json_scan_elements(json_scanner *s, int depth,
                        bool (*each)(json_scanner *, int depth, void *spans),
                        void *spans);

// True when only white space is left.
bool json_scan_is_at_end(json_scanner *s);

inline char json_span_first_byte(const json_span &span)
{
  return span.at != nullptr ? span.at[0] : '\0';
}

// True when the span holds exactly text (for a string, quotes included).
bool json_span_is(const json_span &span, const char *text);

// The value at span read by the strict reader: null for an absent member
// or JSON null. declined only if the scan took what the reader refuses.
[[nodiscard]] outcome read_json_span(const json_span &span, json_ptr *value);
