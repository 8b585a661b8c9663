#include "acquisition/warehouse/intake.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>

#include "acquisition/warehouse/fs_checks.h"
#include "bdl-store/artifacts.h"
#include "support/digest.h"
#include "support/fs/beneath_look.h"
#include "support/fs/beneath_root.h"
#include "support/fs/fd_io.h"
#include "support/fs/foreign_files.h"
#include "support/fs/untrusted_file.h"
#include "support/test_hold.h"
#include "support/utf8.h"

namespace qor::acquisition {

namespace {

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

std::string temp_name() { return ".qor-import-" + nanos_hex(1); }

std::error_code beneath_code(const support::BeneathError& e) { return {e.error_number, std::generic_category()}; }

constexpr std::string_view kLinkReason = "links/reparse points are not copied";
constexpr std::string_view kNotOrdinary = "intake requires an ordinary file or folder";

// A listed file, open for its copy: its size is the open file's, and its
// bytes are read from that same descriptor.
struct OpenedSource {
  support::OwnedFd fd;
  std::uint64_t size = 0;
};

// Opens the file the walk listed, below the opened source folder with no link
// followed on the way or at its name, and never blocking on a FIFO. Nothing
// when a link, a FIFO, a device or a socket stands there now (or a link on
// the way): the walk would have skipped it, so it is not copied. A single
// file given as the source is opened by the name it was given, its last name
// not followed; anything but a regular file there refuses the source.
std::expected<std::optional<OpenedSource>, WarehouseImportError> open_listed(
    const std::optional<support::BeneathDir>& folder, const support::RootName& single, const ImportSourceFile& f) {
  support::OwnedFd fd;
  if (!folder) {
    auto file = support::UntrustedFile::open(single);
    if (!file) {
      using K = support::UntrustedReadError::Kind;
      if (file.error().kind == K::link || file.error().kind == K::not_regular) return io_text(std::string(kNotOrdinary));
      return io(std::error_code(file.error().error_number, std::generic_category()));
    }
    fd = support::OwnedFd(::fcntl(file->fd(), F_DUPFD_CLOEXEC, 0));
    if (!fd) return io({errno, std::generic_category()});
  } else {
    auto file = folder->open_for_reading(f.below);
    if (!file) {
      const int e = file.error().error_number;
      if (e == ELOOP || e == EINVAL || e == ENXIO) return std::optional<OpenedSource>();
      return io(beneath_code(file.error()));
    }
    fd = std::move(*file);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return io({errno, std::generic_category()});
  return std::optional<OpenedSource>(OpenedSource{std::move(fd), static_cast<std::uint64_t>(st.st_size)});
}

// The streamed copy of the command forms: into `temp`, digest on the way,
// then renamed onto `destination`.
std::expected<std::string, WarehouseImportError> copy_and_hash_file(
    const support::BeneathDir& folder, const std::string& temp, const CancelPoll& cancelled, int source,
    std::uint64_t reported, const std::string& relative, const ExpansionProgress& progress,
    std::uint64_t files_so_far, const std::string& destination) {
  auto out = folder.create_new(temp, 0644);
  if (!out) return io(beneath_code(out.error()));
  support::Hasher hasher;
  std::vector<char> buffer(1 << 20, '\0');
  std::uint64_t total = 0;
  for (;;) {
    if (cancelled && cancelled()) return cancelled_err();
    auto n = read_some(source, buffer.data(), buffer.size());
    if (!n) return io(n.error());
    if (*n == 0) {
      if (::fsync(out->get()) != 0) return io({errno, std::generic_category()});
      if (const int e = out->close(); e != 0) return io({e, std::generic_category()});
      if (total != reported) return size_mismatch(relative, reported, total);
      if (auto moved = folder.rename(temp, destination); !moved) return io(beneath_code(moved.error()));
      return std::string(support::SHA256_PREFIX) + hasher.finish_hex();
    }
    const std::uint64_t next = total + *n;
    if (next > reported) return size_mismatch(relative, reported, next);
    if (const int e = support::write_all(out->get(), std::string_view(buffer.data(), *n)); e != 0)
      return io({e, std::generic_category()});
    hasher.update(buffer.data(), *n);
    if ((total >> 24) != (next >> 24) && progress) progress(files_so_far, next);
    total = next;
  }
}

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

std::expected<void, WarehouseImportError> collect_source_files(const support::BeneathDir& folder,
                                                               const std::string& below,
                                                               std::vector<ImportSourceFile>& files,
                                                               std::vector<SkippedSourceFile>& skipped,
                                                               const CancelPoll& cancelled) {
  auto entries = folder.list(kMaxListedSourceEntries);
  if (!entries) return io(beneath_code(entries.error()));
  for (const auto& entry : *entries) {
    if (cancelled && cancelled()) return cancelled_err();
    const std::string entry_below = below.empty() ? entry.name : below + "/" + entry.name;
    std::string relative;
    bool representable = true;
    for (const auto& part : std::filesystem::path(entry_below)) {
      if (!relative.empty()) relative += '\\';
      relative += lossy_text(part);
      representable = representable && support::is_valid_utf8(part.native());
    }
    if (entry.type == support::BeneathEntryType::link || entry.type == support::BeneathEntryType::other) {
      skipped.push_back({relative, std::nullopt, std::string(kLinkReason)});
      continue;
    }
    if (entry.name.find('\\') != std::string::npos) {
      skipped.push_back({relative, std::nullopt, "name holds a backslash"});
      continue;
    }
    if (entry.type == support::BeneathEntryType::folder) {
      // Entered by its one name, never through a link: one put in its place
      // since the listing is skipped as the link it is.
      auto inner_folder = folder.open_folder(entry.name);
      if (!inner_folder && inner_folder.error().is_link()) {
        skipped.push_back({relative, std::nullopt, std::string(kLinkReason)});
        continue;
      }
      if (!inner_folder) return io(beneath_code(inner_folder.error()));
      if (auto inner = collect_source_files(*inner_folder, entry_below, files, skipped, cancelled); !inner) return inner;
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
  const std::filesystem::path folder = context.warehouse_root.path() / item->folder_name;
  auto item_dir = root_dir->make_folders(item->folder_name);
  if (!item_dir) return io(beneath_code(item_dir.error()));

  for (const auto& f : files) {
    if (cancelled && cancelled()) return cancelled_err();
    auto opened = open_listed(source_dir, source, f);
    if (!opened) return std::unexpected(opened.error());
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
    std::string relative_fs = f.relative_path;
    std::ranges::replace(relative_fs, '\\', '/');
    const std::filesystem::path destination = folder / relative_fs;
    const std::size_t slash = relative_fs.rfind('/');
    auto dest_dir = item_dir->make_folders(slash == std::string::npos ? "" : relative_fs.substr(0, slash));
    if (!dest_dir) return io(beneath_code(dest_dir.error()));
    const std::string dest_name = slash == std::string::npos ? relative_fs : relative_fs.substr(slash + 1);
    std::string digest;
    if (command_form) {
      const std::string temp = temp_name();
      auto copied = copy_and_hash_file(*dest_dir, temp, cancelled, in, size, f.relative_path, progress,
                                       report.imported.size(), dest_name);
      if (!copied) {
        (void)dest_dir->remove_entry(temp);
        return std::unexpected(copied.error());
      }
      digest = *copied;
    } else {
      // A new file: one already at the name is removed first, never written
      // through (a hard link there would carry the write elsewhere).
      if (auto dropped = dest_dir->remove_entry(dest_name); !dropped) return io(beneath_code(dropped.error()));
      auto out = dest_dir->create_new(dest_name, 0644);
      if (!out) return io(beneath_code(out.error()));
      if (auto copied = copy_stream(in, out->get()); !copied) return io(copied.error());
      if (const int e = out->close(); e != 0) return io({e, std::generic_category()});
      auto d = inspect_artifact_below(*dest_dir, dest_name);
      if (!d) return io(d.error());
      digest = *d;
    }
    auto copied_size = file_size_below(*dest_dir, dest_name);
    if (!copied_size) return io(copied_size.error());
    if (*copied_size != size) return size_mismatch(f.relative_path, size, *copied_size);
    auto registered =
        bdl::register_local_artifact(store, {digest, static_cast<std::int64_t>(size), name, std::nullopt, now});
    if (!registered) return store_err(registered.error());
    if (registered->artifact.inspection_state == bdl::ArtifactInspectionState::untrusted) {
      auto verdict = bdl::set_artifact_verdict(store, digest, bdl::ArtifactInspectionState::inspected, now, std::nullopt);
      if (!verdict) return store_err(verdict.error());
    }
    auto copy = bdl::add_artifact_copy(store, bdl::IdSource{}, item->warehouse_item_id, digest, f.relative_path,
                                       lossy_text(destination), bdl::ArtifactRole::original, now);
    if (!copy) return store_err(copy.error());
    if (command_form && is_zip_extension(f.relative_path)) {
      report.expansions.push_back(expand_archive(store, context.warehouse_root, *copy, now, cancelled, progress));
    }
    report.imported.push_back({f.relative_path, digest, size});
    if (progress) progress(report.imported.size(), size);
  }
  auto entry = bdl::get_warehouse_item(store, item->warehouse_item_id, bdl::ArtifactMode::use_original_unitypackage);
  if (!entry) return store_err(entry.error());
  if (!*entry) return err(ImportKind::store, "warehouse item " + item->warehouse_item_id + " is gone");
  report.entry = std::move(**entry);
  return report;
}

}  // namespace qor::acquisition
