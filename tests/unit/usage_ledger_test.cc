// The pure parts of what programs spend: UTC days, the price table and the
// cost of an answer, the ledger's summaries and the usage reply.
#include <gtest/gtest.h>

#include <string>

#include "providers/providers.h"
#include "reply/usage_reply.h"
#include "support/strict_json.h"
#include "unit/scoped_json.h"
#include "usage/calendar.h"
#include "usage/ledger.h"
#include "usage/limits.h"
#include "usage/prices.h"
#include "usage/request_usage.h"

namespace {

// An EXPECT records a bad date but doesn't leave the function, so the helper still returns a day
// and the test goes on. ASSERT can't be used here, because it needs a function that returns void.
int32_t day_of(const char *text)
{
  int32_t day = 0;
  EXPECT_TRUE(parse_day(text, &day)) << text;
  return day;
}

TEST(CalendarTest, DaysAndSinceTexts)
{
  EXPECT_EQ(day_of("1970-01-01"), 0);
  EXPECT_EQ(day_of("2024-03-01") - day_of("2024-02-28"), 2);  // a leap year
  // Ten characters of date and the closing zero.
  char text[11];
  ASSERT_TRUE(format_day(day_of("2026-12-31"), text));
  EXPECT_STREQ(text, "2026-12-31");
  // The division has to round down: rounding toward zero would put second -1 on day 0, together
  // with the first day of 1970.
  EXPECT_EQ(utc_day(-1), -1);  // the last second before 1970
  EXPECT_EQ(month_start(day_of("2026-02-17")), day_of("2026-02-01"));
  EXPECT_EQ(next_month_start(day_of("2026-12-17")), day_of("2027-01-01"));

  // A fixed today gives the counted texts one right answer. Today is itself one of the days
  // counted, so 7d from 10 December starts at 10 - 6 = 4 December, and 0d, which would hold no
  // day, is refused.
  const int32_t today = day_of("2026-12-10");
  const struct {
    const char *since;
    const char *first;  // null: refused
  } cases[] = {
      {"1d", "2026-12-10"},
      {"7d", "2026-12-04"},
      {"2026-11-30", "2026-11-30"},
      {"0d", nullptr},
      {"d", nullptr},
      {"-3d", nullptr},
      {"7", nullptr},
      {"2026-02-29", nullptr},
      {"2026-2-01", nullptr},
      {"2026-12-01x", nullptr},
      {"1969-12-31", nullptr},
      {"", nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.since);
    int32_t first = 0;
    // The ASSERT ends the test on a mismatch, so the comparison below never looks at a day that a
    // refused text failed to set.
    ASSERT_EQ(parse_since(c.since, today, &first), c.first != nullptr);
    if (c.first != nullptr) {
      EXPECT_EQ(first, day_of(c.first));
    }
  }
}

TEST(PricesTest, TableReadsReplacesAndFindsTheClosestEntry)
{
  price_table table;
  std::string why;
  ASSERT_TRUE(read_price_text(R"(
[openai."gpt-4o"]
input = 2.5
output = 10
cached_input = 1.25
taken = 2025-04-14
[anthropic."claude-*"]
input = 3
output = 15
[anthropic."claude-opus-*"]
input = 5
output = 25
)",
                              &table, &why))
      << why;
  // A later text replaces the same row and model, and adds the rest.
  ASSERT_TRUE(
      read_price_text("[openai.\"gpt-4o\"]\ninput = 2\noutput = 8\n"
                      "[ollama.\"*\"]\ninput = 0\noutput = 0\n",
                      &table, &why))
      << why;
  // The later entry replaces the earlier one whole, not member by member: the cached price of 1.25
  // and the date from the first text are gone too.
  const model_price *gpt = find_price(table, "openai", "gpt-4o");
  ASSERT_NE(gpt, nullptr);
  EXPECT_EQ(gpt->input, 2);
  EXPECT_EQ(gpt->cached_input, 2);  // none given: the input price
  EXPECT_STREQ(gpt->taken, "");
  // A name without a star matches exactly and is no prefix, and the row has to match as well as
  // the model.
  EXPECT_EQ(find_price(table, "openai", "gpt-4o-mini"), nullptr);
  EXPECT_EQ(find_price(table, "groq", "gpt-4o"), nullptr);
  // This model fits both claude-* and claude-opus-*, and the more specific pattern wins with 5.
  // The haiku model below fits just the broad one and gets 3.
  EXPECT_EQ(find_price(table, "anthropic", "claude-opus-4-5")->input, 5);
  EXPECT_EQ(find_price(table, "anthropic", "claude-haiku-4-5")->input, 3);
  // A price of zero is still an entry that is found, which differs from the null of a model
  // without a price.
  EXPECT_EQ(find_price(table, "ollama", "llama3")->output, 0);

  // A missing member has no line of its own, so that refusal points at the line of the table's
  // header. The other refusals point at the line that holds the bad value.
  const struct {
    const char *text;
    const char *why;
  } refused[] = {
      {"[openai.\"m\"]\ninput = 1\n",
       "line 1: openai.m needs input and output"},
      {"[openai.\"m\"]\ninput = -1\noutput = 1\n",
       "line 2: input must be a number of dollars per million tokens, not "
       "negative"},
      {"[openai.\"m\"]\ninput = \"1\"\noutput = 1\n",
       "line 2: input must be a number of dollars per million tokens, not "
       "negative"},
      {"[openai.\"m\"]\ninput = 1\noutput = 1\ntaken = \"may\"\n",
       "line 4: taken must be a date (2025-12-01)"},
      {"[openai.\"m\"]\ninput = 1\noutput = 1\nprice = 3\n",
       "line 4: openai.m: unknown member price"},
      {"openai = 3\n", "line 1: openai must be a table of models"},
      {"[openai\n", "line 1: "},
  };
  for (const auto &c : refused) {
    SCOPED_TRACE(c.text);
    // A new table with one entry for each case shows that a failed read changes nothing, even
    // where the text had already given a complete price before its bad line.
    price_table kept;
    ASSERT_TRUE(
        read_price_text("[x.\"y\"]\ninput = 1\noutput = 1\n", &kept, &why));
    EXPECT_FALSE(read_price_text(c.text, &kept, &why));
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The unclosed header needs it, since just the line number of its message is fixed here.
    EXPECT_EQ(why.rfind(c.why, 0), 0u) << why;
    EXPECT_EQ(kept.entries.size(), 1u);  // as it was
  }
}

TEST(PricesTest, RequestCountsAreCostedAsTheRowCountsCachedInput)
{
  price_table table;
  std::string why;
  // Both rows get the same prices, so a difference in cost can come only from how cached tokens
  // are counted.
  ASSERT_TRUE(read_price_text(
      "[openai.\"m\"]\ninput = 2\noutput = 10\ncached_input = 1\n"
      "[anthropic.\"m\"]\ninput = 2\noutput = 10\ncached_input = 1\n",
      &table, &why));
  scoped_json usage(R"({"token_in":1000,"token_out":100,"token_cached":400})");
  // OpenAI's input counts hold the cached ones; Anthropic's leave them out.
  const usage_counts openai =
      request_counts(usage.get(), find_provider("openai"), "m", table,
                     request_end::answered, 200);
  // 600 full-price, 400 cached and 100 output tokens make 2600 / 1e6 = 0.0026 dollars; prices are
  // per million tokens.
  EXPECT_DOUBLE_EQ(openai.cost, (600 * 2 + 400 * 1 + 100 * 10) / 1e6);
  EXPECT_EQ(openai.input_tokens, 1000u);
  EXPECT_EQ(openai.cached_tokens, 400u);
  const usage_counts anthropic =
      request_counts(usage.get(), find_provider("anthropic"), "m", table,
                     request_end::answered, 200);
  // All 1000 input tokens are charged in full with the 400 cached ones on top: 3400 / 1e6 = 0.0034
  // dollars.
  EXPECT_DOUBLE_EQ(anthropic.cost, (1000 * 2 + 400 * 1 + 100 * 10) / 1e6);

  // The same token counts go into each case, so the result depends on the model, the end and the
  // status alone. A cache hit is thus free in spite of its tokens and isn't called unpriced, and a
  // 429 is an error although it was answered.
  const struct {
    const char *name;
    const char *model;
    request_end end;
    long status;
    uint64_t requests, errors, limited, hits, unpriced;
    bool costed;
  } cases[] = {
      {"Answered", "m", request_end::answered, 200, 1, 0, 0, 0, 0, true},
      {"ErrorStatus", "m", request_end::answered, 429, 1, 1, 0, 0, 0, true},
      {"Failed", "m", request_end::failed, 0, 1, 1, 0, 0, 0, true},
      {"Unpriced", "other", request_end::answered, 200, 1, 0, 0, 0, 1, false},
      {"CacheHitCostsNothing", "m", request_end::cache_hit, 200, 1, 0, 0, 1, 0,
       false},
      {"LimitedIsNoRequest", "m", request_end::limited, 0, 0, 0, 1, 0, 0,
       false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const usage_counts counts = request_counts(
        usage.get(), find_provider("openai"), c.model, table, c.end, c.status);
    EXPECT_EQ(counts.requests, c.requests);
    EXPECT_EQ(counts.errors, c.errors);
    EXPECT_EQ(counts.limited, c.limited);
    EXPECT_EQ(counts.cache_hits, c.hits);
    EXPECT_EQ(counts.unpriced, c.unpriced);
    EXPECT_EQ(counts.cost > 0, c.costed);
  }
}

usage_counts counts_of(uint64_t requests, double cost, uint64_t unpriced = 0)
{
  usage_counts counts;
  counts.requests = requests;
  // Ten tokens for each request let the usage reply test check that tokens are summed: 20 + 10 =
  // 30 in its total.
  counts.input_tokens = requests * 10;
  counts.cost = cost;
  counts.unpriced = unpriced;
  return counts;
}

void add(usage_ledger *ledger, int32_t day, const char *exe, const char *row,
         const char *model, const usage_counts &counts)
{
  ledger_entry *entry = ledger_entry_for(ledger, day, exe, row, model);
  // ASSERT returns from this helper only; the calling test carries on after the failure.
  ASSERT_NE(entry, nullptr);
  ledger_add(ledger, entry, counts);
}

// A summary as "name:requests:cost" lines.
std::string summary(const usage_ledger &ledger, int32_t first_day,
                    usage_grouping by)
{
  usage_line *lines = nullptr;
  size_t count = 0;
  EXPECT_TRUE(summarise_ledger(ledger, first_day, by, &lines, &count));
  std::string out;
  for (size_t i = 0; i < count; i++) {
    const usage_line &l = lines[i];
    // The grouping decides which names a line carries, and the others are null. The day is a
    // number and can't be null, so the grouping itself is asked.
    out += (l.exe != nullptr ? std::string(l.exe) : "") +
           (l.row != nullptr ? std::string(l.row) : "") +
           (l.model != nullptr ? "/" + std::string(l.model) : "") +
           (by == usage_grouping::day ? std::to_string(l.day) : "") + ":" +
           std::to_string(l.counts.requests) + ":" +
           std::to_string(l.counts.cost) + " ";
  }
  // The caller owns the array of lines; their text has been copied into out by now.
  free(lines);
  return out;
}

TEST(LedgerTest, EntriesSumPerGroupAndOldDaysAreForgotten)
{
  usage_ledger ledger;
  // Enough entries to make the table grow.
  for (int i = 0; i < 100; i++)
    add(&ledger, 10, ("/bin/p" + std::to_string(i % 50)).c_str(), "openai", "m",
        counts_of(1, 0.5));
  add(&ledger, 11, "/bin/p0", "openai", "m", counts_of(2, 1));
  add(&ledger, 11, "/bin/p0", "openai", "n", counts_of(1, 0.25));
  add(&ledger, 11, "", "groq", "k", counts_of(1, 0, 1));
  // The loop adds to each of 50 programs twice, which makes 50 entries for day 10, and day 11 has
  // three more.
  EXPECT_EQ(ledger.entry_count, 53u);
  // The same key is one entry.
  EXPECT_EQ(ledger_entry_for(&ledger, 11, "/bin/p0", "openai", "m"),
            ledger_entry_for(&ledger, 11, "/bin/p0", "openai", "m"));

  // Lines are sorted by name and not by order of adding, so the empty program comes first. The two
  // models of /bin/p0 are joined: 2 + 1 requests and 1 + 0.25 dollars.
  EXPECT_EQ(summary(ledger, 11, usage_grouping::exe),
            ":1:0.000000 /bin/p0:3:1.250000 ");
  EXPECT_EQ(summary(ledger, 11, usage_grouping::row),
            "groq:1:0.000000 openai:3:1.250000 ");
  EXPECT_EQ(summary(ledger, 11, usage_grouping::model),
            "groq/k:1:0.000000 openai/m:2:1.000000 openai/n:1:0.250000 ");
  // The first day is a lower bound that is itself included. Day 10 sums 100 requests at 0.5 to 50
  // dollars.
  EXPECT_EQ(summary(ledger, 0, usage_grouping::day),
            "10:100:50.000000 11:4:1.250000 ");
  // A range without entries is a success with no lines, not a failure.
  EXPECT_EQ(summary(ledger, 12, usage_grouping::day), "");

  // Every entry is dirty until stored; what is forgotten leaves the list.
  size_t dirty = 0;
  for (const ledger_entry *e = ledger.dirty; e != nullptr; e = e->next_dirty)
    dirty++;
  // The day 10 entries were each added to twice but are listed once; otherwise this would be 103.
  EXPECT_EQ(dirty, 53u);
  ledger_forget_before(&ledger, 11);
  EXPECT_EQ(ledger.entry_count, 3u);
  dirty = 0;
  for (const ledger_entry *e = ledger.dirty; e != nullptr; e = e->next_dirty)
    dirty++;
  EXPECT_EQ(dirty, 3u);
  ledger_mark_stored(&ledger);
  EXPECT_EQ(ledger.dirty, nullptr);
  // Storing empties the dirty list but leaves the counts in the ledger.
  EXPECT_EQ(summary(ledger, 0, usage_grouping::day), "11:4:1.250000 ");
}

TEST(UsageReplyTest, CostIsUnknownOnlyWhenNothingOfALineWasPriced)
{
  usage_ledger ledger;
  add(&ledger, 5, "/a", "openai", "priced", counts_of(2, 0.000125));
  add(&ledger, 5, "/b", "openai", "unpriced", counts_of(1, 0, 1));
  price_table prices;
  std::string why;
  ASSERT_TRUE(read_price_text(
      "[openai.\"priced\"]\ninput = 1.5\noutput = 2\ntaken = 2025-01-02\n",
      &prices, &why));
  usage_query query;
  // Day 5 is 1970-01-06, since day 0 is 1970-01-01. The grouping is left at its default, which the
  // reply shows to be exe.
  query.first_day = 5;
  sized_text reply;
  ASSERT_EQ(build_usage_reply(ledger, prices, nullptr, query, 6, &reply),
            outcome::ok);
  EXPECT_TRUE(is_strict_json(reply.data(), reply.len));
  // The one request of /b had no price, so its cost is null rather than 0. The total still gives a
  // cost, because /a was priced, and its unpriced count of 1 tells that the sum is incomplete.
  EXPECT_STREQ(
      reply.data(),
      R"({"usage":{"since":"1970-01-06","today":"1970-01-07","by":"exe","lines":[)"
      R"({"exe":"\/a","requests":2,"errors":0,"limited":0,"cache_hits":0,)"
      R"("input_tokens":20,"output_tokens":0,"cached_tokens":0,"cost":0.000125,)"
      R"("unpriced":0},)"
      R"({"exe":"\/b","requests":1,"errors":0,"limited":0,"cache_hits":0,)"
      R"("input_tokens":10,"output_tokens":0,"cached_tokens":0,"cost":null,)"
      R"("unpriced":1}],)"
      R"("total":{"requests":3,"errors":0,"limited":0,"cache_hits":0,)"
      R"("input_tokens":30,"output_tokens":0,"cached_tokens":0,"cost":0.000125,)"
      R"("unpriced":1}}})");

  // Grouped by model, a line also carries the price in force. The cost comes from the ledger and
  // isn't worked out again: 20 tokens at 1.5 would make 0.00003, not the 0.000125 shown above.
  query.by = usage_grouping::model;
  ASSERT_EQ(build_usage_reply(ledger, prices, nullptr, query, 6, &reply),
            outcome::ok);
  EXPECT_NE(strstr(reply.data(),
                   R"("model":"priced","price":{"input":1.5,"output":2.0,)"
                   R"("cached_input":1.5,"taken":"2025-01-02"},)"),
            nullptr)
      << reply.data();
}

}  // namespace

namespace {

// Passed as the row check of read_limits_text; it accepts any name, so the test depends on no list
// of rows.
bool any_row(const char *) { return true; }

TEST(LimitsTest, WindowsFreeAsTheirOldestRequestsLeave)
{
  limit_table limits;
  std::string why;
  // A key left out widens a limit: the first one holds on any row, the second for any program.
  ASSERT_TRUE(read_limits_text(R"(
[[limit]]
exe = "/usr/bin/py*"
requests_per_minute = 3
[[limit]]
row = "openai"
cost_per_month = 1.5
)",
                               any_row, &limits, &why))
      << why;
  usage_ledger ledger;
  activity_table activity;
  // The time is 01:00 on 30 December, with a separate monotonic count for the minute window. The
  // test later moves only the monotonic count, so the calendar fields keep their values.
  limit_clock clock =
      clock_at(day_of("2026-12-30") * int64_t{86400} + 3600, 1000000);
  EXPECT_EQ(clock.seconds_to_tomorrow, 86400 - 3600);
  EXPECT_EQ(clock.seconds_to_next_month, 2 * 86400 - 3600);
  // Two programs the pattern takes, counted together: at 0 s, 10 s, 10 s.
  activity_entry *a = activity_for(&activity, "/usr/bin/python3", "groq");
  activity_entry *b = activity_for(&activity, "/usr/bin/pypy", "groq");
  note_started(a, clock.monotonic_s);
  note_started(b, clock.monotonic_s + 10);
  note_started(b, clock.monotonic_s + 10);
  limit_use refused;
  clock.monotonic_s += 20;
  EXPECT_TRUE(check_limits(limits, ledger, activity, "/bin/other", "groq",
                           clock, &refused));
  // At 20 s all three starts lie within the last minute. Neither program reached 3 alone, so the
  // refusal proves the shared count.
  ASSERT_FALSE(check_limits(limits, ledger, activity, "/usr/bin/python3",
                            "groq", clock, &refused));
  EXPECT_STREQ(refused.bound, "requests_per_minute");
  EXPECT_EQ(refused.retry_after_s, 40);  // the one at 0 s leaves at 60 s
  // Waiting exactly the time given is enough: at 60 s the oldest start no longer counts, which
  // leaves two.
  clock.monotonic_s += 40;
  EXPECT_TRUE(check_limits(limits, ledger, activity, "/usr/bin/python3", "groq",
                           clock, &refused));

  // The month's cost counts every day of the month, not those before.
  add(&ledger, day_of("2026-11-30"), "/bin/x", "openai", "m",
      counts_of(1, 5.0));
  add(&ledger, day_of("2026-12-01"), "/bin/x", "openai", "m",
      counts_of(1, 1.0));
  EXPECT_TRUE(check_limits(limits, ledger, activity, "/bin/x", "openai", clock,
                           &refused));
  // Another program's spending counts too, and 1.0 + 0.5 meets the bound of 1.5 exactly: reaching
  // a limit is enough to be refused.
  add(&ledger, day_of("2026-12-30"), "/bin/y", "openai", "m",
      counts_of(1, 0.5));
  ASSERT_FALSE(check_limits(limits, ledger, activity, "/bin/x", "openai", clock,
                            &refused));
  EXPECT_STREQ(refused.bound, "cost_per_month");
  // Spent money doesn't slide out of a window as requests do, so the wait lasts until the month
  // ends.
  EXPECT_EQ(refused.retry_after_s, clock.seconds_to_next_month);
  char words[160];
  describe_limit(refused, words, sizeof words);
  EXPECT_STREQ(words, "cost_per_month $1.50 for every program on openai");
}

}  // namespace
