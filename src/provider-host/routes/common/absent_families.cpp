/*
 * Judges the shape of a request for each route family and yields a validation error, or none if
 * the request passes. refusal_before_service picks one predicate by family, and the predicates are
 * built from the small helpers for member sets, texts and id characters. They only read the
 * payload and stop at the first failed test, so the caller learns that a request is bad but not
 * which member is at fault. Order matters inside them: where params is dereferenced without a
 * test, has_exactly has already shown that it is there.
 */
#include "provider-host/routes/common/absent_families.h"

#include <algorithm>
#include <cctype>
#include <initializer_list>
#include <set>
#include <string>


namespace qor::host {
namespace {

using support::json::member_of;

using Keys = std::initializer_list<std::string_view>;

// A member of another type is simply unequal, so a schemaVersion sent as the number 0.1 does not
// match the text "0.1".
bool text_equals(const Value& object, std::string_view name, std::string_view expected) {
  const Value* v = member_of(object, name);
  return v && v->is_string() && v->get_ref<const std::string&>() == expected;
}

// Accepts null, so it can wrap member_of directly; the result points into the payload and is not a
// copy.
const std::string* text_of(const Value* v) { return v && v->is_string() ? &v->get_ref<const std::string&>() : nullptr; }

bool nonempty_texts(const Value& object, Keys names) {
  return std::all_of(names.begin(), names.end(), [&](std::string_view name) {
    const std::string* t = text_of(member_of(object, name));
    return t && !t->empty();
  });
}

// An object with exactly these members, no more and no fewer.
bool has_exactly(const Value& object, Keys names) {
  // Equal size plus the presence of each name rules out extras, provided `names` lists no name
  // twice. For {route}, the object {route, x} fails on size and {x} on presence. Non-objects fail
  // first, so callers need no separate type test.
  if (!object.is_object() || object.size() != names.size()) return false;
  return std::all_of(names.begin(), names.end(), [&](std::string_view n) { return member_of(object, n) != nullptr; });
}

// The null test makes a missing or non-text member a plain mismatch; the comparison is
// case-sensitive.
bool one_of(const std::string* text, Keys words) {
  return text && std::find(words.begin(), words.end(), std::string_view(*text)) != words.end();
}

// These objects have static storage, and so do the arrays behind them; copying a Keys does not
// copy its elements. A command has the six query members plus commandId, so a query that carries a
// commandId fails has_exactly.
const Keys QUERY_KEYS = {"contractVersion", "requestId", "correlationId", "kind", "method", "params"};
const Keys COMMAND_KEYS = {"contractVersion", "requestId", "correlationId", "kind",
                           "method",          "params",    "commandId"};

// 1 to `max` bytes, each an ASCII letter or digit or one of `marks`.
bool id_of_charset(const Value* v, std::size_t max, std::string_view marks) {
  const std::string* t = text_of(v);
  if (!t || t->empty() || t->size() > max) return false;
  return std::all_of(t->begin(), t->end(), [&](char c) {
    // isalnum needs a value in the range of unsigned char, hence the cast. It also depends on the
    // locale, so the 0x80 bound keeps non-ASCII letters out.
    const auto u = static_cast<unsigned char>(c);
    return (u < 0x80 && std::isalnum(u)) || marks.find(c) != std::string_view::npos;
  });
}

// 1 to `max` bytes of UTF-8 holding no control character (U+0000-U+001F,
// U+007F-U+009F; the latter range is C2 80 to C2 9F in UTF-8).
bool text_without_controls(const Value* v, std::size_t max) {
  const std::string* t = text_of(v);
  if (!t || t->empty() || t->size() > max) return false;
  for (std::size_t i = 0; i < t->size(); ++i) {
    const auto u = static_cast<unsigned char>((*t)[i]);
    if (u < 0x20 || u == 0x7f) return false;
    // Bytes 80 to 9F count only after C2, because elsewhere they are part of ordinary characters:
    // C2 85 (U+0085) is refused, while C3 85 (U+00C5) passes.
    if (u == 0xc2 && i + 1 < t->size()) {
      const auto next = static_cast<unsigned char>((*t)[i + 1]);
      if (next >= 0x80 && next <= 0x9f) return false;
    }
  }
  return true;
}

// Any method other than environment.unityLicense is held to the command rules. The member set of
// the envelope is not checked, so additional top-level members pass.
bool unity_license_request_valid(std::string_view method, const Value& payload) {
  const bool query = method == "environment.unityLicense";
  const Value* params = member_of(payload, "params");
  if (!params || !params->is_object() || !text_equals(*params, "schemaVersion", "0.1")) return false;
  // schemaVersion is already known to be present, so size 1 means nothing else, and size 2 with a
  // valid editorPath means exactly those two.
  if (query ? params->size() != 1
            : params->size() != 2 || !text_without_controls(member_of(*params, "editorPath"), 4096)) {
    return false;
  }
  if (!text_equals(payload, "kind", query ? "query" : "command")) return false;
  return query || text_without_controls(member_of(payload, "commandId"), 256);
}

bool external_tool_request_valid(std::string_view method, const Value& payload) {
  const bool command = method == "tools.actConnection";
  if (!has_exactly(payload, command ? COMMAND_KEYS : QUERY_KEYS)) return false;
  if (!text_equals(payload, "contractVersion", "0.1")) return false;
  if (!text_equals(payload, "kind", command ? "command" : "query")) return false;
  if (!nonempty_texts(payload, {"requestId", "correlationId"})) return false;
  const Value& params = *member_of(payload, "params");
  // The size leaves no room for unknown members once toolId, and for a command also action, is
  // found. A query that sends both fails with 2 against 1.
  if (!params.is_object() || params.size() != (command ? 2u : 1u)) return false;
  if (!one_of(text_of(member_of(params, "toolId")), {"vrcft", "space", "toolkit", "oyasumi", "advanced", "translator"})) {
    return false;
  }
  return !command || (one_of(text_of(member_of(params, "action")), {"install", "start", "stop", "cancel"}) &&
                      id_of_charset(member_of(payload, "commandId"), 128, "._:-"));
}

// environment.observePlay is the one query; another method counts as a command and needs a
// commandId of 1 to 128 allowed bytes.
bool play_session_request_valid(std::string_view method, const Value& payload) {
  const bool query = method == "environment.observePlay";
  if (!has_exactly(payload, query ? QUERY_KEYS : COMMAND_KEYS)) return false;
  if (!text_equals(payload, "contractVersion", "0.1")) return false;
  if (!text_equals(payload, "kind", query ? "query" : "command")) return false;
  if (!nonempty_texts(payload, {"requestId", "correlationId"})) return false;
  const Value& params = *member_of(payload, "params");
  if (!has_exactly(params, {"route"}) || !one_of(text_of(member_of(params, "route")), {"desktop_play", "pico_pcvr"})) {
    return false;
  }
  return query || id_of_charset(member_of(payload, "commandId"), 128, "._:-");
}

// The manager-apps and game-window queries: six members, no parameters.
bool empty_query_valid(const Value& payload, bool check_contract) {
  if (!has_exactly(payload, QUERY_KEYS)) return false;
  // Without check_contract, contractVersion must still be present, through has_exactly, but may
  // hold any value.
  if (check_contract && !text_equals(payload, "contractVersion", "0.1")) return false;
  if (!text_equals(payload, "kind", "query") || !nonempty_texts(payload, {"requestId", "correlationId"})) return false;
  const Value& params = *member_of(payload, "params");
  return params.is_object() && params.empty();
}

bool network_request_valid(std::string_view method, const Value& payload) {
  if (!has_exactly(payload, QUERY_KEYS) || !text_equals(payload, "kind", "query") ||
      !nonempty_texts(payload, {"requestId", "correlationId"})) {
    return false;
  }
  const Value& params = *member_of(payload, "params");
  if (method == "environment.testWebsites") {
    const Value* urls = member_of(params, "urls");
    // has_exactly must stand first: `urls` is null when the member is missing, and the short
    // circuit keeps it from being dereferenced.
    if (!has_exactly(params, {"urls"}) || !urls->is_array() || urls->empty() || urls->size() > 12) return false;
    std::set<std::string> seen;
    for (const Value& url : *urls) {
      // insert reports false for a text already seen, so 12 distinct texts pass and a repeated one
      // refuses the request. The texts are compared as they stand, so two spellings of one address
      // count as different.
      if (!url.is_string() || !seen.insert(url.get<std::string>()).second) return false;
    }
    return true;
  }
  const Value* intent = member_of(params, "intent");
  // Evaluated left to right, so `intent` is dereferenced only after params is known to hold it.
  return has_exactly(params, {"intent"}) && has_exactly(*intent, {"route", "region"}) &&
         one_of(text_of(member_of(*intent, "route")), {"desktop_play", "pico_pcvr"}) &&
         one_of(text_of(member_of(*intent, "region")), {"auto", "china_mainland", "other"});
}

// The method's key is only present here: its value, in the object or the
// array form, is the decoder's to judge.
bool scenario_request_valid(std::string_view method, const Value& payload) {
  if (!text_equals(payload, "kind", "query")) return false;
  const Value* params = member_of(payload, "params");
  // Each method accepts its own key only: environment.getScenarioSop with "intent" in place of
  // "scenario" is refused.
  const std::string_view key = method == "environment.getScenarioSop" ? "scenario" : "intent";
  return params && has_exactly(*params, {"schemaVersion", key}) && text_equals(*params, "schemaVersion", "0.1");
}

// Looks at the envelope alone. params and contractVersion must be present, but their values are
// not judged here.
bool deployment_envelope_valid(std::string_view method, const Value& payload) {
  const bool command = method == "environment.executeDeployment";
  return has_exactly(payload, command ? COMMAND_KEYS : QUERY_KEYS) &&
         text_equals(payload, "kind", command ? "command" : "query") &&
         nonempty_texts(payload, {"requestId", "correlationId"});
}

RouteErrorSpec validation(std::string_view code, std::string_view message_key) {
  return RouteErrorSpec{std::string(code), std::string(message_key), "validation"};
}

}  // namespace

std::optional<RouteErrorSpec> refusal_before_service(RouteFamily family, std::string_view method,
                                                     const Value& payload) {
  switch (family) {
    case RouteFamily::unity_license:
      if (!unity_license_request_valid(method, payload)) {
        return validation("qor.unity_license.invalid_params", "errors.unityLicense.failed");
      }
      break;
    case RouteFamily::external_tool:
      if (!external_tool_request_valid(method, payload)) {
        return validation("qor.external_tool.invalid_params", "errors.externalTool.unavailable");
      }
      break;
    case RouteFamily::play_session:
      if (!play_session_request_valid(method, payload)) {
        return validation("qor.play_session.invalid_params", "errors.playSession.unavailable");
      }
      break;
    case RouteFamily::manager_apps:
      if (!empty_query_valid(payload, true)) {
        return validation("qor.manager_apps.invalid_params", "errors.playSession.unavailable");
      }
      break;
    case RouteFamily::game_window:
      if (!empty_query_valid(payload, false)) {
        return validation("qor.game_window.invalid_params", "errors.gameWindow.invalidParams");
      }
      break;
    case RouteFamily::network:
      if (!network_request_valid(method, payload)) return validation("qor.network.invalid_intent", "errors.network.failed");
      break;
    case RouteFamily::scenario:
      if (!scenario_request_valid(method, payload)) {
        return validation("qor.scenario.invalid_params", "errors.scenario.failed");
      }
      break;
    case RouteFamily::deployment:
      if (!deployment_envelope_valid(method, payload)) {
        return validation("qor.deployment.invalid_intent", "errors.deployment.failed");
      }
      break;
    // A family without a case passes unchecked. Because of this default the compiler will not
    // point out a family that still needs a case.
    default:
      break;
  }
  return std::nullopt;
}

}  // namespace qor::host
