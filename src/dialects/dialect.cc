// The dialects' table, in the order of chat_dialect's values.
#include "dialects/dialect.h"

#include <cstddef>
#include <iterator>

#include "dialects/anthropic_messages/anthropic_messages.h"
#include "dialects/ollama/ollama.h"
#include "dialects/openai_chat/openai_chat.h"
#include "dialects/velto_backend/velto_backend.h"

// A dialect's place here is its number: lookups cast chat_dialect to an index, and
// dialect_for_word casts the index back. An entry in the wrong place would give a row another
// dialect's functions.
static const dialect *const DIALECTS[] = {
    &VELTO_BACKEND_DIALECT,       // chat_dialect::velto_backend
    &OPENAI_CHAT_DIALECT,         // chat_dialect::openai_chat
    &OLLAMA_DIALECT,              // chat_dialect::ollama
    &ANTHROPIC_MESSAGES_DIALECT,  // chat_dialect::anthropic_messages
};
// This checks the number of entries, not their order. It names the last value of chat_dialect, so
// a dialect added after that one has to be named here instead.
static_assert(std::size(DIALECTS) ==
              static_cast<size_t>(chat_dialect::anthropic_messages) + 1);

const dialect &dialect_named(chat_dialect name)
{
  // The index is not checked, so name must be one of the enum's listed values.
  return *DIALECTS[static_cast<size_t>(name)];
}

const dialect *dialect_for_word(std::string_view word, chat_dialect *name)
{
  for (size_t i = 0; i < std::size(DIALECTS); i++) {
    const user_row_form *form = DIALECTS[i]->user_rows;
    // A dialect without user_rows cannot be named in a providers file, so it never matches. When
    // nothing matches, *name keeps its old value.
    if (form == nullptr || word != form->word) continue;
    *name = static_cast<chat_dialect>(i);
    return DIALECTS[i];
  }
  return nullptr;
}

std::string dialect_words()
{
  std::string words;
  for (const dialect *each : DIALECTS) {
    if (each->user_rows == nullptr) continue;
    if (!words.empty()) words += ", ";
    words += each->user_rows->word;
  }
  return words;
}

const dialect &dialect_of(const provider_entry *row)
{
  return dialect_named(row != nullptr ? row->dialect
                                      : chat_dialect::openai_chat);
}

bool speaks_form(const provider_entry *row, chat_dialect form)
{
  // A null row speaks no form here, even openai_chat, although dialect_of reads it as that
  // dialect.
  return row != nullptr && row->dialect == form;
}

outcome translate_chat(json_object *chat, const provider_entry *row,
                       sized_text *body, request_error *error)
{
  return dialect_of(row).write_request(chat, row, body, error);
}
