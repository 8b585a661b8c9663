#pragma once
// Test-only releases made in process: a signer with a fixed seed, a manifest
// value that passes every rule, and signed envelopes around any payload.

#include <string>
#include <string_view>

#include "distribution/signature.h"
#include "support/json/json.h"

namespace qor::dist::testing {

// The seed of the key the test build trusts.
inline constexpr std::string_view kTestSeedHex = "5152535455565758595a5b5c5d5e5f606162636465666768696a6b6c6d6e6f70";

class Signer {
 public:
  explicit Signer(std::string_view seed_hex = kTestSeedHex);
  const Bytes32& public_key() const { return public_key_; }
  // 128 lowercase hexadecimal digits of the signature over `message`.
  std::string sign_hex(std::string_view message) const;

 private:
  Bytes32 public_key_{};
  unsigned char secret_key_[64] = {};  // libsodium's seed + public key form
};

// A manifest that passes validation: release 1.4.0 with all required files,
// contiguous component packs and https sources.
support::json::Value valid_manifest();

// The manifest's text (compact).
std::string text_of(const support::json::Value& value);

// An envelope {"schemaVersion","algorithm","payload","signature"} around
// `payload`, signed by `signer` unless `signature` is given.
std::string make_envelope(std::string_view payload, const Signer& signer = Signer(),
                          std::string_view schema = "0.1", std::string_view algorithm = "ed25519");

// make_envelope(text_of(manifest)).
std::string signed_release(const support::json::Value& manifest, const Signer& signer = Signer());

// A digest-shaped text: 64 hexadecimal digits from `seed`.
std::string fake_sha(int seed);

}  // namespace qor::dist::testing
