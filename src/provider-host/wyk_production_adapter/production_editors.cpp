/*
 * Decides whether a Unity editor is one of the two accepted builds, and lists those found among a
 * configured path and some root folders. The verification runs with a wrapper around the caller's
 * reader that keeps the raw version texts. Once it has accepted an editor, the raw text behind its
 * version is compared with the parsed version, which catches differences that trimming hides. A
 * failure at either step gives the same error. The listing sends each candidate through this
 * check, then removes duplicates and sorts.
 */
#include "provider-host/wyk_production_adapter/production_editors.h"

#include <algorithm>
#include <variant>

#include "orchestrator/environment/editor_targets.h"
#include "provider-host/wyk_production_adapter/adapter_errors.h"
#include "support/text.h"

namespace qor::host {

namespace {

// Passes the inner reader's answer through and keeps the texts it gave, so
// that the version text can be checked as the executable wrote it: the
// verification trims what it reads.
class KeepingVersionReader final : public pm::EditorVersionReader {
 public:
  // Holds a reference only, so `inner` must outlive this object.
  explicit KeepingVersionReader(const pm::EditorVersionReader& inner) : inner_(inner) {}
  std::expected<std::vector<std::string>, std::string> read_version(const std::string& executable) const override {
    auto texts = inner_.read_version(executable);
    // A failed read leaves the earlier texts in place. `kept_` is mutable because the interface
    // makes this method const.
    if (texts) kept_ = *texts;
    return texts;
  }
  const std::vector<std::string>& kept() const { return kept_; }

 private:
  const pm::EditorVersionReader& inner_;
  mutable std::vector<std::string> kept_;  // the texts of the last successful read
};

// The reader's text the verification took its version from: the first whose
// trimmed form, or the part before its first blank, "-" or "_", parses.
std::optional<std::string_view> verified_source_text(const std::vector<std::string>& texts) {
  // Follows the order of the texts: with "2022.3.22.0" and then "2022.3.22f1c1_abc", the second is
  // returned if the first does not parse. The result is the untrimmed text and a view into
  // `texts`, valid only as long as they are.
  for (const std::string& raw : texts) {
    const std::string_view text = support::trim_white_space(raw);
    if (orchestrator::parse_unity_version(text)) return raw;
    // Cuts a suffix off before parsing again: "2022.3.22f1_887be4894c44" is tried as
    // "2022.3.22f1".
    if (const auto cut = text.find_first_of(" -_"); cut != std::string_view::npos)
      if (orchestrator::parse_unity_version(text.substr(0, cut))) return raw;
  }
  return std::nullopt;
}

bool is_production_text(std::string_view version, std::string_view raw) {
  if (version != PRODUCTION_EDITOR_TEXT && version != PRODUCTION_EDITOR_REGIONAL_TEXT) return false;
  // Refuses a leading blank or another letter case, which the parsed version alone may no longer
  // show.
  if (!raw.starts_with(version)) return false;
  const std::string_view rest = raw.substr(version.size());
  // For version "2022.3.22f1", the raw "2022.3.22f1_887b" leaves "_887b" and passes, while
  // "2022.3.22f1 " leaves a blank and is refused.
  return rest.empty() || rest.front() == '_' || rest.front() == '-';
}

orchestrator::AppErrorV1 editor_unavailable() {
  return host_wyk_production_error_text("editor_unavailable", wyk_detail::EDITOR_NOT_VERIFIED);
}

}  // namespace

std::expected<orchestrator::ProductionEditor, orchestrator::AppErrorV1> verify_production_editor(
    std::string_view path, const pm::EditorVersionReader& reader, const pm::EditorLayout& layout) {
  // A new wrapper for each call, so texts kept from another editor cannot be mistaken for this
  // one's. It must live until the comparison below, since `raw` points into it.
  const KeepingVersionReader keeping(reader);
  const auto verified = pm::verify_editor_root(std::string(path), keeping, layout);
  if (!verified) return std::unexpected(editor_unavailable());
  const auto raw = verified_source_text(keeping.kept());
  if (!raw || !is_production_text(verified->version.text, *raw)) return std::unexpected(editor_unavailable());
  return orchestrator::ProductionEditor{verified->executable, verified->version.text};
}

std::vector<orchestrator::ProductionEditor> list_production_editors_in(const std::optional<std::string>& configured,
                                                                       const std::vector<std::string>& roots,
                                                                       const pm::EditorVersionReader& reader,
                                                                       const pm::EditorLayout& layout) {
  std::vector<std::string> candidates;
  if (configured) candidates.push_back(*configured);
  for (const std::string& root : roots) {
    const auto listing = orchestrator::list_installed_editors(root);
    // A root whose listing gives the other alternative adds no candidates and does not stop the
    // rest.
    if (const auto* editors = std::get_if<std::vector<orchestrator::InstalledEditor>>(&listing))
      for (const auto& editor : *editors) candidates.push_back(editor.path);
  }
  std::vector<orchestrator::ProductionEditor> kept;
  for (const std::string& candidate : candidates) {
    auto editor = verify_production_editor(candidate, reader, layout);
    if (!editor) continue;
    // Compares executables, not candidate paths, so an editor configured by its folder and found
    // again under a root counts as one.
    const bool seen = std::ranges::any_of(kept, [&](const auto& k) { return k.path == editor->path; });
    if (!seen) kept.push_back(std::move(*editor));
  }
  std::ranges::stable_sort(kept, [](const auto& a, const auto& b) {
    // Of the two texts that pass verification, only the regional one ends in "c1".
    const bool a_regional = a.version.ends_with("c1");
    const bool b_regional = b.version.ends_with("c1");
    if (a_regional != b_regional) return !a_regional;
    return a.path < b.path;
  });
  return kept;
}

}  // namespace qor::host
