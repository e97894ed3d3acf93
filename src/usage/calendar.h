// UTC days and months as the usage ledger and the limits count them: a day
// is a number (days since 1970-01-01), written "YYYY-MM-DD". Pure: the
// time comes in, nothing reads a clock.
#pragma once

#include <cstddef>
#include <cstdint>

// The UTC day of epoch_seconds.
int32_t utc_day(int64_t epoch_seconds);

// "YYYY-MM-DD" of day into out (at least 11 bytes); false when the day
// cannot be written (past year 9999).
bool format_day(int32_t day, char *out);

// The day "YYYY-MM-DD" names (exactly that form, a real date from 1970 to
// 9999); false otherwise.
bool parse_day(const char *text, int32_t *day);

// The first day of a "since" text: "YYYY-MM-DD", or "Nd" for the last N days
// counting today (N from 1 to 100000), today being given. False for
// anything else.
bool parse_since(const char *text, int32_t today, int32_t *first_day);

// The first day of the UTC month day lies in, and the first of the next.
int32_t month_start(int32_t day);
int32_t next_month_start(int32_t day);
