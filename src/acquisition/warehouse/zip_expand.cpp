#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <set>

#include "acquisition/warehouse/fs_checks.h"
#include "acquisition/warehouse/held_writes.h"
#include "acquisition/warehouse/zip_intake.h"
#include "acquisition/warehouse/zip_local_headers.h"
#include "support/zip_library.h"
#include "bdl-store/archive_members.h"
#include "support/fs/beneath_root.h"
#include "support/digest.h"
#include "support/fs/fd_io.h"
#include "support/text.h"

namespace qor::acquisition {

std::function<bool(std::string_view step)> expansion_swap_fault;
std::function<bool(std::string_view what)> expansion_flush_fault;
std::optional<bool> expansion_ordered_journal;

namespace {

bool swap_fails(std::string_view step) { return expansion_swap_fault && expansion_swap_fault(step); }

// A wait for the disk, told to the seam first; true when it failed.
bool flush_fails(const std::string& what, int (*wait)(int), int fd) {
  if (expansion_flush_fault && expansion_flush_fault(what)) return true;
  return wait(fd) != 0;
}

int sync_folder(int fd) { return ::fsync(fd) == 0 ? 0 : errno; }

// The expansion's seam as the held members' fault: the members are waited
// for under the names "member <entry path>".
const FlushFault& member_flush_fault() {
  static const FlushFault fault = [](std::string_view what) {
    return expansion_flush_fault && expansion_flush_fault(what);
  };
  return fault;
}

// One rename of the swap, between two names of the expansion folder; true
// when it failed.
bool swap_rename(std::string_view step, const support::BeneathDir& folder, const std::string& from,
                 const std::string& to) {
  return swap_fails(step) || !folder.rename(from, to);
}

constexpr std::size_t ZIP_BUFFER = 1 << 20;
constexpr std::uint64_t PROGRESS_STEP_BITS = 24;  // 16 MiB

using Code = std::unexpected<std::string>;
Code code(std::string_view c) { return Code(std::string(c)); }

bool valid_copy_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (char c : id) {
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
                    c == '-';
    if (!ok) return false;
  }
  return true;
}

// Removes a folder of the expansion folder with everything in it when
// released; a link in its place is removed as a name. Errors are ignored.
class ExpansionFolderGuard {
 public:
  ExpansionFolderGuard(const support::BeneathDir& expansion, std::string name)
      : expansion_(expansion), name_(std::move(name)) {}
  ~ExpansionFolderGuard() { release(); }
  ExpansionFolderGuard(const ExpansionFolderGuard&) = delete;
  ExpansionFolderGuard& operator=(const ExpansionFolderGuard&) = delete;
  void release() {
    if (!armed_) return;
    armed_ = false;
    (void)expansion_.remove_tree(name_);
  }
  void keep() { armed_ = false; }

 private:
  const support::BeneathDir& expansion_;  // outlives the guard
  std::string name_;
  bool armed_ = true;
};

struct ZipCloser {
  void operator()(zip_t* z) const { support::zip::zip_library().discard(z); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* f) const { support::zip::zip_library().fclose(f); }
};

bool unitypackage_extension(std::string_view path) {
  const auto slash = path.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = last.rfind('.');
  return dot != std::string_view::npos && dot != 0 &&
         support::equals_ignore_ascii_case(last.substr(dot + 1), "unitypackage");
}

// Whether libzip's raw name of an entry is `raw`, the entry's name bytes as
// the central directory holds them: libzip hands names out with every NUL
// byte turned into a space. The path rules apply to the name's own bytes.
bool same_entry_name(std::string_view raw, std::string_view libzip_raw) {
  if (raw.size() != libzip_raw.size()) return false;
  for (std::size_t i = 0; i < raw.size(); ++i) {
    if ((raw[i] == '\0' ? ' ' : raw[i]) != libzip_raw[i]) return false;
  }
  return true;
}

std::string stamp_now() { return std::to_string(nanos_now()); }

// Adds `folder` ("/"-separated, below the temporary folder) and each folder
// on the way to it to `made`.
void note_folders(std::string_view folder, std::set<std::string>& made) {
  for (std::size_t slash = folder.find('/'); slash != std::string_view::npos; slash = folder.find('/', slash + 1)) {
    made.emplace(folder.substr(0, slash));
  }
  made.emplace(folder);
}

// The steps that end with a code; the caller records the code.
struct Expansion {
  bdl::BdlStore& store;
  const support::RootName& warehouse_root;
  const bdl::ArtifactCopy& archive;
  const std::string& updated_at;
  const CancelPoll& cancelled;
  const ExpansionProgress& progress;
  std::uint64_t files = 0;
  std::uint64_t candidates = 0;
  // The expansion folder, opened below the warehouse root without following
  // links; every write, rename and removal of the expansion goes through it.
  // Declared before the guards, which use it until they are destroyed.
  std::optional<support::BeneathDir> expansion_dir;
  // Whether this expansion made the expansion folder, and then its parent
  // (the base folder), whose entry for it is flushed with the swap.
  bool made_expansion = false;
  std::optional<support::BeneathDir> base_dir;
  std::unique_ptr<ExpansionFolderGuard> temp_guard;
  std::unique_ptr<ExpansionFolderGuard> old_guard;

  bool stop() const { return cancelled && cancelled(); }

  std::expected<void, std::string> run() {
    if (!valid_copy_id(archive.copy_id)) return code("zip_unsafe_path");
    auto root = canonical_path(warehouse_root.path());
    if (!root) return code("expansion_io_failed");
    // The archive and its expansion are reached below the warehouse root,
    // no name on the way followed as a link.
    auto root_dir = support::BeneathDir::open_root(warehouse_root);
    if (!root_dir) return code("expansion_io_failed");
    auto stored_relative = stored_below(*root_dir, archive.stored_path);
    if (!stored_relative || stored_relative->empty() || *stored_relative == ".") return code("zip_unsafe_path");
    auto stored_kind = node_kind_below(*root_dir, *stored_relative);
    if (!stored_kind) return code(stored_kind.error().value() == ELOOP ? "zip_unsafe_path" : "expansion_io_failed");
    if (*stored_kind == NodeKind::missing) return code("expansion_io_failed");
    if (*stored_kind != NodeKind::file) return code("zip_unsafe_path");
    auto digest = file_sha256_text(*root_dir, *stored_relative, cancelled);
    if (!digest) return Code(digest.error());
    if (*digest != archive.artifact_sha256) return code("expansion_content_changed");

    // One name off the stored path's names below the root for each
    // component of the relative path, whichever separator it uses. No name
    // on the way is a link, so the base's resolved path is the resolved root
    // joined with its names.
    std::string base_relative = *stored_relative;
    std::string relative = archive.relative_path;
    std::ranges::replace(relative, '\\', '/');
    for (const auto& part : fs::path(relative)) {
      if (part.empty()) continue;
      const auto slash = base_relative.rfind('/');
      base_relative = slash == std::string::npos ? std::string() : base_relative.substr(0, slash);
    }
    if (base_relative.empty()) return code("zip_unsafe_path");
    const fs::path expansion = *root / base_relative / "expanded";
    const std::string expansion_relative_text = base_relative + "/expanded";
    const std::string* expansion_relative = &expansion_relative_text;
    auto before = root_dir->status(*expansion_relative);
    if (!before) return code(before.error().error_number == ELOOP || before.error().error_number == ENOTDIR ? "zip_unsafe_path"
                                                                                                     : "expansion_io_failed");
    made_expansion = !*before;
    auto opened = root_dir->make_folders(*expansion_relative);
    if (!opened) return code(opened.error().error_number == ELOOP || opened.error().error_number == ENOTDIR ? "zip_unsafe_path"
                                                                                                     : "expansion_io_failed");
    expansion_dir.emplace(std::move(*opened));
    if (made_expansion) {
      auto base_opened = root_dir->open_folder(base_relative);
      if (!base_opened) return code("expansion_io_failed");
      base_dir.emplace(std::move(*base_opened));
    }
    const fs::path target = expansion / archive.copy_id;
    auto earlier_status = expansion_dir->status(archive.copy_id);
    if (!earlier_status) return code("expansion_io_failed");
    const bool earlier = earlier_status->has_value();
    if (earlier) {
      if (auto checked = check_earlier_expansion(target); !checked) return checked;
    }

    auto fd = open_regular_below(*root_dir, *stored_relative);
    if (!fd) return code("expansion_io_failed");
    // The local headers are read through a descriptor of our own: libzip
    // reads through a duplicate and closes the one it is given.
    support::OwnedFd headers_fd(::fcntl(fd->get(), F_DUPFD_CLOEXEC, 0));
    if (!headers_fd) return code("expansion_io_failed");
    if (!support::zip::zip_library().failure.empty()) return code("expansion_io_failed");
    int zerr = 0;
    std::unique_ptr<zip_t, ZipCloser> za(support::zip::zip_library().fdopen(fd->get(), ZIP_RDONLY, &zerr));
    if (!za) return code("zip_invalid");
    (void)fd->release();  // the archive owns the descriptor now
    auto planned = plan_archive_entries(za.get(), headers_fd.get(), cancelled);
    if (!planned) return Code(planned.error());
    const std::vector<ExpansionPlanEntry>& plan = *planned;

    const std::string stamp = stamp_now();
    const std::string temp_name = ".qor-expand-" + stamp;
    const std::string old_name = ".qor-expand-old-" + stamp;
    const std::string& target_name = archive.copy_id;
    const support::BeneathDir& folder = *expansion_dir;
    if (!folder.make_new_folder(temp_name)) return code("expansion_io_failed");
    temp_guard = std::make_unique<ExpansionFolderGuard>(folder, temp_name);
    auto temp = folder.open_folder(temp_name);
    if (!temp) return code("expansion_io_failed");

    // Every member is on disk before the store learns of it, and the target
    // name never stands for a folder whose files are not: only what this
    // expansion wrote is waited for, never another program's writes to the
    // same disk (as a flush of the whole file system would). Each member's
    // write-back starts as it is written, so the waits mostly find it done.
    // Where one fsync commits every earlier change of the file system in
    // order (a journal, see support::journal_commits_in_order), the members'
    // pages are written, the swap follows, and the one fsync of the expansion
    // folder below commits the files, their folders and the swap with one
    // device flush: whichever commit first carries the swap carries every
    // member with it, so a crash never finds the target name over files that
    // are not on disk. Elsewhere each member and each folder made is fsync'ed
    // before the swap, one device flush apiece.
    const bool one_commit = expansion_ordered_journal ? *expansion_ordered_journal
                                                      : support::journal_commits_in_order(temp->fd());
    std::vector<bdl::ExpandedMember> members;
    HeldWrites unflushed(one_commit ? support::wait_pages_written : support::wait_written_back, member_flush_fault());
    std::set<std::string> folders_made{""};  // below the temporary folder; "" is that folder itself
    auto written = write_entries(za.get(), plan, *temp, target, members, unflushed, folders_made);
    if (!written) return written;
    if (unflushed.wait_all() != 0) return code("expansion_io_failed");
    if (!one_commit) {
      // The deepest folders first, the temporary folder itself last.
      for (auto it = folders_made.rbegin(); it != folders_made.rend(); ++it) {
        auto made = temp->open_folder(*it);
        if (!made || flush_fails("folder " + *it, sync_folder, made->fd())) return code("expansion_io_failed");
      }
    }
    if (stop()) return code("cancelled");

    bool moved_old = false;
    auto present = folder.status(target_name);
    if (!present) return code("expansion_io_failed");
    if (*present) {
      if (swap_rename("set_aside", folder, target_name, old_name)) return code("expansion_io_failed");
      moved_old = true;
      old_guard = std::make_unique<ExpansionFolderGuard>(folder, old_name);
    }
    if (swap_rename("swap_in", folder, temp_name, target_name)) {
      if (moved_old) {
        return code(swap_rename("restore", folder, old_name, target_name) ? "expansion_recovery_required"
                                                                          : "expansion_io_failed");
      }
      return code("expansion_io_failed");
    }
    // The swap's names are on disk before the store names the members by
    // them: the expansion folder's entries, and the expansion folder's own
    // entry when this expansion made it (with one commit, that came with the
    // expansion folder's fsync).
    if (flush_fails("expansion folder", sync_folder, folder.fd()) ||
        (made_expansion && !one_commit && (!base_dir || flush_fails("base folder", sync_folder, base_dir->fd())))) {
      if (swap_rename("take_back", folder, target_name, temp_name)) return code("expansion_recovery_required");
      if (moved_old && swap_rename("restore", folder, old_name, target_name)) return code("expansion_recovery_required");
      return code("expansion_io_failed");
    }
    if (swap_fails("record") || !bdl::record_archive_members(store, bdl::IdSource{}, archive, members, updated_at)) {
      if (swap_rename("take_back", folder, target_name, temp_name)) return code("expansion_recovery_required");
      if (moved_old && swap_rename("restore", folder, old_name, target_name)) return code("expansion_recovery_required");
      return code("expansion_store_failed");
    }
    if (old_guard) old_guard->release();
    files = members.size();
    return {};
  }

  // The earlier expansion `target` (the copy's folder in the expansion
  // folder), walked below that folder with no link followed.
  std::expected<void, std::string> check_earlier_expansion(const fs::path& target) {
    auto kind = node_kind_below(*expansion_dir, archive.copy_id);
    if (!kind) return code("expansion_io_failed");
    if (*kind != NodeKind::folder) return code("expansion_content_changed");
    auto earlier = expansion_dir->open_folder(archive.copy_id);
    if (!earlier) return code(earlier.error().is_link() ? "expansion_content_changed" : "expansion_io_failed");
    auto recorded = bdl::list_archive_members(store, archive.copy_id);
    if (!recorded) return code("expansion_store_failed");
    std::map<fs::path, std::string> digests;
    for (const auto& m : *recorded) digests.emplace(fs::path(m.stored_path).lexically_normal(), m.artifact_sha256);
    auto found = collect_expanded_files(*earlier);
    if (!found) return Code(found.error());
    for (const auto& f : *found) {
      auto it = digests.find((target / f).lexically_normal());
      bool differs = it == digests.end();
      if (!differs) {
        auto digest = file_sha256_text(*earlier, f, cancelled);
        differs = !digest || *digest != it->second;
      }
      if (differs) return code(stop() ? "cancelled" : "expansion_content_changed");
    }
    return {};
  }

  std::expected<void, std::string> write_entries(zip_t* za, const std::vector<ExpansionPlanEntry>& plan,
                                                 const support::BeneathDir& temp, const fs::path& target,
                                                 std::vector<bdl::ExpandedMember>& members,
                                                 HeldWrites& unflushed, std::set<std::string>& folders_made) {
    std::vector<char> buffer(ZIP_BUFFER, '\0');
    std::uint64_t total = 0;
    for (const auto& entry : plan) {
      if (stop()) return code("cancelled");
      // Names were checked by the plan; each is still resolved below the
      // temporary folder without following a link another program planted.
      const std::string& out_path = entry.path;
      if (entry.directory) {
        if (!temp.make_folders(out_path)) return code("expansion_io_failed");
        note_folders(out_path, folders_made);
        continue;
      }
      const std::size_t slash = out_path.rfind('/');
      if (slash != std::string::npos) {
        if (!temp.make_folders(out_path.substr(0, slash))) return code("expansion_io_failed");
        note_folders(out_path.substr(0, slash), folders_made);
      }
      zip_stat_t st;
      support::zip::zip_library().stat_init(&st);
      if (support::zip::zip_library().stat_index(za, entry.index, 0, &st) != 0) return code("zip_invalid");
      if (!(st.valid & ZIP_STAT_COMP_METHOD) ||
          (st.comp_method != ZIP_CM_STORE && st.comp_method != ZIP_CM_DEFLATE)) {
        return code("zip_unsupported");
      }
      std::unique_ptr<zip_file_t, ZipFileCloser> in(support::zip::zip_library().fopen_index(za, entry.index, 0));
      if (!in) return code("zip_unsupported");
      auto out = temp.create_new(out_path, 0644);
      if (!out) return code("expansion_io_failed");
      support::Hasher hasher;
      std::uint64_t count = 0;
      for (;;) {
        if (stop()) return code("cancelled");
        const zip_int64_t n = support::zip::zip_library().fread(in.get(), buffer.data(), buffer.size());
        if (n < 0) return code("zip_invalid");
        if (n == 0) break;
        const auto got = static_cast<std::uint64_t>(n);
        if (got > ZIP_MAX_BYTES - total) return code("zip_limit_exceeded");
        if (got > entry.declared - count) return code("zip_invalid");
        hasher.update(buffer.data(), static_cast<std::size_t>(got));
        if (support::write_all(out->get(), std::string_view(buffer.data(), static_cast<std::size_t>(got))) != 0)
          return code("expansion_io_failed");
        count += got;
        const std::uint64_t before = total;
        total += got;
        if ((before >> PROGRESS_STEP_BITS) != (total >> PROGRESS_STEP_BITS) && progress) {
          progress(members.size(), total);
        }
      }
      if (count != entry.declared) return code("zip_invalid");
      // On disk before the swap: its write-back starts now, the wait comes
      // with every other member's.
      if (unflushed.add(std::move(*out), "member " + entry.path) != 0) return code("expansion_io_failed");
      if (unitypackage_extension(entry.path)) ++candidates;
      members.push_back(bdl::ExpandedMember{entry.path, "expanded/" + archive.copy_id + "/" + entry.path,
                                            lossy_text(target / entry.path),
                                            std::string(support::SHA256_PREFIX) + hasher.finish_hex(), count});
      if (progress) progress(members.size(), total);
    }
    return {};
  }
};

}  // namespace

std::expected<std::string, std::string> file_sha256_text(const support::BeneathDir& folder, std::string_view relative,
                                                         const CancelPoll& cancelled) {
  auto fd = open_regular_below(folder, relative);
  if (!fd) return code("expansion_io_failed");
  auto buffer = std::make_unique<char[]>(ZIP_BUFFER);
  support::Hasher hasher;
  for (;;) {
    if (cancelled && cancelled()) return code("cancelled");
    auto n = read_some(fd->get(), buffer.get(), ZIP_BUFFER);
    if (!n) return code("expansion_io_failed");
    if (*n == 0) break;
    hasher.update(buffer.get(), *n);
  }
  return std::string(support::SHA256_PREFIX) + hasher.finish_hex();
}

// An expansion folder's listing is bounded as its archive's entries are.
constexpr std::size_t kMaxListedEntries = std::size_t{1} << 20;

namespace {

std::expected<void, std::string> collect_below(const support::BeneathDir& folder, const std::string& prefix,
                                               std::vector<std::string>& files) {
  auto entries = folder.list();
  if (!entries || entries->size() > kMaxListedEntries) return code("expansion_io_failed");
  for (const auto& entry : *entries) {
    const std::string relative = prefix + entry.name;
    if (entry.type == support::BeneathEntryType::folder) {
      auto inner = folder.open_folder(entry.name);
      if (!inner) return code(inner.error().is_link() ? "expansion_content_changed" : "expansion_io_failed");
      if (auto walked = collect_below(*inner, relative + "/", files); !walked) return walked;
    } else if (entry.type == support::BeneathEntryType::regular) {
      files.push_back(relative);
    } else {
      return code("expansion_content_changed");  // a link, a FIFO, a device
    }
  }
  return {};
}

}  // namespace

std::expected<std::vector<std::string>, std::string> collect_expanded_files(const support::BeneathDir& folder) {
  std::vector<std::string> files;
  if (auto walked = collect_below(folder, "", files); !walked) return std::unexpected(walked.error());
  return files;
}

std::expected<std::vector<ExpansionPlanEntry>, std::string> plan_archive_entries(zip_t* za, int headers_fd,
                                                                                 const CancelPoll& cancelled) {
  const zip_int64_t entries = support::zip::zip_library().get_num_entries(za, 0);
  if (entries < 0) return code("zip_invalid");
  const auto count = static_cast<std::uint64_t>(entries);
  if (count > ZIP_MAX_ENTRIES) return code("zip_limit_exceeded");
  // Every entry's local header is checked while planning, so that a broken
  // one refuses the archive before anything is written.
  auto local_headers = ZipLocalHeaders::find(headers_fd, count);
  if (!local_headers) return code("zip_invalid");

  std::vector<ExpansionPlanEntry> plan;
  std::map<std::string, bool> claimed;  // lower-cased path -> directory flag
  std::uint64_t declared_sum = 0;
  for (zip_uint64_t i = 0; i < count; ++i) {
    if (cancelled && cancelled()) return code("cancelled");
    zip_stat_t st;
    support::zip::zip_library().stat_init(&st);
    const auto raw = local_headers->next();
    const char* libzip_raw = support::zip::zip_library().get_name(za, i, ZIP_FL_ENC_RAW);
    if (!raw || !libzip_raw || !same_entry_name(*raw, libzip_raw) || support::zip::zip_library().stat_index(za, i, 0, &st) != 0 ||
        !(st.valid & ZIP_STAT_SIZE)) {
      return code("zip_invalid");
    }
    if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE) return code("zip_encrypted");
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    if (support::zip::zip_library().file_get_external_attributes(za, i, 0, &opsys, &attributes) != 0) return code("zip_invalid");
    if (opsys == ZIP_OPSYS_UNIX && attributes != 0) {
      const zip_uint32_t type = (attributes >> 16) & 0xF000;
      if (type != 0 && type != 0x4000 && type != 0x8000) return code("zip_unsafe_path");
    }
    const std::string name = decode_entry_name(*raw);
    auto path = normalize_entry_path(name);
    if (!path) return Code(path.error());
    const bool directory = name.back() == '/' || name.back() == '\\';
    if (!claimed.emplace(support::to_lowercase(*path), directory).second) return code("zip_path_collision");
    if (st.size > ZIP_MAX_BYTES - declared_sum) return code("zip_limit_exceeded");
    declared_sum += st.size;
    plan.push_back(ExpansionPlanEntry{*path, i, directory, st.size});
  }
  for (const auto& entry : plan) {
    for (std::size_t slash = entry.path.find('/'); slash != std::string::npos;
         slash = entry.path.find('/', slash + 1)) {
      auto it = claimed.find(support::to_lowercase(entry.path.substr(0, slash)));
      if (it != claimed.end() && !it->second) return code("zip_path_collision");
    }
  }
  return plan;
}

ExpansionReport expand_archive(bdl::BdlStore& store, const support::RootName& warehouse_root, const bdl::ArtifactCopy& archive,
                               const std::string& updated_at, const CancelPoll& cancelled,
                               const ExpansionProgress& progress) {
  Expansion e{store, warehouse_root, archive, updated_at, cancelled, progress};
  auto outcome = e.run();
  if (outcome) {
    return ExpansionReport{archive.copy_id, ExpansionState::expanded, e.files, e.candidates, std::nullopt};
  }
  if (e.temp_guard) e.temp_guard->release();
  if (e.old_guard) {
    if (outcome.error() == "expansion_recovery_required") {
      e.old_guard->keep();
    } else {
      e.old_guard->release();
    }
  }
  const ExpansionState state = outcome.error() == "cancelled" ? ExpansionState::cancelled : ExpansionState::failed;
  std::string error_code = "qor.library." + outcome.error();
  if (!bdl::record_archive_expansion_state(store, archive, state == ExpansionState::cancelled ? "cancelled" : "failed",
                                           error_code, updated_at)) {
    error_code = "qor.library.expansion_state_unconfirmed";
  }
  return ExpansionReport{archive.copy_id, state, 0, 0, std::move(error_code)};
}

}  // namespace qor::acquisition
