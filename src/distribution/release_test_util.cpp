/*
 * Builds a release manifest in memory and wraps it in a signed envelope. valid_manifest assembles
 * the value from the small helpers above it, text_of writes it as compact JSON, and make_envelope
 * signs exactly those bytes and stores them as the payload string. A test can therefore change one
 * manifest value and sign the result again with signed_release. The digests are computed from no
 * content, so they serve checks of the manifest, not of files.
 */
#include "distribution/release_test_util.h"

#include <sodium.h>

#include <fmt/format.h>

namespace qor::dist::testing {
namespace {

using Value = support::json::Value;

Value file(std::string_view path, std::uint64_t bytes, std::uint64_t offset, int seed) {
  Value f = Value::object();
  f["path"] = path;
  f["bytes"] = bytes;
  f["sha256"] = fake_sha(seed);
  f["offset"] = offset;
  return f;
}

Value pack(std::uint64_t bytes, int seed, std::string_view name) {
  Value p = Value::object();
  p["bytes"] = bytes;
  p["sha256"] = fake_sha(seed);
  p["sources"] = Value::array({fmt::format("https://downloads.qor.test/1.4.0/{}", name)});
  return p;
}

// A component whose files (10 bytes each) lie end to end in its pack.
Value component(std::string_view version, char build_digit, std::initializer_list<std::string_view> paths,
                int seed, std::string_view pack_name) {
  Value c = Value::object();
  c["version"] = version;
  c["build"] = std::string(40, build_digit);
  Value files = Value::array();
  std::uint64_t offset = 0;
  for (std::string_view p : paths) {
    // Each file takes the next seed and the pack takes the one after the last. For the wyk part,
    // which starts at 40, the files get 40 to 42 at offsets 0, 10 and 20, and the pack gets 43 and
    // 30 bytes.
    files.push_back(file(p, 10, offset, seed++));
    offset += 10;
  }
  c["files"] = files;
  c["pack"] = pack(offset, seed, pack_name);
  return c;
}

}  // namespace

Signer::Signer(std::string_view seed_hex) {
  // sodium_init returns 1 when it has already run, so only a negative result is a failure.
  if (sodium_init() < 0) return;
  const auto seed = decode_hex32(seed_hex);
  if (!seed) return;
  // The pair depends on the seed alone, so the same seed gives the same keys in every run.
  crypto_sign_seed_keypair(public_key_.data(), secret_key_, seed->data());
}

std::string Signer::sign_hex(std::string_view message) const {
  unsigned char sig[64];
  crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(message.data()), message.size(),
                       secret_key_);
  std::string out;
  // Two digits per byte keep leading zeros: 5 becomes "05", and the 64 bytes always give 128
  // digits.
  for (unsigned char c : sig) out += fmt::format("{:02x}", c);
  return out;
}

// Seed 10 gives 0xabc00a, padded on the left with 58 zeros.
std::string fake_sha(int seed) { return fmt::format("{:064x}", 0xabc000 + seed); }

Value valid_manifest() {
  Value m = Value::object();
  m["schemaVersion"] = "0.1";
  m["product"] = "QOR";
  m["platform"] = "windows";
  m["arch"] = "x64";
  m["releaseVersion"] = "1.4.0";
  m["releaseUrl"] = "https://www.qor.test/qor/releases/v1.4.0/";
  Value runtime = Value::object();
  runtime["version"] = "33.2.1";
  runtime["archive"] = pack(5000, 1, "runtime.zip");
  Value rfiles = Value::array();
  int seed = 10;
  for (std::string_view p : {"electron.exe", "resources/default_app.asar", "LICENSE", "LICENSES.chromium.html"}) {
    // Runtime files all carry offset 0, unlike component files, which lie end to end.
    rfiles.push_back(file(p, 100, 0, seed++));
  }
  runtime["files"] = rfiles;
  m["runtime"] = runtime;
  m["host"] = component("1.4.0", 'a',
                        {"dist/electron/main.js", "dist/electron/preload.js", "dist/renderer/index.html",
                         "provider/qor-orchestrator-provider.exe", "bootstrap/app.asar"},
                        20, "host.bin");
  m["wyk"] = component("2.1.0", 'b', {"ui/wyk-entry.js", "ui/style.css", "provider/qor-wyk-provider.exe"}, 40,
                       "wyk.bin");
  Value compat = Value::object();
  // The range has to cover the host version set above; ^1.2 includes 1.4.0.
  compat["host"] = "^1.2";
  compat["uiAbi"] = "wyk-ui/0.1";
  compat["react"] = "19.1.0";
  compat["application"] = "0.1";
  compat["bridge"] = "bridge/3";
  compat["bdlWrite"] = "5";
  compat["bdlRead"] = Value::array({"4", "5"});
  m["compatibility"] = compat;
  return m;
}

std::string text_of(const Value& value) { return support::json::write_compact(value); }

std::string make_envelope(std::string_view payload, const Signer& signer, std::string_view schema,
                          std::string_view algorithm) {
  Value e = Value::object();
  e["schemaVersion"] = schema;
  e["algorithm"] = algorithm;
  e["payload"] = payload;
  // The signature covers the payload only, so a test can vary schema or algorithm and still have a
  // matching signature.
  e["signature"] = signer.sign_hex(payload);
  return support::json::write_compact(e);
}

std::string signed_release(const Value& manifest, const Signer& signer) {
  return make_envelope(text_of(manifest), signer);
}

}  // namespace qor::dist::testing
