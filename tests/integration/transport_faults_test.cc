// Every fault of a provider's transport, and of a client that goes away,
// ends its own request only. Each row of the table: a fresh daemon serves a
// chat on the row under test ("openai", through a fault_door in front of the
// fake provider) and on another row ("ollama", plain HTTP to the fake), and
// counts its descriptors; then the faulty request gets its outcome; then the
// fault is gone, the same row and the other row are served again, and the
// daemon holds the descriptors it held before. Limits are set short, so
// that a row ends within a second or two.
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/daemon_process.h"
#include "support/fake_provider_suite.h"
#include "support/fault_door.h"
#include "support/replies.h"
#include "wire/frames.h"

namespace {

constexpr const char *CHAT_PATH = "/v1/chat/completions";
constexpr const char *ROW_CHAT =
    R"({"provider":"openai","messages":[{"role":"user","content":"hi"}]})";
constexpr const char *ROW_STREAM =
    R"({"provider":"openai","stream":true,)"
    R"("messages":[{"role":"user","content":"hi"}]})";
constexpr const char *OTHER_ROW_CHAT =
    R"({"provider":"ollama","messages":[{"role":"user","content":"hi"}]})";
constexpr const char *ANSWER = R"({"choices":[{"message":{"content":"ok"}}]})";
constexpr const char *ANSWERED = R"({"content":"ok"})";
constexpr const char *ANSWER_CAP = "65536";

// The descriptor count once it has held still for a while (a client the
// daemon just answered is closed a moment after its reply).
size_t settled_descriptors(pid_t pid)
{
  size_t count = open_descriptors(pid);
  long long still_since = monotonic_ms();
  const long long deadline = still_since + TEST_TIMEOUT_MS;
  while (monotonic_ms() - still_since < 200 && monotonic_ms() < deadline) {
    usleep(20 * 1000);
    const size_t now = open_descriptors(pid);
    if (now != count) {
      count = now;
      still_since = monotonic_ms();
    }
  }
  return count;
}

// Member key of a JSON object's text, as text ("" when missing).
std::string member(const std::string &object, const char *key)
{
  json_object *parsed = json_tokener_parse(object.c_str());
  json_object *value = nullptr;
  std::string text;
  if (json_object_object_get_ex(parsed, key, &value))
    text = json_object_get_string(value);
  json_object_put(parsed);
  return text;
}

// The daemon's count-th audit record (from 1), once it is written.
std::string audit_record(const daemon_process &daemon, size_t count)
{
  std::vector<std::string> records;
  poll_until(TEST_TIMEOUT_MS, [&] {
    records = audit_record_lines(daemon.stderr_text());
    return records.size() >= count;
  });
  return records.size() >= count ? records[count - 1] : "";
}

fake_answer answer_with(std::string body)
{
  fake_answer answer;
  answer.body = std::move(body);
  return answer;
}

fake_answer event_stream(const std::vector<std::string> &events,
                         long drop_after = -1)
{
  fake_answer answer;
  for (const std::string &data : events) answer.chunks.push_back({event(data)});
  answer.drop_after = drop_after;
  return answer;
}

// What the client does with its request.
enum class client_act {
  waits,         // reads the reply
  leaves,        // hangs up once the provider has the request
  sends_closes,  // closes right after sending it
};

// The reply the faulty request gets.
enum class outcome_kind {
  transport_error,  // the spaced error object, its text holding `part`
  stream_error,     // the deltas sent, then a final error frame like it
  answered,         // the answer, to the request sent once more on a
                    // fresh connection
  none,             // the client is gone; the provider's request ends
};

struct fault_row {
  const char *name;
  fault_door::fault door_fault = fault_door::fault::none;
  // Where the door forwards the faulty request: the fake's port, or one
  // with a certificate the daemon must refuse (null: the fake's own).
  int (fake_provider::*target)() const = nullptr;
  fake_answer answer = answer_with(ANSWER);  // the provider's to it
  const char *request = ROW_CHAT;
  client_act act = client_act::waits;
  outcome_kind outcome = outcome_kind::transport_error;
  const char *part = "";  // of the error's text
};

class TransportFaultsTest : public fake_provider_suite {
 protected:
  // The daemon for one row, its "openai" row behind door; null (with a
  // failure) when it does not start.
  static std::unique_ptr<daemon_process> start_for(const fault_door &door)
  {
    daemon_config config;
    config.args = {"-d", "-g"};
    config.env = {{"VELTOD_OPENAI_HOST", door.authority()},
                  {"OPENAI_API_KEY", "sk-test"},
                  {"VELTOD_CONNECT_TIMEOUT", "1"},
                  {"VELTOD_REQUEST_TIMEOUT", "2"},
                  {"VELTOD_RETRIES", "0"},
                  {"VELTOD_MAX_ANSWER_BYTES", ANSWER_CAP}};
    return start_daemon(std::move(config));
  }

  // A normal chat to the row and one to the other row are served. The
  // provider ends the row's connection as it answers (a GOAWAY while the
  // answer is held), so that the daemon keeps none: the next request to the
  // row connects anew and meets whatever fault the door shows, and the
  // descriptors held are the same before the fault and after.
  static void both_rows_served(const daemon_process &daemon)
  {
    SCOPED_TRACE("normal chats");
    fake_answer held;
    held.headers = {{"Content-Type", "application/json"}};
    held.chunks.push_back({ANSWER, 0, true});
    ASSERT_TRUE(fake_->reset());
    ASSERT_TRUE(fake_->script("POST", CHAT_PATH, held));
    const int fd = connect_to_daemon(daemon.socket_path());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(write_all(fd, encode_request_frame(ROW_CHAT)));
    EXPECT_TRUE(fake_->wait_for_held(1, TEST_TIMEOUT_MS));
    EXPECT_TRUE(fake_->close_connections());
    EXPECT_TRUE(fake_->release());
    std::string reply;
    EXPECT_EQ(read_reply_frame(fd, &reply, TEST_TIMEOUT_MS), read_result::ok);
    EXPECT_EQ(reply, ANSWERED);
    close(fd);

    ASSERT_TRUE(fake_->script("POST", CHAT_PATH, answer_with(ANSWER)));
    const request_outcome got = send_request(daemon, OTHER_ROW_CHAT);
    EXPECT_EQ(got.result, read_result::ok);
    EXPECT_EQ(got.reply, ANSWERED);
  }

  // The faulty request, sent as r says, and the outcome r documents: its
  // reply and its audit record, which follows the warm-up's two.
  static void faulty_request(const daemon_process &daemon, const fault_row &r)
  {
    constexpr size_t RECORD = 3;
    const int fd = connect_to_daemon(daemon.socket_path());
    ASSERT_GE(fd, 0);
    ASSERT_TRUE(write_all(fd, encode_request_frame(r.request)));
    if (r.act != client_act::waits) {
      if (r.act == client_act::leaves) {
        EXPECT_TRUE(fake_->wait_for_requests(1, TEST_TIMEOUT_MS));
      }
      close(fd);
      // The transfer ends with its client, not at its answer or limit.
      EXPECT_EQ(member(audit_record(daemon, RECORD), "outcome"), "abandoned");
      return;
    }
    const frames got = read_frames(fd);
    close(fd);
    EXPECT_EQ(got.end, read_result::closed);
    ASSERT_FALSE(got.payloads.empty()) << "no reply";
    const std::string &last = got.payloads.back();
    switch (r.outcome) {
      case outcome_kind::transport_error:
        EXPECT_EQ(got.payloads.size(), 1u);
        EXPECT_TRUE(is_transport_error(last));
        EXPECT_NE(last.find(r.part), std::string::npos) << "reply: " << last;
        break;
      case outcome_kind::stream_error:
        EXPECT_TRUE(is_transport_error(last));
        EXPECT_NE(last.find(r.part), std::string::npos) << "reply: " << last;
        for (size_t i = 0; i + 1 < got.payloads.size(); i++)
          EXPECT_EQ(got.payloads[i].rfind(R"({"delta":)", 0), 0u)
              << got.payloads[i];
        break;
      case outcome_kind::answered: {
        EXPECT_EQ(got.payloads.size(), 1u);
        EXPECT_EQ(last, ANSWERED);
        const std::vector<fake_request> seen = fake_->requests();
        ASSERT_EQ(seen.size(), 2u);
        EXPECT_NE(seen[0].connection, seen[1].connection);
        break;
      }
      case outcome_kind::none:
        break;
    }
    // Its audit record says what its reply said.
    if (last != ANSWERED) {
      EXPECT_EQ(member(audit_record(daemon, RECORD), "response"),
                member(last, "error"));
    }
  }
};

TEST_F(TransportFaultsTest, EachFaultEndsItsOwnRequestOnly)
{
  // Bytes trickle in, but the answer would take four seconds to end.
  fake_answer drip;
  drip.headers = {{"Content-Type", "application/json"}};
  drip.chunks.push_back({R"({"choices":[{"message":{"content":")", 0});
  for (int i = 0; i < 40; i++) drip.chunks.push_back({"x", 100});
  drip.chunks.push_back({R"("}}]})", 0});
  fake_answer reset_before_headers;
  reset_before_headers.reset = true;
  fake_answer goaway;
  goaway.goaway = true;
  fake_answer reset_mid_body = answer_with(ANSWER);
  reset_mid_body.drop_after = 10;
  fake_answer past_the_cap =
      answer_with(R"({"choices":[{"message":{"content":")" +
                  std::string(100000, 'x') + R"("}}]})");
  fake_answer empty_stream;
  empty_stream.headers = {{"Content-Type", "text/event-stream"}};
  fake_answer late = answer_with(ANSWER);
  late.delay_ms = 3000;

  const fault_row rows[] = {
      {.name = "ConnectionRefused",
       .door_fault = fault_door::fault::refuse,
       .part = "Couldn't connect to server"},
      // The connect time-out: libcurl closes a socket it gave up on without
      // a word, and its number comes back for the next descriptor.
      {.name = "ConnectTimeOutOnAFullAcceptQueue",
       .door_fault = fault_door::fault::full_queue,
       .part = "Timeout was reached"},
      {.name = "TlsHandshakeNeverCompletes",
       .door_fault = fault_door::fault::silent,
       .part = "SSL connection timeout"},
      {.name = "BadCertificate",
       .target = &fake_provider::untrusted_https_port,
       .part = "SSL certificate problem"},
      {.name = "WrongHostName",
       .target = &fake_provider::misnamed_https_port,
       .part = "SSL: no alternative certificate subject name matches"},
      // A stream reset or refused before any answer byte is sent once more
      // on a fresh connection, retries off as they are here, and that one
      // is answered.
      {.name = "ResetBeforeHeaders",
       .answer = reset_before_headers,
       .outcome = outcome_kind::answered},
      {.name = "GoawayBeforeAnAnswer",
       .answer = goaway,
       .outcome = outcome_kind::answered},
      {.name = "ResetMidBody",
       .answer = reset_mid_body,
       .part = "not closed cleanly: INTERNAL_ERROR"},
      {.name = "ResetMidStream",
       .answer = event_stream(
           {R"({"choices":[{"delta":{"content":"Hel"}}]})",
            R"({"choices":[{"delta":{"content":"lo"},"finish_reason":"stop"}]})"},
           1),
       .request = ROW_STREAM,
       .outcome = outcome_kind::stream_error,
       .part = "not closed cleanly: INTERNAL_ERROR"},
      {.name = "AnswerPastTheSizeCap",
       .answer = past_the_cap,
       .part = "answer larger than 65536 bytes"},
      {.name = "SlowDripPastTheRequestLimit",
       .answer = drip,
       .part = "timed out"},
      {.name = "EmptyEventStream",
       .answer = empty_stream,
       .request = ROW_STREAM,
       .outcome = outcome_kind::stream_error,
       .part = "the answer ended before it was complete"},
      {.name = "ClientLeavesMidTransfer",
       .answer = late,
       .act = client_act::leaves,
       .outcome = outcome_kind::none},
      // Gone while its provider connection is still being set up (the
      // door holds the connect back, so that this is so every time): the
      // transfer ends before the connect completes, and libcurl closes the
      // attempt's socket without a word.
      {.name = "ClientSendsAndClosesAtOnce",
       .door_fault = fault_door::fault::full_queue,
       .act = client_act::sends_closes,
       .outcome = outcome_kind::none},
  };
  for (const fault_row &r : rows) {
    SCOPED_TRACE(r.name);
    fault_door door;
    ASSERT_FALSE(door.authority().empty()) << "no door";
    ASSERT_TRUE(door.forward_to(fake_->https_port()));
    auto daemon = start_for(door);
    ASSERT_NE(daemon, nullptr);
    both_rows_served(*daemon);
    const size_t baseline = settled_descriptors(daemon->pid());

    // The fault.
    ASSERT_TRUE(fake_->reset());
    ASSERT_TRUE(fake_->script_sequence("POST", CHAT_PATH,
                                       {r.answer, answer_with(ANSWER)}));
    if (r.target != nullptr)
      ASSERT_TRUE(door.forward_to((fake_->*r.target)()));
    else
      ASSERT_TRUE(door.show(r.door_fault));
    faulty_request(*daemon, r);

    // Gone again: both rows are served, with the descriptors held before.
    ASSERT_TRUE(door.forward_to(fake_->https_port()));
    both_rows_served(*daemon);
    size_t now = 0;
    EXPECT_TRUE(poll_until(TEST_TIMEOUT_MS,
                           [&] {
                             now = open_descriptors(daemon->pid());
                             return now == baseline;
                           }))
        << now << " descriptors open, " << baseline << " before the fault";
    EXPECT_EQ(daemon->stop(), 0);
  }
}

// Clients that send a chat and close at once, beside clients that wait for
// theirs, on both rows: every chat that is waited for is answered. Each
// abandoned chat ends its transfer wherever it stands (waiting for a
// connection, connecting, sending), which is what once left the daemon
// unable to watch the next provider socket. The abandoners keep pace with
// the live chats (one each per chat answered), so that they overlap
// throughout; a correctness test, kept small.
TEST_F(TransportFaultsTest, AbandoningClientsLeaveLiveOnesServed)
{
  constexpr int LIVE_CLIENTS = 6;
  constexpr int CHATS_EACH = 60;
  constexpr int ABANDONERS = 6;
  ASSERT_TRUE(fake_->script("POST", CHAT_PATH, answer_with(ANSWER)));
  daemon_config config;
  config.args = {"-f"};  // foreground, without the debug lines
  auto daemon = start_daemon(std::move(config));
  ASSERT_NE(daemon, nullptr);

  std::mutex mutex;
  std::condition_variable progress;
  int finished = 0;  // live chats done, or LIVE_CLIENTS * CHATS_EACH + 1
  std::atomic<int> abandoned{0};
  std::vector<std::thread> abandoners;
  for (int i = 0; i < ABANDONERS; i++)
    abandoners.emplace_back([&, i] {
      const std::string frame =
          encode_request_frame(i % 2 == 0 ? ROW_CHAT : OTHER_ROW_CHAT);
      for (int seen = 0; seen <= LIVE_CLIENTS * CHATS_EACH;) {
        const int fd = connect_to_daemon(daemon->socket_path());
        if (fd >= 0 && write_all(fd, frame)) abandoned++;
        if (fd >= 0) close(fd);
        std::unique_lock<std::mutex> lock(mutex);
        progress.wait(lock, [&] { return finished > seen; });
        seen = finished;
      }
    });
  std::atomic<int> answered{0};
  std::vector<std::string> wrong(LIVE_CLIENTS);
  std::vector<std::thread> live;
  for (int i = 0; i < LIVE_CLIENTS; i++)
    live.emplace_back([&, i] {
      for (int n = 0; n < CHATS_EACH; n++) {
        const request_outcome got =
            send_request(*daemon, (i + n) % 2 == 0 ? ROW_CHAT : OTHER_ROW_CHAT);
        if (got.result == read_result::ok && got.reply == ANSWERED)
          answered++;
        else if (wrong[i].empty())
          wrong[i] = got.reply.empty() ? "(no reply)" : got.reply;
        const std::lock_guard<std::mutex> lock(mutex);
        finished++;
        progress.notify_all();
      }
    });
  for (std::thread &t : live) t.join();
  {
    const std::lock_guard<std::mutex> lock(mutex);
    finished++;
    progress.notify_all();
  }
  for (std::thread &t : abandoners) t.join();

  EXPECT_EQ(answered, LIVE_CLIENTS * CHATS_EACH);
  for (const std::string &reply : wrong) EXPECT_EQ(reply, "");
  // Once they have all gone, a chat on each row is served.
  for (const char *chat : {ROW_CHAT, OTHER_ROW_CHAT}) {
    const request_outcome got = send_request(*daemon, chat);
    EXPECT_EQ(got.reply, ANSWERED) << chat;
  }
  EXPECT_EQ(daemon->stop(), 0);
}

}  // namespace
