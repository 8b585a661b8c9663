#pragma once
// The Authenticode signer check of vendor installers.
//
// An installer is accepted when its PE image carries one PKCS#7 SignedData
// of Authenticode indirect data whose image digest equals the digest
// recomputed over the file (the checksum field, the certificate-table entry
// and the certificate table itself left out), whose one signer's signature
// verifies, whose signer certificate (found by issuer and serial) chains to
// one of the trust anchors at the current time and allows code signing, and
// whose common name (2.5.4.3, first of the subject, 1 to 254 UTF-16 units)
// equals one of the accepted names byte for byte. Revocation is not checked.
// An empty anchor set or name list accepts nothing.
//
// Every read of the file is bounds-checked against its size: a truncated or
// malformed header, a certificate table outside the file, or an encoding the
// parser does not take is a refusal, never a crash. Failures carry no cause:
// the answer is yes or no.

#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace qor::pm {

// The trust anchors this build names (PEM certificates; empty when unset).
std::string_view installer_trust_anchors_pem();

// Checks the file open at `fd` (read with pread from offset 0; the file
// position is left alone) against `accepted_names` and the PEM certificates
// of `anchors_pem`. The descriptor stays the caller's.
bool check_installer_signer_fd(int fd, std::span<const std::string> accepted_names, std::string_view anchors_pem);

// The path must be absolute and name a regular file (links followed); the
// file is then checked with this build's anchors.
bool check_installer_signer(const std::filesystem::path& file, std::span<const std::string> accepted_names);

}  // namespace qor::pm
