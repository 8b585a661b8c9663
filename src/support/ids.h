#pragma once
// Random and time-ordered identifiers, and Base64 text.
//
// Randomness reaches id generation through RandomSource so tests can pin it:
// production code uses new_system_random() (the kernel's CSPRNG); tests pass
// a FixedRandom.
//
// Time-ordered identifiers have the shape of a version-7 UUID (RFC 9562) but
// no random part: the creation time in milliseconds comes first, so later
// identifiers sort after earlier ones, followed by a counter and the process
// id, which keep one process's identifiers apart and make two processes'
// identifiers unlikely to collide. The clock, the process id and the counter
// reach the generator from outside so tests can pin them.
//
// Base64 follows RFC 4648: the standard alphabet (A-Z a-z 0-9 + /) or the
// URL-safe one (A-Z a-z 0-9 - _), with or without "=" padding. Decoding is
// strict: only the chosen alphabet, no white space or line breaks, padding
// exactly as the variant requires, no final group of a single character, and
// the unused low bits of the final character must be zero, so every accepted
// text is the one encoding of its bytes.

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "support/time.h"

namespace qor::support {

// A source of random bytes. Implementations are thread-safe.
class RandomSource {
 public:
  virtual ~RandomSource() = default;
  // Fills `out` entirely with random bytes. Cannot fail.
  virtual void fill(std::span<std::uint8_t> out) = 0;
};

using RandomHandle = std::shared_ptr<RandomSource>;

// The kernel's cryptographic random generator (getrandom). A kernel that
// cannot supply random bytes stops the program with a message: there is no
// safe fallback.
RandomHandle new_system_random();

// Deterministic bytes for tests: repeats `pattern` over and over (an empty
// pattern counts as one zero byte),
// continuing where the previous fill stopped.
class FixedRandom final : public RandomSource {
 public:
  explicit FixedRandom(std::string pattern);
  void fill(std::span<std::uint8_t> out) override;

 private:
  std::mutex mutex_;
  const std::string pattern_;  // never empty
  std::size_t next_ = 0;       // index into pattern_ of the next byte; guarded by mutex_
};

// The 36-character text of a UUID: 8-4-4-4-12 lowercase hexadecimal digits
// joined by "-", bytes in order.
std::string format_uuid(const std::array<std::uint8_t, 16>& bytes);

// A random (version 4, RFC 9562 variant) UUID as lowercase hyphenated text:
// 16 bytes from `random`, then the version nibble set to 4 and the variant
// bits to 10.
std::string new_uuid_v4(RandomSource& random);

// The text of a time-ordered identifier: 36 lowercase hexadecimal digits and
// "-" in groups of 8-4-4-4-12, from
//   group 1: bits 47-16 of `unix_millis`;   group 2: its bits 15-0;
//   group 3: "7", then (counter mod 2048) x 2 in three digits;
//   group 4: 0x8000 + (process_id mod 1024) x 16;
//   group 5: 0x1_0000_0000 + (counter mod 2^32) in twelve digits.
// Group 3 repeats every 2048 counts and group 5 every 2^32.
std::string format_time_ordered_id(std::uint64_t unix_millis, std::uint64_t process_id, std::uint64_t counter);

// Whole milliseconds of `t` since 1970-01-01T00:00:00Z (the remainder
// dropped); 0 for any time before 1970.
std::uint64_t unix_millis_since_epoch(SystemTime t);

// A generator of time-ordered identifiers over its own counter. Each next()
// reads the clock first, then takes the counter by one atomic fetch-and-add
// (the value before the addition), so two threads calling at one moment may
// get texts whose order differs from their counter order. Safe to call from
// any thread; no lock is taken.
class TimeOrderedIds {
 public:
  // `clock` must not be null; the counter starts at `first_counter`.
  TimeOrderedIds(ClockHandle clock, std::uint64_t process_id, std::uint64_t first_counter = 0);
  std::string next();

 private:
  const ClockHandle clock_;        // never null
  const std::uint64_t process_id_;
  std::atomic<std::uint64_t> counter_;  // the counter value of the next call
};

// The process's own identifier: the system clock, this process's id and the
// one process-wide counter (0 at start). Never fails; any thread.
std::string new_time_ordered_id();

enum class Base64Alphabet { standard, url };
enum class Base64Padding { padded, unpadded };

struct Base64Error {
  enum class Kind {
    invalid_character,  // outside the alphabet, or "=" where no padding may be
    invalid_length,     // a final group of one character, or padded text not a multiple of 4
    invalid_padding,    // "=" in the wrong place or in the wrong number
    trailing_bits,      // the last character carries bits that encode nothing
  };
  Kind kind;
  std::size_t offset;   // byte offset in the text where the fault was found
  std::string message;  // English, e.g. "invalid Base64 character at offset 3"
};

// `bytes` in the given Base64 variant.
std::string base64_encode(std::string_view bytes, Base64Alphabet alphabet, Base64Padding padding);
// The bytes of `text`, or the first fault found (see above).
std::expected<std::string, Base64Error> base64_decode(std::string_view text,
                                                      Base64Alphabet alphabet,
                                                      Base64Padding padding);

// Standard alphabet with "=" padding.
std::string encode_standard_base64(std::string_view bytes);
std::expected<std::string, Base64Error> decode_standard_base64(std::string_view text);
// URL-safe alphabet, no padding ("=" is refused when decoding).
std::string base64url_encode(std::string_view bytes);
std::expected<std::string, Base64Error> base64url_decode(std::string_view text);

}  // namespace qor::support
