#pragma once
// Recipe materials against the library: which local input holds each
// material's exact bytes (resolve_recipe_materials), which marketplace item
// numbers hold it (find_material_sources), and the digest of one local
// input's package (source_sha256). They only read the library and package
// files (the package cache may extract under its own lock) and run on the
// caller's thread.

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bdl-store/store.h"
#include "orchestrator/production_docs/production_recipe.h"
#include "orchestrator/task_contract.h"
#include "provider-host/wyk_production_adapter/local_inputs.h"
#include "orchestrator/wyk_production/port.h"

namespace qor::host {

// The digest of the package of the first local input with `source_id`, as
// 64 lowercase hex digits; none when no input has that id.
std::expected<std::optional<std::string>, orchestrator::AppErrorV1> local_source_sha256(
    bdl::BdlStore& store, const ProductionTrees& trees, std::string_view source_id);

// Material id → the first input (in inventory order) whose package bytes
// have the material's digest. Only candidates are hashed: inputs whose
// library digest matches, and embedded packages whose file name is the
// material's package name. Unmatched materials: recipe_material_missing
// with their package names joined by ", ".
std::expected<std::map<std::string, orchestrator::ProductionSource>, orchestrator::AppErrorV1>
resolve_recipe_materials(bdl::BdlStore& store, const ProductionTrees& trees,
                         const std::vector<orchestrator::RecipeMaterial>& materials);

// Material id → the marketplace item numbers of the original copies that
// hold it (chosen by the user, or by digest), duplicates kept; materials
// held by no copy are absent.
std::expected<std::map<std::string, std::vector<std::string>>, orchestrator::AppErrorV1> find_material_sources(
    bdl::BdlStore& store, const std::vector<orchestrator::RecipeMaterial>& materials,
    const std::map<std::string, std::vector<std::string>>& chosen);

}  // namespace qor::host
