// The warehouse's own reading of a ZIP archive before anything of it is
// written: the walk of the local headers against the central directory, the
// decoding of entry names (UTF-8 as it is, else CP932, else CP437; the
// UTF-8 flag of an entry does not change the bytes read), the path rules,
// and the planning pass of an expansion. Whatever the bytes:
//  - a decoded name is UTF-8, and a name that is UTF-8 is kept as it is;
//  - a normalised path keeps every path rule and normalises to itself;
//  - the header walk yields at most as many names as the directory claims;
//  - a plan names every entry once, in directory order, with paths that keep
//    the rules, differ ignoring case, never lie below a file entry, and
//    declare at most 8 GiB in all; a refusal is one of the planner's codes.
// The whole input is also tried as one entry name.

#include <sys/mman.h>
#include <unistd.h>
#include <zip.h>

#include <set>

#include "acquisition/warehouse/zip_intake.h"
#include "acquisition/warehouse/zip_local_headers.h"
#include "fuzz_check.h"
#include "fuzz_entry.h"
#include "support/text.h"
#include "support/utf8.h"

namespace qor::fuzz::zip_entries_target {

namespace acq = qor::acquisition;

namespace {

void check_path_rules(std::string_view path) {
  qor::fuzz::check(!path.empty() && path.size() <= 2048, "normalised path length", path);
  qor::fuzz::check(qor::support::is_valid_utf8(path), "normalised path is not UTF-8", path);
  qor::fuzz::check(path.find('\\') == std::string_view::npos, "backslash kept", path);
  qor::fuzz::check(path.front() != '/' && path.back() != '/', "path starts or ends with a slash", path);
  std::size_t start = 0;
  for (;;) {
    const auto slash = path.find('/', start);
    const std::string_view seg = path.substr(start, slash == std::string_view::npos ? slash : slash - start);
    qor::fuzz::check(!seg.empty() && seg != "." && seg != "..", "empty or dot segment", path);
    qor::fuzz::check(seg.back() != ' ' && seg.back() != '.', "segment ends with a space or a dot", path);
    qor::fuzz::check(seg.find_first_of(":*?\"<>|") == std::string_view::npos, "forbidden character kept", path);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  auto again = acq::normalize_entry_path(path);
  qor::fuzz::check(again && *again == path, "normalised path does not normalise to itself", path);
}

void check_name(std::string_view raw) {
  const std::string decoded = acq::decode_entry_name(raw);
  qor::fuzz::check(qor::support::is_valid_utf8(decoded), "decoded name is not UTF-8", decoded);
  if (qor::support::is_valid_utf8(raw)) qor::fuzz::check(decoded == raw, "UTF-8 name changed", decoded);
  auto path = acq::normalize_entry_path(decoded);
  if (!path) {
    qor::fuzz::check(path.error() == "zip_unsafe_path", "path refusal code", path.error());
    return;
  }
  check_path_rules(*path);
}

bool planner_code(const std::string& code) {
  static const std::set<std::string> codes = {"zip_invalid",    "zip_limit_exceeded", "zip_encrypted",
                                              "zip_unsafe_path", "zip_path_collision"};
  return codes.contains(code);
}

void check_plan(const std::vector<acq::ExpansionPlanEntry>& plan, std::uint64_t entries) {
  qor::fuzz::check(plan.size() == entries, "plan leaves out entries");
  std::set<std::string> lowered;
  std::set<std::string> files;
  std::uint64_t declared = 0;
  for (std::size_t i = 0; i < plan.size(); ++i) {
    const auto& e = plan[i];
    qor::fuzz::check(e.index == i, "plan out of directory order", e.path);
    check_path_rules(e.path);
    qor::fuzz::check(lowered.insert(qor::support::to_lowercase(e.path)).second, "paths collide ignoring case", e.path);
    if (!e.directory) files.insert(qor::support::to_lowercase(e.path));
    qor::fuzz::check(e.declared <= acq::ZIP_MAX_BYTES - declared, "declared sizes above the limit", e.path);
    declared += e.declared;
  }
  for (const auto& e : plan) {
    const std::string lower = qor::support::to_lowercase(e.path);
    for (auto slash = lower.find('/'); slash != std::string::npos; slash = lower.find('/', slash + 1)) {
      qor::fuzz::check(!files.contains(lower.substr(0, slash)), "entry below a file entry", e.path);
    }
  }
}

// The input as the bytes of a file, readable through a descriptor.
int archive_fd(const std::uint8_t* data, std::size_t size) {
  const int fd = ::memfd_create("archive", MFD_CLOEXEC);
  if (fd < 0) return -1;
  for (std::size_t done = 0; done < size;) {
    const ssize_t n = ::write(fd, data + done, size - done);
    if (n <= 0) {
      ::close(fd);
      return -1;
    }
    done += static_cast<std::size_t>(n);
  }
  return fd;
}

void check_archive(int fd) {
  const int owned = ::dup(fd);  // libzip closes the descriptor it is given
  if (owned < 0) return;
  int error = 0;
  zip_t* za = zip_fdopen(owned, ZIP_RDONLY, &error);
  if (!za) {
    ::close(owned);
    return;
  }
  const zip_int64_t entries = zip_get_num_entries(za, 0);
  if (entries >= 0 && static_cast<std::uint64_t>(entries) <= acq::ZIP_MAX_ENTRIES) {
    // The walk alone: never more names than the directory claims.
    if (auto headers = acq::ZipLocalHeaders::find(fd, static_cast<std::uint64_t>(entries))) {
      std::uint64_t names = 0;
      while (auto name = headers->next()) {
        qor::fuzz::check(++names <= static_cast<std::uint64_t>(entries), "walk yields more names than entries");
        check_name(*name);
      }
    }
  }
  auto plan = acq::plan_archive_entries(za, fd, nullptr);
  if (plan) {
    check_plan(*plan, static_cast<std::uint64_t>(entries));
  } else {
    qor::fuzz::check(planner_code(plan.error()), "unknown planner code", plan.error());
  }
  zip_discard(za);
}

}  // namespace

QOR_FUZZ_TARGET(zip_entries, data, size) {
  check_name(std::string_view(reinterpret_cast<const char*>(data), size));
  const int fd = archive_fd(data, size);
  if (fd < 0) return 0;
  check_archive(fd);
  ::close(fd);
  return 0;
}

}  // namespace qor::fuzz::zip_entries_target
