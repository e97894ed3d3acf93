// Signals an operator sends to a running daemon: SIGHUP reloads and keeps
// serving, the user signals are ignored.
#include <gtest/gtest.h>
#include <unistd.h>

#include <csignal>
#include <string>

#include "support/daemon_process.h"
#include "support/replies.h"

namespace {

// Occurrences of needle in text.
size_t count_of(const std::string &text, const std::string &needle)
{
  size_t count = 0;
  for (size_t at = text.find(needle); at != std::string::npos;
       at = text.find(needle, at + needle.size()))
    count++;
  return count;
}

TEST(SignalsTest, SighupReloadsWithOneLineAndKeepsServing)
{
  daemon_config config;
  config.args = {"-f"};
  daemon_process daemon(config);
  ASSERT_TRUE(daemon.start()) << daemon.stderr_text();
  for (int round = 1; round <= 2; round++) {
    SCOPED_TRACE(round);
    ASSERT_EQ(kill(daemon.pid(), SIGHUP), 0);
    ASSERT_TRUE(poll_until(TEST_TIMEOUT_MS, [&] {
      return count_of(daemon.stderr_text(), "veltod: reloaded on SIGHUP") ==
             static_cast<size_t>(round);
    })) << daemon.stderr_text();
    EXPECT_EQ(send_request(daemon, R"({"list_models":true})").reply,
              BUILTIN_LIST);
  }
  EXPECT_EQ(daemon.stop(), 0);
  EXPECT_EQ(access(daemon.socket_path().c_str(), F_OK), -1);
}

TEST(SignalsTest, UserSignalsAreIgnored)
{
  daemon_config config;
  config.args = {"-f"};
  daemon_process daemon(config);
  ASSERT_TRUE(daemon.start()) << daemon.stderr_text();
  for (const int sig : {SIGUSR1, SIGUSR2}) {
    SCOPED_TRACE(sig);
    ASSERT_EQ(kill(daemon.pid(), sig), 0);
    // A request answered after the signal shows that it was taken and did
    // nothing: a process ends from a default action at delivery.
    EXPECT_EQ(send_request(daemon, R"({"list_models":true})").reply,
              BUILTIN_LIST);
  }
  EXPECT_EQ(daemon.stop(), 0);
  const std::string err = daemon.stderr_text();
  EXPECT_TRUE(err.ends_with("veltod: shutting down...\n")) << err;
}

}  // namespace
