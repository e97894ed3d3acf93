// "velto keys": the keys file it writes, lists and edits, and that velto then
// leaves a provider's key to the daemon.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <string>

#include "support/temp_dir.h"
#include "support/velto_run.h"

namespace {

TEST(KeysCommandTest, SetListRemoveKeepOtherLinesAndMode0600)
{
  temp_dir home;
  const std::string path = home.path() + "/conf/veltod/keys";
  // Both variables point into the temporary folder, which keeps the user's own keys file out of
  // the test. The key is passed as input, not as an argument.
  const auto run = [&](std::vector<std::string> args, std::string input = "") {
    velto_call call;
    call.args = std::move(args);
    call.env = {{"HOME", home.path()},
                {"XDG_CONFIG_HOME", home.path() + "/conf"}};
    call.input = std::move(input);
    return run_velto(call);
  };
  // Nothing has created conf/veltod yet, so the first set has to make the folders too.
  velto_result set = run({"keys", "set", "openai"}, "sk-first\n");
  ASSERT_EQ(set.status, 0) << set.err;
  struct stat info {};
  ASSERT_EQ(stat(path.c_str(), &info), 0);
  // The mask drops the file type and keeps all permission bits.
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  EXPECT_EQ(read_file_text(path), "openai=sk-first\n");

  {
    // The inner block closes the stream, so the lines are on disk before velto rewrites the file.
    std::ofstream out(path, std::ios::app);
    out << "# mine\ngroq=gsk-1\n";
  }
  ASSERT_EQ(run({"keys", "set", "openai"}, "sk-second\n").status, 0);
  EXPECT_EQ(read_file_text(path), "openai=sk-second\n# mine\ngroq=gsk-1\n");

  const velto_result list = run({"keys", "list"});
  EXPECT_EQ(list.status, 0);
  EXPECT_NE(list.out.find("openai\tkeys file " + path), std::string::npos);
  EXPECT_NE(list.out.find("groq\t"), std::string::npos);
  EXPECT_EQ(list.out.find("sk-second"), std::string::npos);

  ASSERT_EQ(run({"keys", "remove", "openai"}).status, 0);
  EXPECT_EQ(read_file_text(path), "# mine\ngroq=gsk-1\n");
  // Removing an absent key is status 1, while an unknown row or an empty key is status 2.
  EXPECT_EQ(run({"keys", "remove", "openai"}).status, 1);
  EXPECT_EQ(run({"keys", "set", "nosuch"}, "k\n").status, 2);
  EXPECT_EQ(run({"keys", "set", "groq"}, "\n").status, 2);
}

}  // namespace
