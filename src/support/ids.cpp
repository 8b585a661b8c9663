/*
 * Builds identifier text and converts bytes to and from Base64. A random UUID flows from a
 * RandomSource through new_uuid_v4, which stamps version and variant, into format_uuid. A
 * time-ordered one starts in TimeOrderedIds::next, which reads the clock, takes a counter value
 * and passes both to format_time_ordered_id. The named Base64 functions fix an alphabet and a
 * padding, then hand over to base64_encode or base64_decode.
 */
#include "support/ids.h"

#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "support/hex_hash.h"

namespace qor::support {

namespace {

class SystemRandom final : public RandomSource {
 public:
  void fill(std::span<std::uint8_t> out) override {
    std::size_t done = 0;
    while (done < out.size()) {
      // getrandom may deliver fewer bytes than asked for, so each round asks for the rest, behind
      // what is already written.
      const ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
      if (n < 0) {
        // An interrupting signal is no failure: `done` is unchanged and the same request is
        // repeated.
        if (errno == EINTR) continue;
        std::fprintf(stderr, "getrandom failed: %s\n", std::strerror(errno));
        std::abort();
      }
      done += static_cast<std::size_t>(n);
    }
  }
};

// A character's position is its 6-bit value. sextet must stay the inverse of both tables, or
// encoded text no longer decodes to its bytes.
constexpr std::string_view kStandard =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr std::string_view kUrl =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// 6-bit value of `c` in the alphabet, or -1.
int sextet(char c, Base64Alphabet alphabet) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (alphabet == Base64Alphabet::standard) {
    if (c == '+') return 62;
    if (c == '/') return 63;
  } else {
    if (c == '-') return 62;
    if (c == '_') return 63;
  }
  return -1;
}

std::unexpected<Base64Error> fault(Base64Error::Kind kind, std::size_t offset) {
  const char* what = "";
  switch (kind) {
    case Base64Error::Kind::invalid_character: what = "invalid Base64 character"; break;
    case Base64Error::Kind::invalid_length: what = "invalid Base64 length"; break;
    case Base64Error::Kind::invalid_padding: what = "invalid Base64 padding"; break;
    case Base64Error::Kind::trailing_bits: what = "non-zero trailing bits in Base64"; break;
  }
  return std::unexpected(
      Base64Error{kind, offset, std::string(what) + " at offset " + std::to_string(offset)});
}

}  // namespace

RandomHandle new_system_random() { return std::make_shared<SystemRandom>(); }

// fill reduces its index modulo the pattern's size, which would divide by zero for an empty
// pattern.
FixedRandom::FixedRandom(std::string pattern) : pattern_(pattern.empty() ? std::string(1, '\0') : std::move(pattern)) {}

void FixedRandom::fill(std::span<std::uint8_t> out) {
  // Held for the whole fill, so one call's bytes are consecutive in the pattern even when threads
  // share the source.
  std::lock_guard lock(mutex_);
  for (auto& b : out) {
    b = static_cast<std::uint8_t>(pattern_[next_]);
    next_ = (next_ + 1) % pattern_.size();
  }
}

std::string format_uuid(const std::array<std::uint8_t, 16>& bytes) {
  const std::string hex = encode_lower_hex(bytes);
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
         hex.substr(16, 4) + "-" + hex.substr(20);
}

std::string new_uuid_v4(RandomSource& random) {
  std::array<std::uint8_t, 16> bytes{};
  random.fill(bytes);
  // The old high bits are cleared before the new ones are set: 0xFF becomes 0x4F here and 0xBF
  // below, so group 4 starts with 8, 9, a or b.
  bytes[6] = static_cast<std::uint8_t>(0x40 | (bytes[6] & 0x0F));
  bytes[8] = static_cast<std::uint8_t>(0x80 | (bytes[8] & 0x3F));
  return format_uuid(bytes);
}

std::string format_time_ordered_id(std::uint64_t unix_millis, std::uint64_t process_id, std::uint64_t counter) {
  char text[40];
  // A format width pads but does not cut, so each value is first reduced to its field. Process id
  // 4660 gives 4660 mod 1024 = 564, times 16 = 0x2340, plus 0x8000 = a340; the highest possible
  // value is bff0.
  std::snprintf(text, sizeof text, "%08llx-%04llx-7%03llx-%04llx-%012llx",
                static_cast<unsigned long long>((unix_millis >> 16) & 0xFFFFFFFFull),
                static_cast<unsigned long long>(unix_millis & 0xFFFFull),
                static_cast<unsigned long long>((counter % 2048) * 2),
                static_cast<unsigned long long>(0x8000 + (process_id % 1024) * 16),
                static_cast<unsigned long long>(0x100000000ull + (counter & 0xFFFFFFFFull)));
  return text;
}

std::uint64_t unix_millis_since_epoch(SystemTime t) {
  const auto since = t.time_since_epoch();
  // Tested before the cast below, which would turn a negative count into a huge unsigned one.
  if (since.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

TimeOrderedIds::TimeOrderedIds(ClockHandle clock, std::uint64_t process_id, std::uint64_t first_counter)
    : clock_(std::move(clock)), process_id_(process_id), counter_(first_counter) {}

std::string TimeOrderedIds::next() {
  const std::uint64_t millis = unix_millis_since_epoch(clock_->now());
  // The atomic addition hands every caller a different value, so identifiers made in the same
  // millisecond still differ.
  const std::uint64_t counter = counter_.fetch_add(1, std::memory_order_seq_cst);
  return format_time_ordered_id(millis, process_id_, counter);
}

std::string new_time_ordered_id() {
  // Built once, on the first call, even if several threads arrive together; the process id is read
  // at that moment.
  static TimeOrderedIds ids(new_system_clock(), static_cast<std::uint64_t>(::getpid()));
  return ids.next();
}

std::string base64_encode(std::string_view bytes, Base64Alphabet alphabet, Base64Padding padding) {
  const std::string_view table = alphabet == Base64Alphabet::standard ? kStandard : kUrl;
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // Going through unsigned char keeps bytes above 0x7F from sign-extending into the neighbouring
  // bits of `v`.
  const auto byte = [&](std::size_t k) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    const std::uint32_t v = byte(i) << 16 | byte(i + 1) << 8 | byte(i + 2);
    out += table[v >> 18];
    out += table[(v >> 12) & 63];
    out += table[(v >> 6) & 63];
    out += table[v & 63];
  }
  const std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    // One byte fills two characters, the second ending in four zero bits: "f" is 0x66, which
    // splits into 25 and 32, giving "Zg".
    const std::uint32_t v = byte(i) << 16;
    out += table[v >> 18];
    out += table[(v >> 12) & 63];
    if (padding == Base64Padding::padded) out += "==";
  } else if (rest == 2) {
    const std::uint32_t v = byte(i) << 16 | byte(i + 1) << 8;
    out += table[v >> 18];
    out += table[(v >> 12) & 63];
    out += table[(v >> 6) & 63];
    if (padding == Base64Padding::padded) out += '=';
  }
  return out;
}

std::expected<std::string, Base64Error> base64_decode(std::string_view text,
                                                      Base64Alphabet alphabet,
                                                      Base64Padding padding) {
  // The data characters end before at most two final "=" (padded form only).
  std::size_t data_len = text.size();
  // Stopping at two leaves surplus "=" among the data, where the loop refuses it: "Zm9v====" keeps
  // six characters and fails at offset 4.
  if (padding == Base64Padding::padded) {
    while (data_len > 0 && text[data_len - 1] == '=' && text.size() - data_len < 2) --data_len;
  }

  std::string out;
  out.reserve(data_len / 4 * 3 + 2);
  std::uint32_t acc = 0;  // only the low 14 bits matter
  int bits = 0;           // bits in acc not yet written out, below 8
  for (std::size_t i = 0; i < data_len; ++i) {
    const int v = sextet(text[i], alphabet);
    if (v < 0) {
      const auto kind = text[i] == '=' && padding == Base64Padding::padded
                            ? Base64Error::Kind::invalid_padding
                            : Base64Error::Kind::invalid_character;
      return fault(kind, i);
    }
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    // The pending count runs 6, 4, 2, 0 over a group, so a character completes at most one byte.
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }

  // Padded text comes in whole groups of four; in either form a final group
  // of one character cannot hold a byte. (Removing one or two "=" from a
  // multiple of four never leaves one character over.)
  if ((padding == Base64Padding::padded && text.size() % 4 != 0) || data_len % 4 == 1)
    return fault(Base64Error::Kind::invalid_length, text.size());
  // Four or two bits are left over here, since the length check has already refused a lone
  // character. In "Zh", h is 33 (100001), whose low four bits are not zero, so the fault is
  // reported at offset 1.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0)
    return fault(Base64Error::Kind::trailing_bits, data_len - 1);
  return out;
}

std::string encode_standard_base64(std::string_view bytes) {
  return base64_encode(bytes, Base64Alphabet::standard, Base64Padding::padded);
}

std::expected<std::string, Base64Error> decode_standard_base64(std::string_view text) {
  return base64_decode(text, Base64Alphabet::standard, Base64Padding::padded);
}

std::string base64url_encode(std::string_view bytes) {
  return base64_encode(bytes, Base64Alphabet::url, Base64Padding::unpadded);
}

std::expected<std::string, Base64Error> base64url_decode(std::string_view text) {
  return base64_decode(text, Base64Alphabet::url, Base64Padding::unpadded);
}

}  // namespace qor::support
