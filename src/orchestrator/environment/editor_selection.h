#pragma once
// Which Unity editor production jobs use: the configured one, else the
// production-target editor of the editors folder, else why there is none.
// A pure decision over values the start-up gathered; it touches nothing.

#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "orchestrator/environment/editor_targets.h"

namespace qor::orchestrator {

struct EditorSelectionFailure {
  struct NotDetected {
    friend bool operator==(const NotDetected&, const NotDetected&) = default;
  };
  struct NoProductionTarget {
    std::vector<std::string> observed_versions;  // every listed editor's text, in listing order
    friend bool operator==(const NoProductionTarget&, const NoProductionTarget&) = default;
  };
  struct DetectionFailed {
    std::string reason;  // the listing's read error
    friend bool operator==(const DetectionFailed&, const DetectionFailed&) = default;
  };
  std::variant<NotDetected, NoProductionTarget, DetectionFailed> value;
  friend bool operator==(const EditorSelectionFailure&, const EditorSelectionFailure&) = default;
};

struct EditorSelection {
  struct Configured {
    std::string path;  // as configured, unchanged
    friend bool operator==(const Configured&, const Configured&) = default;
  };
  struct Found {
    InstalledEditor editor;
    friend bool operator==(const Found&, const Found&) = default;
  };
  struct Unavailable {
    EditorSelectionFailure failure;
    friend bool operator==(const Unavailable&, const Unavailable&) = default;
  };
  std::variant<Configured, Found, Unavailable> value;
  friend bool operator==(const EditorSelection&, const EditorSelection&) = default;
};

// A configured path wins without looking at the listing; otherwise the first
// listed editor whose version classifies as the production target (a China
// build does not); otherwise NotDetected, DetectionFailed or
// NoProductionTarget after the listing. Cannot fail.
EditorSelection select_production_editor(const std::optional<std::string>& configured,
                                         const EditorListing& listing);

// The failure as the start-up notice writes it: `NotDetected`,
// `NoProductionTarget { observed_versions: ["a", "b"] }` or
// `DetectionFailed { reason: "…" }`, with \" \\ \n \r \t \0 escapes and
// \u{hex} for other characters that do not print.
std::string editor_selection_failure_text(const EditorSelectionFailure& failure);

}  // namespace qor::orchestrator
