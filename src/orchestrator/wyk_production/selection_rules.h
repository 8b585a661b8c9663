#pragma once
// The avatar and outfit selection a line may be assembled with, checked
// against what Unity last observed in its work project (the line's
// `prefabs`, and the selection found at `result.facts.observedSelection`).
// Every refusal is a production error with the rule's sentence. Pure; any
// thread.

#include <expected>
#include <optional>

#include "orchestrator/production_docs/production_run.h"
#include "orchestrator/task_contract.h"

namespace qor::orchestrator {

inline constexpr std::size_t MAX_SELECTED_OUTFITS = 64;
inline constexpr std::size_t MAX_SWITCH_LABEL_CHARS = 80;

// The selection the last Unity check reported: absent (facts or member
// missing or null), unreadable (not an AssemblySelection) or readable.
struct ObservedSelection {
  enum class State { absent, unreadable, readable };
  State state = State::absent;
  std::optional<AssemblySelection> selection;  // set when readable
};

// The observed selection of `line`.
ObservedSelection read_observed_selection(const ProductionRun& line);

// The rules for `selection` on `line`: an unreadable observed selection
// needs inspection; the avatar counts as changed when none was observed or
// its prefab differs; then validate_assembly_selection and, when the avatar
// stays, check_kept_outfits.
std::expected<void, AppErrorV1> check_selection_against_line(const ProductionRun& line,
                                                             const AssemblySelection& selection);

// Phase, avatar, outfit count, each outfit (source, candidate, scripts,
// switch label, binding) and, for a changed avatar, every explicit outfit
// input selected.
std::expected<void, AppErrorV1> validate_assembly_selection(const ProductionRun& line,
                                                            const AssemblySelection& selection, bool avatar_changed);

// Outfits already built in stay: none dropped, none moved to another prefab,
// no switch label cleared.
std::expected<void, AppErrorV1> check_kept_outfits(const AssemblySelection& observed,
                                                   const AssemblySelection& selection);

// True only when a readable observed selection names another avatar prefab.
bool observed_avatar_differs(const ProductionRun& line, const AssemblySelection& selection);

}  // namespace qor::orchestrator
