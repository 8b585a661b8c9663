/*
 * Turns the `params` object of a request into checked, typed values, or refuses it as a whole with
 * an empty optional. A reader first finds the object, then rules out unexpected members, either by
 * comparing names or by comparing the member count and looking up each required name, and then
 * reads the members through the small helpers at the top. Paths take their own route and leave as
 * request texts instead of plain strings. The results own their data, while the pointers used on
 * the way point into the request, which must stay alive and unchanged meanwhile.
 */
#include "provider-host/routes/common/route_params.h"

#include <set>

namespace qor::host {

namespace {

using support::json::Value;

using support::json::member_of;

// Takes a pointer so that a failed member lookup can be passed straight in. Missing, wrong kind
// and empty all give the same answer, and a text of blanks passes.
std::optional<std::string> nonempty_text(const Value* v) {
  if (!v || !v->is_string() || v->get_ref<const std::string&>().empty()) return std::nullopt;
  return v->get<std::string>();
}

// A non-empty array of non-empty texts, none twice.
std::optional<std::vector<std::string>> distinct_texts(const Value* v) {
  if (!v || !v->is_array() || v->empty()) return std::nullopt;
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& e : *v) {
    auto text = nonempty_text(&e);
    // The text is tested before it is dereferenced, and the set receives a copy, which leaves the
    // original free to be moved below. With ["a","b","a"] the third insert fails and the whole
    // list is refused.
    if (!text || !seen.insert(*text).second) return std::nullopt;
    out.push_back(std::move(*text));
  }
  return out;
}

// A required digest as a non-empty text; empty when not required (its
// presence was checked first).
std::optional<std::string> digest_member(const Value& params, bool required) {
  // The empty text can't be mistaken for a given digest, because a given one has to be non-empty.
  if (!required) return std::string();
  return nonempty_text(member_of(params, "confirmedDigest"));
}

// Absent when `v` is missing; null as an empty optional; else a non-empty text.
std::optional<std::optional<std::string>> null_or_text(const Value* v) {
  if (!v) return std::nullopt;
  // The inner optional is spelled out: returning std::nullopt here would empty the outer one and
  // turn an allowed null into a refusal.
  if (v->is_null()) return std::optional<std::string>();
  auto text = nonempty_text(v);
  // Without this test an empty `text` would be wrapped in a filled outer optional, and a number or
  // an empty text would read as null.
  if (!text) return std::nullopt;
  return text;
}

// The member `key` of the request's object `object` as a path the request
// names, when it is a non-empty text: the door check holds
// RequestDecoding::parameter to it.
[[gnu::noinline]]
std::optional<support::RequestText> request_path(const Value& object, support::FixedName key) {
  // Needed because nonempty_path_member passes on a value whose kind has not been checked.
  if (!object.is_object()) return std::nullopt;
  auto text = nonempty_text(member_of(object, key.text()));
  if (!text) return std::nullopt;
  return support::RequestDecoding::parameter(std::move(*text));
}

}  // namespace

const Value* params_object_of(const Value& request) {
  if (!request.is_object()) return nullptr;
  auto it = request.find("params");
  if (it == request.end() || !it->is_object()) return nullptr;
  return &*it;
}

// Finds surplus members, not lacking ones: an object without members passes. Callers still have to
// check that what they need is present.
bool has_only_keys(const Value& object, std::initializer_list<std::string_view> keys) {
  for (const auto& [key, value] : object.items()) {
    bool known = false;
    for (auto k : keys) known = known || key == k;
    if (!known) return false;
  }
  return true;
}

std::optional<std::string> nonempty_text_member(const Value& object, std::string_view key) {
  if (!object.is_object()) return std::nullopt;
  return nonempty_text(member_of(object, key));
}

// Other members of `params` are not looked at, unlike in read_project_path_param, which refuses
// them.
std::optional<support::RequestText> path_param_of(const Value& request, support::FixedName key) {
  const Value* p = params_object_of(request);
  if (!p) return std::nullopt;
  return nonempty_path_member(*p, key);
}

std::optional<support::RequestText> nonempty_path_member(const Value& object, support::FixedName key) {
  return request_path(object, key);
}


std::optional<PackageIdsParams> read_package_ids_params(const Value& request, bool digest_required) {
  const Value* p = params_object_of(request);
  if (!p || !has_only_keys(*p, {"projectPath", "packageIds", "confirmedDigest"})) return std::nullopt;
  // Presence must equal the requirement, so a digest sent where none is wanted is refused just
  // like a lacking one. A null digest counts as present here and is refused by digest_member
  // further down.
  if ((member_of(*p, "confirmedDigest") != nullptr) != digest_required) return std::nullopt;
  auto project = request_path(*p, "projectPath");
  if (!project) return std::nullopt;
  auto ids = distinct_texts(member_of(*p, "packageIds"));
  if (!ids) return std::nullopt;
  auto digest = digest_member(*p, digest_required);
  if (!digest) return std::nullopt;
  return PackageIdsParams{std::move(*project), std::move(*ids), std::move(*digest)};
}

std::optional<PackageRequestsParams> read_package_requests_params(const Value& request, bool digest_required) {
  const Value* p = params_object_of(request);
  if (!p || !has_only_keys(*p, {"projectPath", "packages", "confirmedDigest"})) return std::nullopt;
  if ((member_of(*p, "confirmedDigest") != nullptr) != digest_required) return std::nullopt;
  auto project = request_path(*p, "projectPath");
  if (!project) return std::nullopt;
  const Value* list = member_of(*p, "packages");
  if (!list || !list->is_array() || list->empty()) return std::nullopt;
  std::vector<PackageRequestV1> packages;
  std::set<std::string> seen;
  for (const auto& e : *list) {
    // Two members plus the two lookups below mean exactly `packageId` and `version`. Leaving
    // `version` out is therefore refused; a caller without a version has to send null.
    if (!e.is_object() || e.size() != 2) return std::nullopt;
    auto id = nonempty_text(member_of(e, "packageId"));
    auto version = null_or_text(member_of(e, "version"));
    if (!id || !version) return std::nullopt;
    packages.push_back(PackageRequestV1{std::move(*id), std::move(*version)});
  }
  // Ids alone are compared, so the same package asked for in two different versions is also a
  // duplicate.
  for (const auto& r : packages) {
    if (!seen.insert(r.package_id).second) return std::nullopt;
  }
  auto digest = digest_member(*p, digest_required);
  if (!digest) return std::nullopt;
  return PackageRequestsParams{std::move(*project), std::move(packages), std::move(*digest)};
}

std::optional<std::vector<std::string>> read_text_params(const Value& request, std::span<const std::string_view> keys) {
  const Value* p = params_object_of(request);
  // With distinct `keys`, equal counts and a successful lookup of each key leave no room for an
  // unknown member, so no comparison of names is needed.
  if (!p || p->size() != keys.size()) return std::nullopt;
  std::vector<std::string> out;
  for (auto key : keys) {
    auto text = nonempty_text(member_of(*p, key));
    if (!text) return std::nullopt;
    out.push_back(std::move(*text));
  }
  return out;
}

std::optional<std::string> read_single_text_param(const Value& request, std::string_view key) {
  const std::string_view keys[] = {key};
  auto values = read_text_params(request, keys);
  if (!values) return std::nullopt;
  // One key was asked for, so a successful read holds exactly one value.
  return std::move(values->front());
}

std::optional<support::RequestText> read_project_path_param(const Value& request) {
  // Proves that `projectPath` is the sole member and a non-empty text. That is also why the params
  // pointer can be dereferenced unchecked in the next step, which reads the member again as a
  // path.
  if (!read_single_text_param(request, "projectPath")) return std::nullopt;
  return request_path(*params_object_of(request), "projectPath");
}

bool read_empty_params(const Value& request) {
  const Value* p = params_object_of(request);
  return p && p->empty();
}

bool read_absent_or_empty_params(const Value& request) {
  // A request that is no object counts as having no `params` and gives true. A `params` of null is
  // present, however, and gives false.
  if (!request.is_object() || !request.contains("params")) return true;
  return read_empty_params(request);
}

std::optional<RepoCatalogParams> read_repo_catalog_params(const Value& request) {
  const Value* p = params_object_of(request);
  if (!p || p->size() != 2) return std::nullopt;
  auto repo = null_or_text(member_of(*p, "repoId"));
  const Value* ids = member_of(*p, "packageIds");
  if (!repo || !ids) return std::nullopt;
  RepoCatalogParams out{std::move(*repo), {}};
  // Null leaves the list empty. An empty array is refused by distinct_texts, so an empty
  // `package_ids` in the result means null was sent.
  if (!ids->is_null()) {
    auto list = distinct_texts(ids);
    if (!list) return std::nullopt;
    out.package_ids = std::move(*list);
  }
  return out;
}

std::optional<CreateProjectInput> read_create_project_params(const Value& request) {
  const Value* p = params_object_of(request);
  if (!p || p->size() != 3) return std::nullopt;
  auto parent = request_path(*p, "parent");
  auto name = nonempty_text(member_of(*p, "name"));
  auto template_name = null_or_text(member_of(*p, "template"));
  // `template_name` is tested on its outer optional, so a null template passes and arrives as an
  // empty inner value.
  if (!parent || !name || !template_name) return std::nullopt;
  return CreateProjectInput{std::move(*parent), std::move(*name), std::move(*template_name)};
}

}  // namespace qor::host
