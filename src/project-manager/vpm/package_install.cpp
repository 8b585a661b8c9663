#include "project-manager/vpm/package_install.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <memory>

#include "project-manager/vpm/package_planner.h"
#include "support/atomic_file.h"
#include "support/digest.h"
#include "support/text.h"
#include "support/zip_reader.h"

namespace qor::pm::vpm {
namespace {

using support::json::Value;
namespace transfer = support::transfer;
namespace zip = support::zip;

const std::atomic<bool> kNeverCancelled{false};

std::string system_text(int error_number) { return std::strerror(error_number); }

enum class Kind { missing, folder, link, other };

Kind kind_of(const fs::path& p) {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return Kind::missing;
  if (S_ISLNK(st.st_mode)) return Kind::link;
  return S_ISDIR(st.st_mode) ? Kind::folder : Kind::other;
}

// A folder made by mkdtemp from `pattern` (ending in XXXXXX).
std::expected<fs::path, std::string> make_temp_folder(const fs::path& pattern) {
  std::string text = pattern.string();
  if (::mkdtemp(text.data()) == nullptr) return std::unexpected("creating " + pattern.string() + ": " + system_text(errno));
  return fs::path(text);
}

// Removes a folder tree when it goes out of scope unless released.
class FolderGuard {
 public:
  explicit FolderGuard(fs::path p) : path_(std::move(p)) {}
  ~FolderGuard() {
    if (path_.empty()) return;
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  FolderGuard(const FolderGuard&) = delete;
  FolderGuard& operator=(const FolderGuard&) = delete;
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;  // empty: nothing to remove
};

// One install, ready to be written.
struct Prepared {
  std::string id;
  std::optional<zip::ZipReader> archive;  // a repository package
  std::optional<fs::path> local_folder;   // a local package
};

std::optional<std::string> install_text_member(const Value& object, const char* key) {
  const auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// GETs `url` into the new file `file`, checking `sha256` when given.
std::expected<void, std::string> fetch_archive(const VpmHttp& http, const std::string& url, const fs::path& file,
                                               const std::optional<std::string>& sha256) {
  auto fail = [&](const std::string& text) { return std::unexpected("fetching " + url + ": " + text); };
  const auto deadline = transfer::Clock::now() + http.limits.whole;
  auto response = http.client->get(url, {}, kNeverCancelled, deadline);
  if (!response) return fail(response.error());
  transfer::Response& r = **response;
  if (r.status() < 200 || r.status() > 299) {
    return fail(r.status() >= 400 && r.status() <= 599 ? http_status_text(r.status(), r.url())
                                                        : "HTTP status " + std::to_string(r.status()));
  }
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail("creating " + file.string() + ": " + system_text(errno));
  support::Hasher hasher;
  std::string error;
  for (;;) {
    auto chunk = r.next_chunk(kNeverCancelled);
    if (!chunk) {
      error = chunk.error();
      break;
    }
    if (!*chunk) break;
    hasher.update(**chunk);
    std::string_view bytes = **chunk;
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        error = "writing " + file.string() + ": " + system_text(errno);
        break;
      }
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    if (!error.empty()) break;
  }
  if (::close(fd) != 0 && error.empty()) error = "writing " + file.string() + ": " + system_text(errno);
  if (!error.empty()) return fail(error);
  const std::string digest = hasher.finish_hex();
  if (sha256 && !support::equals_ignore_ascii_case(*sha256, digest)) {
    return fail("SHA-256 " + digest + " does not match zipSHA256 " + *sha256);
  }
  return {};
}

// Copies the folder tree `from` into the empty folder `to`, leaving links
// and special files out.
std::expected<void, std::string> copy_tree(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::recursive_directory_iterator it(from, fs::directory_options::none, ec);
  if (ec) return std::unexpected("reading " + from.string() + ": " + ec.message());
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    const fs::path rel = fs::relative(it->path(), from, ec);
    if (ec) break;
    const auto status = it->symlink_status(ec);
    if (ec) break;
    if (fs::is_directory(status)) {
      fs::create_directory(to / rel, ec);
    } else if (fs::is_regular_file(status)) {
      fs::copy_file(it->path(), to / rel, fs::copy_options::none, ec);
    }
    if (ec) return std::unexpected("copying " + it->path().string() + ": " + ec.message());
  }
  if (ec) return std::unexpected("reading " + from.string() + ": " + ec.message());
  return {};
}

// Moves `target` (not a link) aside into a fresh folder of `packages` and
// deletes it there, so the name is gone in one step.
std::expected<void, std::string> remove_folder(const fs::path& packages, const fs::path& target) {
  const Kind kind = kind_of(target);
  if (kind == Kind::missing) return {};
  if (kind == Kind::link) return std::unexpected(target.string() + " is a link");
  auto aside = make_temp_folder(packages / ".qor-removing-XXXXXX");
  if (!aside) return std::unexpected(aside.error());
  FolderGuard guard(*aside);
  if (::rename(target.c_str(), (*aside / "old").c_str()) != 0) {
    return std::unexpected("removing " + target.string() + ": " + system_text(errno));
  }
  return {};
}

// Puts the filled staging folder at `target`: swapped with what is there in
// one rename, or renamed into place.
std::expected<void, std::string> swap_into_place(const fs::path& staging, const fs::path& target) {
  const Kind kind = kind_of(target);
  if (kind == Kind::link) return std::unexpected(target.string() + " is a link");
  const unsigned flags = kind == Kind::missing ? RENAME_NOREPLACE : RENAME_EXCHANGE;
  if (::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, target.c_str(), flags) != 0) {
    return std::unexpected("installing " + target.string() + ": " + system_text(errno));
  }
  return {};
}

// The project-relative `rel` below `root`, when no part of it is a link.
std::optional<fs::path> linkless(const fs::path& root, const std::string& rel) {
  fs::path at = root;
  for (const auto& part : fs::path(rel)) {
    at /= part;
    if (kind_of(at) == Kind::link) return std::nullopt;
  }
  return at;
}

Value dependency_object(const std::vector<std::pair<std::string, std::string>>& list, bool as_version) {
  Value out = Value::object();
  for (const auto& [k, v] : list) {
    if (as_version) {
      out[k] = Value::object();
      out[k]["version"] = v;
    } else {
      out[k] = v;
    }
  }
  return out;
}

}  // namespace

Value manifest_document(const VpmManifest& manifest) {
  Value out = manifest.raw.is_object() ? manifest.raw : Value::object();
  out["dependencies"] = dependency_object(manifest.dependencies, true);
  Value locked = Value::object();
  for (const LockedPackage& p : manifest.locked) {
    Value entry = Value::object();
    entry["version"] = p.version;
    if (!p.dependencies.empty()) entry["dependencies"] = dependency_object(p.dependencies, false);
    locked[p.id] = std::move(entry);
  }
  out["locked"] = std::move(locked);
  return out;
}

std::expected<void, std::string> apply_pending_changes(const VpmProject& project, const PendingChanges& pending,
                                                       const VpmHttp& http) {
  const fs::path packages = project.root / "Packages";
  if (kind_of(packages) != Kind::folder) return std::unexpected(packages.string() + " is not a folder");
  const fs::path manifest_file = packages / "vpm-manifest.json";
  if (kind_of(manifest_file) == Kind::link) return std::unexpected(manifest_file.string() + " is a link");

  // Every folder a change touches, checked before anything is written.
  for (const auto& [id, change] : pending.changes) {
    if (!valid_package_id(id)) return std::unexpected("\"" + id + "\" is not a valid package id");
    if (kind_of(packages / id) == Kind::link) return std::unexpected((packages / id).string() + " is a link");
    if (const InstalledPackage* installed = find_installed(project, id)) {
      if (kind_of(installed->folder) == Kind::link) return std::unexpected(installed->folder.string() + " is a link");
    }
  }

  // Archives wait inside the project, so the sweep of a killed change
  // (change_hold.h) finds them with the rest of its leftovers.
  auto downloads = make_temp_folder(packages / ".qor-archives-XXXXXX");
  if (!downloads) return std::unexpected(downloads.error());
  FolderGuard downloads_guard(*downloads);
  std::vector<Prepared> prepared;
  for (const auto& [id, change] : pending.changes) {
    const auto* install = std::get_if<PackageInstall>(&change);
    if (install == nullptr) continue;
    Prepared p;
    p.id = id;
    if (install->local_folder) {
      if (kind_of(*install->local_folder) != Kind::folder) {
        return std::unexpected("local package " + id + ": " + install->local_folder->string() + " is not a folder");
      }
      p.local_folder = install->local_folder;
    } else {
      if (!install->package) return std::unexpected(id + ": no package version to install");
      const Value& manifest = install->package->manifest;
      const auto url = install_text_member(manifest, "url");
      if (!url || url->empty()) return std::unexpected(id + " " + install->package->version_text + " has no archive address");
      const fs::path file = *downloads / (std::to_string(prepared.size()) + ".zip");
      if (auto fetched = fetch_archive(http, *url, file, install_text_member(manifest, "zipSHA256")); !fetched) {
        return std::unexpected(fetched.error());
      }
      auto reader = zip::ZipReader::open(file);
      if (!reader) return std::unexpected(id + ": " + reader.error().message);
      if (auto checked = zip::check_zip_entries(*reader); !checked) {
        return std::unexpected(id + ": archive refused: " + checked.error().message);
      }
      if (auto bounded = zip::check_zip_limits(*reader, {}); !bounded) {
        return std::unexpected(id + ": archive refused: " + bounded.error().message);
      }
      p.archive.emplace(std::move(*reader));
    }
    prepared.push_back(std::move(p));
  }

  for (const Prepared& p : prepared) {
    auto staging = make_temp_folder(packages / ".qor-staging-XXXXXX");
    if (!staging) return std::unexpected(staging.error());
    FolderGuard guard(*staging);
    if (p.archive) {
      if (auto expanded = zip::expand_zip(*p.archive, *staging); !expanded) {
        return std::unexpected(p.id + ": " + expanded.error().message);
      }
    } else if (auto copied = copy_tree(*p.local_folder, *staging); !copied) {
      return std::unexpected(p.id + ": " + copied.error());
    }
    ::chmod(staging->c_str(), 0755);
    if (auto swapped = swap_into_place(*staging, packages / p.id); !swapped) return std::unexpected(swapped.error());
    // The guard now removes the old folder that the swap left at the staging name.
    if (const InstalledPackage* installed = find_installed(project, p.id);
        installed != nullptr && installed->folder != packages / p.id) {
      if (auto removed = remove_folder(packages, installed->folder); !removed) return std::unexpected(removed.error());
    }
  }

  for (const auto& [id, change] : pending.changes) {
    if (!std::holds_alternative<RemovalReason>(change)) continue;
    if (auto removed = remove_folder(packages, packages / id); !removed) return std::unexpected(removed.error());
    if (const InstalledPackage* installed = find_installed(project, id)) {
      if (auto removed = remove_folder(packages, installed->folder); !removed) return std::unexpected(removed.error());
    }
  }

  for (const std::string& rel : pending.legacy_folders) {
    const auto at = linkless(project.root, rel);
    if (!at || kind_of(*at) != Kind::folder) continue;
    std::error_code ec;
    fs::remove_all(*at, ec);
    if (ec) return std::unexpected("deleting " + at->string() + ": " + ec.message());
  }
  for (const std::string& rel : pending.legacy_files) {
    const auto at = linkless(project.root, rel);
    if (!at || kind_of(*at) != Kind::other) continue;
    if (::unlink(at->c_str()) != 0 && errno != ENOENT) {
      return std::unexpected("deleting " + at->string() + ": " + system_text(errno));
    }
  }

  const Value doc = manifest_document(pending.manifest);
  if (kind_of(manifest_file) != Kind::missing && doc == project.manifest.raw) return {};
  support::AtomicWriteOptions options;
  options.refuse_symlink_target = true;
  if (auto written = support::write_file_atomic(manifest_file, support::json::write_pretty(doc) + "\n", options);
      !written) {
    return std::unexpected(written.error().message);
  }
  return {};
}

}  // namespace qor::pm::vpm
