#include "project-manager/project_tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/file_lock.h"
#include "support/fs/beneath_root.h"
#include "support/fs/file_copy.h"
#include "support/utf8.h"
#include "support/fs/entry_followed.h"

namespace qor::pm {

namespace fs = std::filesystem;

namespace {

std::string failure(std::string_view operation, const fs::path& path, int error_number) {
  return std::string(operation) + " " + path.string() + ": " + platform::os_error_text(error_number);
}

// Calls `visit(name)` for each entry of the open folder `folder` but "."
// and "..", in listing order, until it returns an error or false.
template <class Visit>
std::expected<void, std::string> for_each_entry(const support::BeneathDir& folder, Visit&& visit) {
  auto entries = folder.list();
  if (!entries) return std::unexpected(failure("list folder", folder.path(), entries.error().error_number));
  for (const support::BeneathEntry& entry : *entries) {
    auto r = visit(std::string_view(entry.name));
    if (!r) return std::unexpected(std::move(r.error()));
    if (!*r) return {};
  }
  return {};
}

// The entry `name` of the open folder `folder` itself (a link as a link).
std::expected<struct stat, std::string> link_status(const support::BeneathDir& folder, std::string_view name) {
  const std::string own(name);
  auto st = folder.status(own);
  if (!st) return std::unexpected(failure("read metadata of", folder.path() / own, st.error().error_number));
  if (!*st) return std::unexpected(failure("read metadata of", folder.path() / own, ENOENT));
  return **st;
}

// The folder `name` of the open source folder `folder`, never through a link.
std::expected<support::BeneathDir, std::string> source_folder(const support::BeneathDir& folder, std::string_view name) {
  auto opened = folder.open_folder(name);
  if (!opened) return std::unexpected(failure("list folder", folder.path() / std::string(name), opened.error().error_number));
  return std::move(*opened);
}

// The folder `name` (raw bytes) in `folder`, made when missing; a link in
// its place is refused, never followed.
std::expected<support::BeneathDir, std::string> target_folder(const support::BeneathDir& folder,
                                                              std::string_view name) {
  auto made = folder.make_folders(name, 0777);
  if (!made) return std::unexpected(made.error().message);
  return std::move(*made);
}

bool stop_asked(const TreeCopyStop& stop) { return stop && stop(); }

// Copies the regular file that the entry `name` of the open folder `from`
// leads to (a link followed) into the new file of that name in `folder`; the
// bytes written, or none when `stop` answered true. The source is opened
// without blocking and its type is taken from the descriptor: a FIFO would
// hold a plain open until a writer came, and a FIFO or a device has no
// content of its own to copy.
TreeCopied copy_file_content(const support::BeneathDir& from, std::string_view name, const support::BeneathDir& folder,
                             const TreeCopyStop& stop) {
  const std::string own(name);
  const fs::path source = from.path() / own;
  const fs::path target = folder.path() / own;
  const std::string operation = "copy file " + source.string() + " to";
  const auto fail = [&](int e) { return std::unexpected(failure(operation, target, e)); };
  auto in = support::open_entry_followed(from, own);
  if (!in) {
    if (in.error().kind != support::UntrustedReadError::Kind::not_regular) return fail(in.error().error_number);
    if (in.error().error_number == EISDIR) return fail(EISDIR);
    return std::unexpected(operation + " " + target.string() + ": not a regular file");
  }
  struct stat st {};
  if (fstat(in->fd(), &st) != 0) return fail(errno);
  auto out = folder.create_new(name, st.st_mode & 0777);
  if (!out) return fail(out.error().error_number);
  std::uint64_t total = 0;
  const int error = support::copy_file_bytes(in->fd(), out->get(), stop ? support::CopyStop(stop) : support::CopyStop(),
                                             &total);
  if (error == ECANCELED) return std::optional<std::uint64_t>();
  if (error != 0) return fail(error);
  if (const int e = out->close(); e != 0) return fail(e);
  return std::optional<std::uint64_t>(total);
}

std::expected<std::uint64_t, std::string> measure(const support::BeneathDir& folder,
                                                  std::vector<std::string>* top_levels) {
  std::uint64_t total = 0;
  auto listed = for_each_entry(folder, [&](std::string_view name) -> std::expected<bool, std::string> {
    if (is_excluded_import_entry(name)) return true;
    auto st = link_status(folder, name);
    if (!st) return std::unexpected(st.error());
    if (S_ISDIR(st->st_mode)) {
      auto below = source_folder(folder, name);
      if (!below) return std::unexpected(below.error());
      auto inner = measure(*below, nullptr);
      if (!inner) return std::unexpected(inner.error());
      total += *inner;
    } else {
      total += static_cast<std::uint64_t>(st->st_size);
    }
    if (top_levels) top_levels->push_back(support::to_utf8_lossy(name));
    return true;
  });
  if (!listed) return std::unexpected(listed.error());
  return total;
}

// Copies the entries of `source` into `target`, names as bytes: a name
// that is no UTF-8 lands under its own bytes, so two such names never merge
// into one. Only `top_levels` holds text, for the receipt.
TreeCopied copy_tree(const support::BeneathDir& source, const support::BeneathDir& target,
                     std::vector<std::string>* top_levels, const TreeCopyStop& stop) {
  std::uint64_t total = 0;
  bool stopped = false;
  auto listed = for_each_entry(source, [&](std::string_view name) -> std::expected<bool, std::string> {
    if (is_excluded_import_entry(name)) return true;
    if (stop_asked(stop)) return !(stopped = true);
    auto st = link_status(source, name);
    if (!st) return std::unexpected(st.error());
    TreeCopied copied;
    if (S_ISDIR(st->st_mode)) {
      auto from = source_folder(source, name);
      if (!from) return std::unexpected(from.error());
      auto folder = target_folder(target, name);
      if (!folder) return std::unexpected(folder.error());
      copied = copy_tree(*from, *folder, nullptr, stop);
    } else {
      copied = copy_file_content(source, name, target, stop);
    }
    if (!copied) return std::unexpected(copied.error());
    if (!*copied) return !(stopped = true);
    total += **copied;
    if (top_levels) top_levels->push_back(support::to_utf8_lossy(name));
    return true;
  });
  if (!listed) return std::unexpected(listed.error());
  if (stopped) return std::optional<std::uint64_t>();
  return std::optional<std::uint64_t>(total);
}

std::expected<void, std::string> copy_template(const support::BeneathDir& source, const support::BeneathDir& target) {
  return for_each_entry(source, [&](std::string_view name) -> std::expected<bool, std::string> {
    auto st = link_status(source, name);
    if (!st) return std::unexpected(st.error());
    if (S_ISLNK(st->st_mode)) return true;
    if (S_ISDIR(st->st_mode)) {
      auto from = source_folder(source, name);
      if (!from) return std::unexpected(from.error());
      auto folder = target_folder(target, name);
      if (!folder) return std::unexpected(folder.error());
      if (auto inner = copy_template(*from, *folder); !inner) return std::unexpected(inner.error());
      return true;
    }
    auto copied = copy_file_content(source, name, target, {});
    if (!copied) return std::unexpected(copied.error());
    return true;
  });
}

}  // namespace

bool is_excluded_import_entry(std::string_view name) {
  return std::ranges::find(IMPORT_EXCLUDED_ENTRIES, name) != std::end(IMPORT_EXCLUDED_ENTRIES);
}

std::expected<support::BeneathDir, std::string> open_copy_source(const support::RootName& source) {
  auto root = support::BeneathDir::open_root(source);
  if (!root) return std::unexpected(failure("list folder", source.path(), root.error().error_number));
  return std::move(*root);
}

std::expected<std::uint64_t, std::string> measure_copy_scope(const support::BeneathDir& folder,
                                                             std::vector<std::string>& top_levels) {
  return measure(folder, &top_levels);
}

TreeCopied copy_project_tree(const support::BeneathDir& source, const support::BeneathDir& target,
                             std::vector<std::string>& top_levels, const TreeCopyStop& stop) {
  return copy_tree(source, target, &top_levels, stop);
}

std::expected<void, std::string> copy_template_tree(const support::BeneathDir& source,
                                                    const support::BeneathDir& target) {
  return copy_template(source, target);
}

}  // namespace qor::pm
