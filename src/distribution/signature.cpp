/*
 * Decodes hexadecimal text into fixed-size arrays and checks Ed25519 keys and signatures through
 * libsodium. Both checks ask sodium_ready first, so if the library cannot start they answer false
 * and accept nothing.
 */
#include "distribution/signature.h"

#include <sodium.h>

namespace qor::dist {
namespace {

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

template <std::size_t N>
Result<std::array<std::uint8_t, N>> decode_hex(std::string_view text) {
  // Checking the length first keeps the index 2 * i + 1 below inside the text.
  if (text.size() != 2 * N) return std::unexpected(Error("invalid_hex"));
  std::array<std::uint8_t, N> out{};
  for (std::size_t i = 0; i < N; ++i) {
    const int hi = hex_value(text[2 * i]);
    const int lo = hex_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::unexpected(Error("invalid_hex"));
    // For "1f" this gives 1 * 16 + 15 = 31.
    out[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return out;
}

bool sodium_ready() {
  // A static local is initialised once, even with several threads calling, so later calls reuse
  // the first result.
  static const bool ready = sodium_init() >= 0;
  return ready;
}

}  // namespace

Result<Bytes32> decode_hex32(std::string_view text) { return decode_hex<32>(text); }
Result<Bytes64> decode_hex64(std::string_view text) { return decode_hex<64>(text); }

bool is_valid_trust_key(const Bytes32& key) {
  return sodium_ready() && crypto_core_ed25519_is_valid_point(key.data()) == 1;
}

bool verify_ed25519_strict(const Bytes32& public_key, const Bytes64& signature, std::string_view message) {
  // libsodium's detached verification refuses a non-canonical S, a
  // small-order R or public key and a non-canonical public key, and checks
  // the equation without the cofactor.
  if (!sodium_ready()) return false;
  return crypto_sign_verify_detached(signature.data(), reinterpret_cast<const unsigned char*>(message.data()),
                                     message.size(), public_key.data()) == 0;
}

}  // namespace qor::dist
