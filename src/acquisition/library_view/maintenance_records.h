#pragma once
// The records the library maintenance works on: one selection of a recipe
// selection draft, and one stored file of a removal plan.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qor::acquisition {

struct DraftSelection {
  std::string identity;  // a product id ("cloud" source) or an artifact digest
  std::string display_name;
  std::string source;
  std::optional<std::string> variant_name;
  std::optional<std::string> shop_name;
  std::optional<std::string> warehouse_item_id;
  friend bool operator==(const DraftSelection&, const DraftSelection&) = default;
};

struct PlannedFile {
  std::string copy_id;
  std::string entry_id;
  std::string file_name;
  std::string role;
  std::string artifact_sha256;
  std::uint64_t size_bytes = 0;
  std::string presence;
  bool superseded = false;
  std::string stored_path;
  std::vector<std::string> product_ids;
  std::vector<std::string> affected_copy_ids;
  friend bool operator==(const PlannedFile&, const PlannedFile&) = default;
};

}  // namespace qor::acquisition
