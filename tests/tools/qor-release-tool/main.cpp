// Test-only release maker: signs and packs releases so that every
// distribution test makes its own.
//
//   qor-release-tool public-key --seed HEX
//   qor-release-tool pack    --input DIR --output FILE [--source URL]...
//   qor-release-tool archive --input DIR --output FILE [--source URL]...
//   qor-release-tool sign    --seed HEX --payload FILE --output FILE
//   qor-release-tool release --seed HEX --host DIR --wyk DIR --runtime DIR --output DIR
//                            [--version V] [--wyk-version V] [--runtime-version V]
//                            [--host-range R] [--source-base URL] [--pretty]
//
// `pack` concatenates the folder's regular files in byte order of their
// "/"-separated paths and prints {"files":[...],"pack":{...}}; `archive`
// writes a ZIP of the folder and prints {"files":[...],"archive":{...}};
// `sign` wraps the payload file's exact bytes in a signed envelope;
// `release` writes host.bin, wyk.bin, runtime.zip, manifest.json and
// qor-release.json into the output folder (an offline installation set).
// A file whose path the installer's release-path rule refuses fails every
// command that lists files, before anything is written.
// Exit status 0 on success, 2 on a usage error, 1 on any other failure.

#include <sodium.h>
#include <zip.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "distribution/paths.h"
#include "support/digest.h"
#include "support/json/json.h"

namespace {

namespace fs = std::filesystem;
using Json = qor::support::json::Value;

struct Failure {
  std::string message;
  int status = 1;
};

struct Args {
  std::string command;
  std::multimap<std::string, std::string> options;
  bool pretty = false;

  std::string get(const std::string& name) const {
    const auto it = options.find(name);
    if (it == options.end()) throw Failure{fmt::format("missing --{}", name), 2};
    return it->second;
  }
  std::string get_or(const std::string& name, std::string fallback) const {
    const auto it = options.find(name);
    return it == options.end() ? fallback : it->second;
  }
  std::vector<std::string> all(const std::string& name) const {
    std::vector<std::string> out;
    for (auto [it, end] = options.equal_range(name); it != end; ++it) out.push_back(it->second);
    return out;
  }
};

Args parse_args(int argc, char** argv) {
  if (argc < 2) throw Failure{"usage: qor-release-tool <command> [options]", 2};
  Args a;
  a.command = argv[1];
  for (int i = 2; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "--pretty") {
      a.pretty = true;
    } else if (arg.starts_with("--") && i + 1 < argc) {
      a.options.emplace(arg.substr(2), argv[++i]);
    } else {
      throw Failure{fmt::format("unexpected argument {}", arg), 2};
    }
  }
  return a;
}

std::string read_bytes(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Failure{fmt::format("cannot read {}", path.string())};
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return std::move(bytes).str();
}

void write_bytes(const fs::path& path, std::string_view bytes) {
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw Failure{fmt::format("cannot write {}", path.string())};
}

struct KeyPair {
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
};

KeyPair key_from_seed(const std::string& hex) {
  unsigned char seed[crypto_sign_SEEDBYTES];
  std::size_t len = 0;
  if (hex.size() != 64 || sodium_hex2bin(seed, sizeof seed, hex.data(), hex.size(), nullptr, &len, nullptr) != 0 ||
      len != sizeof seed) {
    throw Failure{"--seed must be 64 hexadecimal digits", 2};
  }
  KeyPair k;
  crypto_sign_seed_keypair(k.pk, k.sk, seed);
  return k;
}

std::string hex(const unsigned char* data, std::size_t n) {
  std::string out(n * 2 + 1, '\0');
  sodium_bin2hex(out.data(), out.size(), data, n);
  out.pop_back();
  return out;
}

std::string dump(const Json& j, bool pretty) {
  return pretty ? qor::support::json::write_pretty(j) : qor::support::json::write_compact(j);
}

// Regular files below `dir`, as "/"-separated relative paths in byte order.
// A path that the installer's release-path rule refuses (longer than 240
// bytes, a device name, a name ending in a dot, ...) fails here, so the tool
// never makes a release that every install then refuses.
std::vector<std::string> list_files(const fs::path& dir) {
  if (!fs::is_directory(dir)) throw Failure{fmt::format("not a folder: {}", dir.string())};
  std::vector<std::string> paths;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    std::string rel = fs::relative(e.path(), dir).generic_string();
    if (!qor::dist::is_valid_release_path(rel)) {
      throw Failure{fmt::format("{}: not a valid release path ({} bytes; at most {}, and no reserved name or "
                                "character): {}",
                                dir.string(), rel.size(), qor::dist::kMaxReleasePathBytes, rel)};
    }
    paths.push_back(std::move(rel));
  }
  std::sort(paths.begin(), paths.end());
  return paths;
}

Json pack_record(std::string_view bytes, const std::vector<std::string>& sources) {
  Json p = Json::object();
  p["bytes"] = bytes.size();
  p["sha256"] = qor::support::sha256_hex(bytes);
  p["sources"] = sources;
  return p;
}

// The component pack: files end to end, in list order.
Json make_pack(const fs::path& input, const fs::path& output, const std::vector<std::string>& sources) {
  std::string pack;
  Json files = Json::array();
  for (const std::string& rel : list_files(input)) {
    const std::string content = read_bytes(input / rel);
    Json f = Json::object();
    f["path"] = rel;
    f["bytes"] = content.size();
    f["sha256"] = qor::support::sha256_hex(content);
    f["offset"] = pack.size();
    files.push_back(f);
    pack += content;
  }
  write_bytes(output, pack);
  Json out = Json::object();
  out["files"] = files;
  out["pack"] = pack_record(pack, sources);
  return out;
}

Json make_archive(const fs::path& input, const fs::path& output, const std::vector<std::string>& sources) {
  if (output.has_parent_path()) fs::create_directories(output.parent_path());
  int err = 0;
  constexpr time_t kArchiveTime = 1704067200;  // 2024-01-01T00:00:00Z
  zip_t* za = zip_open(output.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (za == nullptr) throw Failure{fmt::format("cannot create {}", output.string())};
  Json files = Json::array();
  std::vector<std::string> contents;  // libzip reads the buffers at close
  const std::vector<std::string> paths = list_files(input);
  contents.reserve(paths.size());
  for (const std::string& rel : paths) {
    contents.push_back(read_bytes(input / rel));
    const std::string& content = contents.back();
    zip_source_t* src = zip_source_buffer(za, content.data(), content.size(), 0);
    const zip_int64_t index = src == nullptr ? -1 : zip_file_add(za, rel.c_str(), src, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      if (src != nullptr) zip_source_free(src);
      zip_discard(za);
      throw Failure{fmt::format("cannot add {} to the archive", rel)};
    }
    // Entries keep the file's permission bits, so a runtime program stays executable.
    const auto perms = static_cast<zip_uint32_t>(fs::status(input / rel).permissions() & fs::perms::mask);
    zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                     (0100000u | perms) << 16);
    // A fixed time stamp makes the archive's bytes depend on its contents
    // only: tests build one release twice and expect the same archive.
    zip_file_set_mtime(za, static_cast<zip_uint64_t>(index), kArchiveTime, 0);
    Json f = Json::object();
    f["path"] = rel;
    f["bytes"] = content.size();
    f["sha256"] = qor::support::sha256_hex(content);
    f["offset"] = 0;
    files.push_back(f);
  }
  if (zip_close(za) != 0) {
    zip_discard(za);
    throw Failure{fmt::format("cannot write {}", output.string())};
  }
  Json out = Json::object();
  out["files"] = files;
  out["archive"] = pack_record(read_bytes(output), sources);
  return out;
}

std::string envelope(const KeyPair& key, const std::string& payload, bool pretty) {
  unsigned char sig[crypto_sign_BYTES];
  crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(payload.data()), payload.size(), key.sk);
  Json e = Json::object();
  e["schemaVersion"] = "0.1";
  e["algorithm"] = "ed25519";
  e["payload"] = payload;
  e["signature"] = hex(sig, sizeof sig);
  return dump(e, pretty) + "\n";
}

int release(const Args& a) {
  const KeyPair key = key_from_seed(a.get("seed"));
  const fs::path out = a.get("output");
  const std::string version = a.get_or("version", "1.0.0");
  const std::string base = a.get_or("source-base", "https://downloads.qor.test/releases/" + version);
  // Every folder's paths are checked before any file of the set is written.
  for (const char* folder : {"host", "wyk", "runtime"}) (void)list_files(a.get(folder));
  const Json host = make_pack(a.get("host"), out / "host.bin", {base + "/host.bin"});
  const Json wyk = make_pack(a.get("wyk"), out / "wyk.bin", {base + "/wyk.bin"});
  const Json runtime = make_archive(a.get("runtime"), out / "runtime.zip", {base + "/runtime.zip"});

  Json m = Json::object();
  m["schemaVersion"] = "0.1";
  m["product"] = "QOR";
  m["platform"] = "windows";
  m["arch"] = "x64";
  m["releaseVersion"] = version;
  m["releaseUrl"] = a.get_or("release-url", base + "/");
  m["runtime"] = Json{{"version", a.get_or("runtime-version", "33.0.0")},
                      {"archive", runtime["archive"]},
                      {"files", runtime["files"]}};
  m["host"] = Json{{"version", version},
                   {"build", a.get_or("host-build", std::string(40, 'a'))},
                   {"files", host["files"]},
                   {"pack", host["pack"]}};
  m["wyk"] = Json{{"version", a.get_or("wyk-version", version)},
                  {"build", a.get_or("wyk-build", std::string(40, 'b'))},
                  {"files", wyk["files"]},
                  {"pack", wyk["pack"]}};
  m["compatibility"] = Json{{"host", a.get_or("host-range", "^" + version)},
                            {"uiAbi", "wyk-ui/0.1"},
                            {"react", a.get_or("react", "19.1.0")},
                            {"application", "0.1"},
                            {"bridge", a.get_or("bridge", "1")},
                            {"bdlWrite", "1"},
                            {"bdlRead", Json::array({"1"})}};
  const std::string payload = dump(m, a.pretty);
  write_bytes(out / "manifest.json", payload);
  write_bytes(out / "qor-release.json", envelope(key, payload, a.pretty));
  return 0;
}

int run(const Args& a) {
  if (a.command == "public-key") {
    const KeyPair key = key_from_seed(a.get("seed"));
    std::cout << hex(key.pk, sizeof key.pk) << "\n";
    return 0;
  }
  if (a.command == "pack") {
    std::cout << dump(make_pack(a.get("input"), a.get("output"), a.all("source")), a.pretty) << "\n";
    return 0;
  }
  if (a.command == "archive") {
    std::cout << dump(make_archive(a.get("input"), a.get("output"), a.all("source")), a.pretty) << "\n";
    return 0;
  }
  if (a.command == "sign") {
    const KeyPair key = key_from_seed(a.get("seed"));
    write_bytes(a.get("output"), envelope(key, read_bytes(a.get("payload")), a.pretty));
    return 0;
  }
  if (a.command == "release") return release(a);
  throw Failure{fmt::format("unknown command {}", a.command), 2};
}

}  // namespace

int main(int argc, char** argv) {
  if (sodium_init() < 0) {
    std::cerr << "libsodium failed to start\n";
    return 1;
  }
  try {
    return run(parse_args(argc, argv));
  } catch (const Failure& f) {
    std::cerr << "qor-release-tool: " << f.message << "\n";
    return f.status;
  } catch (const std::exception& e) {
    std::cerr << "qor-release-tool: " << e.what() << "\n";
    return 1;
  }
}
