#pragma once
// Preview images of a line's work project: which path texts are acceptable,
// which previews a line offers, and where an offered preview lies once it is
// checked. Unity renders previews as PNG files under `.qor/previews/` and
// names them in its results; the desktop shell asks for them one at a time.
//
// A preview path text is ".qor/previews/<folder>/<file>", at most 512 bytes
// in all; each of the two segments is non-empty, begins with an ASCII
// letter, digit, "_" or "-" and holds only those and "."; the file name ends
// in ".png" (lower case). Nothing else is a preview path: not one or three
// segments, not a bare ".png", not ".PNG", not backslashes.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "orchestrator/production_docs/production_run.h"
#include "orchestrator/task_contract.h"
#include "support/fs/beneath_root.h"

namespace qor::orchestrator {

class WykProductionService;

// The largest preview file accepted (640 KiB).
inline constexpr std::uint64_t MAX_PREVIEW_BYTES = 655'360;

// True when `text` is a preview path text (above). Looks at the text only.
bool is_valid_preview_path(std::string_view text);

// The preview path texts `line` offers, in order: the string `path` of each
// element of `result.facts.previews` (when that is an array), then the
// `preview` of each prefab that has one. Duplicates stay.
std::vector<std::string> previews_from_facts(const ProductionRun& line);

// The checked location of the preview `text` in the open work project
// `project`, without reading the file's content:
// - preview_invalid "A preview path is outside the work project's preview
//   folder: <text>" when the text breaks the path rule;
// - preview_missing "<text>: <system error text>" when the file cannot be
//   examined: every name below the project is taken without following a
//   link, so a link at `.qor`, `.qor/previews` or the preview's folder is
//   this error with ELOOP's text;
// - preview_unusable "A preview is not a bounded image file: <text>" when it
//   is a link, a folder, anything but a regular file, empty, or larger than
//   MAX_PREVIEW_BYTES.
// The returned path is the project's path joined with the text. Reads only
// file metadata; any thread.
std::expected<std::filesystem::path, AppErrorV1> read_bounded_preview(const support::BeneathDir& project,
                                                                      std::string_view text);

// The bytes of the preview `text` (checked by read_bounded_preview) of the
// open work project. Each name is taken again below the project without
// following a link, so a link swapped in anywhere on the way after the check
// is refused (preview_unusable), as is anything but a regular file of 1 to
// MAX_PREVIEW_BYTES bytes by fstat of the opened file. A failure to open or
// read is preview_missing with the system's text; content over
// MAX_PREVIEW_BYTES, under 8 bytes or without the PNG signature is
// preview_invalid "The preview file is not a bounded PNG image.".
std::expected<std::string, AppErrorV1> read_preview_bytes(const support::BeneathDir& project, std::string_view text);

// The bytes of preview `text` of line `run_id`: load errors of the line as
// they come; preview_unknown "This run reports another set of previews. Read
// the run again." when the line does not offer the text (no file is touched
// then); project_missing (the system's text) when the line's work project
// cannot be opened below the data folder (a link at `projects` or in its
// place); then read_bounded_preview's errors and read_preview_bytes's. Reads
// only; any thread.
std::expected<std::string, AppErrorV1> read_preview_image(const WykProductionService& service,
                                                          std::string_view run_id, std::string_view text);

}  // namespace qor::orchestrator
