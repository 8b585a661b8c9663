#pragma once
// Production editors: the one Unity release production works with,
// 2022.3.22f1 or its regional build 2022.3.22f1c1, found and checked through
// the editor verification. Only reads the file system; any thread.

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "orchestrator/production_docs/editor_and_outfits.h"
#include "orchestrator/task_contract.h"
#include "project-manager/editor_verify.h"

namespace qor::host {

inline constexpr std::string_view PRODUCTION_EDITOR_TEXT = "2022.3.22f1";
inline constexpr std::string_view PRODUCTION_EDITOR_REGIONAL_TEXT = "2022.3.22f1c1";

// The editor at `path` (its folder or its executable) when the verification
// with `reader` and `layout` finds an editor whose version text is exactly
// one of the two production texts, as the executable reports it (a blank
// around it or another letter case does not pass; the changeset that follows
// "_" or "-" in a product version is not part of the text). Otherwise
// editor_unavailable with its sentence; the verification's own error is
// dropped. The result's path is the executable.
std::expected<orchestrator::ProductionEditor, orchestrator::AppErrorV1> verify_production_editor(
    std::string_view path, const pm::EditorVersionReader& reader, const pm::EditorLayout& layout);

// Every production editor among `configured` (when given), then the editors
// of each root in `roots` in listing order; failures and unreadable roots are
// left out, a path met twice is kept once (the first), then sorted: builds
// not ending in "c1" first, each group by path in byte order. Never fails.
std::vector<orchestrator::ProductionEditor> list_production_editors_in(const std::optional<std::string>& configured,
                                                                       const std::vector<std::string>& roots,
                                                                       const pm::EditorVersionReader& reader,
                                                                       const pm::EditorLayout& layout);

}  // namespace qor::host
