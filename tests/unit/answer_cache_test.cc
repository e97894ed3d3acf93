// The answer cache's pure part: which chats share a key, and what the
// cache keeps as its bounds and a clock of the test's own move.
#include "cache/answer_cache.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "cache/cache_key.h"

namespace {

constexpr const char *BODY =
    R"({"model":"gpt-4o","messages":[{"role":"user","content":"hi"}],)"
    R"("temperature":0,"max_tokens":10})";

cache_key key_of(const std::string &body, const char *row = "openai",
                 const char *model = "gpt-4o", uid_t uid = 1000)
{
  cache_key key;
  EXPECT_EQ(make_cache_key({body.data(), body.size(), row, model, uid}, &key),
            outcome::ok)
      << body;
  return key;
}

TEST(CacheKeyTest, TheSameChatWrittenAnotherWayHasTheSameKey)
{
  const std::string same[] = {
      R"({"max_tokens":10,"temperature":0,"messages":[{"content":"hi",)"
      R"("role":"user"}],"model":"gpt-4o"})",
      " {\n\"model\" : \"gpt-4o\", \"messages\" : [ { \"role\" : \"user\" , "
      "\"content\" : \"h\\u0069\" } ] , \"temperature\" : 0 , \"max_tokens\" "
      ": 10 }\t",
  };
  for (const std::string &body : same)
    EXPECT_TRUE(key_of(body) == key_of(BODY)) << body;
}

TEST(CacheKeyTest, AnythingElseIsAnotherKey)
{
  const cache_key base = key_of(BODY);
  const struct {
    const char *what;
    cache_key key;
  } others[] = {
      {"a value",
       key_of(R"({"model":"gpt-4o","messages":[{"role":"user",)"
              R"("content":"hi!"}],"temperature":0,"max_tokens":10})")},
      {"a number as written",
       key_of(R"({"model":"gpt-4o","messages":[{"role":"user",)"
              R"("content":"hi"}],"temperature":0.0,"max_tokens":10})")},
      {"a member more",
       key_of(R"({"model":"gpt-4o","messages":[{"role":"user",)"
              R"("content":"hi"}],"temperature":0,"max_tokens":10,"n":1})")},
      {"an order of the array",
       key_of(
           R"({"model":"gpt-4o","messages":[{"role":"user","content":"hi"},)"
           R"({"role":"user","content":"ho"}],"temperature":0,"max_tokens":10})")},
      {"a string for a number",
       key_of(R"({"model":"gpt-4o","messages":[{"role":"user",)"
              R"("content":"hi"}],"temperature":"0","max_tokens":10})")},
      {"the row", key_of(BODY, "groq")},
      {"the model", key_of(BODY, "openai", "gpt-4o-mini")},
      {"the user", key_of(BODY, "openai", "gpt-4o", 0)},
      // Length-prefixed pieces: moving a byte between two texts shows.
      {"a row and model split elsewhere", key_of(BODY, "openaig", "pt-4o")},
  };
  for (const auto &other : others)
    EXPECT_FALSE(other.key == base) << other.what;
  const cache_key arrays[] = {key_of(R"({"a":[["x"],"y"]})"),
                              key_of(R"({"a":[["x","y"]]})")};
  EXPECT_FALSE(arrays[0] == arrays[1]);
}

TEST(CacheKeyTest, ATextThatIsNoJsonHasNoKey)
{
  cache_key key;
  for (const char *body : {"", "{", R"({"a":01})"})
    EXPECT_EQ(make_cache_key({body, strlen(body), "openai", "m", 0}, &key),
              outcome::declined)
        << body;
}

struct kept {
  cache_key key;
  std::string reply;
};

kept entry(const char *name, size_t reply_len = 100)
{
  return {key_of(std::string(R"({"n":")") + name + "\"}"),
          std::string(reply_len, name[0])};
}

bool store(answer_cache *cache, const kept &e, int64_t now)
{
  return cache->store(e.key, e.reply.data(), e.reply.size(), 200, now);
}

bool holds(answer_cache *cache, const kept &e, int64_t now,
           int64_t max_age_ms = -1)
{
  const cached_answer *hit = cache->find(e.key, now, max_age_ms);
  return hit != nullptr && std::string(hit->reply, hit->reply_len) == e.reply &&
         hit->status == 200;
}

TEST(AnswerCacheTest, AnAnswerIsKeptUntilItsAge)
{
  answer_cache cache;
  cache.set_bounds(1 << 20, 1000, 0);
  const kept a = entry("a");
  EXPECT_FALSE(holds(&cache, a, 0));
  ASSERT_TRUE(store(&cache, a, 0));
  EXPECT_TRUE(holds(&cache, a, 999));
  // A request's own bound on the age, below the cache's.
  EXPECT_FALSE(holds(&cache, a, 500, 500));
  EXPECT_TRUE(holds(&cache, a, 500, 501));
  EXPECT_FALSE(holds(&cache, a, 1000));
  EXPECT_EQ(cache.count(), 0u);
  EXPECT_EQ(cache.bytes(), 0u);
  // Kept anew, it counts from then.
  ASSERT_TRUE(store(&cache, a, 2000));
  EXPECT_TRUE(holds(&cache, a, 2999));
}

TEST(AnswerCacheTest, TheByteBoundForgetsTheLeastRecentlyUsed)
{
  const kept a = entry("a");
  const kept b = entry("b");
  const kept c = entry("c");
  answer_cache cache;
  cache.set_bounds(1 << 20, 1000000, 0);
  ASSERT_TRUE(store(&cache, a, 0));
  const size_t one = cache.bytes();
  ASSERT_GT(one, a.reply.size());
  // Room for two.
  cache.set_bounds(2 * one + one / 2, 1000000, 0);
  ASSERT_TRUE(store(&cache, b, 1));
  EXPECT_TRUE(holds(&cache, a, 2));
  ASSERT_TRUE(store(&cache, c, 3));
  EXPECT_FALSE(holds(&cache, b, 4));
  EXPECT_TRUE(holds(&cache, a, 4));
  EXPECT_TRUE(holds(&cache, c, 4));
  EXPECT_EQ(cache.bytes(), 2 * one);
  // The same key again replaces its answer.
  const kept newer_a{a.key, std::string(100, 'z')};
  ASSERT_TRUE(store(&cache, newer_a, 5));
  EXPECT_TRUE(holds(&cache, newer_a, 6));
  EXPECT_EQ(cache.count(), 2u);
  // Lower bounds take effect at once.
  cache.set_bounds(one, 1000000, 7);
  EXPECT_EQ(cache.count(), 1u);
  EXPECT_TRUE(holds(&cache, newer_a, 8));
}

TEST(AnswerCacheTest, WhatCannotFitIsNotKept)
{
  answer_cache cache;
  cache.set_bounds(1000, 1000, 0);
  const kept small = entry("s");
  ASSERT_TRUE(store(&cache, small, 0));
  EXPECT_FALSE(store(&cache, entry("l", 1000), 1));
  // The small one was not given up for it.
  EXPECT_TRUE(holds(&cache, small, 2));
  cache.set_bounds(0, 1000, 3);
  EXPECT_EQ(cache.count(), 0u);
  EXPECT_FALSE(store(&cache, small, 4));
}

TEST(AnswerCacheTest, ManyAnswersStayFindable)
{
  // Past the first bucket array, every entry is still found, and the
  // expired ones leave from the old end as new ones come.
  answer_cache cache;
  cache.set_bounds(1 << 24, 1000, 0);
  std::vector<kept> entries;
  for (int i = 0; i < 500; i++) {
    entries.push_back(
        {key_of("{\"i\":" + std::to_string(i) + "}"), std::to_string(i)});
    ASSERT_TRUE(store(&cache, entries.back(), i));
  }
  for (const kept &e : entries) EXPECT_TRUE(holds(&cache, e, 600));
  ASSERT_TRUE(store(&cache, entry("n"), 1200));
  EXPECT_EQ(cache.count(), 300u);  // those kept after 200, and the new one
}

}  // namespace
