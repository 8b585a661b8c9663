/*
 * Converts between UTC time texts and counts since 1970, and implements the clocks declared in the
 * header. Formatting clamps negative counts to zero, splits off the fraction, and turns the whole
 * seconds into a date through civil_from_days. Parsing goes the other way: it checks the fixed
 * positions, reads the digit groups with parse_i64_slice, and combines them through
 * days_from_civil. Only ManualClock holds changeable state, under its mutex.
 */
#include "support/time.h"

#include <fmt/format.h>

#include <limits>

namespace qor::support {

namespace {

constexpr std::int64_t kSecondsPerDay = 86'400;

// Floor division for a positive divisor.
constexpr std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  // Built-in division rounds toward zero. Here -1 over 86400 gives -((1 + 86399) / 86400) = -1,
  // the day before the epoch, instead of 0.
  return a >= 0 ? a / b : -((-a + b - 1) / b);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool on_char_boundary(std::string_view text, std::size_t offset) {
  if (offset > text.size()) return false;
  // The end of the text counts as a boundary and must be handled before text[offset] is read.
  if (offset == text.size()) return true;
  return (static_cast<unsigned char>(text[offset]) & 0xC0) != 0x80;
}

// Writes whole seconds since 1970 as "YYYY-MM-DDTHH:MM:SS" (no fraction).
std::string format_seconds(std::int64_t seconds) {
  const std::int64_t days = floor_div(seconds, kSecondsPerDay);
  // Floor division keeps this within 0 to 86399. For 90061 seconds, days is 1 and of_day 3661,
  // which prints as 1970-01-02T01:01:01.
  const std::int64_t of_day = seconds - days * kSecondsPerDay;
  const CivilDate date = civil_from_days(days);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", date.year, date.month, date.day,
                     of_day / 3600, (of_day / 60) % 60, of_day % 60);
}

}  // namespace

// Counts years from 1 March, so a leap day falls at the end of its year and needs no special case.
// 1970-01-01 becomes year 1969, month 10: era 4, yoe 369, doy 306, doe 135080, and 4 * 146097 +
// 135080 - 719468 = 0.
std::int64_t days_from_civil(std::int64_t year, unsigned month, unsigned day) {
  const std::int64_t y = month <= 2 ? year - 1 : year;
  const std::int64_t era = floor_div(y, 400);
  const std::int64_t yoe = y - era * 400;
  const std::int64_t mp = month <= 2 ? month + 9 : month - 3;
  // The quotient is the number of days before month mp: 0 for March, 31 for April, 61 for May.
  const std::int64_t doy = (153 * mp + 2) / 5 + day - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146'097 + doe - 719'468;
}

CivilDate civil_from_days(std::int64_t days) {
  const std::int64_t z = days + 719'468;
  const std::int64_t era = floor_div(z, 146'097);
  const std::int64_t doe = z - era * 146'097;
  // Takes out the leap days before dividing by 365. On day 1460, the leap day closing the first
  // four years, 1459 / 365 gives year 3, where 1460 / 365 would give 4.
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  // January and February belong to the March-based year that began in the previous calendar year,
  // hence the added 1.
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);
  return CivilDate{year, month, day};
}

std::string format_utc_millis(std::int64_t unix_millis) {
  // Clamped before the split, because a negative count would also leave a negative remainder for
  // the fraction.
  if (unix_millis < 0) unix_millis = 0;
  return fmt::format("{}.{:03}Z", format_seconds(unix_millis / 1000), unix_millis % 1000);
}

std::string format_utc_100ns(std::int64_t units) {
  if (units < 0) units = 0;
  return fmt::format("{}.{:07}Z", format_seconds(units / 10'000'000), units % 10'000'000);
}

std::string format_utc_timestamp_millis(SystemTime t) {
  using namespace std::chrono;
  return format_utc_millis(duration_cast<milliseconds>(t.time_since_epoch()).count());
}

std::string format_utc_timestamp_100ns(SystemTime t) {
  using namespace std::chrono;
  using units = duration<std::int64_t, std::ratio<1, 10'000'000>>;
  return format_utc_100ns(duration_cast<units>(t.time_since_epoch()).count());
}

std::string utc_now_text_millis() {
  return format_utc_timestamp_millis(std::chrono::system_clock::now());
}

std::string utc_now_text() { return format_utc_timestamp_100ns(std::chrono::system_clock::now()); }

std::optional<std::int64_t> parse_i64_slice(std::string_view text, std::size_t start,
                                            std::size_t end) {
  // The boundary checks also reject offsets past the end, so the loop below stays inside the text.
  if (start > end || !on_char_boundary(text, start) || !on_char_boundary(text, end) ||
      start == end)
    return std::nullopt;
  std::int64_t value = 0;
  for (std::size_t i = start; i < end; ++i) {
    if (!is_digit(text[i])) return std::nullopt;
    const int d = text[i] - '0';
    // Tests for overflow before multiplying: at 922337203685477580 a further digit 7 still fits,
    // and 8 is refused.
    if (value > (std::numeric_limits<std::int64_t>::max() - d) / 10) return std::nullopt;
    value = value * 10 + d;
  }
  return value;
}

std::optional<std::int64_t> parse_utc_timestamp_millis(std::string_view text) {
  const std::size_t n = text.size();
  // The length test comes first so that the fixed positions after it exist.
  if (n < 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
      text[16] != ':' || text[n - 1] != 'Z')
    return std::nullopt;
  const auto year = parse_i64_slice(text, 0, 4);
  const auto month = parse_i64_slice(text, 5, 7);
  const auto day = parse_i64_slice(text, 8, 10);
  const auto hour = parse_i64_slice(text, 11, 13);
  const auto minute = parse_i64_slice(text, 14, 16);
  const auto second = parse_i64_slice(text, 17, 19);
  if (!year || !month || !day || !hour || !minute || !second) return std::nullopt;

  std::int64_t millis = 0;
  // With 20 characters the "Z" directly follows the seconds; 21 leaves room for a "." but no
  // digit.
  if (n == 21) return std::nullopt;
  if (n > 21) {
    if (text[19] != '.' || n > 30) return std::nullopt;
    const auto fraction = parse_i64_slice(text, 20, n - 1);
    if (!fraction) return std::nullopt;
    std::int64_t scale = 1;
    for (std::size_t i = 20; i < n - 1; ++i) scale *= 10;
    // Scales by the number of digits: "5" gives 5 * 1000 / 10 = 500, and "1234567" gives 123.
    millis = *fraction * 1000 / scale;
  }

  // The parts hold digits only and cannot be negative, so hour, minute and second need just an
  // upper limit.
  if (*month < 1 || *month > 12 || *day < 1 || *day > 31 || *hour > 23 || *minute > 59 ||
      *second > 60)
    return std::nullopt;
  const std::int64_t days =
      days_from_civil(*year, static_cast<unsigned>(*month), static_cast<unsigned>(*day));
  // The fraction is added even before 1970: 1969-12-31T23:59:59.5Z gives -1000 + 500 = -500.
  return (days * kSecondsPerDay + *hour * 3600 + *minute * 60 + *second) * 1000 + millis;
}

std::optional<std::string> normalize_utc_timestamp(std::string_view text) {
  if (!text.ends_with('Z')) return std::nullopt;
  text.remove_suffix(1);
  const std::size_t dot = text.find('.');
  const std::string_view head = text.substr(0, dot);
  const std::string_view fraction =
      dot == std::string_view::npos ? std::string_view() : text.substr(dot + 1);

  constexpr std::string_view kShape = "dddd-dd-ddTdd:dd:dd";
  if (head.size() != kShape.size()) return std::nullopt;
  for (std::size_t i = 0; i < kShape.size(); ++i) {
    // A "d" in the shape stands for any digit; every other character must match itself.
    if (kShape[i] == 'd' ? !is_digit(head[i]) : head[i] != kShape[i]) return std::nullopt;
  }
  for (char c : fraction) {
    if (!is_digit(c)) return std::nullopt;
  }
  std::string out(head);
  out += '.';
  out += fraction;
  // The size test keeps the unsigned subtraction from wrapping. A fraction "5" gets six zeros, an
  // empty one seven.
  if (fraction.size() < 7) out.append(7 - fraction.size(), '0');
  out += 'Z';
  return out;
}

ClockHandle new_system_clock() { return std::make_shared<const SystemClock>(); }

SystemTime ManualClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

void ManualClock::set(SystemTime t) {
  std::lock_guard lock(mutex_);
  now_ = t;
}

void ManualClock::advance(std::chrono::system_clock::duration d) {
  // Reading and writing now_ under one lock keeps concurrent advances from losing a step.
  std::lock_guard lock(mutex_);
  now_ += d;
}

}  // namespace qor::support
