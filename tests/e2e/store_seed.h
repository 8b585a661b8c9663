#pragma once
// Seeds a provider data folder's BDL store with the one product the download
// and warehouse tests use ("booth:7") and its downloadable files.

#include <filesystem>
#include <vector>

#include "bdl-store/products.h"

namespace qor::e2e {

// Creates <data>/bdl/bdl.db when missing and stores booth:7 with `files`.
void seed_product_7(const std::filesystem::path& data, const std::vector<bdl::DownloadableObservation>& files);

}  // namespace qor::e2e
