// Release verification on the largest inputs the limits allow: an envelope
// whose host component lists 20,000 files, read strictly, signature checked
// and every rule applied; and the path rule on its own.

#include <benchmark/benchmark.h>
#include <sodium.h>

#include <string>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "distribution/paths.h"
#include "distribution/settings.h"
#include "distribution/verify.h"

namespace qor_bench_distribution_verify {
namespace {

using Json = nlohmann::ordered_json;

// Every file entry has the same made-up digest; only path, size and offset vary.
Json file(const std::string& path, std::uint64_t bytes, std::uint64_t offset) {
  return Json{{"path", path}, {"bytes", bytes}, {"sha256", std::string(64, 'a')}, {"offset", offset}};
}

Json pack(std::uint64_t bytes) {
  return Json{{"bytes", bytes}, {"sha256", std::string(64, 'b')}, {"sources", Json::array({"https://dl.qor.test/p"})}};
}

// Lays the files end to end at 100 bytes each, so offsets run 0, 100, 200 and the final offset is
// the pack's size: three files give a pack of 300 bytes.
Json component(const std::string& version, const std::vector<std::string>& paths) {
  Json files = Json::array();
  std::uint64_t offset = 0;
  for (const std::string& p : paths) {
    files.push_back(file(p, 100, offset));
    offset += 100;
  }
  return Json{{"version", version}, {"build", std::string(40, 'c')}, {"files", files}, {"pack", pack(offset)}};
}

std::string big_envelope(std::size_t host_files) {
  std::vector<std::string> host = {"dist/electron/main.js", "dist/electron/preload.js", "dist/renderer/index.html",
                                   "provider/qor-orchestrator-provider.exe", "bootstrap/app.asar"};
  // Filling starts at index 5, after the fixed names, so 20,000 files end with chunk-19999.js. An
  // argument of 5 or less adds nothing and leaves just the five fixed files.
  for (std::size_t i = host.size(); i < host_files; ++i) host.push_back(fmt::format("dist/renderer/assets/chunk-{}.js", i));
  Json runtime_files = Json::array();
  for (const char* p : {"electron.exe", "resources/default_app.asar", "LICENSE", "LICENSES.chromium.html"}) {
    // Four entries of 100 bytes each match the archive size of 400 given below; adding a name
    // means raising that too.
    runtime_files.push_back(file(p, 100, 0));
  }
  Json m = {{"schemaVersion", "0.1"},
            {"product", "QOR"},
            {"platform", "windows"},
            {"arch", "x64"},
            {"releaseVersion", "1.4.0"},
            {"releaseUrl", "https://www.qor.test/r"},
            {"runtime", {{"version", "33.0.0"}, {"archive", pack(400)}, {"files", runtime_files}}},
            {"host", component("1.4.0", host)},
            {"wyk", component("2.0.0", {"ui/wyk-entry.js", "ui/style.css", "provider/qor-wyk-provider.exe"})},
            {"compatibility",
             {{"host", "^1.4"}, {"uiAbi", "wyk-ui/0.1"}, {"react", "19.1.0"}, {"application", "0.1"},
              {"bridge", "1"}, {"bdlWrite", "1"}, {"bdlRead", Json::array({"1"})}}}};
  // The signature covers exactly these bytes. The envelope carries them as a JSON string, not as a
  // nested object, so the reader gets them back unchanged whatever the formatting around them.
  const std::string payload = m.dump();
  unsigned char seed[32];
  // A fixed seed gives the same key pair, and so the same envelope, on every run. The signature
  // verifies only if its public key is the one the benchmark passes to the verifier.
  for (int i = 0; i < 32; ++i) seed[i] = static_cast<unsigned char>(0x51 + i);
  unsigned char pk[32], sk[64], sig[64];
  // sodium_init returns 1 when the library is already set up, so only a negative value is a
  // failure. The empty string returned then is no envelope, and the benchmark reports the
  // verifier's error.
  if (sodium_init() < 0) return {};
  crypto_sign_seed_keypair(pk, sk, seed);
  // The length pointer may be null because an Ed25519 signature is always 64 bytes, written below
  // as 128 hex digits.
  crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(payload.data()), payload.size(), sk);
  std::string sig_hex;
  for (unsigned char c : sig) sig_hex += fmt::format("{:02x}", c);
  return Json{{"schemaVersion", "0.1"}, {"algorithm", "ed25519"}, {"payload", payload}, {"signature", sig_hex}}.dump();
}

void BM_VerifySignedManifest(benchmark::State& state) {
  // Building and signing happen before the loop, so only verification is timed.
  const std::string envelope = big_envelope(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto r = qor::dist::verify_signed_manifest(envelope, qor::dist::built_in_trust_key());
    if (!r) state.SkipWithError(r.error().c_str());
    benchmark::DoNotOptimize(r);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * envelope.size()));
  state.counters["envelope_bytes"] = static_cast<double>(envelope.size());
}
// 5 gives the fixed files alone and 20000 the full list; the difference shows the cost per listed
// file.
BENCHMARK(BM_VerifySignedManifest)->Arg(5)->Arg(20000)->Unit(benchmark::kMillisecond);

void BM_ReleasePathRule(benchmark::State& state) {
  // The folder name has multi-byte UTF-8 characters in it, so the rule is timed on more than plain
  // ASCII.
  const std::string path = "dist/renderer/assets/\xe6\x97\xa5\xe6\x9c\xac/chunk-12345.js";
  for (auto _ : state) benchmark::DoNotOptimize(qor::dist::is_valid_release_path(path));
}
BENCHMARK(BM_ReleasePathRule);

}  // namespace
}  // namespace qor_bench_distribution_verify
