#pragma once
// The readers of the requests' `params` (the `packages.`, `project.` and
// `release.` families): each `read_*` takes the whole request object, reads
// only its `params` member and answers the checked values, or nothing when
// `params` is missing, is no object, lacks a key, holds a key the method
// does not know, or holds a value of the wrong kind or an empty text. Key
// names are matched exactly, with case; values are kept as written (not
// trimmed, not folded). The routes own their error replies. Pure functions.

#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "project-manager/vpm/package_records.h"
#include "provider-host/routes/projects/package_jobs.h"
#include "support/fs/root_sources.h"
#include "support/json/json.h"

namespace qor::host {

// The `params` member of `request` when it is an object, else null (points
// into `request`).
const support::json::Value* params_object_of(const support::json::Value& request);

// True when every member of `object` is named in `keys`.
bool has_only_keys(const support::json::Value& object, std::initializer_list<std::string_view> keys);

// The member `key` of `object` when `object` is an object and the member a
// non-empty text.
std::optional<std::string> nonempty_text_member(const support::json::Value& object, std::string_view key);

// The same member read as a path the request names: a root may be named
// from it.
std::optional<support::RequestText> nonempty_path_member(const support::json::Value& object, support::FixedName key);

// The member `key` of the request's params object, when it is a nonempty
// text, as a path the request names.
std::optional<support::RequestText> path_param_of(const support::json::Value& request, support::FixedName key);

// packageIds with its project; confirmedDigest is empty unless required.
struct PackageIdsParams {
  support::RequestText project_path;
  std::vector<std::string> package_ids;  // request order, no text twice
  std::string confirmed_digest;
};

// packages with its project; confirmedDigest is empty unless required.
struct PackageRequestsParams {
  support::RequestText project_path;
  std::vector<PackageRequestV1> packages;  // request order, no packageId twice
  std::string confirmed_digest;
};

struct RepoCatalogParams {
  std::optional<std::string> repo_id;    // null: every subscribed repository
  std::vector<std::string> package_ids;  // null: empty, no filter
};

// {projectPath, packageIds[, confirmedDigest]}: the digest must be present
// exactly when `digest_required`; packageIds a non-empty list of non-empty
// texts, none given twice (exact comparison).
std::optional<PackageIdsParams> read_package_ids_params(const support::json::Value& request, bool digest_required);

// {projectPath, packages[, confirmedDigest]}: each element exactly
// {packageId: non-empty text, version: null or non-empty text}; no
// packageId twice.
std::optional<PackageRequestsParams> read_package_requests_params(const support::json::Value& request,
                                                                  bool digest_required);

// {projectPath} alone, a non-empty text.
std::optional<support::RequestText> read_project_path_param(const support::json::Value& request);

// {`key`} alone, a non-empty text.
std::optional<std::string> read_single_text_param(const support::json::Value& request, std::string_view key);

// Exactly the members `keys`, each a non-empty text: their values in the
// order of `keys`.
std::optional<std::vector<std::string>> read_text_params(const support::json::Value& request,
                                                         std::span<const std::string_view> keys);

// True when `params` is an object without members.
bool read_empty_params(const support::json::Value& request);

// True when `params` is absent or an object without members.
bool read_absent_or_empty_params(const support::json::Value& request);

// {repoId: null or non-empty text, packageIds: null or a non-empty list of
// non-empty texts, none twice}; both members must be present.
std::optional<RepoCatalogParams> read_repo_catalog_params(const support::json::Value& request);

// {parent, name: non-empty texts, template: null or non-empty text}; all
// three present.
std::optional<CreateProjectInput> read_create_project_params(const support::json::Value& request);

}  // namespace qor::host
