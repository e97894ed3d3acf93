// Ollama: the chat-completions dialect but for the counts. Its native
// answers keep them at their top level; its OpenAI-compatible endpoint,
// which is the one called, keeps them in "usage" like the other rows.
#pragma once

#include "dialects/dialect.h"

extern const dialect OLLAMA_DIALECT;
