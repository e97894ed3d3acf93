// The prompt an audit record keeps of a chat: the messages' text, with a
// placeholder where an image was, never the image's bytes. Pure.
#pragma once

#include <json-c/json.h>

// The texts of messages, one after another, "\n" following each that has
// text but the last element (malloc'd), or null when messages is null or
// not an array, or memory runs out. A message's text is its "content"
// string, or its text parts and "[image]" for each image part, "\n" apart.
char *join_prompt(json_object *messages);
