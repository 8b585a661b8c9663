/*
 * Checks UUID text, time-ordered identifiers and Base64 against exact expected strings wherever
 * the input can be pinned. FixedRandom and ManualClock stand in for the kernel and the system
 * clock; where the real sources are used, the tests check shape and distinctness instead. Base64
 * is tested in both directions, and refusals are compared by kind and offset.
 */
#include "support/ids.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

namespace qor::support::ids_test {
namespace {

using Kind = Base64Error::Kind;

TEST(Uuid, V4FromPinnedRandomBytes) {
  FixedRandom all_ones(std::string(16, '\xff'));
  EXPECT_EQ(new_uuid_v4(all_ones), "ffffffff-ffff-4fff-bfff-ffffffffffff");
  FixedRandom zeros(std::string(16, '\0'));
  EXPECT_EQ(new_uuid_v4(zeros), "00000000-0000-4000-8000-000000000000");
  // The pattern is 17 + 15 = 32 bytes, exactly two identifiers: the first takes 00 to 0f, the
  // second starts at 10. The explicit length is needed because the literal begins with a zero
  // byte, which would otherwise end it.
  FixedRandom counting(
      std::string("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10", 17) +
      std::string(15, '\x11'));
  // Byte 6 keeps its low nibble under the version, byte 8 its low six bits.
  EXPECT_EQ(new_uuid_v4(counting), "00010203-0405-4607-8809-0a0b0c0d0e0f");
  EXPECT_EQ(new_uuid_v4(counting), "10111111-1111-4111-9111-111111111111");  // continues the pattern

  // Plain formatting leaves the bits alone: 7e and 90 come out as given.
  EXPECT_EQ(format_uuid({0x01, 0x8f, 0x3a, 0x4b, 0x5c, 0x6d, 0x7e, 0x8f, 0x90, 0xa1, 0xb2, 0xc3,
                         0xd4, 0xe5, 0xf6, 0x07}),
            "018f3a4b-5c6d-7e8f-90a1-b2c3d4e5f607");
}

TEST(Uuid, SystemRandomGivesWellFormedDistinctIds) {
  const RandomHandle random = new_system_random();
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    const std::string id = new_uuid_v4(*random);
    ASSERT_EQ(id.size(), 36u);
    for (std::size_t k = 0; k < id.size(); ++k) {
      if (k == 8 || k == 13 || k == 18 || k == 23) {
        ASSERT_EQ(id[k], '-') << id;
      } else {
        ASSERT_TRUE((id[k] >= '0' && id[k] <= '9') || (id[k] >= 'a' && id[k] <= 'f')) << id;
      }
    }
    ASSERT_EQ(id[14], '4') << id;
    // Index 19 is the high digit of byte 8; with its top bits fixed at 10 it can be only one of
    // these four.
    ASSERT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
    seen.insert(id);
  }
  // 122 bits of each identifier are random, so a repeat among 200 points to a broken source, not
  // to chance.
  EXPECT_EQ(seen.size(), 200u);
}

TEST(Base64, EncodesTheRfcVectorsInEveryVariant) {
  struct Case {
    std::string bytes, standard, url_unpadded;
  };
  // The inputs cover a final group of one, two and three bytes. The bytes fb ff split into 62, 63
  // and 60, so they reach both characters in which the alphabets differ.
  const std::vector<Case> cases = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foob", "Zm9vYg==", "Zm9vYg"},
      {"fooba", "Zm9vYmE=", "Zm9vYmE"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff", "+/8=", "-_8"},
      {"\xfb\xff\xbf", "+/+/", "-_-_"},
      {std::string("\0\0", 2), "AAA=", "AAA"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encode_standard_base64(c.bytes), c.standard);
    EXPECT_EQ(base64url_encode(c.bytes), c.url_unpadded);
    EXPECT_EQ(decode_standard_base64(c.standard).value(), c.bytes) << c.standard;
    EXPECT_EQ(base64url_decode(c.url_unpadded).value(), c.bytes) << c.url_unpadded;
  }
  // These two pairings have no named wrapper, so they go through the general functions.
  EXPECT_EQ(base64_encode("\xfb\xff", Base64Alphabet::url, Base64Padding::padded), "-_8=");
  EXPECT_EQ(base64_encode("\xfb\xff", Base64Alphabet::standard, Base64Padding::unpadded), "+/8");
  EXPECT_EQ(base64_decode("-_8=", Base64Alphabet::url, Base64Padding::padded).value(), "\xfb\xff");
  EXPECT_EQ(base64_decode("+/8", Base64Alphabet::standard, Base64Padding::unpadded).value(),
            "\xfb\xff");

  // Every byte value survives a round trip in every variant.
  std::string all;
  for (int i = 0; i < 256; ++i) all += static_cast<char>(i);
  for (auto a : {Base64Alphabet::standard, Base64Alphabet::url}) {
    for (auto p : {Base64Padding::padded, Base64Padding::unpadded}) {
      // Dropping 0 to 5 bytes gives lengths 256 down to 251, so each remainder modulo 3 occurs
      // twice.
      for (std::size_t n = 0; n <= 5; ++n) {
        const std::string bytes = all.substr(n);
        EXPECT_EQ(base64_decode(base64_encode(bytes, a, p), a, p).value(), bytes);
      }
    }
  }
}

TEST(Base64, StrictDecodingRefuses) {
  struct Case {
    std::string text;
    Base64Alphabet alphabet;
    Base64Padding padding;
    Kind kind;
    std::size_t offset;
  };
  constexpr auto S = Base64Alphabet::standard;
  constexpr auto U = Base64Alphabet::url;
  constexpr auto P = Base64Padding::padded;
  constexpr auto N = Base64Padding::unpadded;
  // Character and padding faults carry the index of the offending character, length faults the
  // size of the whole text, and trailing bits the index of the last data character. The order of
  // checks shows in "Zm9vY": its last character also leaves non-zero bits, but the length is
  // tested first.
  const std::vector<Case> cases = {
      // URL-safe, no padding (the share-text form).
      {"Zg==", U, N, Kind::invalid_character, 2},  // "=" is not in the alphabet
      {"Zm9v\nYmFy", U, N, Kind::invalid_character, 4},
      {" Zm9v", U, N, Kind::invalid_character, 0},
      {"+/8", U, N, Kind::invalid_character, 0},   // standard characters
      {"Z", U, N, Kind::invalid_length, 1},        // a final group of one character
      {"Zm9vY", U, N, Kind::invalid_length, 5},
      {"Zh", U, N, Kind::trailing_bits, 1},        // "Zg" is the one encoding of "f"
      {"Zm9", U, N, Kind::trailing_bits, 2},       // "Zm8" is the one encoding of "fo"
      // Standard, padded.
      {"Zg", S, P, Kind::invalid_length, 2},
      {"Zg=", S, P, Kind::invalid_length, 3},
      {"Z===", S, P, Kind::invalid_padding, 1},
      {"====", S, P, Kind::invalid_padding, 0},
      {"Zg=a", S, P, Kind::invalid_padding, 2},
      {"Zm9v====", S, P, Kind::invalid_padding, 4},
      {"Zg==Zg==", S, P, Kind::invalid_padding, 2},
      {"-_8=", S, P, Kind::invalid_character, 0},
      {"Zh==", S, P, Kind::trailing_bits, 1},
      {"Zm9=", S, P, Kind::trailing_bits, 2},
  };
  for (const auto& c : cases) {
    const auto r = base64_decode(c.text, c.alphabet, c.padding);
    // error() may be read only when there is no value, so an accepted text has to end the test
    // here.
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().kind, c.kind) << c.text;
    EXPECT_EQ(r.error().offset, c.offset) << c.text;
  }
  EXPECT_EQ(base64url_decode("a=").error().message, "invalid Base64 character at offset 1");
}

TEST(TimeOrderedId, WorkedTable) {
  // T = 1,718,000,000,000 ms (0x19000c79c00) in process 4660 (0x1234): the
  // 1st, 6th, 2048th and 2049th call of the process.
  const auto at = SystemTime{} + std::chrono::milliseconds(1'718'000'000'000);
  // Counter 5 doubles to 10 (00a) and 2047 to 4094 (ffe). At 2048 group 3 is back at 000, and
  // group 5, which still counts up to 0x800, tells that identifier from the first.
  const struct {
    std::uint64_t counter;
    const char* id;
  } cases[] = {
      {0, "019000c7-9c00-7000-a340-000100000000"},
      {5, "019000c7-9c00-700a-a340-000100000005"},
      {2047, "019000c7-9c00-7ffe-a340-0001000007ff"},
      {2048, "019000c7-9c00-7000-a340-000100000800"},
  };
  for (const auto& c : cases) {
    // Starting each generator at the wanted counter avoids making thousands of calls to reach it.
    TimeOrderedIds ids(std::make_shared<ManualClock>(at), 4660, c.counter);
    EXPECT_EQ(ids.next(), c.id) << c.counter;
  }
  // Counting from the start: the 1st and 2nd calls, then the 6th.
  TimeOrderedIds ids(std::make_shared<ManualClock>(at + std::chrono::microseconds(999)), 4660);
  EXPECT_EQ(ids.next(), "019000c7-9c00-7000-a340-000100000000");  // sub-millisecond part dropped
  EXPECT_EQ(ids.next(), "019000c7-9c00-7002-a340-000100000001");
  // Uses up counters 2, 3 and 4, so the next call takes 5.
  for (int i = 0; i < 3; ++i) ids.next();
  EXPECT_EQ(ids.next(), "019000c7-9c00-700a-a340-000100000005");
}

TEST(TimeOrderedId, FieldsWrapAndClockBefore1970) {
  const auto before = SystemTime{} - std::chrono::milliseconds(1);
  TimeOrderedIds early(std::make_shared<ManualClock>(before), 4660);
  EXPECT_EQ(early.next(), "00000000-0000-7000-a340-000100000000");
  EXPECT_EQ(unix_millis_since_epoch(SystemTime{} - std::chrono::hours(24 * 365 * 30)), 0u);
  // Only the low 10 bits of the process id and the low 32 bits of the
  // counter show; a time past 48 bits keeps its low 48.
  EXPECT_EQ(format_time_ordered_id(0, 1024 + 1, 0x1'0000'0003ull), "00000000-0000-7006-8010-000100000003");
  // Bit 48 of the time is masked off, leaving 1 in group 2. Process id 1023 is the largest that
  // shows in full: 1023 x 16 + 0x8000 = bff0. The counter's low 11 bits are all set, hence ffe.
  EXPECT_EQ(format_time_ordered_id(0x1'0000'0000'0001ull, 1023, 0xFFFF'FFFFull),
            "00000000-0001-7ffe-bff0-0001ffffffff");
}

TEST(TimeOrderedId, ProcessGeneratorGivesDistinctSortableTexts) {
  std::vector<std::string> seen;
  // The clock and the process id are real here, so no exact text can be expected.
  for (int i = 0; i < 100; ++i) seen.push_back(new_time_ordered_id());
  for (const auto& id : seen) {
    ASSERT_EQ(id.size(), 36u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef-"), std::string::npos) << id;
    EXPECT_EQ(id[14], '7');
  }
  EXPECT_EQ(std::set<std::string>(seen.begin(), seen.end()).size(), seen.size());
}

TEST(TimeOrderedId, ThreadsNeverShareACounterValue) {
  // With the clock and process id fixed, only the counter varies, so a value handed out twice
  // would show up as a duplicate text.
  TimeOrderedIds ids(std::make_shared<ManualClock>(SystemTime{}), 1);
  std::vector<std::vector<std::string>> made(4);
  std::vector<std::thread> threads;
  // Each thread appends to its own vector, and `made` keeps its size, so the captured references
  // stay valid and no lock is needed.
  for (auto& out : made) {
    threads.emplace_back([&ids, &out] {
      for (int i = 0; i < 500; ++i) out.push_back(ids.next());
    });
  }
  // The vectors may be read only after every thread has finished writing.
  for (auto& t : threads) t.join();
  std::set<std::string> all;
  for (const auto& out : made) all.insert(out.begin(), out.end());
  // 4 threads x 500 calls; the set would be smaller if any text occurred twice.
  EXPECT_EQ(all.size(), 2000u);
}

}  // namespace
}  // namespace qor::support
