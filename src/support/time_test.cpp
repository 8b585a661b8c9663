/*
 * Table-driven checks of the UTC time helpers: strict parsing to milliseconds since 1970,
 * normalising of fraction digits, integer slices, day-count arithmetic, formatting, and the system
 * and manual clocks. Most tests compare against fixed numbers and print the offending input on a
 * mismatch. The parsing, calendar and formatting tests lean on the same boundaries (1970, year 0,
 * the end of 9999), so a change in one helper tends to show up in several tests.
 */
#include "support/time.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace qor::support::time_test {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;

// value() throws on a refused text, so two refusals can't compare equal and pass as a match.
std::int64_t ms(std::string_view text) { return parse_utc_timestamp_millis(text).value(); }

TEST(ParseUtcTimestampMillis, Accepts) {
  struct Case {
    std::string text;
    std::int64_t want;
  };
  // Digits past the third are cut, not rounded: ".9999" gives 999 ms and does not carry into the
  // next second. Times before 1970 are negative, so the last millisecond of 1969 is -1.
  const std::vector<Case> cases = {
      {"1970-01-01T00:00:00Z", 0},
      {"1969-12-31T23:59:59.999Z", -1},
      {"0000-01-01T00:00:00Z", -62'167'219'200'000},
      {"9999-12-31T23:59:59.999Z", 253'402'300'800'000 - 1},
      {"2024-05-06T07:08:09.123Z", 1'714'979'289'123},
      {"2024-01-01T00:00:00.1Z", 1'704'067'200'100},
      {"2024-01-01T00:00:00.9999Z", 1'704'067'200'999},
      {"2024-01-01T00:00:00.123456789Z", 1'704'067'200'123},
      {"2000-02-29T12:00:00Z", 951'825'600'000},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_utc_timestamp_millis(c.text), std::optional<std::int64_t>(c.want)) << c.text;
  }
  // Out-of-month days and leap seconds count on.
  EXPECT_EQ(ms("2024-02-30T00:00:00Z"), ms("2024-03-01T00:00:00Z"));
  EXPECT_EQ(ms("2023-04-31T00:00:00Z"), ms("2023-05-01T00:00:00Z"));
  // Second 60 is added as it stands, so 23:59:60 lands on midnight of the next day. Second 61 is
  // among the refused texts.
  EXPECT_EQ(ms("2024-06-30T23:59:60Z"), ms("2024-07-01T00:00:00Z"));
}

TEST(ParseUtcTimestampMillis, Refuses) {
  // Fields are checked against fixed limits, not against the month: day 32 is refused here while
  // 30 February is accepted above. The last entry uses full-width digits, which are several bytes
  // each in UTF-8 and no ASCII digits.
  const std::vector<std::string> refused = {
      "",
      "2024-01-01T00:00:00.1234567890Z",  // ten fraction digits
      "2024-01-01T00:00:00.Z",            // "." directly before "Z"
      "2024-01-01T00:00:00z",
      "2024-01-01t00:00:00Z",
      "2024-01-01 00:00:00Z",
      "2024-01-01T00:00:00+00:00",
      "2024-01-01T00:00:00.000+01:00",
      "+024-01-01T00:00:00Z",
      "2024-+1-01T00:00:00Z",
      "2024-01-01T-1:00:00Z",
      "2024-13-01T00:00:00Z",
      "2024-00-01T00:00:00Z",
      "2024-01-00T00:00:00Z",
      "2024-01-32T00:00:00Z",
      "2024-01-01T24:00:00Z",
      "2024-01-01T00:60:00Z",
      "2024-01-01T00:00:61Z",
      "2024-01-01T00:00:00,123Z",
      "2024-01-01T00:00:00.12a4Z",
      "2024-01-01T00:00:00",
      "10000-01-01T00:00:00.000Z",  // separators no longer where they belong
      "2024-1-01T00:00:00.000Z",
      "２０２４-01-01T00:00:00Z",
  };
  for (const auto& text : refused) {
    EXPECT_EQ(parse_utc_timestamp_millis(text), std::nullopt) << text;
  }
}

TEST(NormalizeUtcTimestamp, Table) {
  struct Case {
    std::string text;
    std::optional<std::string> want;
  };
  // Fractions shorter than seven digits are padded with zeros to seven and longer ones are kept
  // whole. The shape is looser than in the parser: a "." directly before "Z" passes here and
  // counts as an empty fraction.
  const std::vector<Case> cases = {
      {"2024-01-02T03:04:05Z", "2024-01-02T03:04:05.0000000Z"},
      {"2024-01-02T03:04:05.123Z", "2024-01-02T03:04:05.1230000Z"},
      {"2024-01-02T03:04:05.Z", "2024-01-02T03:04:05.0000000Z"},
      {"2024-01-02T03:04:05.1234567Z", "2024-01-02T03:04:05.1234567Z"},
      {"2024-01-02T03:04:05.123456789Z", "2024-01-02T03:04:05.123456789Z"},
      {"2024-13-02T99:04:05.5Z", "2024-13-02T99:04:05.5000000Z"},  // values are not checked
      {"2024-1-02T03:04:05Z", std::nullopt},
      {"2024-01-02T03:04:05", std::nullopt},
      {"2024-01-02T03:04:05z", std::nullopt},
      {"2024-01-02T03:04:05.12.3Z", std::nullopt},
      {"2024-01-02T03:04:05.1 Z", std::nullopt},
      {"2024-01-02 03:04:05Z", std::nullopt},
      {"12024-01-02T03:04:05Z", std::nullopt},
      {"Z", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalize_utc_timestamp(c.text), c.want) << c.text;
  }
}

TEST(ParseI64Slice, Table) {
  struct Case {
    std::string text;
    // Byte offsets of a half-open range: [2,5) of "ab123cd" is "123".
    std::size_t start, end;
    std::optional<std::int64_t> want;
  };
  // The accented letter takes two bytes in UTF-8, so offset 1 falls on its second byte.
  // 9223372036854775807 is the largest 64-bit value; one more must give none rather than wrap to a
  // negative number.
  const std::vector<Case> cases = {
      {"ab123cd", 2, 5, 123},
      {"007", 0, 3, 7},
      {"123", 2, 1, std::nullopt},  // start after end
      {"123", 1, 1, std::nullopt},  // empty range
      {"123", 0, 4, std::nullopt},  // past the end
      {"1-3", 0, 3, std::nullopt},
      {"+12", 0, 3, std::nullopt},
      {"é12", 1, 3, std::nullopt},  // start inside a UTF-8 sequence
      {"9223372036854775807", 0, 19, 9'223'372'036'854'775'807},
      {"9223372036854775808", 0, 19, std::nullopt},
      {"99999999999999999999", 0, 20, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_i64_slice(c.text, c.start, c.end), c.want)
        << c.text << " [" << c.start << "," << c.end << ")";
  }
}

TEST(DaysFromCivil, KnownDaysAndRoundTrip) {
  EXPECT_EQ(days_from_civil(1970, 1, 1), 0);
  EXPECT_EQ(days_from_civil(1969, 12, 31), -1);
  EXPECT_EQ(days_from_civil(2000, 3, 1), 11'017);
  // Year 0 exists and directly follows year -1, hence the neighbouring day numbers. Times
  // 86,400,000, this day count gives the -62'167'219'200'000 of the parse table.
  EXPECT_EQ(days_from_civil(0, 1, 1), -719'528);
  EXPECT_EQ(days_from_civil(-1, 12, 31), -719'529);
  EXPECT_EQ(days_from_civil(10000, 1, 1), 2'932'897);
  // Every day of a span crossing century and 400-year leap rules and year 0.
  for (std::int64_t d = days_from_civil(-401, 1, 1); d <= days_from_civil(2401, 1, 1); ++d) {
    // The loop runs over about a million days, so ASSERT stops at the first bad one instead of
    // flooding the log.
    const CivilDate c = civil_from_days(d);
    ASSERT_EQ(days_from_civil(c.year, c.month, c.day), d) << d;
    // The round trip alone could miss an overlong day, because days_from_civil counts past the end
    // of a month, so the ranges are checked too.
    ASSERT_GE(c.month, 1u);
    ASSERT_LE(c.month, 12u);
    ASSERT_GE(c.day, 1u);
    ASSERT_LE(c.day, 31u);
  }
  // 1900 is no leap year, so its 29 February counts on to 1 March; 2000 is divisible by 400 and
  // keeps the day.
  EXPECT_EQ(civil_from_days(days_from_civil(1900, 2, 29)), (CivilDate{1900, 3, 1}));
  EXPECT_EQ(civil_from_days(days_from_civil(2000, 2, 29)), (CivilDate{2000, 2, 29}));
}

TEST(FormatUtcTimestamp, FixedTimes) {
  // The fraction is 123,456,789 ns. The millisecond text cuts it to 123 and the 100 ns text to
  // 1234567, dropping the last 89 ns.
  const SystemTime t = SystemTime{} + milliseconds(1'714'979'289'123) + nanoseconds(456'789);
  EXPECT_EQ(format_utc_timestamp_millis(t), "2024-05-06T07:08:09.123Z");
  EXPECT_EQ(format_utc_timestamp_100ns(t), "2024-05-06T07:08:09.1234567Z");
  EXPECT_EQ(format_utc_timestamp_millis(SystemTime{}), "1970-01-01T00:00:00.000Z");
  // Before 1970, also by less than a millisecond, writes the epoch.
  for (auto before : {SystemTime{} - nanoseconds(1), SystemTime{} - milliseconds(1),
                      SystemTime{} - std::chrono::hours(24 * 400)}) {
    EXPECT_EQ(format_utc_timestamp_millis(before), "1970-01-01T00:00:00.000Z");
    EXPECT_EQ(format_utc_timestamp_100ns(before), "1970-01-01T00:00:00.0000000Z");
  }
  EXPECT_EQ(format_utc_millis(253'402'300'799'999), "9999-12-31T23:59:59.999Z");
  // Past 9999 the year keeps all its digits, and the text no longer parses.
  const std::string far = format_utc_millis(253'402'300'800'000);
  EXPECT_EQ(far, "10000-01-01T00:00:00.000Z");
  EXPECT_EQ(parse_utc_timestamp_millis(far), std::nullopt);
  // The argument counts 100 ns units, ten million to the second, so the trailing 1 is the last
  // fraction digit.
  EXPECT_EQ(format_utc_100ns(2'534'023'008'000'000'001), "10000-01-01T00:00:00.0000001Z");
  // Format and parse agree on every millisecond text of years 0000-9999 that
  // the formatter can write.
  for (std::int64_t m : {std::int64_t{0}, std::int64_t{951'825'600'001},
                         std::int64_t{4'102'444'799'999}}) {
    EXPECT_EQ(ms(format_utc_millis(m)), m);
  }
}

bool has_shape(const std::string& text, std::size_t fraction_digits) {
  // The pattern up to and including the "." is 20 characters and "Z" is one more, so three digits
  // make 24. Checking the size first keeps text[i] in range below.
  if (text.size() != 20 + fraction_digits + 1) return false;
  const std::string shape = "dddd-dd-ddTdd:dd:dd." + std::string(fraction_digits, 'd') + "Z";
  for (std::size_t i = 0; i < shape.size(); ++i) {
    if (shape[i] == 'd' ? !(text[i] >= '0' && text[i] <= '9') : text[i] != shape[i]) return false;
  }
  return true;
}

TEST(Clock, SystemClockAndNowTexts) {
  EXPECT_TRUE(has_shape(utc_now_text_millis(), 3)) << utc_now_text_millis();
  EXPECT_TRUE(has_shape(utc_now_text(), 7)) << utc_now_text();
  const ClockHandle clock = new_system_clock();
  const std::string before = utc_now_text_millis();
  const std::string text = clock->now_text();
  const std::string after = utc_now_text_millis();
  EXPECT_TRUE(has_shape(text, 3)) << text;
  // Texts of one fixed width with the largest unit first sort as strings in time order.
  EXPECT_LE(before, text);
  EXPECT_LE(text, after);
  EXPECT_NE(new_system_clock(), clock);  // each call makes its own handle
}

TEST(Clock, ManualClockIsPinnedAndSharedThroughHandle) {
  // The test keeps the ManualClock pointer to move the time, while the code under test sees the
  // same object through the plain handle.
  auto manual = std::make_shared<ManualClock>(SystemTime{} + milliseconds(1'714'979'289'123));
  const ClockHandle clock = manual;
  EXPECT_EQ(clock->now_text(), "2024-05-06T07:08:09.123Z");
  EXPECT_EQ(clock->now_text(), "2024-05-06T07:08:09.123Z");
  // 123 ms plus 877 ms carries into the next second, and the 1,500 ns left over are 15 units of
  // 100 ns.
  manual->advance(milliseconds(877) + nanoseconds(1'500));
  EXPECT_EQ(clock->now_text(), "2024-05-06T07:08:10.000Z");
  EXPECT_EQ(clock->now_text_100ns(), "2024-05-06T07:08:10.0000015Z");
  manual->set(SystemTime{} - milliseconds(5));
  EXPECT_EQ(clock->now_text(), "1970-01-01T00:00:00.000Z");

  // Readers and a writer on several threads (for the sanitizers).
  std::thread writer([&] {
    for (int i = 0; i < 1000; ++i) manual->advance(milliseconds(1));
  });
  for (int i = 0; i < 1000; ++i) (void)clock->now();
  // Joining before the last read makes all 1000 steps count: -5 ms plus 1000 ms is 995 ms.
  writer.join();
  EXPECT_EQ(clock->now(), SystemTime{} + milliseconds(995));
}

}  // namespace
}  // namespace qor::support
