/*
 * Decides which editor to use from a configured path and a finished listing, and renders the
 * reason when there is none. The decision tries its sources in a fixed order and returns at the
 * first that settles it. The text function takes the failure held by an unavailable result and
 * quotes its strings so that control and invisible characters show up as escapes.
 */
#include "orchestrator/environment/editor_selection.h"

#include <unicode/uchar.h>

#include "support/utf8.h"

namespace qor::orchestrator {

namespace {

// Characters written as \u{hex}: controls, format characters, unassigned and
// private-use code points, separators other than the space, and combining
// marks that would attach to the quote or the previous character.
bool prints(char32_t cp) {
  // The plain space is itself a space separator, so it has to be accepted before the switch
  // rejects that category.
  if (cp == U' ') return true;
  switch (u_charType(static_cast<UChar32>(cp))) {
    case U_CONTROL_CHAR:
    case U_FORMAT_CHAR:
    case U_SURROGATE:
    case U_PRIVATE_USE_CHAR:
    case U_UNASSIGNED:
    case U_SPACE_SEPARATOR:
    case U_LINE_SEPARATOR:
    case U_PARAGRAPH_SEPARATOR:
      return false;
    default:
      return !u_hasBinaryProperty(static_cast<UChar32>(cp), UCHAR_GRAPHEME_EXTEND);
  }
}

// Works by code point, not by byte, so printable non-ASCII text such as é is copied unchanged.
void append_quoted(std::string_view text, std::string& out) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  for (const auto& c : support::Utf8View(text)) {
    switch (c.code_point) {
      // Each continue moves on to the next character of the loop, so a short escape never reaches
      // the printing test below.
      case U'"': out += "\\\""; continue;
      case U'\\': out += "\\\\"; continue;
      case U'\n': out += "\\n"; continue;
      case U'\r': out += "\\r"; continue;
      case U'\t': out += "\\t"; continue;
      case U'\0': out += "\\0"; continue;
      default: break;
    }
    if (prints(c.code_point)) {
      support::append_utf8(out, c.code_point);
      continue;
    }
    std::string digits;
    for (char32_t v = c.code_point; v != 0 || digits.empty(); v >>= 4) digits.insert(digits.begin(), hex[v & 15]);
    out += "\\u{" + digits + "}";
  }
  out += '"';
}

}  // namespace

EditorSelection select_production_editor(const std::optional<std::string>& configured,
                                         const EditorListing& listing) {
  using Failure = EditorSelectionFailure;
  // Only the presence of a value counts, so an empty configured string also wins.
  if (configured) return {EditorSelection::Configured{*configured}};
  if (std::holds_alternative<NoEditors>(listing)) {
    return {EditorSelection::Unavailable{Failure{Failure::NotDetected{}}}};
  }
  if (const auto* failed = std::get_if<EditorsReadFailure>(&listing)) {
    return {EditorSelection::Unavailable{Failure{Failure::DetectionFailed{failed->message}}}};
  }
  // The other two alternatives have returned above, so this get cannot throw.
  const auto& editors = std::get<std::vector<InstalledEditor>>(listing);
  for (const auto& editor : editors) {
    if (classify_editor_target(editor.version).target_class == EditorTargetClass::production_target) {
      return {EditorSelection::Found{editor}};
    }
  }
  Failure::NoProductionTarget none;
  // Reached only when no editor matched, so the list names every editor that was turned down.
  for (const auto& editor : editors) none.observed_versions.push_back(editor.version.text);
  return {EditorSelection::Unavailable{Failure{std::move(none)}}};
}

std::string editor_selection_failure_text(const EditorSelectionFailure& failure) {
  using Failure = EditorSelectionFailure;
  if (std::holds_alternative<Failure::NotDetected>(failure.value)) return "NotDetected";
  std::string out;
  if (const auto* none = std::get_if<Failure::NoProductionTarget>(&failure.value)) {
    out = "NoProductionTarget { observed_versions: [";
    for (std::size_t i = 0; i < none->observed_versions.size(); ++i) {
      if (i) out += ", ";
      append_quoted(none->observed_versions[i], out);
    }
    out += "] }";
    return out;
  }
  out = "DetectionFailed { reason: ";
  append_quoted(std::get<Failure::DetectionFailed>(failure.value).reason, out);
  out += " }";
  return out;
}

}  // namespace qor::orchestrator
