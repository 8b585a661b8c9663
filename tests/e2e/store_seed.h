#pragma once
// Seeds a provider data folder's BDL store with the one product the download
// and warehouse tests use ("booth:7") and its downloadable files.

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "bdl-store/products.h"

namespace qor::e2e {

// Creates <data>/bdl/bdl.db when missing and stores booth:7 with `files`.
void seed_product_7(const std::filesystem::path& data, const std::vector<bdl::DownloadableObservation>& files);

// Stores a generate-mode warehouse entry `name` whose one original is a Unity
// package of `assets` (pathname, content), packed from a tree made in
// `scratch` and placed in the entry's folder of `warehouse`; returns the
// entry's id.
std::string seed_generate_vpm_entry(const std::filesystem::path& data, const std::filesystem::path& warehouse,
                                    const std::filesystem::path& scratch, const std::string& name,
                                    const std::vector<std::pair<std::string, std::string>>& assets);

}  // namespace qor::e2e
