// Reading a provider's retry hint from its answer's headers. Pure: the
// dates are read with libcurl's HTTP-date parser and timegm, against the
// time the caller gives.
#include "reply/retry_hint.h"

#include <curl/curl.h>
#include <strings.h>

#include <cmath>
#include <cstring>
#include <ctime>

static constexpr char LIMIT_PREFIX[] = "anthropic-ratelimit-";
static constexpr char RESET_SUFFIX[] = "-reset";
static constexpr char REMAINING_SUFFIX[] = "-remaining";
// Digits before the point in a number of seconds: beyond them no wait is
// meant (RETRY_HINT_MAX_SECONDS).
static constexpr int MAX_WHOLE_DIGITS = 9;

static bool is_digit(char c) { return c >= '0' && c <= '9'; }

static bool is_blank(char c) { return c == ' ' || c == '\t'; }

// value without the blanks around it, as [*begin, *end).
static void trim(const char *value, const char **begin, const char **end)
{
  const char *b = value;
  const char *e = value + strlen(value);
  while (b < e && is_blank(*b)) b++;
  while (e > b && is_blank(e[-1])) e--;
  *begin = b;
  *end = e;
}

// A plain decimal number, digits with an optional fraction ("20", "1.5"):
// no sign, no exponent, nothing else. False for anything else.
static bool read_decimal(const char *value, double *out)
{
  const char *p = nullptr;
  const char *end = nullptr;
  trim(value, &p, &end);
  double whole = 0;
  int digits = 0;
  for (; p < end && is_digit(*p); p++, digits++)
    whole = whole * 10 + (*p - '0');
  if (digits == 0 || digits > MAX_WHOLE_DIGITS) return false;
  double fraction = 0;
  if (p < end && *p == '.') {
    double scale = 0.1;
    const char *first = ++p;
    for (; p < end && is_digit(*p); p++, scale /= 10)
      fraction += (*p - '0') * scale;
    if (p == first) return false;
  }
  if (p != end) return false;
  *out = whole + fraction;
  return true;
}

// count digits at *p as a number, moving *p past them; false when they are
// not all digits.
static bool read_digits(const char **p, int count, int *out)
{
  int value = 0;
  for (int i = 0; i < count; i++) {
    if (!is_digit((*p)[i])) return false;
    value = value * 10 + ((*p)[i] - '0');
  }
  *p += count;
  *out = value;
  return true;
}

static bool expect(const char **p, char c)
{
  if (**p != c) return false;
  (*p)++;
  return true;
}

// "Z" or "+hh:mm" / "-hh:mm": the offset from UTC, in seconds.
static bool read_utc_offset(const char **p, long *offset)
{
  if (**p == 'Z' || **p == 'z') {
    (*p)++;
    *offset = 0;
    return true;
  }
  const char sign = **p;
  if (sign != '+' && sign != '-') return false;
  (*p)++;
  int hours = 0;
  int minutes = 0;
  if (!read_digits(p, 2, &hours) || !expect(p, ':') ||
      !read_digits(p, 2, &minutes) || hours > 23 || minutes > 59)
    return false;
  *offset = (sign == '-' ? -1L : 1L) * (hours * 3600L + minutes * 60L);
  return true;
}

// An RFC 3339 date-time ("2026-12-16T15:04:05.25Z"), as epoch seconds.
static bool read_rfc3339(const char *value, epoch_seconds *out)
{
  const char *p = nullptr;
  const char *end = nullptr;
  trim(value, &p, &end);
  tm when{};
  int year = 0;
  int month = 0;
  if (!read_digits(&p, 4, &year) || !expect(&p, '-') ||
      !read_digits(&p, 2, &month) || !expect(&p, '-') ||
      !read_digits(&p, 2, &when.tm_mday))
    return false;
  if (*p != 'T' && *p != 't' && *p != ' ') return false;
  p++;
  if (!read_digits(&p, 2, &when.tm_hour) || !expect(&p, ':') ||
      !read_digits(&p, 2, &when.tm_min) || !expect(&p, ':') ||
      !read_digits(&p, 2, &when.tm_sec))
    return false;
  double fraction = 0;
  if (*p == '.') {
    double scale = 0.1;
    const char *first = ++p;
    for (; is_digit(*p); p++, scale /= 10) fraction += (*p - '0') * scale;
    if (p == first) return false;
  }
  long offset = 0;
  if (!read_utc_offset(&p, &offset) || p != end) return false;
  // 60 seconds is a leap second, which timegm carries into the next minute.
  if (month < 1 || month > 12 || when.tm_mday < 1 || when.tm_mday > 31 ||
      when.tm_hour > 23 || when.tm_min > 59 || when.tm_sec > 60)
    return false;
  when.tm_year = year - 1900;
  when.tm_mon = month - 1;
  const time_t seconds = timegm(&when);
  if (seconds == static_cast<time_t>(-1)) return false;
  *out = static_cast<double>(seconds - offset) + fraction;
  return true;
}

// Retry-After: a number of seconds, or an HTTP date (any of the three forms
// HTTP allows), as seconds from now.
static bool read_retry_after(const char *value, epoch_seconds now,
                             double *seconds)
{
  if (read_decimal(value, seconds)) return true;
  const time_t date = curl_getdate(value, nullptr);
  if (date == static_cast<time_t>(-1)) return false;
  *seconds = static_cast<double>(date) - now;
  return true;
}

// The limit named name[0..len) in hint, made when new; null when hint holds
// as many as it can, or the name does not fit.
static retry_hint::limit *limit_named(retry_hint *hint, const char *name,
                                      size_t len)
{
  if (len == 0 || len >= RETRY_LIMIT_NAME_MAX) return nullptr;
  for (size_t i = 0; i < hint->limit_count; i++) {
    retry_hint::limit &known = hint->limits[i];
    if (strncasecmp(known.name, name, len) == 0 && known.name[len] == '\0')
      return &known;
  }
  if (hint->limit_count == RETRY_HINT_MAX_LIMITS) return nullptr;
  retry_hint::limit &added = hint->limits[hint->limit_count++];
  memcpy(added.name, name, len);
  added.name[len] = '\0';
  return &added;
}

// True when name is prefix + <limit> + suffix, with the limit's name in
// *limit_name and *limit_len.
static bool is_limit_header(const char *name, const char *suffix,
                            const char **limit_name, size_t *limit_len)
{
  const size_t name_len = strlen(name);
  const size_t prefix_len = sizeof LIMIT_PREFIX - 1;
  const size_t suffix_len = strlen(suffix);
  if (name_len <= prefix_len + suffix_len ||
      strncasecmp(name, LIMIT_PREFIX, prefix_len) != 0 ||
      strcasecmp(name + name_len - suffix_len, suffix) != 0)
    return false;
  *limit_name = name + prefix_len;
  *limit_len = name_len - prefix_len - suffix_len;
  return true;
}

void note_retry_header(retry_hint *hint, const char *name, const char *value,
                       epoch_seconds now)
{
  double seconds = 0;
  const char *limit_name = nullptr;
  size_t limit_len = 0;
  if (strcasecmp(name, "retry-after-ms") == 0) {
    if (read_decimal(value, &seconds)) hint->after_ms = seconds / 1000;
  } else if (strcasecmp(name, "retry-after") == 0) {
    if (read_retry_after(value, now, &seconds))
      hint->after = seconds > 0 ? seconds : 0;
  } else if (is_limit_header(name, RESET_SUFFIX, &limit_name, &limit_len)) {
    epoch_seconds reset = 0;
    if (!read_rfc3339(value, &reset)) return;
    retry_hint::limit *limit = limit_named(hint, limit_name, limit_len);
    if (limit != nullptr) limit->reset = reset > now ? reset - now : 0;
  } else if (is_limit_header(name, REMAINING_SUFFIX, &limit_name, &limit_len)) {
    if (!read_decimal(value, &seconds) || seconds != 0) return;
    retry_hint::limit *limit = limit_named(hint, limit_name, limit_len);
    if (limit != nullptr) limit->is_spent = true;
  }
}

// The wait the rate limits' resets ask for; < 0 when none has one.
static double limit_wait(const retry_hint &hint)
{
  double latest_spent = -1;
  double earliest = -1;
  for (size_t i = 0; i < hint.limit_count; i++) {
    const retry_hint::limit &limit = hint.limits[i];
    if (limit.reset < 0) continue;
    if (limit.is_spent && limit.reset > latest_spent)
      latest_spent = limit.reset;
    if (earliest < 0 || limit.reset < earliest) earliest = limit.reset;
  }
  return latest_spent >= 0 ? latest_spent : earliest;
}

bool retry_hint_seconds(const retry_hint &hint, double *seconds)
{
  double wait = hint.after_ms;
  if (wait < 0) wait = hint.after;
  if (wait < 0) wait = limit_wait(hint);
  if (wait < 0 || wait > RETRY_HINT_MAX_SECONDS) return false;
  // Up to the next whole millisecond, without the float error of the
  // division that made wait ("2007" ms is not 2.008 s).
  const double millis = std::ceil(wait * 1000 - 1e-6);
  *seconds = millis > 0 ? millis / 1000 : 0;
  return true;
}

bool retry_after_from_headers(const header_field *fields, size_t count,
                              epoch_seconds now, double *seconds)
{
  retry_hint hint;
  for (size_t i = 0; i < count; i++)
    note_retry_header(&hint, fields[i].name, fields[i].value, now);
  return retry_hint_seconds(hint, seconds);
}
