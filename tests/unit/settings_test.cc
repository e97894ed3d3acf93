/*
 * Checks how read_daemon_settings turns named text values into the global settings, and which
 * names count as settings at all. Two tables drive it: each row sets one variable, fake_lookup
 * hands its value to the parser, and expect_same compares the outcome field by field. The lookup
 * reads two globals, so a case must set them before it calls the parser. Both table tests first
 * plant a max_clients of 7, which an accepted read has to replace and a refused one has to leave
 * alone. They set settings back to its defaults when they finish, because the object is shared
 * with other code.
 */
#include "common/settings.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

// The environment the parser sees: one variable at most.
const char *fake_name = "";
// Null stands for a variable that is not set, which differs from one set to empty text: the first
// keeps the default, the second is refused.
const char *fake_value = nullptr;

const char *fake_lookup(const char *name)
{
  // Every name but the one under test reads as unset, so a setting that lands in the wrong field
  // shows up as a difference from the defaults.
  return strcmp(name, fake_name) == 0 ? fake_value : nullptr;
}

// Each field is listed by hand, so a setting added to daemon_settings goes unchecked until it gets
// a line here. EXPECT is used throughout so that one run reports every field that differs.
void expect_same(const daemon_settings &actual, const daemon_settings &expected)
{
  EXPECT_EQ(actual.connect_timeout_s, expected.connect_timeout_s);
  EXPECT_EQ(actual.request_timeout_s, expected.request_timeout_s);
  EXPECT_EQ(actual.client_timeout_s, expected.client_timeout_s);
  EXPECT_EQ(actual.max_host_connections, expected.max_host_connections);
  EXPECT_EQ(actual.idle_connections, expected.idle_connections);
  EXPECT_EQ(actual.max_answer_bytes, expected.max_answer_bytes);
  EXPECT_EQ(actual.max_held_bytes, expected.max_held_bytes);
  EXPECT_EQ(actual.max_clients, expected.max_clients);
  EXPECT_EQ(actual.audit_max_text, expected.audit_max_text);
  EXPECT_EQ(actual.retries, expected.retries);
  EXPECT_EQ(actual.retry_max_wait_s, expected.retry_max_wait_s);
  EXPECT_EQ(actual.drain_timeout_s, expected.drain_timeout_s);
  EXPECT_EQ(actual.retry_budget_percent, expected.retry_budget_percent);
  EXPECT_EQ(actual.circuit_open_after_s, expected.circuit_open_after_s);
  EXPECT_EQ(actual.circuit_wait_s, expected.circuit_wait_s);
  // Compares the characters, since the two paths may be stored at different addresses. Two null
  // pointers count as equal; null and empty text do not.
  EXPECT_STREQ(actual.audit_file, expected.audit_file);
  EXPECT_EQ(actual.core_dumps, expected.core_dumps);
  EXPECT_EQ(actual.caches_fixed_chats, expected.caches_fixed_chats);
  EXPECT_EQ(actual.cache_bytes, expected.cache_bytes);
  EXPECT_EQ(actual.cache_ttl_s, expected.cache_ttl_s);
}

struct good_case {
  const char *name;
  const char *variable;  // "" for none
  const char *value;
  // Written with designated initializers: a field that is not named keeps the default from the
  // struct, so these rows need no change when another setting's default does.
  daemon_settings expected;  // the defaults but for the one setting
};

// Many rows sit exactly on a limit and have a partner just past it in bad_cases: 10 and 11
// retries, 3600 and 3601 seconds of drain, 65535 and 65536 connections. The largest timeout is
// 2^31 - 1 and the largest answer size 2^63 - 1. "0045" must give 45; a parser that took the
// leading zero for octal would give 37.
const good_case good_cases[] = {
    {"NothingSetKeepsDefaults", "", nullptr, {}},
    {"ConnectTimeoutAtItsMinimum",
     "VELTOD_CONNECT_TIMEOUT",
     "1",
     {.connect_timeout_s = 1}},
    {"RequestTimeoutZeroIsNoLimit",
     "VELTOD_REQUEST_TIMEOUT",
     "0",
     {.request_timeout_s = 0}},
    {"ClientTimeoutAtItsMaximum",
     "VELTOD_CLIENT_TIMEOUT",
     "2147483647",
     {.client_timeout_s = 2147483647}},
    {"LeadingZerosAreStillDecimal",
     "VELTOD_CLIENT_TIMEOUT",
     "0045",
     {.client_timeout_s = 45}},
    {"AnswerBytesAtItsMaximum",
     "VELTOD_MAX_ANSWER_BYTES",
     "9223372036854775807",
     {.max_answer_bytes = 9223372036854775807u}},
    {"HeldBytesAtTheirMinimum",
     "VELTOD_MAX_HELD_BYTES",
     "1",
     {.max_held_bytes = 1}},
    {"OneClient", "VELTOD_MAX_CLIENTS", "1", {.max_clients = 1}},
    {"ClientsAtTheirMaximum",
     "VELTOD_MAX_CLIENTS",
     "2147483647",
     {.max_clients = 2147483647}},
    {"OneConnectionPerHost",
     "VELTOD_MAX_HOST_CONNECTIONS",
     "1",
     {.max_host_connections = 1}},
    {"HostConnectionsAtTheirMaximum",
     "VELTOD_MAX_HOST_CONNECTIONS",
     "65535",
     {.max_host_connections = 65535}},
    {"OneIdleConnection",
     "VELTOD_IDLE_CONNECTIONS",
     "1",
     {.idle_connections = 1}},
    {"AuditTextZeroIsNoLimit",
     "VELTOD_AUDIT_MAX_TEXT",
     "0",
     {.audit_max_text = 0}},
    {"RetriesOff", "VELTOD_RETRIES", "0", {.retries = 0}},
    {"RetriesAtTheirMaximum", "VELTOD_RETRIES", "10", {.retries = 10}},
    {"RetryWaitOneSecond",
     "VELTOD_RETRY_MAX_WAIT",
     "1",
     {.retry_max_wait_s = 1}},
    {"DrainZeroEndsRequestsAtOnce",
     "VELTOD_DRAIN_TIMEOUT",
     "0",
     {.drain_timeout_s = 0}},
    {"DrainAtItsMaximum",
     "VELTOD_DRAIN_TIMEOUT",
     "3600",
     {.drain_timeout_s = 3600}},
    {"RetryBudgetOfNone",
     "VELTOD_RETRY_BUDGET",
     "0",
     {.retry_budget_percent = 0}},
    {"RetryBudgetWhole",
     "VELTOD_RETRY_BUDGET",
     "100",
     {.retry_budget_percent = 100}},
    {"CircuitOff",
     "VELTOD_CIRCUIT_OPEN_AFTER",
     "0",
     {.circuit_open_after_s = 0}},
    {"CircuitWaitOneSecond", "VELTOD_CIRCUIT_WAIT", "1", {.circuit_wait_s = 1}},
    {"AuditFileAbsolute",
     "VELTOD_AUDIT_FILE",
     "/var/log/veltod audit.log",
     {.audit_file = "/var/log/veltod audit.log"}},
    {"CoreDumpsOn", "VELTOD_CORE_DUMPS", "on", {.core_dumps = true}},
    {"CoreDumpsOff", "VELTOD_CORE_DUMPS", "off", {.core_dumps = false}},
    {"CacheOn", "VELTOD_CACHE", "on", {.caches_fixed_chats = true}},
    {"CacheKeepsNothing", "VELTOD_CACHE_BYTES", "0", {.cache_bytes = 0}},
    {"CacheOneSecond", "VELTOD_CACHE_TTL", "1", {.cache_ttl_s = 1}},
};

TEST(DaemonSettingsTest, ReadsValidValues)
{
  for (const good_case &c : good_cases) {
    SCOPED_TRACE(c.name);
    fake_name = c.variable;
    fake_value = c.value;
    // Shows that a read starts from the defaults and not from what settings held before: with only
    // a timeout set, the 7 must be gone afterwards. Rows that set max_clients must replace it with
    // their own value.
    settings = daemon_settings{.max_clients = 7};
    const char *bad_name = nullptr;
    const char *bad_value = nullptr;
    ASSERT_TRUE(read_daemon_settings(fake_lookup, &bad_name, &bad_value));
    expect_same(settings, c.expected);
  }
  settings = {};
}

struct bad_case {
  const char *name;
  const char *variable;
  const char *value;
};

// The text must consist of decimal digits alone. " 5" and "+5" are here because the strtol family
// accepts both, and "5\n" and "10s" because such a parser stops at the first odd character and
// still returns a number. Zero is refused only for some settings: it is valid for the request
// timeout, for instance, but not for the connect timeout.
const bad_case bad_cases[] = {
    {"Empty", "VELTOD_REQUEST_TIMEOUT", ""},
    {"Negative", "VELTOD_CLIENT_TIMEOUT", "-1"},
    {"PlusSign", "VELTOD_MAX_CLIENTS", "+5"},
    {"LeadingBlank", "VELTOD_CONNECT_TIMEOUT", " 5"},
    {"TrailingNewline", "VELTOD_CONNECT_TIMEOUT", "5\n"},
    {"Unit", "VELTOD_REQUEST_TIMEOUT", "10s"},
    {"SizeSuffix", "VELTOD_MAX_ANSWER_BYTES", "64M"},
    {"Hexadecimal", "VELTOD_MAX_ANSWER_BYTES", "0x10"},
    {"Fraction", "VELTOD_CLIENT_TIMEOUT", "1.5"},
    {"ZeroConnectTimeout", "VELTOD_CONNECT_TIMEOUT", "0"},
    {"ZeroAnswerBytes", "VELTOD_MAX_ANSWER_BYTES", "0"},
    {"ZeroClients", "VELTOD_MAX_CLIENTS", "0"},
    {"ZeroHeldBytes", "VELTOD_MAX_HELD_BYTES", "0"},
    {"TimeoutOnePastMaximum", "VELTOD_REQUEST_TIMEOUT", "2147483648"},
    {"ClientsOnePastMaximum", "VELTOD_MAX_CLIENTS", "2147483648"},
    {"ZeroHostConnections", "VELTOD_MAX_HOST_CONNECTIONS", "0"},
    {"HostConnectionsOnePastMaximum", "VELTOD_MAX_HOST_CONNECTIONS", "65536"},
    {"ZeroIdleConnections", "VELTOD_IDLE_CONNECTIONS", "0"},
    {"AnswerBytesOnePastMaximum", "VELTOD_MAX_ANSWER_BYTES",
     "9223372036854775808"},
    // 2^64 wraps to 0 in unsigned 64-bit arithmetic.
    {"AnswerBytesWrappingTo0", "VELTOD_MAX_ANSWER_BYTES",
     "18446744073709551616"},
    {"FarTooLong", "VELTOD_CONNECT_TIMEOUT", "100000000000000000000000000"},
    {"AuditTextNegative", "VELTOD_AUDIT_MAX_TEXT", "-1"},
    {"RetriesOnePastMaximum", "VELTOD_RETRIES", "11"},
    {"RetriesNegative", "VELTOD_RETRIES", "-1"},
    // No wait at all would hammer a provider that asks for a moment.
    {"ZeroRetryWait", "VELTOD_RETRY_MAX_WAIT", "0"},
    {"DrainOnePastMaximum", "VELTOD_DRAIN_TIMEOUT", "3601"},
    // More than every request once over.
    {"RetryBudgetPastTheWhole", "VELTOD_RETRY_BUDGET", "101"},
    {"CircuitOpenAfterPastMaximum", "VELTOD_CIRCUIT_OPEN_AFTER", "2147483648"},
    // A circuit open for no time at all would be no circuit.
    {"ZeroCircuitWait", "VELTOD_CIRCUIT_WAIT", "0"},
    // Relative to a working directory that is "/" once the daemon detaches.
    {"AuditFileRelative", "VELTOD_AUDIT_FILE", "audit.log"},
    {"AuditFileEmpty", "VELTOD_AUDIT_FILE", ""},
    {"AuditFileWithNewline", "VELTOD_AUDIT_FILE", "/tmp/a\nb"},
    // A switch is exactly "on" or "off".
    {"CoreDumpsYes", "VELTOD_CORE_DUMPS", "yes"},
    {"CoreDumpsCapitalised", "VELTOD_CORE_DUMPS", "On"},
    {"CoreDumpsEmpty", "VELTOD_CORE_DUMPS", ""},
    {"CacheYes", "VELTOD_CACHE", "yes"},
    {"CacheBytesWithUnit", "VELTOD_CACHE_BYTES", "64M"},
    {"ZeroCacheTtl", "VELTOD_CACHE_TTL", "0"},
};

TEST(DaemonSettingsTest, RefusesAnythingButDecimalDigitsInRange)
{
  for (const bad_case &c : bad_cases) {
    SCOPED_TRACE(c.name);
    fake_name = c.variable;
    fake_value = c.value;
    // The planted value makes a partial write visible. If the parser reset settings to the
    // defaults before finding the bad value, max_clients would no longer be 7.
    settings = daemon_settings{.max_clients = 7};
    const char *bad_name = nullptr;
    const char *bad_value = nullptr;
    // EXPECT lets the loop go on, so one wrongly accepted value does not hide the rows after it.
    EXPECT_FALSE(read_daemon_settings(fake_lookup, &bad_name, &bad_value));
    EXPECT_STREQ(bad_name, c.variable);
    // This compares pointers, not text: bad_value must be the very pointer the lookup returned,
    // not a copy. The name above is compared by its characters, so it may come from the parser's
    // own storage.
    EXPECT_EQ(bad_value, c.value);
    // A refusal is all or nothing: every field must be as it was before the call.
    expect_same(settings, daemon_settings{.max_clients = 7});
  }
  settings = {};
}

TEST(DaemonSettingsTest, KnowsItsOwnNamesOnly)
{
  EXPECT_TRUE(is_daemon_setting("VELTOD_CLIENT_TIMEOUT"));
  EXPECT_TRUE(is_daemon_setting("VELTOD_AUDIT_FILE"));
  EXPECT_TRUE(is_daemon_setting("VELTOD_AUDIT_MAX_TEXT"));
  EXPECT_TRUE(is_daemon_setting("VELTOD_CORE_DUMPS"));
  // The whole name has to match, including case: a missing letter, a trailing underscore and lower
  // case are each enough to make it unknown.
  EXPECT_FALSE(is_daemon_setting("VELTOD_REQUST_TIMEOUT"));
  EXPECT_FALSE(is_daemon_setting("VELTOD_CLIENT_TIMEOUT_"));
  EXPECT_FALSE(is_daemon_setting("veltod_client_timeout"));
}

}  // namespace
