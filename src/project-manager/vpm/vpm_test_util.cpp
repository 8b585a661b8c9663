/*
 * Gives the VPM tests a way to read a text parameter out of an error and a way to build the JSON
 * of a small listing.
 */
#include "project-manager/vpm/vpm_test_util.h"

#include <stdlib.h>

#include <fstream>
#include <variant>

namespace qor::pm::vpm::testing {

std::string param(const VpmError& error, const std::string& name) {
  if (!error.params) return {};
  const auto it = error.params->find(name);
  if (it == error.params->end()) return {};
  const auto& v = static_cast<const std::variant<bool, double, std::string>&>(it->second);
  // A bool or number under the name gives the same empty string as a missing parameter.
  return std::holds_alternative<std::string>(v) ? std::get<std::string>(v) : std::string();
}

// The arguments are pasted in unescaped, so a quote or backslash in one would break the JSON. The
// package name appears twice, as the key and as the version's name.
std::string listing_json(std::string_view id, std::string_view package, std::string_view version) {
  return "{\"id\":\"" + std::string(id) + "\",\"name\":\"Test\",\"url\":\"https://www.qor.test/listing.json\"," +
         "\"packages\":{\"" + std::string(package) + "\":{\"versions\":{\"" + std::string(version) +
         "\":{\"name\":\"" + std::string(package) + "\",\"version\":\"" + std::string(version) + "\"}}}}}";
}

}  // namespace qor::pm::vpm::testing
