#include "project-manager/installers/installer_test_util.h"

#include <cstdint>
#include <cstdlib>
#include <fstream>

#include "tests/support/temp_dir.h"

namespace qor::pm::test {

namespace fs = std::filesystem;

namespace {

void put16(std::string& s, std::size_t at, std::uint16_t v) {
  s[at] = static_cast<char>(v & 0xff);
  s[at + 1] = static_cast<char>(v >> 8);
}
void put32(std::string& s, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

}  // namespace

std::string make_pe(std::string_view payload, bool pe32_plus) {
  const std::uint32_t raw = static_cast<std::uint32_t>((payload.size() + 0x1ff) / 0x200 * 0x200);
  std::string image(0x200 + raw, '\0');
  image[0] = 'M';
  image[1] = 'Z';
  put32(image, 0x3c, 0x40);
  image.replace(0x40, 4, std::string("PE\0\0", 4));
  const std::size_t coff = 0x44;
  const std::uint16_t optional_size = pe32_plus ? 240 : 224;
  put16(image, coff, pe32_plus ? 0x8664 : 0x14c);
  put16(image, coff + 2, 1);  // one section
  put16(image, coff + 16, optional_size);
  put16(image, coff + 18, 0x0102);
  const std::size_t opt = coff + 20;
  put16(image, opt, pe32_plus ? 0x20b : 0x10b);
  put32(image, opt + 4, raw);         // size of code
  put32(image, opt + 16, 0x1000);     // entry point
  put32(image, opt + 20, 0x1000);     // base of code
  if (!pe32_plus) put32(image, opt + 28, 0x400000);
  else put32(image, opt + 24, 0x400000);
  put32(image, opt + 32, 0x1000);     // section alignment
  put32(image, opt + 36, 0x200);      // file alignment
  put16(image, opt + 40, 6);          // operating system version
  put16(image, opt + 48, 6);          // subsystem version
  put32(image, opt + 56, 0x2000);     // size of image
  put32(image, opt + 60, 0x200);      // size of headers
  put16(image, opt + 68, 2);          // Windows GUI
  put32(image, opt + (pe32_plus ? 108 : 92), 16);  // data directories
  const std::size_t section = opt + optional_size;
  image.replace(section, 5, ".text");
  put32(image, section + 8, static_cast<std::uint32_t>(payload.size()));
  put32(image, section + 12, 0x1000);
  put32(image, section + 16, raw);
  put32(image, section + 20, 0x200);
  put32(image, section + 36, 0x60000020);
  image.replace(0x200, payload.size(), payload);
  return image;
}

fs::path installer_fixtures() { return test_support::fixture_path("installers"); }
Signer steam_signer() { return {installer_fixtures() / "steam-signer.pem", installer_fixtures() / "steam-signer.key"}; }
Signer pico_signer() { return {installer_fixtures() / "pico-signer.pem", installer_fixtures() / "pico-signer.key"}; }

Signer make_signer(const fs::path& dir, const std::string& name, const std::string& cn, bool code_signing,
                   bool foreign_ca) {
  fs::create_directories(dir);
  fs::path ca_cert = installer_fixtures() / "test-code-ca.pem";
  fs::path ca_key = installer_fixtures() / "test-code-ca.key";
  if (foreign_ca) {
    ca_cert = dir / (name + "-ca.pem");
    ca_key = dir / (name + "-ca.key");
    if (!run("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + quoted(ca_key) + " -out " + quoted(ca_cert) +
             " -days 2 -subj '/CN=QOR Foreign Code CA' -addext basicConstraints=critical,CA:TRUE"
             " -addext keyUsage=critical,keyCertSign,cRLSign")) {
      return {};
    }
  }
  const fs::path ext = dir / (name + ".ext");
  std::ofstream(ext) << "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage="
                     << (code_signing ? "codeSigning" : "serverAuth") << "\n";
  const Signer s{dir / (name + ".pem"), dir / (name + ".key")};
  const fs::path csr = dir / (name + ".csr");
  if (!run("openssl req -newkey rsa:2048 -nodes -keyout " + quoted(s.key) + " -out " + quoted(csr) + " -subj '/CN=" +
           cn + "'") ||
      !run("openssl x509 -req -in " + quoted(csr) + " -CA " + quoted(ca_cert) + " -CAkey " + quoted(ca_key) +
           " -set_serial 0x" + std::to_string(std::hash<std::string>{}(dir.string() + name) % 1000000007) + " -out " +
           quoted(s.cert) + " -days 2 -extfile " + quoted(ext))) {
    return {};
  }
  return s;
}

bool sign_installer(const fs::path& unsigned_file, const fs::path& signed_file, const Signer& signer) {
  fs::remove(signed_file);
  return run("osslsigncode sign -certs " + quoted(signer.cert) + " -key " + quoted(signer.key) +
             " -h sha256 -in " + quoted(unsigned_file) + " -out " + quoted(signed_file));
}

std::string signed_pe(const fs::path& dir, std::string_view payload, const Signer& signer) {
  const fs::path in = dir / "unsigned.exe";
  const fs::path out = dir / "signed.exe";
  test_support::write_file(in, make_pe(payload));
  if (!sign_installer(in, out, signer)) return {};
  return test_support::read_file(out);
}

}  // namespace qor::pm::test
