// The trust store of provider connections is read once at start-up and again
// on SIGHUP, not at each handshake; whatever store is in force, a certificate
// it does not vouch for and a certificate for another host name are refused,
// and the rows served before are served after.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <sstream>
#include <string>

#include "support/daemon_process.h"
#include "support/fake_provider_suite.h"
#include "support/replies.h"
#include "support/temp_dir.h"

namespace {

constexpr const char *OK_CHAT = R"({"choices":[{"message":{"content":"ok"}}]})";
constexpr const char *OK_MESSAGES =
    R"({"content":[{"type":"text","text":"ok"}]})";
constexpr const char *OK_REPLY = R"({"content":"ok"})";

std::string chat_to(const char *row)
{
  return std::string(R"({"provider":")") + row +
         R"(","token":"t","retries":0,"messages":[]})";
}

std::string file_text(const std::string &path)
{
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// Replaces the file's content in place, as an editor or a package update
// does, keeping its path.
void write_file(const std::string &path, const std::string &text)
{
  std::ofstream(path, std::ios::trunc) << text;
}

class TrustStoreTest : public fake_provider_suite {
 protected:
  void SetUp() override
  {
    fake_provider_suite::SetUp();
    fake_answer chat;
    chat.body = OK_CHAT;
    fake_answer messages;
    messages.body = OK_MESSAGES;
    ASSERT_TRUE(fake_->script("POST", "/v1/chat/completions", chat));
    ASSERT_TRUE(fake_->script("POST", "/openai/v1/chat/completions", chat));
    ASSERT_TRUE(fake_->script("POST", "/v1/messages", messages));
  }

  // A chat to row is refused before it reaches the provider, with
  // libcurl's words holding part.
  static void expect_refused(const daemon_process &daemon, const char *row,
                             const char *part)
  {
    SCOPED_TRACE(row);
    const size_t seen = fake_->requests().size();
    const request_outcome got = send_request(daemon, chat_to(row));
    EXPECT_TRUE(is_transport_error(got.reply)) << got.reply;
    EXPECT_NE(got.reply.find(part), std::string::npos) << got.reply;
    EXPECT_EQ(fake_->requests().size(), seen);
  }

  // A chat to each row is answered.
  static void expect_served(const daemon_process &daemon,
                            std::initializer_list<const char *> rows)
  {
    for (const char *row : rows) {
      SCOPED_TRACE(row);
      EXPECT_EQ(send_request(daemon, chat_to(row)).reply, OK_REPLY);
    }
  }

  static void reload(daemon_process &daemon, const char *line)
  {
    ASSERT_EQ(kill(daemon.pid(), SIGHUP), 0);
    ASSERT_TRUE(daemon.wait_for_stderr(line, TEST_TIMEOUT_MS))
        << daemon.stderr_text();
  }
};

TEST_F(TrustStoreTest, ReadAtStartAndOnReloadOnly)
{
  temp_dir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string bundle = dir.path() + "/bundle.pem";
  write_file(bundle, file_text(fake_provider::untrusted_ca_file()));
  const std::string port = std::to_string(fake_->https_port());
  daemon_config config;
  config.env = {{"SSL_CERT_FILE", bundle},
                // The fake's certificate names localhost and 127.0.0.1 only.
                {"VELTOD_GROQ_HOST", "0.0.0.0:" + port},
                // Another name for the fake: a connection and a handshake of
                // its own.
                {"VELTOD_MISTRAL_HOST", "localhost:" + port}};
  auto daemon = start_daemon(std::move(config));
  ASSERT_NE(daemon, nullptr);

  // The store read at start vouches for nobody the fake shows.
  expect_refused(*daemon, "openai", "certificate");
  // A bundle changed on disk is not read by the next handshake...
  write_file(bundle, file_text(fake_provider::ca_file()));
  expect_refused(*daemon, "openai", "certificate");
  // ...but at the reload.
  reload(*daemon,
         "veltod: reloaded on SIGHUP: trust store, providers, keys, prices, "
         "limits\n");
  expect_served(*daemon, {"openai", "anthropic"});

  // A certificate for other names is refused under the store that trusts
  // its issuer.
  expect_refused(*daemon, "groq", "subject name");
  expect_served(*daemon, {"openai", "anthropic"});

  // A bundle that cannot be read at a reload leaves the store in force: a
  // new handshake still verifies with it.
  write_file(bundle,
             "-----BEGIN CERTIFICATE-----\nnot base64\n"
             "-----END CERTIFICATE-----\n");
  reload(*daemon,
         "veltod: reloaded on SIGHUP: providers, keys, prices, limits; failed: "
         "trust store\n");
  expect_served(*daemon, {"mistral", "openai"});
  EXPECT_EQ(daemon->stop(), 0);
}

}  // namespace
