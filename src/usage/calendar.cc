// Day numbers through the C library's UTC conversions (timegm, gmtime_r),
// which know the calendar.
#include "usage/calendar.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

// Converts between YYYY-MM-DD text and signed day counts where day 0 is 1970-01-01, and finds
// month boundaries, all in UTC. Day counts become calendar fields through day_to_tm; fields become
// day counts through timegm and utc_day. Parsers report bad input by returning false and leave
// their output untouched.
static constexpr int64_t SECONDS_PER_DAY = 86400;
static constexpr int32_t LAST_SINCE_DAYS = 100000;

int32_t utc_day(int64_t epoch_seconds)
{
  // Rounded down, also before 1970.
  int64_t day = epoch_seconds / SECONDS_PER_DAY;
  // Division truncates toward zero: second -1 gives 0 with remainder -1, so the day becomes -1.
  if (epoch_seconds % SECONDS_PER_DAY < 0) day--;
  return static_cast<int32_t>(day);
}

static bool day_to_tm(int32_t day, struct tm *out)
{
  const time_t seconds = static_cast<time_t>(day) * SECONDS_PER_DAY;
  return gmtime_r(&seconds, out) != nullptr;
}

// out needs room for 11 bytes: ten characters and the terminator.
bool format_day(int32_t day, char *out)
{
  struct tm utc {};
  if (!day_to_tm(day, &utc) || utc.tm_year + 1900 > 9999 ||
      utc.tm_year + 1900 < 0)
    return false;
  return strftime(out, 11, "%Y-%m-%d", &utc) == 10;
}

static bool is_digits(const char *text, size_t len)
{
  for (size_t i = 0; i < len; i++)
    if (text[i] < '0' || text[i] > '9') return false;
  return len > 0;
}

bool parse_day(const char *text, int32_t *day)
{
  if (strlen(text) != 10 || text[4] != '-' || text[7] != '-' ||
      !is_digits(text, 4) || !is_digits(text + 5, 2) || !is_digits(text + 8, 2))
    return false;
  struct tm utc {};
  utc.tm_year = atoi(text) - 1900;
  utc.tm_mon = atoi(text + 5) - 1;
  utc.tm_mday = atoi(text + 8);
  if (utc.tm_year < 70 || utc.tm_mon < 0 || utc.tm_mon > 11 ||
      utc.tm_mday < 1 || utc.tm_mday > 31)
    return false;
  // Saved first because timegm rewrites the fields: 2023-02-30 comes back as 2 March.
  const int wanted_month = utc.tm_mon;
  const time_t seconds = timegm(&utc);
  // timegm carries a 31st of a short month into the next one.
  if (seconds == static_cast<time_t>(-1) || utc.tm_mon != wanted_month)
    return false;
  *day = utc_day(seconds);
  return true;
}

// Accepts a day count such as "7d", which includes today (today 100 gives first day 94), or a full
// date.
bool parse_since(const char *text, int32_t today, int32_t *first_day)
{
  const size_t len = strlen(text);
  // At most six digits precede the 'd', so strtol cannot overflow.
  if (len >= 2 && len <= 7 && text[len - 1] == 'd' &&
      is_digits(text, len - 1)) {
    const long days = strtol(text, nullptr, 10);
    if (days < 1 || days > LAST_SINCE_DAYS) return false;
    *first_day = today - static_cast<int32_t>(days) + 1;
    return true;
  }
  return parse_day(text, first_day);
}

int32_t month_start(int32_t day)
{
  struct tm utc {};
  if (!day_to_tm(day, &utc)) return day;
  return day - (utc.tm_mday - 1);
}

int32_t next_month_start(int32_t day)
{
  struct tm utc {};
  if (!day_to_tm(day, &utc)) return day + 1;
  utc.tm_mday = 1;
  // December becomes month 12, which timegm normalises to January of the next year.
  utc.tm_mon += 1;
  utc.tm_hour = utc.tm_min = utc.tm_sec = 0;
  return utc_day(timegm(&utc));
}
