/*
 * Builds and signs small installers for tests by running the openssl and osslsigncode commands
 * through the shell. Certificates come either from the committed fixtures or from make_signer, and
 * sign_installer applies them to an image on disk. Failures are reported as false or empty values,
 * so callers have to check the results.
 */
#include "project-manager/installers/installer_test_util.h"

#include <cstdlib>
#include <fstream>

#include "tests/support/pe_craft.h"
#include "tests/support/temp_dir.h"

namespace qor::pm::test {

namespace fs = std::filesystem;

namespace {

// Success means exit status 0; the tool's output is discarded.
bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// Single quotes protect spaces and shell characters in temporary paths; the path itself must not
// contain a single quote.
std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

}  // namespace

std::string make_pe(std::string_view payload, bool pe32_plus) { return test_support::make_pe(payload, pe32_plus); }

fs::path installer_fixtures() { return test_support::fixture_path("installers"); }
Signer steam_signer() { return {installer_fixtures() / "steam-signer.pem", installer_fixtures() / "steam-signer.key"}; }
Signer pico_signer() { return {installer_fixtures() / "pico-signer.pem", installer_fixtures() / "pico-signer.key"}; }

Signer make_signer(const fs::path& dir, const std::string& name, const std::string& cn, bool code_signing,
                   bool foreign_ca) {
  fs::create_directories(dir);
  fs::path ca_cert = installer_fixtures() / "test-code-ca.pem";
  fs::path ca_key = installer_fixtures() / "test-code-ca.key";
  // The new CA is self-signed and absent from the anchors, so a leaf with an accepted name and
  // correct usage still fails, on its chain alone.
  if (foreign_ca) {
    ca_cert = dir / (name + "-ca.pem");
    ca_key = dir / (name + "-ca.key");
    if (!run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + quoted(ca_key) + " -out " + quoted(ca_cert) +
             " -days 2 -subj '/CN=QOR Foreign Code CA' -addext basicConstraints=critical,CA:TRUE"
             " -addext keyUsage=critical,keyCertSign,cRLSign")) {
      return {};
    }
  }
  const fs::path ext = dir / (name + ".ext");
  // The temporary stream is closed at the end of this statement, so the extensions are on disk
  // before openssl reads them.
  std::ofstream(ext) << "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage="
                     << (code_signing ? "codeSigning" : "serverAuth") << "\n";
  const Signer s{dir / (name + ".pem"), dir / (name + ".key")};
  const fs::path csr = dir / (name + ".csr");
  // The first command makes the key and request, the second issues the certificate. The serial
  // comes from a hash of folder and name, so different signers normally get different ones. Its
  // decimal digits are read as hexadecimal: 123 becomes 0x123.
  if (!run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + quoted(s.key) + " -out " + quoted(csr) + " -subj '/CN=" +
           cn + "'") ||
      !run("openssl x509 -req -in " + quoted(csr) + " -CA " + quoted(ca_cert) + " -CAkey " + quoted(ca_key) +
           " -set_serial 0x" + std::to_string(std::hash<std::string>{}(dir.string() + name) % 1000000007) + " -out " +
           quoted(s.cert) + " -days 2 -extfile " + quoted(ext))) {
    return {};
  }
  return s;
}

bool sign_installer(const fs::path& unsigned_file, const fs::path& signed_file, const Signer& signer) {
  // Removing an earlier result first means a failed run cannot leave old signed bytes to be taken
  // for new ones.
  fs::remove(signed_file);
  return run("osslsigncode sign -certs " + quoted(signer.cert) + " -key " + quoted(signer.key) +
             " -h sha256 -in " + quoted(unsigned_file) + " -out " + quoted(signed_file));
}

std::string signed_pe(const fs::path& dir, std::string_view payload, const Signer& signer) {
  const fs::path in = dir / "unsigned.exe";
  const fs::path out = dir / "signed.exe";
  test_support::write_file(in, make_pe(payload));
  // An empty string marks a signing failure.
  if (!sign_installer(in, out, signer)) return {};
  return test_support::read_file(out);
}

}  // namespace qor::pm::test
