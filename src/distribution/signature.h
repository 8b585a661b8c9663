#pragma once
// Hexadecimal digests and signatures, and strict Ed25519 verification of
// release envelopes.

#include <array>
#include <cstdint>
#include <string_view>

#include "distribution/error.h"

namespace qor::dist {

using Bytes32 = std::array<std::uint8_t, 32>;
using Bytes64 = std::array<std::uint8_t, 64>;

// Exactly 64 (or 128) characters 0-9 a-f A-F, two digits per byte, high digit
// first. Anything else: "invalid_hex".
Result<Bytes32> decode_hex32(std::string_view text);
Result<Bytes64> decode_hex64(std::string_view text);

// Whether the 32 bytes are an acceptable Ed25519 public key for releases: a
// canonical encoding of a curve point of the prime-order group (small-order
// and mixed-order points are refused).
bool is_valid_trust_key(const Bytes32& key);

// Strict RFC 8032 verification without the cofactor: a canonical S, an R that
// is not of small order, a public key that is not of small order, and the
// equation S*B = R + H(R,A,M)*A. Returns true only when all hold.
bool verify_ed25519_strict(const Bytes32& public_key, const Bytes64& signature, std::string_view message);

}  // namespace qor::dist
