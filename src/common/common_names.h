// Member names that requests and provider answers use over and over. json-c
// copies every member name it is given into a string of its own; a common
// name is handed to it as a constant instead (JSON_C_OBJECT_KEY_IS_CONSTANT),
// which saves an allocation and its release for most members of a chat.
#pragma once

#include <cstddef>

// The common name whose bytes are text[0..len), in static storage and
// NUL-terminated; null when text is no common name.
const char *common_member_name(const char *text, size_t len);
