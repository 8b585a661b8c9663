/*
 * Describes the request records to the codec and decides whether a decoded intent may be used. The
 * member tables fix which keys a record has, which may be absent and in what order they are
 * written. They set no limits on the values, so a decoded intent still has to pass
 * validate_deployment_intent, which checks the purposes first and then tests the editor root one
 * folder name at a time. Normalising and writing are separate steps that do not validate. The only
 * state kept is the tables, each built on first use.
 */
#include "orchestrator/deployment/intent.h"

#include <algorithm>
#include <array>

#include "orchestrator/environment/locations.h"
#include "support/utf8.h"

namespace qor::codec {

using orchestrator::DeploymentIntent;
using orchestrator::ExecuteParams;
using orchestrator::PlanParams;
using orchestrator::ScenarioSopParams;

// Member order is the order of the written keys and also the position of each value when the
// record arrives as an array, so reordering these lines changes the wire form.
const Members<DeploymentIntent>& Record<DeploymentIntent>::members() {
  static const auto m = codec::members<DeploymentIntent>(
      required("purposes", &DeploymentIntent::purposes),
      required("editorRoot", &DeploymentIntent::editor_root),
      defaulted("useMirrors", &DeploymentIntent::use_mirrors),
      defaulted("picoRegion", &DeploymentIntent::pico_region, omit_when_none, refuse_null));
  return m;
}

const Members<PlanParams>& Record<PlanParams>::members() {
  static const auto m = codec::members<PlanParams>(required("intent", &PlanParams::intent));
  return m;
}

const Members<ExecuteParams>& Record<ExecuteParams>::members() {
  static const auto m = codec::members<ExecuteParams>(
      required("intent", &ExecuteParams::intent),
      required("confirmedDigest", &ExecuteParams::confirmed_digest));
  return m;
}

const Members<ScenarioSopParams>& Record<ScenarioSopParams>::members() {
  static const auto m = codec::members<ScenarioSopParams>(
      required("scenario", &ScenarioSopParams::scenario),
      optional("connection", &ScenarioSopParams::connection));
  return m;
}

}  // namespace qor::codec

namespace qor::orchestrator {
namespace {

// Both limits count bytes, not characters. Four is the shortest drive root with a folder: `C:\a`
// is three bytes of prefix and one of name.
constexpr std::size_t MIN_ROOT_BYTES = 4;
constexpr std::size_t MAX_ROOT_BYTES = 240;

bool is_ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Control characters of both C0 and C1, and the characters Windows refuses in names.
bool is_forbidden(char32_t cp) {
  if (cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F)) return true;
  return cp == U'"' || cp == U'*' || cp == U'<' || cp == U'>' || cp == U'?' || cp == U'|';
}

bool has_forbidden_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    // Whole code points are tested because single bytes would mislead: C2 85 is the control
    // character U+0085, while C3 85 is the letter U+00C5 and stays allowed.
    const auto d = support::decode_utf8_at(text, i);
    // Intents arrive through the JSON reader, so the text is valid UTF-8;
    // an ill-formed byte would still not be a usable folder name.
    if (!d.valid || is_forbidden(d.code_point)) return true;
    i += d.length;
  }
  return false;
}

std::string ascii_upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

bool is_reserved_device_stem(std::string_view piece) {
  // The stem ends at the first dot, so `Con.txt` gives `CON`. Without a dot, `find` returns npos
  // and the whole piece is the stem.
  const std::string stem = ascii_upper(piece.substr(0, piece.find('.')));
  static constexpr std::array<std::string_view, 6> plain = {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"};
  if (std::find(plain.begin(), plain.end(), stem) != plain.end()) return true;
  for (std::string_view prefix : {std::string_view("COM"), std::string_view("LPT")}) {
    if (!stem.starts_with(prefix)) continue;
    const std::string_view rest = std::string_view(stem).substr(prefix.size());
    if (rest.size() == 1 && rest[0] >= '1' && rest[0] <= '9') return true;
    // Superscript one, two and three.
    if (rest == "\xC2\xB9" || rest == "\xC2\xB2" || rest == "\xC2\xB3") return true;
  }
  return false;
}

bool piece_is_usable(std::string_view piece) {
  if (piece.empty()) return false;
  // Refusing a final dot also covers `.` and `..`. `back()` relies on the empty test above.
  if (piece.back() == ' ' || piece.back() == '.') return false;
  return !is_reserved_device_stem(piece);
}

bool editor_root_is_usable(std::string_view root) {
  // Must stay first, since the branches below index root[0] to root[2].
  if (root.size() < MIN_ROOT_BYTES || root.size() > MAX_ROOT_BYTES) return false;
  std::string_view rest;
  if (is_ascii_letter(root[0]) && root[1] == ':' && (root[2] == '\\' || root[2] == '/')) {
    // The search starts at index 2 to step over the drive's own colon at index 1.
    if (root.find(':', 2) != std::string_view::npos) return false;
    rest = root.substr(3);
  } else if (HOST_LOCATION_LAYOUT == LocationLayout::linux_host && root[0] == '/') {
    // An absolute path of this host passes the same checks; a backslash is
    // no separator here, and a colon names no drive.
    if (root.find_first_of("\\:") != std::string_view::npos) return false;
    rest = root.substr(1);
  } else {
    return false;
  }
  if (has_forbidden_character(root)) return false;
  for (;;) {
    const std::size_t cut = rest.find_first_of("\\/");
    // For `C:\a\` the rest is `a\`: `a` passes, then the empty remainder is refused, so a trailing
    // separator fails like a doubled one.
    if (!piece_is_usable(rest.substr(0, cut))) return false;
    if (cut == std::string_view::npos) return true;
    rest.remove_prefix(cut + 1);
  }
}

}  // namespace

std::optional<std::string> validate_deployment_intent(const DeploymentIntent& intent) {
  // Five purposes must contain a repeat, yet they get the count error because this test runs
  // first.
  if (intent.purposes.empty() || intent.purposes.size() > 4) return std::string(DEPLOYMENT_INVALID_INTENT);
  for (std::size_t i = 0; i < intent.purposes.size(); ++i) {
    for (std::size_t j = i + 1; j < intent.purposes.size(); ++j) {
      if (intent.purposes[i] == intent.purposes[j]) return std::string(DEPLOYMENT_INVALID_LOCATION);
    }
  }
  if (!editor_root_is_usable(intent.editor_root)) return std::string(DEPLOYMENT_INVALID_LOCATION);
  return std::nullopt;
}

DeploymentIntent normalise_deployment_intent(const DeploymentIntent& intent) {
  DeploymentIntent out = intent;
  // Sorts by enum value, so quest_avatar, desktop_play (3, 0) becomes 0, 3. Repeats are kept.
  std::sort(out.purposes.begin(), out.purposes.end());
  return out;
}

codec::Value deployment_intent_into_value(const DeploymentIntent& intent) { return codec::encode(intent); }

void write_deployment_intent_compact(const DeploymentIntent& intent, bool first, std::string& out) {
  if (!first) out.push_back(',');
  codec::encode_text(intent, out);
}

}  // namespace qor::orchestrator
