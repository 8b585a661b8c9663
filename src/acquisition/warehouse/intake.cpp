#include "acquisition/warehouse/intake.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <set>

#include "acquisition/warehouse/fs_checks.h"
#include "acquisition/warehouse/held_writes.h"
#include "bdl-store/artifacts.h"
#include "bdl-store/warehouse.h"
#include "support/digest.h"
#include "support/fs/beneath_look.h"
#include "support/fs/beneath_root.h"
#include "support/fs/fd_io.h"
#include "support/fs/owned_fd.h"
#include "support/fs/foreign_files.h"
#include "support/fs/untrusted_file.h"
#include "support/test_hold.h"
#include "support/utf8.h"

namespace qor::acquisition {

std::function<bool(std::string_view what)> intake_flush_fault;
std::optional<bool> intake_ordered_journal;
std::optional<bool> intake_unnamed_files;

namespace {

// A batch of copies is closed once it holds this many files or bytes.
constexpr std::size_t kBatchFiles = 512;
constexpr std::uint64_t kBatchBytes = std::uint64_t{64} << 20;
// Checked copies are recorded once this many wait (or sooner, see CopyBatch):
// each commit writes every page of the store's two digest indexes that its
// files' digests land on, and a larger group shares more of those pages.
constexpr std::size_t kRecordFiles = 4096;
// A copy smaller than this has its write-back started with the rest of its
// batch at close, larger ones as soon as they are written (HeldWrites).
constexpr std::uint64_t kLateStartBytes = std::uint64_t{16} << 10;
// A streamed copy reports its progress once per 16 MiB.
constexpr int kProgressStepBits = 24;

using ImportKind = WarehouseImportError::Kind;

std::unexpected<WarehouseImportError> err(ImportKind kind, std::string text) {
  return std::unexpected(WarehouseImportError{kind, std::move(text)});
}
std::unexpected<WarehouseImportError> io(const std::error_code& ec) {
  return err(ImportKind::io, "warehouse import failed: " + io_error_text(ec));
}
std::unexpected<WarehouseImportError> io_text(const std::string& text) {
  return err(ImportKind::io, "warehouse import failed: " + text);
}
std::unexpected<WarehouseImportError> store_err(const bdl::BdlError& e) { return err(ImportKind::store, e.message()); }
std::unexpected<WarehouseImportError> cancelled_err() { return err(ImportKind::cancelled, "import cancelled"); }

std::unexpected<WarehouseImportError> size_mismatch(const std::string& relative, std::uint64_t reported,
                                                    std::uint64_t copied) {
  return err(ImportKind::size_mismatch, "copied " + relative + " is " + std::to_string(copied) + " bytes, source reported " +
                                   std::to_string(reported));
}

std::string size_reason(std::uint64_t size, std::uint64_t max) {
  return "size " + std::to_string(size) + " exceeds the allowed maximum " + std::to_string(max);
}

// A fresh temporary name per file (a name still taken by a file of the
// pending batch is met by create_new as EEXIST, so each name is new).
std::string temp_name() {
  static thread_local std::uint64_t last = 0;
  std::uint64_t now = nanos_now();
  if (now <= last) now = last + 1;
  last = now;
  char hex[20];
  std::snprintf(hex, sizeof hex, "%llx", static_cast<unsigned long long>(now));
  return std::string(".qor-import-") + hex;
}

std::error_code beneath_code(const support::BeneathError& e) { return {e.error_number, std::generic_category()}; }

// Whether the streamed copies can be written with no name and linked into
// place below `folder`: its file system makes unnamed files, and there is a
// /proc to link them through. Tried once per intake, with one empty file
// linked under a fresh temporary name and removed.
bool links_unnamed_files(const support::BeneathDir& folder) {
  auto file = folder.create_linkable(0644);
  if (!file || !*file) return false;
  const std::string name = temp_name();
  if (!folder.link_unnamed((*file)->get(), name)) return false;
  (void)folder.remove_entry(name);
  return true;
}

constexpr std::string_view kLinkReason = "links/reparse points are not copied";
constexpr std::string_view kNotOrdinary = "intake requires an ordinary file or folder";

// A listed file, open for its copy: its size is the open file's, and its
// bytes are read from that same descriptor.
struct OpenedSource {
  support::OwnedFd fd;
  std::uint64_t size = 0;
};

// The folder below the source that the last file opened lies in, kept open
// for the files after it: files come sorted by their paths, so a folder's
// files mostly follow one another, and each then costs one open of its name.
struct ListedFolder {
  std::string below;                       // its names below the source, "/"-joined
  std::optional<support::BeneathDir> dir;  // open; none before the first
};

// Opens the file the walk listed, below the opened source folder with no link
// followed on the way or at its name, and never blocking on a FIFO. Nothing
// when a link, a FIFO, a device or a socket stands there now (or a link on
// the way): the walk would have skipped it, so it is not copied. A single
// file given as the source is opened by the name it was given, its last name
// not followed; anything but a regular file there refuses the source.
std::expected<std::optional<OpenedSource>, WarehouseImportError> open_listed(
    const std::optional<support::BeneathDir>& folder, const support::RootName& single, const ImportSourceFile& f,
    ListedFolder& last) {
  const auto skipped = [](int e) { return e == ELOOP || e == EINVAL || e == ENXIO; };
  if (!folder) {
    auto file = support::UntrustedFile::open(single);
    if (!file) {
      using K = support::UntrustedReadError::Kind;
      if (file.error().kind == K::link || file.error().kind == K::not_regular) return io_text(std::string(kNotOrdinary));
      return io(std::error_code(file.error().error_number, std::generic_category()));
    }
    support::OwnedFd fd(::fcntl(file->fd(), F_DUPFD_CLOEXEC, 0));
    if (!fd) return io({errno, std::generic_category()});
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return io({errno, std::generic_category()});
    return std::optional<OpenedSource>(OpenedSource{std::move(fd), static_cast<std::uint64_t>(st.st_size)});
  }
  const auto slash = f.below.rfind('/');
  const std::string_view below = slash == std::string::npos ? std::string_view() : std::string_view(f.below).substr(0, slash);
  const std::string_view name = slash == std::string::npos ? std::string_view(f.below) : std::string_view(f.below).substr(slash + 1);
  const support::BeneathDir* dir = &*folder;
  if (!below.empty()) {
    if (!last.dir || last.below != below) {
      last.dir.reset();
      auto opened = folder->open_folder(below);
      if (!opened) {
        if (skipped(opened.error().error_number)) return std::optional<OpenedSource>();
        return io(beneath_code(opened.error()));
      }
      last.below = below;
      last.dir.emplace(std::move(*opened));
    }
    dir = &*last.dir;
  }
  struct stat st {};
  auto file = dir->open_entry_for_reading(name, st);
  if (!file) {
    if (skipped(file.error().error_number)) return std::optional<OpenedSource>();
    return io(beneath_code(file.error()));
  }
  return std::optional<OpenedSource>(OpenedSource{std::move(*file), static_cast<std::uint64_t>(st.st_size)});
}

// The streamed copy of the command forms: into the new file `out` (one of no
// name, or one under a temporary name), the digest taken on the way, through
// the caller's `buffer` and `hasher` (which each finished digest leaves ready
// for the next file). Returns the digest; the written file's flush and its
// naming at the destination come with the rest of its batch (CopyBatch).
std::expected<std::string, WarehouseImportError> copy_and_hash_file(
    int out, const CancelPoll& cancelled, int source, std::uint64_t reported, const std::string& relative,
    const ExpansionProgress& progress, std::uint64_t files_so_far, std::vector<char>& buffer,
    support::Hasher& hasher) {
  std::uint64_t total = 0;
  for (bool first = true;; first = false) {
    // Asked before every read but the first (the intake asked just before
    // this file) and the one that finds the end of a file read whole: a
    // cancellation is still seen between files and within every 1 MiB read.
    if (!first && total != reported && cancelled && cancelled()) return cancelled_err();
    auto n = read_some(source, buffer.data(), buffer.size());
    if (!n) return io(n.error());
    if (*n == 0) {
      if (total != reported) return size_mismatch(relative, reported, total);
      return std::string(support::SHA256_PREFIX) + hasher.finish_hex();
    }
    const std::uint64_t next = total + *n;
    if (next > reported) return size_mismatch(relative, reported, next);
    if (const int e = support::write_all(out, std::string_view(buffer.data(), *n)); e != 0)
      return io({e, std::generic_category()});
    hasher.update(buffer.data(), *n);
    if ((total >> kProgressStepBits) != (next >> kProgressStepBits) && progress) progress(files_so_far, next);
    total = next;
  }
}

// One copied file of a batch, written but not yet durable or recorded.
struct PendingCopy {
  std::string relative;                  // the relative path (backslashes)
  std::string folder;                    // its folder below the item folder, "/"-separated ("" the item folder)
  std::string name;                      // its name in that folder
  std::string temp;                      // the temporary name it was written under; empty when written at `name`
  bool unnamed = false;                  // written with no name, linked at `name` when the batch closes
  std::string digest;
  std::uint64_t size = 0;
  dev_t device = 0;                      // the written file's identity, which `name` must lead to when recorded
  ino_t inode = 0;
  struct timespec changed {};            // its change time when checked at its batch's close
  std::optional<std::string> file_name;  // the suggested file name
  std::string stored_path;               // the destination as text
};

// The parent of a folder below the item folder ("" for a top-level one).
std::string parent_folder(const std::string& folder) {
  const auto slash = folder.rfind('/');
  return slash == std::string::npos ? std::string() : folder.substr(0, slash);
}

// The copies written since the last close, made durable together by
// close(): every file's data waited for (HeldWrites), each
// given its destination's name (a file of no name linked there, one under a
// temporary name renamed there), the folders whose entries changed flushed,
// each destination checked to be the very file written (its device and
// inode, the written files being held open until then, so no other file can
// have taken theirs) with the size copied. The checked files wait, their
// descriptors closed, until kRecordFiles of them (or a file whose turn
// needs the record: a ZIP, a file reporting its own progress, a failure,
// the end) are recorded in one store transaction, and only then come the
// expansions and the progress of each file in order. Right before that
// transaction each name is looked at again (still_standing): the warehouse
// root's name must lead to the root held, the item folder's entry in it to
// the item folder held, and each copy's name, reached below the held item
// folder with no link followed, to the file checked at its close, unchanged
// since (device, inode, size and change time: a file put in its place since
// is another inode, or one made since). So nothing is recorded that was not
// durable and checked, nor at a path that does not lead to it when it is
// recorded, and what a stop leaves unrecorded is a copy at its name, as any
// stop between a file's naming and its record does. So a file the store
// records is complete on disk with its name and the digest of its bytes,
// whenever the process or the machine stops; a file that another put in
// place of a temporary (or of a copy at its name, before or after its
// check) is never recorded. Bounded in bytes (what a close waits for) and
// in descriptors: every file it holds and every destination folder it keeps
// open is taken from the process's DescriptorShare before it is opened, and
// a batch whose share is spent is closed before the next file. A temporary
// file not yet renamed when the batch goes is removed; a file of no name
// goes with its descriptor.
class CopyBatch {
 public:
  CopyBatch(const support::BeneathDir& root, const support::BeneathDir& item, bool one_commit)
      : root_(root), item_(item), one_commit_(one_commit),
        held_(one_commit ? support::wait_pages_written : support::wait_written_back, file_flush_fault(), true) {
    DescriptorShare::process().read_limit();
  }
  CopyBatch(const CopyBatch&) = delete;
  CopyBatch& operator=(const CopyBatch&) = delete;
  ~CopyBatch() {
    drop_temporaries();
    give_back();
  }

  // Nothing written, checked or awaiting its record.
  bool empty() const { return pending_.empty() && checked_.empty(); }
  bool full() const { return pending_.size() >= kBatchFiles || bytes_ >= kBatchBytes; }
  static_assert(kBatchFiles <= HeldWrites::MAX_KEPT, "a batch holds each of its files open until it is checked");

  // Takes from the process's share the descriptors that the next file, in
  // `folder`, needs while the batch holds it: its own and, when the batch
  // has not opened it yet, its folder's. False, taking nothing, when the
  // share is spent and the batch holds files: the caller closes the batch
  // first and asks again. A batch that holds nothing always gets them.
  bool make_room(const std::string& folder) {
    const std::size_t need = folders_.contains(folder) ? 1 : 2;
    DescriptorShare& share = DescriptorShare::process();
    if (pending_.empty()) {
      share.take(need);
    } else if (!share.try_take(need)) {
      return false;
    }
    taken_ += need;
    return true;
  }

  // The open destination folder `folder` below the item folder, made when
  // missing; it stays open while the batch holds files in it.
  std::expected<const support::BeneathDir*, WarehouseImportError> folder(const std::string& folder) {
    if (auto it = folders_.find(folder); it != folders_.end()) return &it->second;
    auto made = item_.make_folders(folder);
    if (!made) return io(beneath_code(made.error()));
    return &folders_.emplace(folder, std::move(*made)).first->second;
  }

  // Takes the written file `file` of `copy` into the batch, open. A failure
  // (of its write-back's start) gives up the whole batch: none of its files
  // is renamed or recorded, and their temporary files are removed.
  std::expected<void, WarehouseImportError> add(PendingCopy copy, support::OwnedFd file) {
    bytes_ += copy.size;
    // The name only the test seam reads, made only when it is set (it is
    // set before the intake starts).
    std::string what = intake_flush_fault ? "file " + copy.relative : std::string();
    struct stat st {};
    const int e =
        ::fstat(file.get(), &st) == 0 ? held_.add(std::move(file), std::move(what), copy.size < kLateStartBytes) : errno;
    copy.device = st.st_dev;
    copy.inode = st.st_ino;
    pending_.push_back(std::move(copy));
    if (e != 0) {
      drop_temporaries();
      pending_.clear();
      bytes_ = 0;
      return io({e, std::generic_category()});
    }
    return {};
  }

  // Makes the batch durable and checks it (see the class comment), then,
  // with `record_now` or once enough checked files wait, records every
  // checked file and reports it; the batch is empty afterwards, whatever
  // the outcome. A failure still records the checked files before it (a
  // failure of that recording comes first, as it is of earlier files); a
  // file named but not recorded stays at its destination, as a copy whose
  // size check failed does.
  std::expected<void, WarehouseImportError> close(const WarehouseIntakeContext& context,
                                                  const bdl::WarehouseItem& item, bool command_form,
                                                  const CancelPoll& cancelled, const ExpansionProgress& progress,
                                                  const std::string& now, WarehouseImportReport& report,
                                                  bool record_now) {
    auto closed = make_durable_and_check();
    drop_temporaries();
    pending_.clear();
    folders_.clear();
    give_back();
    bytes_ = 0;
    if (closed && !record_now && checked_.size() < kRecordFiles) return {};
    if (auto recorded = record(context, item, command_form, cancelled, progress, now, report); !recorded) {
      return recorded;
    }
    return closed;
  }

 private:
  // Flushes, names and checks the pending files; those that pass, up to the
  // first that does not, join the checked files.
  std::expected<void, WarehouseImportError> make_durable_and_check() {
    if (pending_.empty()) return {};
    support::test_hold("warehouse-intake-batch-written");
    if (const int e = held_.wait_all(); e != 0) return io({e, std::generic_category()});
    for (std::size_t i = 0; i < pending_.size(); ++i) {
      auto& p = pending_[i];
      const support::BeneathDir& dir = folders_.at(p.folder);
      if (p.unnamed) {
        auto linked = dir.link_unnamed(held_.file(i), p.name);
        if (!linked && linked.error().error_number == EEXIST) {
          // Something took the name meanwhile: the copy replaces it, as a
          // rename onto the name would, from a temporary name of its own.
          p.temp = temp_name();
          linked = dir.link_unnamed(held_.file(i), p.temp);
          if (!linked) p.temp.clear();
        }
        if (!linked) return io(beneath_code(linked.error()));
        p.unnamed = false;
      }
      if (p.temp.empty()) continue;
      if (auto moved = dir.rename(p.temp, p.name); !moved) return io(beneath_code(moved.error()));
      p.temp.clear();
    }
    if (auto synced = sync_folders(); !synced) return synced;
    support::test_hold("warehouse-intake-batch-renamed");
    std::size_t good = 0;
    std::optional<WarehouseImportError> mismatch;
    for (; good < pending_.size(); ++good) {
      const auto& p = pending_[good];
      auto copied = folders_.at(p.folder).entry_status(p.name);
      if (!copied) {
        mismatch = io(beneath_code(copied.error())).error();
        break;
      }
      if (S_ISDIR(copied->st_mode) || S_ISLNK(copied->st_mode)) {
        mismatch = io(std::make_error_code(S_ISDIR(copied->st_mode) ? std::errc::is_a_directory
                                                                     : std::errc::too_many_symbolic_link_levels))
                       .error();
        break;
      }
      // Another file at the name (one renamed over the temporary, or over
      // the copy) is a copy whose check failed, whatever its size.
      const auto size = static_cast<std::uint64_t>(copied->st_size);
      if (copied->st_dev != p.device || copied->st_ino != p.inode || size != p.size) {
        mismatch = size_mismatch(p.relative, p.size, size).error();
        break;
      }
      pending_[good].changed = copied->st_ctim;
    }
    if (const int e = held_.close_all(); e != 0) return io({e, std::generic_category()});
    for (std::size_t i = 0; i < good; ++i) checked_.push_back(std::move(pending_[i]));
    if (mismatch) return std::unexpected(std::move(*mismatch));
    return {};
  }

  // Records the checked files in one store transaction, then, in their
  // order, expands each ZIP copy and reports each file.
  std::expected<void, WarehouseImportError> record(const WarehouseIntakeContext& context,
                                                   const bdl::WarehouseItem& item, bool command_form,
                                                   const CancelPoll& cancelled, const ExpansionProgress& progress,
                                                   const std::string& now, WarehouseImportReport& report) {
    if (checked_.empty()) return {};
    std::vector<PendingCopy> checked = std::exchange(checked_, {});
    auto [standing, moved] = still_standing(context, item, checked);
    checked.resize(standing);
    if (checked.empty()) return std::unexpected(std::move(*moved));
    std::vector<bdl::LocalCopyRecord> records;
    records.reserve(checked.size());
    for (auto& p : checked) {
      records.push_back(
          {p.digest, static_cast<std::int64_t>(p.size), std::move(p.file_name), p.relative, std::move(p.stored_path)});
    }
    auto copies = bdl::record_local_copies(*context.config.store, bdl::IdSource{}, item.warehouse_item_id, records,
                                           now);
    if (!copies) return store_err(copies.error());
    support::test_hold("warehouse-intake-batch-recorded");
    for (std::size_t i = 0; i < checked.size(); ++i) {
      auto& p = checked[i];
      if (command_form && is_zip_extension(p.relative)) {
        report.expansions.push_back(
            expand_archive(*context.config.store, context.warehouse_root, (*copies)[i], now, cancelled, progress));
      }
      report.imported.push_back({std::move(p.relative), std::move(p.digest), p.size});
      if (progress) progress(report.imported.size(), p.size);
    }
    if (moved) return std::unexpected(std::move(*moved));
    return {};
  }

  // How many of `checked`, from the first, stand now where they are about
  // to be recorded (see the class comment), and the failure of the first
  // that does not: a copy replaced is a copy whose check failed; a root or
  // an item folder that no longer stands at its name stops them all (an I/O
  // failure).
  std::pair<std::size_t, std::optional<WarehouseImportError>> still_standing(
      const WarehouseIntakeContext& context, const bdl::WarehouseItem& item,
      const std::vector<PendingCopy>& checked) const {
    const auto same = [](const struct stat& a, const struct stat& b) {
      return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
    };
    const auto moved_away = [&](const std::string& what) {
      return std::pair{std::size_t{0}, std::optional(io_text(what + " no longer stands at its name").error())};
    };
    struct stat held_root {}, held_item {};
    if (::fstat(root_.fd(), &held_root) != 0 || ::fstat(item_.fd(), &held_item) != 0) {
      return {0, io({errno, std::generic_category()}).error()};
    }
    auto named_root = support::foreign_status(context.warehouse_root.path());
    if (!named_root || !*named_root || !same(**named_root, held_root)) return moved_away("the warehouse root");
    auto entry = root_.entry_status(item.folder_name);
    if (!entry || !S_ISDIR(entry->st_mode) || !same(*entry, held_item)) {
      return moved_away("item folder " + item.folder_name);
    }
    std::optional<support::BeneathDir> below;  // the folder of the copies being looked at, when not the item folder
    std::string below_name;
    for (std::size_t i = 0; i < checked.size(); ++i) {
      const auto& p = checked[i];
      const support::BeneathDir* dir = &item_;
      if (!p.folder.empty()) {
        if (!below || below_name != p.folder) {
          below.reset();
          auto opened = item_.open_folder(p.folder);
          if (!opened) return {i, io(beneath_code(opened.error())).error()};
          below.emplace(std::move(*opened));
          below_name = p.folder;
        }
        dir = &*below;
      }
      auto now = dir->entry_status(p.name);
      if (!now) return {i, io(beneath_code(now.error())).error()};
      const auto size = static_cast<std::uint64_t>(now->st_size);
      // Whatever stands there now (a folder, a link, another file) is a copy
      // whose check failed.
      if (!S_ISREG(now->st_mode) || now->st_dev != p.device || now->st_ino != p.inode || size != p.size ||
          now->st_ctim.tv_sec != p.changed.tv_sec || now->st_ctim.tv_nsec != p.changed.tv_nsec) {
        return {i, size_mismatch(p.relative, p.size, size).error()};
      }
    }
    return {checked.size(), std::nullopt};
  }

  // Flushes the folders whose entries this batch changed, so that the names
  // the store is about to record are on disk. Where one fsync commits every
  // earlier change of the file system in order, one fsync of the folder
  // last renamed into commits the files' sizes and blocks (their pages were
  // written), every folder made and every rename. Elsewhere each folder that
  // got a file is flushed, and each folder made on the way to one (and the
  // item folder's entry in the warehouse root) the first time, deepest
  // first.
  std::expected<void, WarehouseImportError> sync_folders() {
    if (one_commit_) {
      const std::string& last = pending_.back().folder;
      return sync_one("folder " + last, folders_.at(last).fd());
    }
    std::set<std::string> to_sync;       // folders below the item folder
    bool root = false;                   // the warehouse root, for the item folder's entry
    for (const auto& p : pending_) {
      to_sync.insert(p.folder);
      for (std::string f = p.folder; entered_.insert(f).second;) {
        if (f.empty()) {
          root = true;
          break;
        }
        f = parent_folder(f);
        to_sync.insert(f);
      }
    }
    std::vector<std::string> deepest_first(to_sync.begin(), to_sync.end());
    std::ranges::stable_sort(deepest_first, std::greater<>{},
                             [](const std::string& f) { return f.empty() ? 0 : 1 + std::ranges::count(f, '/'); });
    for (const auto& f : deepest_first) {
      if (f.empty()) {
        if (auto synced = sync_one("folder ", item_.fd()); !synced) return synced;
        continue;
      }
      if (auto it = folders_.find(f); it != folders_.end()) {
        if (auto synced = sync_one("folder " + f, it->second.fd()); !synced) return synced;
        continue;
      }
      auto opened = item_.open_folder(f);
      if (!opened) return io(beneath_code(opened.error()));
      if (auto synced = sync_one("folder " + f, opened->fd()); !synced) return synced;
    }
    if (root) return sync_one("warehouse root", root_.fd());
    return {};
  }

  static std::expected<void, WarehouseImportError> sync_one(const std::string& what, int fd) {
    if (intake_flush_fault && intake_flush_fault(what)) return io(std::make_error_code(std::errc::io_error));
    if (::fsync(fd) != 0) return io({errno, std::generic_category()});
    return {};
  }

  static const FlushFault& file_flush_fault() {
    static const FlushFault fault = [](std::string_view what) {
      return intake_flush_fault && intake_flush_fault(what);
    };
    return fault;
  }

  // Gives the share back the descriptors this batch took.
  void give_back() {
    if (taken_ != 0) DescriptorShare::process().give(taken_);
    taken_ = 0;
  }

  // Removes every temporary file not yet renamed; errors are ignored.
  void drop_temporaries() {
    held_.drop();
    for (auto& p : pending_) {
      if (p.temp.empty()) continue;
      if (auto it = folders_.find(p.folder); it != folders_.end()) (void)it->second.remove_entry(p.temp);
      p.temp.clear();
    }
  }

  const support::BeneathDir& root_;  // the warehouse root, outlives the batch
  const support::BeneathDir& item_;  // the item folder, outlives the batch
  bool one_commit_;                  // one fsync commits every earlier change (see sync_folders)
  HeldWrites held_;                  // the pending files' data, waited for at close
  std::vector<PendingCopy> pending_;  // in the intake's order
  std::vector<PendingCopy> checked_;  // named, flushed and checked, not yet recorded; before pending_
  std::map<std::string, support::BeneathDir> folders_;  // every pending file's folder, open
  std::uint64_t bytes_ = 0;                             // the pending files' sizes
  std::set<std::string> entered_;  // folders whose own entry was flushed (or is being), for the whole intake
  std::size_t taken_ = 0;          // descriptors taken from the process's share for pending_ and folders_
};

}  // namespace

std::optional<std::string> check_allow_list(const DeliveryIntakeConfig& config,
                                            const std::optional<std::string>& file_name,
                                            const std::filesystem::path& path, std::uint64_t size) {
  if (size > config.max_size) return size_reason(size, config.max_size);
  const std::string name = file_name ? *file_name : path.filename().native();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || !support::is_valid_utf8(name)) {
    return "file name carries no extension to allow-list";
  }
  std::string extension = name.substr(dot + 1);
  for (char& c : extension) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const auto& allowed : config.allowed_extensions) {
    if (extension == allowed) return std::nullopt;
  }
  return "extension \"." + extension + "\" is not in the allowed list";
}

// A source folder's listing is bounded: more entries than this in one
// folder fail the intake rather than filling memory.
constexpr std::size_t kMaxListedSourceEntries = std::size_t{1} << 20;

namespace {

// One folder on the walk's way down: what its listing held, how far the walk
// has gone through it, and which folder it was (so that a folder reopened by
// its names is known to be the one listed).
struct WalkedFolder {
  std::string below;     // its names below the source, "/"-joined ("" for the source)
  std::string relative;  // the same names as the store keeps them, "\\"-joined
  bool representable = true;  // every name on its way is UTF-8
  dev_t device = 0;
  ino_t inode = 0;
  std::vector<support::BeneathEntry> entries;
  std::size_t next = 0;  // the first entry not yet walked
};

}  // namespace

std::expected<void, WarehouseImportError> collect_source_files(const support::BeneathDir& folder,
                                                               const std::string& below,
                                                               std::vector<ImportSourceFile>& files,
                                                               std::vector<SkippedSourceFile>& skipped,
                                                               const CancelPoll& cancelled) {
  // However deep the source nests, the walk holds one folder of it open
  // besides `folder`: the one it lists and descends from. A folder is let go
  // as the walk enters one of its folders; when the walk comes back to it
  // for its next folder, it is opened again below `folder` by its names (no
  // link followed, a path of any length) and must be the very folder listed.
  const auto listed = [&](const support::BeneathDir& dir, WalkedFolder& walked) -> std::expected<void, WarehouseImportError> {
    struct stat st {};
    if (::fstat(dir.fd(), &st) != 0) return io({errno, std::generic_category()});
    auto entries = dir.list(kMaxListedSourceEntries);
    if (!entries) return io(beneath_code(entries.error()));
    walked.device = st.st_dev;
    walked.inode = st.st_ino;
    walked.entries = std::move(*entries);
    return {};
  };
  std::vector<WalkedFolder> way;  // the source at `below`, then each folder on the way down
  WalkedFolder first{.below = below};
  for (const auto& part : std::filesystem::path(below)) {
    if (!first.relative.empty()) first.relative += '\\';
    first.relative += lossy_text(part);
    first.representable = first.representable && support::is_valid_utf8(part.native());
  }
  if (auto read = listed(folder, first); !read) return std::unexpected(read.error());
  way.push_back(std::move(first));
  std::optional<support::BeneathDir> held;  // way.back() when open and not `folder` itself
  while (!way.empty()) {
    WalkedFolder& at = way.back();
    if (at.next == at.entries.size()) {
      way.pop_back();
      held.reset();
      continue;
    }
    const support::BeneathEntry& entry = at.entries[at.next++];
    if (cancelled && cancelled()) return cancelled_err();
    const std::string entry_below = at.below.empty() ? entry.name : at.below + "/" + entry.name;
    const std::string relative =
        (at.relative.empty() ? std::string() : at.relative + '\\') + lossy_text(std::filesystem::path(entry.name));
    const bool representable = at.representable && support::is_valid_utf8(entry.name);
    if (entry.type == support::BeneathEntryType::link || entry.type == support::BeneathEntryType::other) {
      skipped.push_back({relative, std::nullopt, std::string(kLinkReason)});
      continue;
    }
    if (entry.name.find('\\') != std::string::npos) {
      skipped.push_back({relative, std::nullopt, "name holds a backslash"});
      continue;
    }
    if (entry.type == support::BeneathEntryType::folder) {
      if (!held && way.size() > 1) {
        const std::string_view names = std::string_view(at.below).substr(below.empty() ? 0 : below.size() + 1);
        auto again = folder.open_folder(names);
        const auto moved = [&] {
          return io_text("source folder " + lossy_text(at.below) + " was moved while it was walked");
        };
        if (!again) {
          const int e = again.error().error_number;
          if (again.error().is_link() || e == ENOENT || e == ENOTDIR) return moved();
          return io(beneath_code(again.error()));
        }
        struct stat st {};
        if (::fstat(again->fd(), &st) != 0) return io({errno, std::generic_category()});
        if (st.st_dev != at.device || st.st_ino != at.inode) return moved();
        held.emplace(std::move(*again));
      }
      // Entered by its one name, never through a link: one put in its place
      // since the listing is skipped as the link it is.
      auto inner_folder = (held ? *held : folder).open_folder(entry.name);
      if (!inner_folder && inner_folder.error().is_link()) {
        skipped.push_back({relative, std::nullopt, std::string(kLinkReason)});
        continue;
      }
      if (!inner_folder) return io(beneath_code(inner_folder.error()));
      WalkedFolder inner{.below = entry_below, .relative = relative, .representable = representable};
      if (auto read = listed(*inner_folder, inner); !read) return std::unexpected(read.error());
      way.push_back(std::move(inner));
      held.emplace(std::move(*inner_folder));
      continue;
    }
    // The store keeps a copy's relative and stored paths as UTF-8 text, and
    // the item folder is laid out by the relative path: a name that is no
    // UTF-8 cannot be kept as its own bytes, and two such names would merge
    // into one U+FFFD text, one copy overwriting the other.
    if (!representable) return io_text("file name is not valid UTF-8, so it cannot be recorded: " + relative);
    files.push_back({relative, entry_below});
  }
  return {};
}

std::expected<WarehouseImportReport, WarehouseImportError> intake_warehouse_source(
    const WarehouseIntakeContext& context, const support::RootName& source, bool command_form, bool paths_mode,
    const CancelPoll& cancelled, const ExpansionProgress& progress) {
  bdl::BdlStore& store = *context.config.store;
  if (cancelled && cancelled()) return cancelled_err();
  bool single_file = false;
  std::optional<struct stat> judged;  // what the source itself was, in paths mode
  if (paths_mode) {
    auto status = support::foreign_link_status(source.path());
    if (!status) return io(std::error_code(status.error().error_number, std::generic_category()));
    if (!*status) return io(std::make_error_code(std::errc::no_such_file_or_directory));
    if (!S_ISREG((*status)->st_mode) && !S_ISDIR((*status)->st_mode)) return io_text(std::string(kNotOrdinary));
    single_file = S_ISREG((*status)->st_mode);
    judged = *status;
  }
  std::filesystem::path trimmed = source.path();
  while (trimmed.has_relative_path() && trimmed.filename().empty()) trimmed = trimmed.parent_path();
  const std::string display = trimmed.filename().native();
  if (display.empty() || !trimmed.has_relative_path() || !support::is_valid_utf8(display)) {
    return err(ImportKind::no_name, "source folder " + lossy_text(source.path()) + " has no name for the entry");
  }
  auto canonical_source = canonical_path(source.path());
  if (!canonical_source) return io(canonical_source.error());
  // Below the warehouse root every folder and file of the entry is made
  // through the root opened once, with no name followed as a link.
  auto root_dir = support::open_or_make_root(context.warehouse_root);
  if (!root_dir) return io(beneath_code(root_dir.error()));
  auto root = canonical_path(context.warehouse_root.path());
  if (!root) return io(root.error());
  // A folder that holds the warehouse would be copied into itself, growing
  // with every import, whatever the mode.
  if (path_within(*canonical_source, *root) || (!single_file && path_within(*root, *canonical_source))) {
    return err(ImportKind::inside_root,
               "source folder " + lossy_text(source.path()) + " is inside the warehouse root");
  }
  // A folder source is opened once (links in its own name are the user's
  // and followed); the walk and every copy then reach its entries from that
  // open folder, no link on the way or at a name followed, so what is copied
  // is what the walk saw, never what a link put in its place leads to.
  std::optional<support::BeneathDir> source_dir;
  if (!single_file) {
    auto opened = support::BeneathDir::open_root(source);
    if (!opened) return io(beneath_code(opened.error()));
    if (judged) {
      // In paths mode the folder was judged by its own name: a link put there
      // since is not taken for it.
      struct stat st {};
      if (::fstat(opened->fd(), &st) != 0) return io({errno, std::generic_category()});
      if (st.st_dev != judged->st_dev || st.st_ino != judged->st_ino) return io_text(std::string(kNotOrdinary));
    }
    source_dir.emplace(std::move(*opened));
  }
  // The source is walked before the item exists, so that a source the
  // warehouse cannot take (a name it cannot record, a listing that fails)
  // is refused with nothing written.
  WarehouseImportReport report;
  std::vector<ImportSourceFile> files;
  if (single_file) {
    files.push_back({display, ""});
  } else if (auto walked = collect_source_files(*source_dir, "", files, report.skipped, cancelled); !walked) {
    return std::unexpected(walked.error());
  }
  std::ranges::stable_sort(files, {}, &ImportSourceFile::relative_path);
  support::test_hold("warehouse-intake-walked");

  const std::string now = context.config.clock->now_text();
  auto item = bdl::create_warehouse_item(store, bdl::IdSource{}, display, "imported_material", now);
  if (!item) return store_err(item.error());
  // The item folder as text with its separator: a relative path, which the
  // walk found to be UTF-8, joins it as it is.
  const std::string folder_text = lossy_text(context.warehouse_root.path() / item->folder_name / "");
  auto item_dir = root_dir->make_folders(item->folder_name);
  if (!item_dir) return io(beneath_code(item_dir.error()));

  const bool one_commit =
      intake_ordered_journal ? *intake_ordered_journal : support::journal_commits_in_order(item_dir->fd());
  const bool unnamed =
      command_form && (intake_unnamed_files ? *intake_unnamed_files : links_unnamed_files(*item_dir));
  CopyBatch batch(*root_dir, *item_dir, one_commit);
  // Closes the batch, so that what was copied before is recorded, then ends
  // with `failure` (the batch's own failure first, as it came first).
  const auto close_batch = [&](bool record_now = true) {
    return batch.close(context, *item, command_form, cancelled, progress, now, report, record_now);
  };
  const auto end_with = [&](WarehouseImportError failure) -> std::unexpected<WarehouseImportError> {
    if (auto closed = close_batch(); !closed) return std::unexpected(closed.error());
    return std::unexpected(std::move(failure));
  };
  std::vector<char> buffer(std::size_t{1} << 20, '\0');
  support::Hasher hasher;
  ListedFolder listed;
  for (const auto& f : files) {
    if (cancelled && cancelled()) return end_with(cancelled_err().error());
    auto opened = open_listed(source_dir, source, f, listed);
    if (!opened) return end_with(opened.error());
    if (!*opened) {
      report.skipped.push_back({f.relative_path, std::nullopt, std::string(kLinkReason)});
      continue;
    }
    const int in = (*opened)->fd.get();
    const std::uint64_t size = (*opened)->size;
    const std::string_view last_name = std::string_view(f.relative_path).substr(f.relative_path.rfind('\\') + 1);
    std::optional<std::string> name;
    if (support::is_valid_utf8(last_name)) name = std::string(last_name);
    std::optional<std::string> reason;
    if (command_form) {
      if (size > context.config.max_size) reason = size_reason(size, context.config.max_size);
    } else {
      reason = check_allow_list(context.config, name, std::filesystem::path(std::string(last_name)), size);
    }
    if (reason) {
      report.skipped.push_back({f.relative_path, size, *reason});
      continue;
    }
    // A copy that reports its own progress while it runs comes after every
    // earlier file's report, as it would one file at a time.
    if (command_form && (size >> kProgressStepBits) != 0 && !batch.empty()) {
      if (auto closed = close_batch(); !closed) return std::unexpected(closed.error());
    }
    std::string relative_fs = f.relative_path;
    std::ranges::replace(relative_fs, '\\', '/');
    const std::size_t slash = relative_fs.rfind('/');
    PendingCopy copy;
    copy.relative = f.relative_path;
    copy.folder = slash == std::string::npos ? std::string() : relative_fs.substr(0, slash);
    copy.name = slash == std::string::npos ? relative_fs : relative_fs.substr(slash + 1);
    copy.size = size;
    copy.file_name = name;
    copy.stored_path = folder_text + relative_fs;
    if (!batch.make_room(copy.folder)) {
      if (auto closed = close_batch(false); !closed) return std::unexpected(closed.error());
      batch.make_room(copy.folder);
    }
    auto dest_dir = batch.folder(copy.folder);
    if (!dest_dir) return end_with(dest_dir.error());
    support::OwnedFd written;
    if (command_form) {
      // Written with no name where that can be, so that nothing can be put
      // in its place before it takes its own; else under a temporary name.
      if (unnamed) {
        auto made = (*dest_dir)->create_linkable(0644);
        if (!made) return end_with(io(beneath_code(made.error())).error());
        if (*made) written = std::move(**made);
      }
      copy.unnamed = static_cast<bool>(written);
      if (!copy.unnamed) {
        copy.temp = temp_name();
        auto made = (*dest_dir)->create_new(copy.temp, 0644);
        if (!made) return end_with(io(beneath_code(made.error())).error());
        written = std::move(*made);
      }
      auto copied = copy_and_hash_file(written.get(), cancelled, in, size, f.relative_path, progress,
                                       report.imported.size(), buffer, hasher);
      if (!copied) {
        if (!copy.temp.empty()) (void)(*dest_dir)->remove_entry(copy.temp);
        return end_with(copied.error());
      }
      copy.digest = std::move(*copied);
    } else {
      // A new file: one already at the name is removed first, never written
      // through (a hard link there would carry the write elsewhere).
      if (auto dropped = (*dest_dir)->remove_entry(copy.name); !dropped) {
        return end_with(io(beneath_code(dropped.error())).error());
      }
      auto out = (*dest_dir)->create_new(copy.name, 0644);
      if (!out) return end_with(io(beneath_code(out.error())).error());
      if (auto copied = copy_stream(in, out->get()); !copied) return end_with(io(copied.error()).error());
      auto d = inspect_artifact_below(**dest_dir, copy.name);
      if (!d) return end_with(io(d.error()).error());
      copy.digest = *d;
      written = std::move(*out);
    }
    const bool expands = command_form && is_zip_extension(f.relative_path);
    if (auto added = batch.add(std::move(copy), std::move(written)); !added) return end_with(added.error());
    // An archive is expanded from its recorded copy before the next file,
    // as it would be one file at a time.
    if (expands || batch.full()) {
      if (auto closed = close_batch(expands); !closed) return std::unexpected(closed.error());
    }
  }
  if (auto closed = close_batch(); !closed) return std::unexpected(closed.error());
  auto entry = bdl::get_warehouse_item(store, item->warehouse_item_id, bdl::ArtifactMode::use_original_unitypackage);
  if (!entry) return store_err(entry.error());
  if (!*entry) return err(ImportKind::store, "warehouse item " + item->warehouse_item_id + " is gone");
  report.entry = std::move(**entry);
  return report;
}

}  // namespace qor::acquisition
