#include "orchestrator/wyk_production/previews.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <memory>

#include "orchestrator/io_error.h"
#include "orchestrator/wyk_production/errors.h"

namespace qor::orchestrator {

namespace {

constexpr std::string_view kPreviewPrefix = ".qor/previews/";
constexpr std::size_t kMaxPreviewPathBytes = 512;

bool preview_segment_byte(char c, bool first) {
  const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  return plain || (!first && c == '.');
}

bool is_preview_segment(std::string_view segment) {
  if (segment.empty() || !preview_segment_byte(segment.front(), true)) return false;
  return std::ranges::all_of(segment, [](char c) { return preview_segment_byte(c, false); });
}

// The canonical form of `path`, or the system's error number.
std::expected<std::filesystem::path, int> canonical_preview_path(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) return std::unexpected(errno);
  return std::filesystem::path(resolved.get());
}

// True when `path` is `root` or lies below it, compared by whole components.
bool lies_under(const std::filesystem::path& path, const std::filesystem::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // the empty last element of a root ending in "/"
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

AppErrorV1 preview_not_bounded_error(std::string_view text) {
  return production_error("preview_unusable", "A preview is not a bounded image file: " + std::string(text));
}

AppErrorV1 preview_unreadable_error(std::string_view text, int error_number) {
  return preview_missing_error(text, IoError{IoErrorKind::other, error_number, os_error_text(error_number)});
}

}  // namespace

bool is_valid_preview_path(std::string_view text) {
  if (text.size() > kMaxPreviewPathBytes || !text.starts_with(kPreviewPrefix)) return false;
  const std::string_view rest = text.substr(kPreviewPrefix.size());
  const auto slash = rest.find('/');
  if (slash == std::string_view::npos) return false;
  const std::string_view folder = rest.substr(0, slash);
  const std::string_view file = rest.substr(slash + 1);
  return is_preview_segment(folder) && is_preview_segment(file) && file.size() >= 4 && file.ends_with(".png");
}

std::vector<std::string> previews_from_facts(const ProductionRun& line) {
  std::vector<std::string> offered;
  const codec::Value* previews = nullptr;
  if (line.result.is_object()) {
    const auto facts = line.result.find("facts");
    if (facts != line.result.end() && facts->is_object()) {
      const auto found = facts->find("previews");
      if (found != facts->end()) previews = &*found;
    }
  }
  if (previews && previews->is_array()) {
    for (const auto& entry : *previews) {
      if (!entry.is_object()) continue;
      const auto path = entry.find("path");
      if (path != entry.end() && path->is_string()) offered.push_back(path->get<std::string>());
    }
  }
  for (const auto& prefab : line.prefabs) {
    if (prefab.preview) offered.push_back(*prefab.preview);
  }
  return offered;
}

std::expected<std::filesystem::path, AppErrorV1> read_bounded_preview(std::string_view project_root,
                                                                      std::string_view text) {
  if (!is_valid_preview_path(text)) return std::unexpected(preview_outside_folder_error(text));
  if (project_root.find('\0') != std::string_view::npos) {
    return std::unexpected(production_error("project_missing", os_error_text(EINVAL)));
  }
  const auto root = canonical_preview_path(std::string(project_root));
  if (!root) return std::unexpected(production_error("project_missing", os_error_text(root.error())));

  // The text's own segments, joined one by one: the rule above leaves no "."
  // or ".." segment and no separator but "/".
  const std::filesystem::path candidate = *root / std::string(text);
  struct stat entry {};
  if (::lstat(candidate.c_str(), &entry) != 0) return std::unexpected(preview_unreadable_error(text, errno));
  if (!S_ISREG(entry.st_mode) || entry.st_size <= 0 ||
      static_cast<std::uint64_t>(entry.st_size) > MAX_PREVIEW_BYTES) {
    return std::unexpected(preview_not_bounded_error(text));
  }
  const auto resolved = canonical_preview_path(candidate.string());
  if (!resolved) return std::unexpected(preview_unreadable_error(text, resolved.error()));
  if (!lies_under(*resolved, *root)) return std::unexpected(preview_outside_folder_error(text));
  return *resolved;
}

}  // namespace qor::orchestrator
