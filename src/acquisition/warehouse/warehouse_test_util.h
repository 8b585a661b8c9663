#pragma once
// A warehouse in a fresh folder for tests: a BDL store file, the warehouse
// root, the staging folder beside it, and helpers that place a file as an
// original copy of a new item.

#include <filesystem>
#include <memory>
#include <utility>
#include <string>

#include "bdl-store/store.h"
#include "bdl-store/warehouse.h"

namespace qor::acquisition::testing {

class WarehouseFixture {
 public:
  WarehouseFixture();
  ~WarehouseFixture();
  WarehouseFixture(const WarehouseFixture&) = delete;
  WarehouseFixture& operator=(const WarehouseFixture&) = delete;

  // A new item of `kind` holding `bytes` as its original copy `relative`.
  bdl::ArtifactCopy store_copy(const std::string& relative, const std::string& bytes,
                               const std::string& kind = "imported_material");
  // Every file below `folder`, as paths relative to it, sorted.
  static std::vector<std::string> tree(const std::filesystem::path& folder);

  std::filesystem::path dir;
  std::filesystem::path root;     // dir/warehouse
  std::filesystem::path staging;  // dir/downloads-staging
  std::shared_ptr<bdl::BdlStore> store;
};

// A process-wide test seam set for one scope: it holds `value` until the
// object goes, then what it held before, however the test ends (a failed
// ASSERT returns early), so a later test never meets this one's setting.
template <class T>
class SeamSetting {
 public:
  SeamSetting(T& seam, T value) : seam_(seam), was_(std::exchange(seam, std::move(value))) {}
  ~SeamSetting() { seam_ = std::move(was_); }
  SeamSetting(const SeamSetting&) = delete;
  SeamSetting& operator=(const SeamSetting&) = delete;

 private:
  T& seam_;
  T was_;
};

void write_file(const std::filesystem::path& path, const std::string& bytes);
std::string read_file(const std::filesystem::path& path);

}  // namespace qor::acquisition::testing
