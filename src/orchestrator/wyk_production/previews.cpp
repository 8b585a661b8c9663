#include "orchestrator/wyk_production/previews.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "orchestrator/io_error.h"
#include "orchestrator/wyk_production/errors.h"
#include "orchestrator/wyk_production/line_store.h"
#include "support/fs/beneath_root.h"
#include "support/fs/untrusted_file.h"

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

AppErrorV1 preview_not_bounded_error(std::string_view text) {
  return production_error("preview_unusable", "A preview is not a bounded image file: " + std::string(text));
}

AppErrorV1 preview_unreadable_error(std::string_view text, int error_number) {
  return preview_missing_error(text, IoError{IoErrorKind::other, error_number, os_error_text(error_number)});
}

AppErrorV1 preview_not_png_error() {
  return production_error("preview_invalid", "The preview file is not a bounded PNG image.");
}

// A refused link or non-folder on the way is the preview's fault; any other
// failure is the system's.
AppErrorV1 preview_open_error(std::string_view text, int error_number) {
  if (error_number == ELOOP || error_number == ENOTDIR || error_number == EISDIR) {
    return preview_not_bounded_error(text);
  }
  return production_error("preview_missing", os_error_text(error_number));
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

std::expected<std::filesystem::path, AppErrorV1> read_bounded_preview(const support::BeneathDir& project,
                                                                      std::string_view text) {
  if (!is_valid_preview_path(text)) return std::unexpected(preview_outside_folder_error(text));
  // The text's own segments, each taken below the project without following
  // a link: the rule above leaves no "." or ".." segment and no separator
  // but "/". A link at `.qor`, `.qor/previews` or the preview's folder is
  // ELOOP, a preview outside its folder wherever the link points; the file
  // itself is examined as itself.
  auto entry = project.status(text);
  if (!entry && entry.error().is_link()) return std::unexpected(preview_outside_folder_error(text));
  if (!entry) return std::unexpected(preview_unreadable_error(text, entry.error().error_number));
  if (!entry->has_value()) return std::unexpected(preview_unreadable_error(text, ENOENT));
  if (!S_ISREG((*entry)->st_mode) || (*entry)->st_size <= 0 ||
      static_cast<std::uint64_t>((*entry)->st_size) > MAX_PREVIEW_BYTES) {
    return std::unexpected(preview_not_bounded_error(text));
  }
  return project.path() / std::string(text);
}

std::expected<std::string, AppErrorV1> read_preview_bytes(const support::BeneathDir& project, std::string_view text) {
  // Taken again below the project: a link met on the way now was put there
  // after the check, and is refused as any link is.
  auto file = support::UntrustedFile::open_beneath(project, text);
  if (!file) {
    using Kind = support::UntrustedReadError::Kind;
    if (file.error().kind == Kind::not_regular) return std::unexpected(preview_not_bounded_error(text));
    return std::unexpected(preview_open_error(text, file.error().error_number));
  }
  if (file->size() == 0 || file->size() > MAX_PREVIEW_BYTES) return std::unexpected(preview_not_bounded_error(text));
  // One byte over the limit tells a file that grew since the fstat.
  auto bytes = file->read_all(MAX_PREVIEW_BYTES);
  static constexpr std::string_view kPngSignature("\x89PNG\r\n\x1a\n", 8);
  if (!bytes && bytes.error().kind == support::UntrustedReadError::Kind::too_large)
    return std::unexpected(preview_not_png_error());
  if (!bytes) return std::unexpected(production_error("preview_missing", os_error_text(bytes.error().error_number)));
  if (!bytes->starts_with(kPngSignature)) return std::unexpected(preview_not_png_error());
  return std::move(*bytes);
}

std::expected<std::string, AppErrorV1> read_preview_image(const WykProductionService& service,
                                                          std::string_view run_id, std::string_view text) {
  auto line = load_line(service, run_id);
  if (!line) return std::unexpected(line.error());
  const auto offered = previews_from_facts(*line);
  if (std::ranges::find(offered, text) == offered.end()) {
    return std::unexpected(
        production_error("preview_unknown", "This run reports another set of previews. Read the run again."));
  }
  // The work project below the data folder: a link at `projects` or in the
  // project's place is project_missing with ELOOP's text.
  auto project = service.open_line_project(*line);
  if (!project) return std::unexpected(production_error("project_missing", os_error_text(project.error().error_number)));
  auto location = read_bounded_preview(*project, text);
  if (!location) return std::unexpected(location.error());
  return read_preview_bytes(*project, text);
}

}  // namespace qor::orchestrator
