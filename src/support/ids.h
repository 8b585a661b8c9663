#pragma once
// Random identifiers and Base64 text.
//
// Randomness reaches id generation through RandomSource so tests can pin it:
// production code uses new_system_random() (the kernel's CSPRNG); tests pass
// a FixedRandom.
//
// Base64 follows RFC 4648: the standard alphabet (A-Z a-z 0-9 + /) or the
// URL-safe one (A-Z a-z 0-9 - _), with or without "=" padding. Decoding is
// strict: only the chosen alphabet, no white space or line breaks, padding
// exactly as the variant requires, no final group of a single character, and
// the unused low bits of the final character must be zero, so every accepted
// text is the one encoding of its bytes.

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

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
