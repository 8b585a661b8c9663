#pragma once
// Test installers: small PE images, and signing them with osslsigncode under
// the test code-signing CA of tests/fixtures/installers or under certificates
// made for one test.

#include <filesystem>
#include <string>
#include <string_view>

namespace qor::pm::test {

// A minimal PE32 (or PE32+) image: headers and one section holding
// `payload`, padded to 512-byte file alignment.
std::string make_pe(std::string_view payload, bool pe32_plus = false);

// A signing certificate and its key.
struct Signer {
  std::filesystem::path cert;
  std::filesystem::path key;
};

// The fixture folder tests/fixtures/installers.
std::filesystem::path installer_fixtures();
// The test build's publishers, issued by its trusted test CA.
Signer steam_signer();
Signer pico_signer();

// Makes certificates under `dir` with the openssl command: a leaf with
// common name `cn` issued by the test CA (`code_signing` false: its extended
// key usage is server authentication only), or by a new CA outside the
// anchors (`foreign_ca`). Empty paths when openssl fails.
Signer make_signer(const std::filesystem::path& dir, const std::string& name, const std::string& cn,
                   bool code_signing = true, bool foreign_ca = false);

// Signs `unsigned_file` into `signed_file` with osslsigncode (SHA-256); false
// when the tool fails.
bool sign_installer(const std::filesystem::path& unsigned_file, const std::filesystem::path& signed_file,
                    const Signer& signer);

// make_pe(payload), signed by `signer`, as bytes (made in `dir`).
std::string signed_pe(const std::filesystem::path& dir, std::string_view payload, const Signer& signer);

}  // namespace qor::pm::test
