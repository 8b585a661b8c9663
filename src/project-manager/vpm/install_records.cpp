/*
 * Computes a stamp of a package folder from file status and a digest from file contents, and
 * stores the JSON record that holds such values for an installed copy. Both come from one
 * recursive walk: walk_package_tree stamps the top folder, then walk_below visits the entries in a
 * fixed order and hands them to an optional stamper and to hooks. tree_stamp walks with a stamper
 * and hooks that do nothing, package_content_digest with no stamper and hooks that read the files.
 * Each takes its result with finish() after a walk that succeeded. The record functions work below
 * an open project folder.
 */
#include "project-manager/vpm/install_records.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <unistd.h>

#include "project-manager/vpm/vpm_files.h"
#include "support/digest.h"
#include "support/json/json.h"

namespace qor::pm::vpm {
namespace {

// Adds `value` to `hasher` as 8 bytes, little-endian.
void add_number(support::Hasher& hasher, std::uint64_t value) {
  unsigned char bytes[8];
  // A fixed width and byte order give the same digest on any host: 258 is fed as 02 01 and six
  // zero bytes.
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<unsigned char>((value >> (8 * i)) & 0xff);
  hasher.update(bytes, sizeof bytes);
}

// Adds `text` as its length and its bytes, so no two sequences of names run
// together alike.
void add_sized_text(support::Hasher& hasher, std::string_view text) {
  // "ab" then "c" feeds 2, ab, 1, c, while "a" then "bc" feeds 1, a, 2, bc.
  add_number(hasher, text.size());
  hasher.update(text);
}

std::uint64_t nanoseconds(const struct timespec& t) {
  // 2 s and 5 ns give 2000000005. A time before 1970 wraps around as unsigned, which does no harm
  // because the value is only hashed.
  return static_cast<std::uint64_t>(t.tv_sec) * 1'000'000'000u + static_cast<std::uint64_t>(t.tv_nsec);
}

// `prefix` is empty at the top and ends in "/" below it. The first error ends the whole walk and
// is passed up unchanged.
std::expected<void, std::string> walk_below(const support::BeneathDir& folder, const std::string& prefix,
                                            TreeStamper* stamper, bool without_meta, TreeWalkHooks& hooks) {
  auto entries = folder.list();
  if (!entries) return std::unexpected("reading " + folder.path().string() + ": " + entries.error().message);
  // Sorting happens per folder, not over whole paths: folder "a" and its "a/z" come before
  // "a.txt", though "a.txt" sorts before "a/z" as text. Changing this order changes every stamp
  // and digest.
  std::sort(entries->begin(), entries->end(),
            [](const support::BeneathEntry& a, const support::BeneathEntry& b) { return a.name < b.name; });
  const bool opens = hooks.opens_files();
  for (const support::BeneathEntry& entry : *entries) {
    const std::string relative = prefix + entry.name;
    auto examine_failed = [&](const std::string& text) {
      return std::unexpected("examining " + (folder.path() / entry.name).string() + ": " + text);
    };
    struct stat status {};
    support::OwnedFd opened;
    std::string target;
    if (entry.type == support::BeneathEntryType::regular && opens) {
      auto in = folder.open_entry_for_reading(entry.name, status);
      if (!in) {
        // Swapped for a FIFO, a device or a link since the listing: taken
        // as what it is now.
        if (in.error().error_number != EINVAL && in.error().error_number != ELOOP) return examine_failed(in.error().message);
        auto st = folder.entry_status(entry.name);
        if (!st) return examine_failed(st.error().message);
        status = *st;
      } else {
        opened = std::move(*in);
      }
    } else {
      auto st = folder.entry_status(entry.name);
      if (!st) return examine_failed(st.error().message);
      status = *st;
    }
    if (S_ISLNK(status.st_mode)) {
      auto read = folder.entry_link_target(entry.name);
      if (!read) return examine_failed(read.error().message);
      target = std::move(*read);
    }
    // Only borrows: the views, the status and the descriptor belong to this turn of the loop, so a
    // hook must not keep them after it returns. The branches below go by this status, not by the
    // type the listing gave.
    const TreeEntry seen{relative, entry.name, &status, target, opened.get()};
    if (S_ISDIR(status.st_mode)) {
      auto inner = folder.open_folder(entry.name);
      if (!inner) return std::unexpected("reading " + (folder.path() / entry.name).string() + ": " + inner.error().message);
      // The folder as opened, should it have been swapped since.
      struct stat inner_status {};
      if (::fstat(inner->fd(), &inner_status) != 0) return examine_failed(std::strerror(errno));
      const TreeEntry as_opened{relative, entry.name, &inner_status, {}, -1};
      if (stamper != nullptr) stamper->entry(relative, inner_status);
      if (auto done = hooks.folder(as_opened); !done) return done;
      auto walked = walk_below(*inner, relative + "/", stamper, without_meta, hooks);
      // Called before the error check, so each folder() that succeeded gets its leave() even when
      // the walk inside failed. A folder() that failed gets none.
      hooks.leave();
      if (!walked) return walked;
    } else if (S_ISREG(status.st_mode)) {
      // `without_meta` affects the stamp alone: the file hook still gets "a.cs.meta", and a folder
      // or link with such a name is still stamped.
      if (stamper != nullptr && !(without_meta && entry.name.ends_with(".meta"))) stamper->entry(relative, status);
      if (auto done = hooks.file(seen); !done) return done;
    } else {
      if (stamper != nullptr) stamper->entry(relative, status, target);
      if (auto done = hooks.other(seen); !done) return done;
    }
  }
  return {};
}

// Reads each file of the walk into a content digest.
class ContentHooks final : public TreeWalkHooks {
 public:
  bool opens_files() const override { return true; }
  std::expected<void, std::string> folder(const TreeEntry& entry) override {
    hasher.folder(entry.relative);
    return {};
  }
  std::expected<void, std::string> file(const TreeEntry& entry) override {
    if (entry.file < 0) return {};
    // The size goes in ahead of the bytes, so file contents are set apart from the entry that
    // follows.
    hasher.file(entry.relative, static_cast<std::uint64_t>(entry.status->st_size));
    char buffer[64 * 1024];
    for (;;) {
      // Reads on to the end of the file rather than to the size hashed above, starting again when
      // a signal interrupts.
      const ssize_t n = ::read(entry.file, buffer, sizeof buffer);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::unexpected("reading " + std::string(entry.relative) + ": " + std::strerror(errno));
      if (n == 0) return {};
      hasher.bytes(buffer, static_cast<std::size_t>(n));
    }
  }
  ContentHasher hasher;
};

std::string install_record_name(std::string_view package_id) {
  // Hashing the id gives a name of fixed length in plain hex digits, so a "/" in an id cannot lead
  // to another folder.
  return std::string(kInstallRecordsFolder) + "/" + support::sha256_hex(package_id) + ".json";
}

}  // namespace

// The explicit length, 20 characters and the zero byte, keeps the terminator in the hash. The tag
// sets stamps apart from content digests; a change to the fields hashed below needs a new tag.
TreeStamper::TreeStamper() { hasher_.update(std::string_view("qor-install-stamp-v2\0", 21)); }

void TreeStamper::entry(std::string_view relative, const struct stat& status, std::string_view link_target) {
  // The kind goes first because it decides which fields follow.
  const char kind = S_ISDIR(status.st_mode) ? 'd' : S_ISREG(status.st_mode) ? 'f' : S_ISLNK(status.st_mode) ? 'l' : 's';
  hasher_.update(&kind, 1);
  add_sized_text(hasher_, relative);
  add_number(hasher_, static_cast<std::uint64_t>(status.st_dev));
  add_number(hasher_, static_cast<std::uint64_t>(status.st_ino));
  switch (kind) {
    case 'd':
      // Size and times are left out: adding a .meta file changes its folder's modification time,
      // which would spoil a stamp taken without .meta files.
      add_number(hasher_, static_cast<std::uint64_t>(status.st_mode));
      break;
    case 'f':
      add_number(hasher_, static_cast<std::uint64_t>(status.st_mode));
      add_number(hasher_, static_cast<std::uint64_t>(status.st_size));
      add_number(hasher_, nanoseconds(status.st_mtim));
      // Setting the modification time back after an edit still moves this time, so the edit shows.
      add_number(hasher_, nanoseconds(status.st_ctim));
      break;
    case 'l':
      add_sized_text(hasher_, link_target);
      break;
    default:
      add_number(hasher_, static_cast<std::uint64_t>(status.st_mode));
      add_number(hasher_, static_cast<std::uint64_t>(status.st_rdev));
      break;
  }
}

std::string TreeStamper::finish() { return "sha256:" + hasher_.finish_hex(); }

ContentHasher::ContentHasher() { hasher_.update(std::string_view("qor-package-content-v1\0", 23)); }

void ContentHasher::folder(std::string_view relative) {
  hasher_.update("d", 1);
  add_sized_text(hasher_, relative);
}

void ContentHasher::file(std::string_view relative, std::uint64_t size) {
  hasher_.update("f", 1);
  add_sized_text(hasher_, relative);
  add_number(hasher_, size);
}

// Adds no length of its own, so chunking does not matter: 100 bytes at once or as two calls of 50
// give the same digest.
void ContentHasher::bytes(const void* data, std::size_t size) { hasher_.update(data, size); }

std::string ContentHasher::finish() { return "sha256:" + hasher_.finish_hex(); }

std::expected<void, std::string> walk_package_tree(const support::BeneathDir& top, TreeStamper* stamper,
                                                   bool without_meta, TreeWalkHooks& hooks) {
  if (stamper != nullptr) {
    struct stat status {};
    if (::fstat(top.fd(), &status) != 0) return std::unexpected("examining " + top.path().string() + ": " + std::strerror(errno));
    // The walk below covers only what is inside, so the top is stamped here; no hook is called for
    // it.
    stamper->entry("", status);
  }
  return walk_below(top, "", stamper, without_meta, hooks);
}

std::expected<std::string, std::string> tree_stamp(const support::BeneathDir& folder, bool without_meta) {
  TreeStamper stamper;
  TreeWalkHooks none;
  if (auto walked = walk_package_tree(folder, &stamper, without_meta, none); !walked) return std::unexpected(walked.error());
  return stamper.finish();
}

std::expected<std::string, std::string> package_content_digest(const support::BeneathDir& folder) {
  ContentHooks hooks;
  // Without a stamper no inode or time counts, so equal trees in different places give equal
  // digests. The .meta files are included.
  if (auto walked = walk_package_tree(folder, nullptr, false, hooks); !walked) return std::unexpected(walked.error());
  return hooks.hasher.finish();
}

std::optional<InstallRecord> read_install_record(const support::BeneathDir& project, std::string_view package_id) {
  auto text = read_project_file(project, install_record_name(package_id), 64 * 1024);
  if (!text) return std::nullopt;
  auto record = codec::decode_text<InstallRecord>(*text);
  // A missing schemaVersion decodes as 1 and passes; a 2 is refused. The id inside must match too,
  // since the file name alone does not prove whose record it is.
  if (!record || record->schema_version != 1 || record->package_id != package_id) return std::nullopt;
  return std::move(*record);
}

bool record_is_of(const InstallRecord& record, const support::BeneathDir& folder) {
  struct stat status {};
  // A failed status call counts as no match, so the folder is not taken for the recorded one.
  if (::fstat(folder.fd(), &status) != 0) return false;
  return static_cast<std::uint64_t>(status.st_dev) == record.device &&
         static_cast<std::uint64_t>(status.st_ino) == record.inode;
}

void remove_install_record(const support::BeneathDir& project, std::string_view package_id) {
  (void)project.remove_entry(install_record_name(package_id));
}

std::expected<void, std::string> write_install_record(const support::BeneathDir& project, const InstallRecord& record) {
  // The returned folder serves only to show that it exists; the write below starts from `project`
  // again.
  auto folder = project.make_folders(kInstallRecordsFolder);
  if (!folder) return std::unexpected(folder.error().message);
  if (auto written = project.write_file(install_record_name(record.package_id),
                                        support::json::write_pretty(codec::encode(record)) + "\n", 0644,
                                        // A record lost to a crash only makes the copy one not known
                                        // to be ours, which is kept rather than deleted.
                                        false);
      !written) {
    return std::unexpected(written.error().message);
  }
  return {};
}

}  // namespace qor::pm::vpm
