// The pieces of velto that read files and write text for a person: the
// configuration parser, -f files, the escaping of answer text on a terminal,
// a provider error's message, and the history database itself.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "cli/answer_text.h"
#include "cli/attachments.h"
#include "cli/config.h"
#include "cli/history.h"
#include "cli/json_value.h"
#include "cli/reply.h"
#include "support/temp_dir.h"

namespace {

TEST(CliFilesTest, ConfigurationLines)
{
  velto_config config;
  std::string error;
  ASSERT_TRUE(
      parse_config("# defaults\r\n"
                   "provider = \"groq\"   # trailing comment\n"
                   "model='a\\b'\n"
                   "system = \"Line one\\nsaid \\\"hi\\\"\\t# not a comment\"\n"
                   "options = [ \"temperature=0.2\" , 'stop=[\"x\"]' ]\n"
                   "\n"
                   "[aliases]\n"
                   "fast = \"groq:llama-3.1-8b-instant\"\n"
                   "local = \"llama3:8b\"\n"
                   "\"with.dot\" = \"openai:gpt-x\"\n",
                   &config, &error))
      << error;
  EXPECT_EQ(config.provider, "groq");
  EXPECT_EQ(config.model, "a\\b");  // single quotes: as it stands
  EXPECT_EQ(config.system, "Line one\nsaid \"hi\"\t# not a comment");
  EXPECT_EQ(config.options,
            (std::vector<std::string>{"temperature=0.2", "stop=[\"x\"]"}));
  ASSERT_EQ(config.aliases.size(), 3u);
  const config_alias *fast = find_alias(config, "fast");
  ASSERT_NE(fast, nullptr);
  EXPECT_EQ(fast->provider, "groq");
  EXPECT_EQ(fast->model, "llama-3.1-8b-instant");
  // "llama3" is no provider: the whole value is a model name.
  const config_alias *local = find_alias(config, "local");
  ASSERT_NE(local, nullptr);
  EXPECT_EQ(local->provider, "");
  EXPECT_EQ(local->model, "llama3:8b");
  EXPECT_NE(find_alias(config, "with.dot"), nullptr);
  EXPECT_EQ(find_alias(config, "slow"), nullptr);

  struct bad_case {
    const char *text;
    const char *error;
  };
  const bad_case bad[] = {
      {"provider = groq\n",
       "1: Error while parsing value: could not determine"},
      {"provider = 5\n", "1: a value must be a quoted string"},
      {"\nprovider = \"groq\n", "2: Error while parsing string"},
      {"colour = \"red\"\n", "1: unknown key"},
      {"provider \"groq\"\n",
       "1: Error while parsing key-value pair: expected '='"},
      {"provider = \"groq\" extra\n",
       "1: Error while parsing key-value pair: expected a comment"},
      {"[models]\n", "1: the sections are [aliases] and [templates.NAME]"},
      {"[aliases\n", "1: Error while parsing table header: expected ']'"},
      {"[aliases]\nx = 1\n", "2: a value must be a quoted string"},
      {"options = \"temperature=1\"\n", "1: options must be an array"},
      {"options = [\"a\"\n", "1: Error while parsing array"},
      {"options = [\"a\", 2]\n", "1: options must be an array"},
      {"system = \"\\q\"\n", "1: Error while parsing string: unknown escape"},
      {"= \"x\"\n", "1: Error while parsing root table: expected keys"},
      {"[aliases]\nx = { model = \"m\" }\n",
       "2: an alias table names its provider"},
      {"[aliases]\nx = { provider = \"a\" model = \"b\" }\n",
       "2: Error while parsing inline table: expected comma"},
      {"[aliases]\nx = { provider = \"a\", colour = \"b\" }\n",
       "2: unknown key in an alias table"},
      {"[templates.t]\nsystem = \"s\"\n[templates.t]\n",
       "3: Error while parsing table header: cannot redefine existing table "
       "'templates.t'"},
      {"[templates.t]\ncolour = \"red\"\n", "2: unknown key in a template"},
  };
  for (const bad_case &c : bad) {
    SCOPED_TRACE(c.text);
    velto_config rejected;
    error.clear();
    EXPECT_FALSE(parse_config(c.text, &rejected, &error));
    EXPECT_TRUE(error.starts_with(c.error)) << error;
  }
}

TEST(CliFilesTest, Base64AsTheStandardWritesIt)
{
  // RFC 4648's test vectors.
  const std::pair<const char *, const char *> vectors[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
  };
  for (const auto &[bytes, encoded] : vectors)
    EXPECT_EQ(base64_encode(bytes), encoded) << bytes;
  EXPECT_EQ(base64_encode(std::string("\xff\xfe\x00", 3)), "//4A");
}

TEST(CliFilesTest, AttachedFilesAreTextImagesOrRefused)
{
  temp_dir dir;
  ASSERT_FALSE(dir.path().empty());
  struct file_case {
    const char *name;
    std::string bytes;
    const char *media_type;  // image: its type; null: text or refused
    bool accepted;
  };
  const file_case cases[] = {
      {"Text", "hello\n", nullptr, true},
      {"Utf8Text", "caf\xc3\xa9 \xf0\x9f\x98\x80", nullptr, true},
      {"Empty", "", nullptr, true},
      {"Png", std::string("\x89PNG\r\n\x1a\n", 8) + "rest", "image/png", true},
      {"Jpeg", "\xff\xd8\xff\xe0rest", "image/jpeg", true},
      {"Gif", "GIF89a rest", "image/gif", true},
      {"Webp", std::string("RIFF\x10\x00\x00\x00WEBPVP8 ", 16), "image/webp",
       true},
      {"RiffButNotWebp", std::string("RIFF\x10\x00\x00\x00WAVE", 12), nullptr,
       false},
      {"NulByte", std::string("a\0b", 3), nullptr, false},
      {"Latin1", "caf\xe9", nullptr, false},
      {"CutSequence", "ab\xe2\x82", nullptr, false},
      {"OverlongLead", "\xc0\xaf", nullptr, false},
      {"BeyondUnicode", "\xf5\x80\x80\x80", nullptr, false},
  };
  for (const file_case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.path() + "/" + c.name;
    ASSERT_TRUE(write_file_text(path, c.bytes));
    attachments files;
    std::string error;
    const bool read = read_attachments({path.c_str()}, 1 << 20, &files, &error);
    EXPECT_EQ(read, c.accepted) << error;
    if (!c.accepted) {
      EXPECT_NE(error.find("a binary file"), std::string::npos) << error;
    } else if (c.media_type != nullptr) {
      ASSERT_EQ(files.image_urls.size(), 1u);
      EXPECT_EQ(files.image_urls[0], std::string("data:") + c.media_type +
                                         ";base64," + base64_encode(c.bytes));
      EXPECT_EQ(files.context, "");
    } else {
      EXPECT_EQ(files.context,
                "<file name=\"" + path + "\">\n" + c.bytes +
                    (c.bytes.empty() || c.bytes.back() == '\n' ? "" : "\n") +
                    "</file>\n\n");
    }
  }
  // The total is capped as the daemon caps a request.
  attachments files;
  std::string error;
  const std::string text = dir.path() + "/Text";
  EXPECT_FALSE(
      read_attachments({text.c_str(), text.c_str()}, 10, &files, &error));
  EXPECT_NE(error.find("larger than veltod accepts"), std::string::npos);
}

// What reaches the terminal for an answer given in pieces.
std::string printed(const std::vector<std::string> &pieces, bool escape)
{
  char *buffer = nullptr;
  size_t size = 0;
  FILE *out = open_memstream(&buffer, &size);
  answer_printer printer(out, escape);
  for (const std::string &piece : pieces)
    printer.write(piece.data(), piece.size());
  printer.finish();
  fclose(out);
  std::string text(buffer, size);
  free(buffer);
  return text;
}

TEST(CliFilesTest, ControlCharactersEscapedEvenAcrossPieces)
{
  EXPECT_EQ(printed({"a\x1b[2J\x07\tb\nc\x7f\r"}, true),
            "a\\x1b[2J\\x07\tb\nc\\x7f\\x0d");
  // A C1 control is two bytes in UTF-8; split between pieces it is still one.
  EXPECT_EQ(printed({"x\xc2",
                     "\x9b"
                     "31m"},
                    true),
            "x\\u009b31m");
  // Other characters that start with the same byte pass, split or not.
  EXPECT_EQ(printed({"\xc2", "\xa9 \xc2\xa0"}, true), "\xc2\xa9 \xc2\xa0");
  EXPECT_EQ(printed({"end\xc2"}, true), "end\xc2");
  EXPECT_EQ(printed({"\xc2", "\x1b"}, true), "\xc2\\x1b");
  // Not a terminal: as it came.
  EXPECT_EQ(printed({"a\x1b[2J", "\xc2\x9b"}, false), "a\x1b[2J\xc2\x9b");
}

TEST(CliFilesTest, ProviderErrorsShowTheirMessage)
{
  struct error_case {
    const char *name;
    const char *reply;
    const char *shown;
  };
  const error_case cases[] = {
      {"OpenAiObject",
       R"({"content":"Provider Error: {\"message\":\"bad key\",\"type\":\"x\"}","status":401})",
       "provider error (HTTP 401): bad key"},
      {"WrappedError",
       R"({"content":"Provider Error: {\"error\":{\"message\":\"deep\"}}","status":400})",
       "provider error (HTTP 400): deep"},
      {"StringError", R"({"content":"Provider Error: \"plain words\""})",
       "provider error: plain words"},
      {"NoMessageMember",
       R"({"content":"Provider Error: {\"code\":7}","status":500})",
       "provider error (HTTP 500): {\"code\":7}"},
      {"DaemonWords",
       R"({"content":"Provider Error: HTTP 502: Bad gateway","status":502})",
       "provider error (HTTP 502): HTTP 502: Bad gateway"},
      {"RetryAfterRoundedUp",
       R"({"content":"Provider Error: {\"message\":\"slow\"}","status":429,"retry_after":1.2})",
       "provider error (HTTP 429): slow (retry after 2 s)"},
      {"TransportError", R"({ "error": "Provider error: timed out" })",
       "Provider error: timed out"},
      {"RequestError",
       R"({"content":"Request Error: messages[0]: no","status":400})",
       "Request Error: messages[0]: no"},
  };
  for (const error_case &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = c.reply;
    const json_ptr reply = parse_whole_json(text.c_str(), text.size());
    ASSERT_NE(reply, nullptr);
    const reply_reading reading = read_reply(reply.get());
    ASSERT_EQ(reading.kind, reply_kind::error);
    EXPECT_EQ(error_message(reply.get(), reading), c.shown);
  }
}

TEST(CliFilesTest, HistoryFileCreatedOnceAndVersioned)
{
  temp_dir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string path = dir.path() + "/a/b/history.db";
  std::string error;
  {
    const history_db db = open_history(path, &error);
    ASSERT_NE(db, nullptr) << error;
    exchange_record record;
    record.conversation = "c1";
    record.prompt = "first words";
    record.answer = "an answer";
    ASSERT_TRUE(record_exchange(db.get(), &record, &error)) << error;
  }
  struct stat info {};
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  ASSERT_EQ(stat((dir.path() + "/a").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0700u);
  {
    // Opened again: the same data, in WAL mode.
    const history_db db = open_history(path, &error);
    ASSERT_NE(db, nullptr) << error;
    std::vector<exchange_record> found;
    ASSERT_TRUE(find_exchanges(db.get(), 10, "words", &found, &error));
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].answer, "an answer");
    std::vector<stored_message> messages;
    ASSERT_TRUE(conversation_messages(db.get(), "c1", &messages));
    ASSERT_EQ(messages.size(), 2u);
    EXPECT_EQ(messages[1].role, "assistant");
    sqlite3_stmt *mode = nullptr;
    ASSERT_EQ(
        sqlite3_prepare_v2(db.get(), "PRAGMA journal_mode", -1, &mode, nullptr),
        SQLITE_OK);
    ASSERT_EQ(sqlite3_step(mode), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char *>(sqlite3_column_text(mode, 0)),
                 "wal");
    sqlite3_finalize(mode);
    // A later velto's schema is left alone.
    ASSERT_EQ(sqlite3_exec(db.get(), "PRAGMA user_version = 9", nullptr,
                           nullptr, nullptr),
              SQLITE_OK);
  }
  EXPECT_EQ(open_history(path, &error), nullptr);
  EXPECT_NE(error.find("newer than this velto knows"), std::string::npos)
      << error;
}

// tests/fixtures/history_schema1.db was made by the velto that wrote the
// first schema: one conversation of two exchanges with the ollama row, the
// first on its default model (stored as ""), the second with -m llama3:8b.
TEST(CliFilesTest, HistoryOfTheFirstSchemaIsMigratedWithItsExchanges)
{
  temp_dir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string path = dir.path() + "/history.db";
  ASSERT_TRUE(
      write_file_text(path, read_file_text(std::string(TESTS_SOURCE_DIR) +
                                           "/fixtures/history_schema1.db")));
  std::string error;
  const history_db db = open_history(path, &error);
  ASSERT_NE(db, nullptr) << error;
  sqlite3_stmt *version = nullptr;
  ASSERT_EQ(sqlite3_prepare_v2(db.get(), "PRAGMA user_version", -1, &version,
                               nullptr),
            SQLITE_OK);
  ASSERT_EQ(sqlite3_step(version), SQLITE_ROW);
  EXPECT_EQ(sqlite3_column_int(version, 0), HISTORY_SCHEMA_VERSION);
  sqlite3_finalize(version);

  // The old exchanges, found by their words, with nothing made up.
  std::vector<exchange_record> found;
  ASSERT_TRUE(find_exchanges(db.get(), 10, "Ada", &found, &error)) << error;
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].prompt, "What is my name?");
  EXPECT_EQ(found[0].model, "llama3:8b");
  EXPECT_EQ(found[1].model, "");
  EXPECT_EQ(found[1].input_tokens, UNKNOWN_COUNT);
  EXPECT_EQ(found[1].latency_ms, UNKNOWN_COUNT);
  EXPECT_FALSE(found[1].cached);
  const std::string id = found[0].conversation;
  std::string row;
  std::string model;
  ASSERT_TRUE(conversation_route(db.get(), id, &row, &model));
  EXPECT_EQ(row, "ollama");
  EXPECT_EQ(model, "llama3:8b");

  // The conversation goes on with the new members, and reads back whole.
  exchange_record next;
  next.conversation = id;
  next.provider = "groq";
  next.model = "g1";
  next.prompt = "And now?";
  next.answer = "Still Ada";
  next.input_tokens = 12;
  next.output_tokens = 3;
  next.latency_ms = 250;
  next.cached = true;
  ASSERT_TRUE(record_exchange(db.get(), &next, &error)) << error;
  std::vector<exchange_record> whole;
  ASSERT_TRUE(conversation_exchanges(db.get(), id, &whole, &error)) << error;
  ASSERT_EQ(whole.size(), 3u);
  EXPECT_EQ(whole[0].prompt, "My name is Ada");
  EXPECT_EQ(whole[2].input_tokens, 12);
  EXPECT_EQ(whole[2].output_tokens, 3);
  EXPECT_EQ(whole[2].cached_tokens, UNKNOWN_COUNT);
  EXPECT_EQ(whole[2].latency_ms, 250);
  EXPECT_TRUE(whole[2].cached);
  ASSERT_TRUE(conversation_route(db.get(), id, &row, &model));
  EXPECT_EQ(row + ":" + model, "groq:g1");

  // Deleting it leaves no exchange, in the table or in the search index.
  int64_t deleted = 0;
  ASSERT_TRUE(delete_conversations(db.get(), id, &deleted, &error)) << error;
  EXPECT_EQ(deleted, 3);
  found.clear();
  ASSERT_TRUE(find_exchanges(db.get(), 10, "", &found, &error));
  EXPECT_TRUE(found.empty());
  ASSERT_TRUE(find_exchanges(db.get(), 10, "Ada", &found, &error));
  EXPECT_TRUE(found.empty());
  EXPECT_FALSE(conversation_exists(db.get(), id));
}

}  // namespace
