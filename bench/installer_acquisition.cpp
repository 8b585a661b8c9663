// Acquiring a 512 MiB vendor installer from the loopback HTTPS test server:
// download into a partial file, verification (size, SHA-256 against the pin,
// Authenticode image digest, signature and chain), placement, record, and
// the second verification right before the run (the run itself is a stand-in
// that returns at once). Beside it, as the issue asks, `curl` downloading the
// same file plus `openssl dgst -sha256` of it; and, pair by pair, one verification of
// the file on disk beside `openssl dgst -sha256` plus `osslsigncode verify` of it.
//
// Files live in the system's temporary folder. The server program is taken
// from QOR_BIN_DIR, the test signer from tests/fixtures/installers below
// QOR_SOURCE_DIR (both the build's own unless the caller names others).

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>

#include "bench/support/bench_inputs.h"
#include "project-manager/installers/verified_installer.h"
#include "support/digest.h"
#include "tests/support/loopback_server.h"
#include "tests/support/pe_craft.h"

namespace qor_bench_installer_acquisition {
namespace {

namespace fs = std::filesystem;
using namespace qor;

// The signed file stays just below 512 MiB: the payload leaves 4 KiB for the
// signature (1 MiB in a smoke run).
const std::size_t kPayload = qor_bench::sized<std::size_t>(512u << 20, 1u << 20) - 0x200 - 0x1000;

class NoSink final : public orchestrator::ActivitySink {
 public:
  std::optional<std::string> report(const orchestrator::DeploymentActivity&) override { return std::nullopt; }
};

class InstantLauncher final : public orchestrator::ElevatedLauncher {
 public:
  std::expected<std::optional<std::int32_t>, orchestrator::ProcessError> launch(
      const orchestrator::ElevatedLaunch&) const override {
    return std::optional<std::int32_t>(0);
  }
};

fs::path fixtures() { return fs::path(QOR_SOURCE_DIR) / "tests" / "fixtures" / "installers"; }

bool run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

struct Fixture {
  fs::path root;
  fs::path installer;
  std::string sha256;
  std::uint64_t size = 0;
  std::unique_ptr<test_support::LoopbackServer> server;

  Fixture() {
    root = fs::temp_directory_path() / ("qor-bench-installer-" + std::to_string(::getpid()));
    if (std::getenv("QOR_BIN_DIR") == nullptr) {
      const fs::path self = fs::read_symlink("/proc/self/exe");
      ::setenv("QOR_BIN_DIR", (self.parent_path().parent_path() / "bin").c_str(), 1);
    }
    server = std::make_unique<test_support::LoopbackServer>(root / "server");
    if (!server->ok()) std::abort();
    server->export_environment();

    // Pseudo-random bytes, written piece by piece.
    const fs::path unsigned_file = root / "unsigned.exe";
    {
      std::ofstream out(unsigned_file, std::ios::binary);
      out << test_support::pe_headers(kPayload);
      std::mt19937_64 rng(11);
      std::string piece(1 << 20, '\0');
      for (std::size_t written = 0; written < kPayload; written += piece.size()) {
        for (std::size_t i = 0; i + 8 <= piece.size(); i += 8) {
          const std::uint64_t v = rng();
          std::memcpy(piece.data() + i, &v, sizeof v);
        }
        out.write(piece.data(), static_cast<std::streamsize>(std::min(piece.size(), kPayload - written)));
      }
    }
    installer = server->files() / "setup.exe";
    if (!run("osslsigncode sign -certs '" + (fixtures() / "steam-signer.pem").string() + "' -key '" +
             (fixtures() / "steam-signer.key").string() + "' -h sha256 -in '" + unsigned_file.string() + "' -out '" +
             installer.string() + "'")) {
      std::abort();
    }
    fs::remove(unsigned_file);
    size = fs::file_size(installer);
    sha256 = support::sha256_file_hex(installer).value();
    server->set_script({"downloads.qor.test\t/setup.exe\tbody-file=setup.exe"});
  }
  ~Fixture() {
    server.reset();
    fs::remove_all(root);
  }

  pm::InstallerAcquisition acquisition() const {
    pm::InstallerAcquisition a;
    a.data_folder = qor::support::RootName::named(root / "data");
    a.relative_path = fs::path("environment") / "bench" / "setup.exe";
    a.stem = "setup";
    a.source.download_url = "https://downloads.qor.test/setup.exe";
    a.source.official_page = "https://www.qor.test/bench/";
    a.source.redirect_host = "downloads.qor.test";
    a.source.total_limit = std::chrono::seconds(3600);
    a.verification.size = pm::SizeRule::exact_size(size, 536870912);
    a.verification.pinned_sha256 = sha256;
    a.verification.signer_names = {"QOR Test Steam Publisher"};
    a.record = {{"source", "official"}, {"fileSha256", nullptr}, {"leafSigner", nullptr}};
    return a;
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_AcquireAndVerifyTwice(benchmark::State& state) {
  auto& f = fixture();
  const orchestrator::SystemProcessRunner runner(nullptr, std::make_shared<InstantLauncher>(), nullptr);
  NoSink sink;
  for (auto _ : state) {
    fs::remove_all(f.root / "data");
    if (pm::acquire_and_run_installer(f.acquisition(), runner, sink)) state.SkipWithError("acquisition failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.size));
}

void BM_CurlPlusOpensslDgst(benchmark::State& state) {
  auto& f = fixture();
  const fs::path out = f.root / "curl.exe";
  const std::string command = "curl -sf --cacert '" + f.server->ca_file().string() + "' --connect-to downloads.qor.test:443:127.0.0.1:" +
                              std::to_string(f.server->port()) + " -o '" + out.string() +
                              "' https://downloads.qor.test/setup.exe && openssl dgst -sha256 '" + out.string() + "'";
  for (auto _ : state) {
    fs::remove(out);
    if (!run(command)) state.SkipWithError("curl or openssl dgst failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.size));
}

void BM_VerifyOnce(benchmark::State& state) {
  auto& f = fixture();
  NoSink sink;
  const auto rule = f.acquisition().verification;
  for (auto _ : state) {
    auto folder = qor::support::BeneathDir::open_root(qor::support::RootName::named(f.installer.parent_path()));
    if (!folder || !pm::verify_installer_file(*folder, f.installer.filename().string(), rule, sink,
                                              pm::system_acquisition_clock())) {
      state.SkipWithError("verification failed");
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.size));
}

void BM_OpensslDgstPlusOsslsigncodeVerify(benchmark::State& state) {
  auto& f = fixture();
  const std::string command = "openssl dgst -sha256 '" + f.installer.string() + "' && osslsigncode verify -CAfile '" +
                              (fixtures() / "test-code-ca.pem").string() + "' -in '" + f.installer.string() + "'";
  for (auto _ : state) {
    if (!run(command)) state.SkipWithError("openssl dgst or osslsigncode failed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.size));
}

BENCHMARK(BM_AcquireAndVerifyTwice)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(qor_bench::sized(3, 1));
BENCHMARK(BM_CurlPlusOpensslDgst)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(qor_bench::sized(3, 1));
BENCHMARK(BM_VerifyOnce)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(qor_bench::sized(3, 1));
BENCHMARK(BM_OpensslDgstPlusOsslsigncodeVerify)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(qor_bench::sized(3, 1));

}  // namespace
}  // namespace qor_bench_installer_acquisition
