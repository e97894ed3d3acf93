// The info request ({"info": true}) of the real daemon: its members, and
// the per-row counters after a few requests. Also the one warning line a
// failed transfer leaves under -f.
#include <gtest/gtest.h>
#include <json-c/json.h>

#include <sstream>
#include <string>
#include <vector>

#include "support/closed_port.h"
#include "support/daemon_process.h"
#include "support/fake_provider_suite.h"
#include "support/replies.h"
#include "support/strict_json.h"
#include "support/velto_run.h"

namespace {

// The member's plain JSON text ("<absent>" when missing).
std::string json_at(json_object *object, const char *key)
{
  json_object *value = nullptr;
  // A member that holds JSON null is present, so it comes back as "null" and stays distinct from
  // "<absent>".
  if (!json_object_object_get_ex(object, key, &value)) return "<absent>";
  // A string member keeps its quotes, so the name reads as "veltod" with the quotes in the text; a
  // number has none. The returned pointer belongs to the json-c value, and building the
  // std::string copies it.
  return json_object_to_json_string_ext(
      value, JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE);
}

// Joins the keys with commas in the order json-c stored them, so {"a":1,"b":2} gives "a,b" and a
// comparison pins the order as well as the set. An empty object gives "". The caller must have
// checked that the value is an object.
std::string member_names(json_object *object)
{
  std::string names;
  json_object_object_foreach(object, key, value)
  {
    (void)value;
    if (!names.empty()) names += ",";
    names += key;
  }
  return names;
}

// Owns the one reference that parsing returns. Members and array elements fetched from it are
// borrowed, so they must not be used after this goes out of scope. Copying is deleted because two
// destructors would release the same reference.
struct parsed_json {
  json_object *value;
  // Text that does not parse leaves value null, which the destructor accepts; check the type
  // before reading members.
  explicit parsed_json(const std::string &text)
      : value(json_tokener_parse(text.c_str()))
  {
  }
  ~parsed_json() { json_object_put(value); }
  parsed_json(const parsed_json &) = delete;
  parsed_json &operator=(const parsed_json &) = delete;
};

class InfoTest : public fake_provider_suite {
 protected:
  // Returned by value, so a test can add environment entries before it builds the daemon from the
  // result.
  daemon_config config_with(std::vector<std::string> args)
  {
    daemon_config config;
    config.args = std::move(args);
    config.env = fake_->daemon_env();
    return config;
  }
};

// The leak checks below search for "sk-secret" and "private prompt". Change the token or the
// prompt here and those searches would pass without proving anything.
constexpr const char *OPENAI_CHAT =
    R"({"provider":"openai","token":"sk-secret-token-1","model":"gpt-x",)"
    R"("messages":[{"role":"user","content":"a private prompt"}]})";

TEST_F(InfoTest, AnswersWhatTheDaemonIsAndHasServed)
{
  daemon_process daemon(config_with({"-f"}));
  ASSERT_TRUE(daemon.start()) << daemon.stderr_text();

  // Two chats with counts, one refused by the provider, one built-in list.
  fake_answer answer;
  // Sent twice, these counts must add up to 20 input and 6 output tokens in the openai row.
  answer.body = R"({"choices":[{"message":{"content":"ok"}}],)"
                R"("usage":{"prompt_tokens":10,"completion_tokens":3}})";
  ASSERT_TRUE(fake_->script("POST", "/v1/chat/completions", answer));
  for (int i = 0; i < 2; i++)
    EXPECT_EQ(
        send_request(daemon, OPENAI_CHAT).reply,
        R"({"content":"ok","usage":{"input_tokens":10,"output_tokens":3}})");
  // Scripted on the same path once both good chats are done, so the third openai request is the
  // one that counts as an error.
  fake_answer refused;
  refused.status = 500;
  refused.body = R"({"error":{"message":"down"}})";
  ASSERT_TRUE(fake_->script("POST", "/v1/chat/completions", refused));
  send_request(daemon, OPENAI_CHAT);
  // This request names no provider; it is the single request the velto row shows below.
  EXPECT_EQ(send_request(daemon, R"({"list_models":true})").reply,
            BUILTIN_LIST);

  // Other keys change nothing: the daemon answers, nothing goes upstream.
  const size_t upstream_before = fake_->requests().size();
  // The request names openai, yet that row must still show 3 requests and not 4.
  const request_outcome got = send_request(
      daemon, R"({"info":true,"provider":"openai","messages":[]})");
  ASSERT_EQ(got.result, read_result::ok);
  EXPECT_TRUE(got.hung_up_after);
  EXPECT_EQ(fake_->requests().size(), upstream_before);
  // Checked before parsing because json-c's default parser accepts text that strict JSON forbids.
  ASSERT_TRUE(is_strict_json(got.reply.data(), got.reply.size())) << got.reply;
  parsed_json info(got.reply);
  ASSERT_TRUE(json_object_is_type(info.value, json_type_object)) << got.reply;

  EXPECT_EQ(member_names(info.value),
            "name,version,protocol,features,providers,started,clients,"
            "counters");
  EXPECT_EQ(json_at(info.value, "name"), R"("veltod")");
  EXPECT_EQ(json_at(info.value, "version"), "\"" VELTOD_VERSION "\"");
  EXPECT_EQ(json_at(info.value, "protocol"), "2");
  EXPECT_EQ(json_at(info.value, "features"),
            R"(["list_models","command","stream","info","usage","http"])");
  // Four requests came before this one, so 1 shows that this is no running total.
  EXPECT_EQ(json_at(info.value, "clients"), "1");
  const std::string started = json_at(info.value, "started");
  // The 20 characters of the time plus two quotes make 22. The opening quote is at index 0 and the
  // date fills 1 to 10, which puts the T at 11.
  EXPECT_EQ(started.size(), 22u) << started;  // "YYYY-MM-DDTHH:MM:SSZ"
  EXPECT_EQ(started.substr(11, 1), "T") << started;

  json_object *providers = nullptr;
  ASSERT_TRUE(json_object_object_get_ex(info.value, "providers", &providers));
  ASSERT_EQ(json_object_array_length(providers), 13u);
  json_object *first = json_object_array_get_idx(providers, 0);
  // The std::string on the other side makes this compare text; two char pointers would be compared
  // by address.
  EXPECT_EQ(json_object_to_json_string_ext(
                first, JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE),
            std::string(R"({"name":"velto","default_model":"zai-glm-4.6",)"
                        R"("has_key":false,"source":"builtin",)"
                        R"("key_env":"VELTO_TOKEN"})"));

  json_object *counters = nullptr;
  ASSERT_TRUE(json_object_object_get_ex(info.value, "counters", &counters));
  EXPECT_EQ(json_at(counters, "openai"),
            R"({"requests":3,"errors":1,"input_tokens":20,)"
            R"("output_tokens":6})");
  EXPECT_EQ(json_at(counters, "velto"),
            R"({"requests":1,"errors":0,"input_tokens":0,"output_tokens":0})");
  // A row that served nothing is still listed, with zeros.
  EXPECT_EQ(json_at(counters, "mlx"),
            R"({"requests":0,"errors":0,"input_tokens":0,"output_tokens":0})");
  // Nothing secret is in it.
  EXPECT_EQ(got.reply.find("sk-secret"), std::string::npos);
  EXPECT_EQ(daemon.stop(), 0);
}

// "info" that is not the JSON true is no info request.
TEST_F(InfoTest, OnlyTheJsonTrueAsksForInfo)
{
  daemon_process daemon(config_with({"-f"}));
  ASSERT_TRUE(daemon.start()) << daemon.stderr_text();
  // list_models is there as the fallback: getting the list back proves that "info" was passed
  // over.
  EXPECT_EQ(send_request(daemon, R"({"info":"yes","list_models":true})").reply,
            BUILTIN_LIST);
  EXPECT_EQ(send_request(daemon, R"({"info":1,"list_models":true})").reply,
            BUILTIN_LIST);
  EXPECT_EQ(daemon.stop(), 0);
}

// Under -f, what systemd runs, a failed transfer leaves one line naming the
// provider and the status or transport error, never the token or the
// prompt.
TEST_F(InfoTest, FailedTransferLeavesOneWarningLineUnderForeground)
{
  const closed_port closed;
  ASSERT_FALSE(closed.authority().empty());
  daemon_config config = config_with({"-f"});
  // The mistral transfer fails without any HTTP status, while openai still reaches the fake and
  // gets its 503. The two requests thus cover both forms of the warning.
  config.env.emplace_back("VELTOD_MISTRAL_HOST", closed.authority());
  // One transfer per request, so one warning each.
  config.env.emplace_back("VELTOD_RETRIES", "0");
  daemon_process daemon(config);
  ASSERT_TRUE(daemon.start()) << daemon.stderr_text();
  fake_answer refused;
  refused.status = 503;
  refused.body = R"({"error":{"message":"busy"}})";
  ASSERT_TRUE(fake_->script("POST", "/v1/chat/completions", refused));
  send_request(daemon, OPENAI_CHAT);
  send_request(daemon,
               R"({"provider":"mistral","token":"sk-secret-token-2",)"
               R"("messages":[{"role":"user","content":"a private prompt"}]})");
  EXPECT_EQ(daemon.stop(), 0);

  const std::string err = daemon.stderr_text();
  // The newlines at both ends make this match a whole line, so the provider's own "busy" text
  // cannot follow the status.
  EXPECT_NE(err.find("\nWarning: provider openai: HTTP 503\n"),
            std::string::npos)
      << err;
  const size_t at = err.find("\nWarning: provider mistral: transfer failed: ");
  EXPECT_NE(at, std::string::npos) << err;
  size_t warnings = 0;
  // Searching from i + 1 moves past the current match; from i it would find the same one forever.
  for (size_t i = err.find("Warning: provider"); i != std::string::npos;
       i = err.find("Warning: provider", i + 1))
    warnings++;
  EXPECT_EQ(warnings, 2u) << err;
  EXPECT_EQ(err.find("sk-secret"), std::string::npos) << err;
  EXPECT_EQ(err.find("private prompt"), std::string::npos) << err;
}

}  // namespace

namespace {

// velto status: the info reply for a person, as it came with --json, and
// status 3 when no daemon answers.
TEST_F(InfoTest, VeltoStatusPrintsTheInfoReply)
{
  daemon_process daemon(config_with({"-f"}));
  ASSERT_TRUE(daemon.start()) << daemon.stderr_text();
  EXPECT_EQ(send_request(daemon, R"({"list_models":true})").reply,
            BUILTIN_LIST);

  velto_call call;
  call.args = {"status", "--socket", daemon.socket_path()};
  const velto_result readable = run_velto(call);
  EXPECT_EQ(readable.status, 0) << readable.err;
  EXPECT_TRUE(readable.out.starts_with("veltod " VELTOD_VERSION
                                       " (protocol 2) on " +
                                       daemon.socket_path() + "\n"))
      << readable.out;
  EXPECT_NE(readable.out.find("\nfeatures  list_models, command, stream, "
                              "info, usage, http\n"),
            std::string::npos)
      << readable.out;
  // The backend's row: name, default model, key, then the four counts.
  const size_t row = readable.out.find("\nvelto ");
  ASSERT_NE(row, std::string::npos) << readable.out;
  // The length counts from row but the text starts at row + 1, so the piece includes the closing
  // newline. With row 100 and the newline at 140 it takes 101 to 140. Reading by words drops the
  // newline and the column padding.
  std::istringstream fields(
      readable.out.substr(row + 1, readable.out.find('\n', row + 1) - row));
  std::vector<std::string> words;
  for (std::string word; fields >> word;) words.push_back(word);
  EXPECT_EQ(words, (std::vector<std::string>{"velto", "zai-glm-4.6", "no", "1",
                                             "0", "0", "0"}));

  call.args.push_back("--json");
  const velto_result json = run_velto(call);
  EXPECT_EQ(json.status, 0) << json.err;
  // This must stop the test on failure, since size() - 1 below would wrap around on empty output.
  ASSERT_TRUE(json.out.ends_with("}\n")) << json.out;
  EXPECT_TRUE(is_strict_json(json.out.data(), json.out.size() - 1));
  EXPECT_NE(json.out.find(R"("name":"veltod")"), std::string::npos);

  // Options that mean nothing for status are refused (status 2).
  call.args = {"status", "-p", "openai", "--socket", daemon.socket_path()};
  // The daemon is still running here, so the 2 comes from the option and cannot be confused with
  // the 3 for no daemon.
  EXPECT_EQ(run_velto(call).status, 2);
  EXPECT_EQ(daemon.stop(), 0);

  call.args = {"status", "--socket", daemon.socket_path()};
  const velto_result none = run_velto(call);
  EXPECT_EQ(none.status, 3) << none.err;
  EXPECT_EQ(none.out, "");
  EXPECT_NE(none.err.find("veltod is not running"), std::string::npos)
      << none.err;
}

}  // namespace
