/*
 * Checks the signer test against freshly signed images, damaged copies of them and committed
 * fixtures. The fixture class writes candidate bytes to a temporary folder and passes an open
 * descriptor to the check, while signing goes through the external tools wrapped by the test
 * utilities. The main table starts from one good image and changes one thing per row; the other
 * tests cover name matching, opening by path and the second publisher.
 */
#include "project-manager/installers/installer_signer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>

#include "project-manager/installers/installer_test_util.h"
#include "tests/support/temp_dir.h"

namespace qor::pm::installer_signer_test {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;

const std::vector<std::string> kSteamNames{"QOR Test Steam Publisher"};

// Writes little-endian, as PE fields are stored: 0x7fffffff becomes ff ff ff 7f. The string must
// already reach past at + 3.
void put32(std::string& s, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

// The offset of the certificate-table entry of a PE32 image made by make_pe.
constexpr std::size_t kSecurityEntry = 0x58 + 96 + 4 * 8;

class InstallerSignerTest : public ::testing::Test {
 protected:
  // The defaults are the matching name list and this build's anchors, so a test overrides just the
  // part it is about.
  bool accepts(const std::string& bytes, const std::vector<std::string>& names = kSteamNames,
               std::string_view anchors = installer_trust_anchors_pem()) {
    const fs::path file = dir_ / "candidate.exe";
    test_support::write_file(file, bytes);
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    const bool accepted = check_installer_signer_fd(fd, names, anchors);
    ::close(fd);
    return accepted;
  }
  // The same two file names are used on every call. The result is returned as bytes, so a later
  // call can overwrite the files without disturbing an earlier image.
  std::string signed_by(const test::Signer& signer, std::string_view payload = "QOR test installer",
                        bool pe32_plus = false) {
    const fs::path in = dir_ / "in.exe";
    const fs::path out = dir_ / "out.exe";
    test_support::write_file(in, test::make_pe(payload, pe32_plus));
    EXPECT_TRUE(test::sign_installer(in, out, signer)) << "osslsigncode failed";
    return test_support::read_file(out);
  }
  TempDir dir_;
};

TEST_F(InstallerSignerTest, SignerTable) {
  const std::string good = signed_by(test::steam_signer());
  // Stops the test here, because the changes below index straight into these bytes.
  ASSERT_FALSE(good.empty());
  // Each change is made on a fresh copy, so rows do not affect one another.
  const auto with = [&](std::function<void(std::string&)> change) {
    std::string bytes = good;
    change(bytes);
    return bytes;
  };
  // The optional header starts at 0x58 here. The checksum at 0x58 + 64 is outside the digest, so
  // changing it is still accepted, whereas 8 appended zero bytes are digested and refused. A
  // directory count of 4 fails because entry 4 needs at least 5. Changing the low magic byte to
  // 0x0c gives 0x10c, which is neither known format. The near-miss, foreign and server rows are
  // properly signed and fail only on name, chain or key usage.
  const struct {
    const char* name;
    std::string bytes;
    bool accepted;
  } cases[] = {
      {"accepted", good, true},
      {"PE32+ image", signed_by(test::steam_signer(), "QOR test installer", true), true},
      {"name off by one character",
       signed_by(test::make_signer(dir_ / "near", "near", "QOR Test Steam Publishes")), false},
      {"unsigned", test::make_pe("QOR test installer"), false},
      {"a byte changed after signing", with([](std::string& b) { b[0x200] ^= 0x01; }), false},
      {"the checksum field lies outside the signed digest", with([](std::string& b) { b[0x58 + 64] ^= 0x01; }), true},
      {"bytes appended after the signature", good + std::string(8, '\0'), false},
      {"chain to a CA outside the anchors",
       signed_by(test::make_signer(dir_ / "foreign", "foreign", "QOR Test Steam Publisher", true, true)), false},
      {"leaf without code signing",
       signed_by(test::make_signer(dir_ / "server", "server", "QOR Test Steam Publisher", false)), false},
      {"truncated inside the signature", good.substr(0, good.size() - 40), false},
      {"truncated inside the headers", good.substr(0, 0x90), false},
      {"truncated before the DOS header ends", good.substr(0, 40), false},
      {"no MZ", with([](std::string& b) { b[0] = 'X'; }), false},
      {"PE header offset past the end", with([](std::string& b) { put32(b, 0x3c, 0x7fffffff); }), false},
      {"unknown optional-header magic", with([](std::string& b) { b[0x58] = 0x0c; }), false},
      {"too few data directories", with([](std::string& b) { put32(b, 0x58 + 92, 4); }), false},
      {"certificate table past the end",
       with([](std::string& b) { put32(b, kSecurityEntry + 4, 0xfffffff0); }), false},
      {"certificate table inside the headers", with([](std::string& b) { put32(b, kSecurityEntry, 0x10); }), false},
      {"certificate length larger than its table",
       with([&](std::string& b) {
         // Takes the table's offset from the low two bytes of its entry, which is enough while the
         // image stays below 64 KiB. The casts prevent a byte of 0x80 or more from being
         // sign-extended into the result.
         const std::uint32_t at = static_cast<unsigned char>(b[kSecurityEntry]) |
                                  (static_cast<unsigned char>(b[kSecurityEntry + 1]) << 8);
         // The first four bytes of the table are the certificate's length, which now exceeds the
         // table size in the directory entry.
         put32(b, at, 0x7fffffff);
       }),
       false},
      {"garbage in place of the PKCS#7",
       with([&](std::string& b) {
         const std::uint32_t at = static_cast<unsigned char>(b[kSecurityEntry]) |
                                  (static_cast<unsigned char>(b[kSecurityEntry + 1]) << 8);
         // Starting 8 bytes in leaves the length, revision and type intact, so the header checks
         // pass and the refusal comes from decoding the PKCS#7 data.
         for (std::size_t i = at + 8; i < at + 40; ++i) b[i] = '\x5a';
       }),
       false},
      {"empty file", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(accepts(c.bytes), c.accepted);
  }
}

TEST_F(InstallerSignerTest, NamesAndAnchorsMustBeGivenAndMatchExactly) {
  const std::string good = signed_by(test::steam_signer());
  // One matching name is enough, wherever it stands in the list.
  EXPECT_TRUE(accepts(good, {"Someone Else", "QOR Test Steam Publisher"}));
  EXPECT_FALSE(accepts(good, {"qor test steam publisher"}));
  EXPECT_FALSE(accepts(good, {"QOR Test Steam Publisher "}));
  EXPECT_FALSE(accepts(good, {}));
  // With no anchors the check answers before it looks at the file.
  EXPECT_FALSE(accepts(good, kSteamNames, ""));
  EXPECT_FALSE(accepts(good, {"QOR Test PICO Publisher"}));

  // By path: absolute and a regular file only.
  const fs::path file = dir_ / "setup.exe";
  test_support::write_file(file, good);
  EXPECT_TRUE(check_installer_signer(file, kSteamNames));
  // This names the same good file as the line before, so only the relative form of the path can
  // cause the refusal.
  EXPECT_FALSE(check_installer_signer(fs::relative(file, fs::current_path()), kSteamNames));
  EXPECT_FALSE(check_installer_signer(dir_.path(), kSteamNames));
  EXPECT_FALSE(check_installer_signer(dir_ / "missing.exe", kSteamNames));
}

// These images are read as committed, not signed during the run, so their certificates must chain
// to the build's anchors at the time the test runs. Checking them against the other publisher's
// list shows that a shared CA is not enough without the right name.
TEST_F(InstallerSignerTest, TheCommittedPicoInstallersCarryTheirPublisher) {
  for (const char* region : {"china_mainland", "other"}) {
    SCOPED_TRACE(region);
    const auto bytes = test_support::read_file(test::installer_fixtures() / (std::string("pico-") + region + ".exe"));
    EXPECT_TRUE(accepts(bytes, {"QOR Test PICO Publisher"}));
    EXPECT_FALSE(accepts(bytes, kSteamNames));
  }
}

}  // namespace
}  // namespace qor::pm
