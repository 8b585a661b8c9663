#include "project-manager/vpm/vpm_test_util.h"

#include <stdlib.h>

#include <fstream>
#include <variant>

namespace qor::pm::vpm::testing {

Scratch::Scratch() {
  std::string templ = (fs::temp_directory_path() / "qor-vpm-XXXXXX").string();
  if (::mkdtemp(templ.data()) == nullptr) std::abort();
  path_ = templ;
}

Scratch::~Scratch() {
  std::error_code ec;
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

void write_file(const fs::path& file, std::string_view bytes) {
  if (file.has_parent_path()) fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::string param(const VpmError& error, const std::string& name) {
  if (!error.params) return {};
  const auto it = error.params->find(name);
  if (it == error.params->end()) return {};
  const auto& v = static_cast<const std::variant<bool, double, std::string>&>(it->second);
  return std::holds_alternative<std::string>(v) ? std::get<std::string>(v) : std::string();
}

std::string listing_json(std::string_view id, std::string_view package, std::string_view version) {
  return "{\"id\":\"" + std::string(id) + "\",\"name\":\"Test\",\"url\":\"https://www.qor.test/listing.json\"," +
         "\"packages\":{\"" + std::string(package) + "\":{\"versions\":{\"" + std::string(version) +
         "\":{\"name\":\"" + std::string(package) + "\",\"version\":\"" + std::string(version) + "\"}}}}}";
}

}  // namespace qor::pm::vpm::testing
