#pragma once
// UTC time texts and the clock through which components read the time.
//
// Time stamps are RFC 3339 texts in UTC that always end in "Z":
//  - millisecond text:  2024-05-06T07:08:09.123Z      (24 characters for years 0000-9999)
//  - seven-digit text:  2024-05-06T07:08:09.1234567Z  (fraction in units of 100 ns)
// Dates are proleptic Gregorian, there is no leap-second table, and a time
// before 1970 is written as the 1970 epoch. Years past 9999 are written with
// all their digits (such texts no longer parse).
//
// Everything here is pure apart from the functions that read the system time,
// and may be called from any thread.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace qor::support {

using SystemTime = std::chrono::system_clock::time_point;

// Days since 1970-01-01 of the proleptic Gregorian date year-month-day
// (month 1 to 12; day is not checked against the month's length, so day 31 of
// a 30-day month is the 1st of the next). Negative before 1970.
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day);

struct CivilDate {
  std::int64_t year = 1970;
  unsigned month = 1;  // 1 to 12
  unsigned day = 1;    // 1 to 31
  friend bool operator==(const CivilDate&, const CivilDate&) = default;
};
// The inverse of days_from_civil: the date `days` after 1970-01-01.
CivilDate civil_from_days(std::int64_t days);

// The millisecond text of `unix_millis` milliseconds since 1970-01-01T00:00:00Z;
// a negative count is written as 1970-01-01T00:00:00.000Z.
std::string format_utc_millis(std::int64_t unix_millis);
// The seven-digit text of `units` 100-ns units since 1970; negative counts as 0.
std::string format_utc_100ns(std::int64_t units);

// The millisecond text of `t`: whole milliseconds since 1970, the
// sub-millisecond part truncated, a time before 1970 as the epoch. Cannot fail.
std::string format_utc_timestamp_millis(SystemTime t);
// The seven-digit text of `t`: whole 100-ns units since 1970, truncated, a time
// before 1970 as the epoch. Cannot fail.
std::string format_utc_timestamp_100ns(SystemTime t);

// format_utc_timestamp_millis of the current system time.
std::string utc_now_text_millis();
// format_utc_timestamp_100ns of the current system time.
std::string utc_now_text();

// Reads a millisecond count from a UTC time text of exactly the shape
// YYYY-MM-DDTHH:MM:SS[.f]Z with 1 to 9 fraction digits (truncated to whole
// milliseconds), month 1-12, day 1-31 (whatever the month), hour <= 23,
// minute <= 59, second <= 60. A day past its month's end counts on into the
// next month; second 60 is second 0 of the next minute. Returns nullopt for
// every other text (lower-case "t"/"z", offsets, signs, a bare "." before "Z",
// ten fraction digits, five-digit years).
std::optional<std::int64_t> parse_utc_timestamp_millis(std::string_view text);

// Widens the fraction of a UTC time text to at least seven digits: the text
// must be YYYY-MM-DDTHH:MM:SS (ASCII digits, values unchecked), optionally "."
// and any number of ASCII digits, then "Z". The fraction is padded with "0" on
// the right to seven digits; a longer one is kept whole. Returns nullopt for
// any other text.
std::optional<std::string> normalize_utc_timestamp(std::string_view text);

// The decimal value of text[start, end). Returns nullopt when start > end,
// when either offset is past the text or inside a UTF-8 sequence, when the
// range is empty, holds a byte other than an ASCII digit, or overflows int64.
std::optional<std::int64_t> parse_i64_slice(std::string_view text, std::size_t start,
                                            std::size_t end);

// The source of "now" for components that stamp records. Passed around as a
// shared handle (ClockHandle) so tests can substitute a ManualClock.
class Clock {
 public:
  virtual ~Clock() = default;
  // The current time.
  virtual SystemTime now() const = 0;
  // The current time as a millisecond text.
  virtual std::string now_text() const { return format_utc_timestamp_millis(now()); }
  // The current time as a seven-digit text.
  std::string now_text_100ns() const { return format_utc_timestamp_100ns(now()); }
};

using ClockHandle = std::shared_ptr<const Clock>;

// The system clock: stateless; now_text() is utc_now_text_millis().
class SystemClock final : public Clock {
 public:
  SystemTime now() const override { return std::chrono::system_clock::now(); }
  std::string now_text() const override { return utc_now_text_millis(); }
};

// A new shared handle to a SystemClock.
ClockHandle new_system_clock();

// A clock that stands still until told otherwise; for tests. Thread-safe.
class ManualClock final : public Clock {
 public:
  explicit ManualClock(SystemTime start = SystemTime{}) : now_(start) {}
  SystemTime now() const override;
  void set(SystemTime t);
  void advance(std::chrono::system_clock::duration d);

 private:
  mutable std::mutex mutex_;
  SystemTime now_;  // guarded by mutex_
};

}  // namespace qor::support
