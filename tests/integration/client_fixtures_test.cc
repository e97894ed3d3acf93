// The client libraries' conformance fixtures (clients/fixtures/*.json) held
// against the real daemon: for each, the fake provider answers as the
// fixture scripts, the fixture's request goes through the socket, and the
// frames that come back must be exactly the fixture's (an object
// {"starts_with": TEXT} in place of a frame: a frame beginning with TEXT).
// The Python and Node suites read the same files, so the libraries and the
// daemon cannot drift apart: a change to what the daemon answers fails here
// until the fixture, and with it what the libraries are tested on, follows.
#include <dirent.h>
#include <gtest/gtest.h>
#include <json-c/json.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "support/daemon_process.h"
#include "support/fake_provider.h"
#include "support/fake_provider_suite.h"
#include "support/temp_dir.h"
#include "wire/frames.h"

namespace {

const std::string FIXTURES_DIR = TESTS_SOURCE_DIR "/../clients/fixtures";

struct json_deleter {
  void operator()(json_object *object) const { json_object_put(object); }
};
using owned_json = std::unique_ptr<json_object, json_deleter>;

std::vector<std::string> fixture_names()
{
  std::vector<std::string> names;
  DIR *dir = opendir(FIXTURES_DIR.c_str());
  if (dir == nullptr) return names;
  while (const dirent *entry = readdir(dir)) {
    const std::string name = entry->d_name;
    if (name.size() > 5 && name.ends_with(".json")) names.push_back(name);
  }
  closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

json_object *member(json_object *object, const char *key)
{
  json_object *value = nullptr;
  json_object_object_get_ex(object, key, &value);
  return value;
}

std::string plain_json(json_object *object)
{
  return json_object_to_json_string_ext(
      object, JSON_C_TO_STRING_PLAIN | JSON_C_TO_STRING_NOSLASHESCAPE);
}

// Every frame of one connection, until the daemon hangs up.
std::vector<std::string> frames_for(const daemon_process &daemon,
                                    const std::string &request)
{
  std::vector<std::string> frames;
  const int fd = connect_to_daemon(daemon.socket_path());
  EXPECT_GE(fd, 0);
  if (fd < 0) return frames;
  EXPECT_TRUE(write_all(fd, encode_request_frame(request)));
  for (;;) {
    std::string payload;
    const read_result result = read_reply_frame(fd, &payload, TEST_TIMEOUT_MS);
    if (result != read_result::ok) {
      EXPECT_EQ(result, read_result::closed) << "cut or late frame";
      EXPECT_EQ(payload, "") << "a frame cut short";
      break;
    }
    frames.push_back(payload);
  }
  close(fd);
  return frames;
}

class ClientFixturesTest : public fake_provider_suite {};

TEST_F(ClientFixturesTest, TheDaemonAnswersEachFixtureWithItsFrames)
{
  const std::vector<std::string> names = fixture_names();
  ASSERT_GE(names.size(), 10u) << "no fixtures in " << FIXTURES_DIR;

  daemon_config config;
  config.env = fake_->daemon_env();
  // Each fixture pins the frames of one provider answer.
  config.env.emplace_back("VELTOD_RETRIES", "0");
  daemon_process daemon(config);
  ASSERT_TRUE(daemon.start()) << daemon.stderr_text();

  for (const std::string &name : names) {
    SCOPED_TRACE(name);
    const owned_json fixture(
        json_tokener_parse(read_file_text(FIXTURES_DIR + "/" + name).c_str()));
    ASSERT_NE(fixture, nullptr) << "not JSON";
    ASSERT_TRUE(fake_->reset());
    json_object *script = member(fixture.get(), "script");
    for (size_t i = 0; i < json_object_array_length(script); i++) {
      const owned_json command(json_object_new_object());
      json_object_object_add(command.get(), "cmd",
                             json_object_new_string("script"));
      json_object *step = json_object_array_get_idx(script, i);
      json_object_object_foreach(step, key, value)
      {
        json_object_object_add(command.get(), key, json_object_get(value));
      }
      const std::string answer = fake_->control(plain_json(command.get()));
      ASSERT_NE(answer.find("\"ok\":true"), std::string::npos) << answer;
    }

    const std::vector<std::string> got =
        frames_for(daemon, plain_json(member(fixture.get(), "request")));
    json_object *expected = member(fixture.get(), "frames");
    ASSERT_EQ(got.size(), json_object_array_length(expected));
    for (size_t i = 0; i < got.size(); i++) {
      json_object *frame = json_object_array_get_idx(expected, i);
      json_object *prefix = member(frame, "starts_with");
      if (prefix != nullptr)
        EXPECT_TRUE(got[i].starts_with(json_object_get_string(prefix)))
            << got[i];
      else
        EXPECT_EQ(got[i], json_object_get_string(frame));
    }
  }
  EXPECT_EQ(daemon.stop(), 0);
}

}  // namespace
