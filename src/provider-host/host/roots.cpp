/*
 * Turns path text from a request, a stored record or the configuration into a root name, with one
 * function for each source and RootName::named as the common last step.
 */
#include "provider-host/host/roots.h"

#include <string>

#include "support/path_rules.h"

namespace qor::provider_host {

support::RootName root_named_by_request(const support::RequestText& text) {
  return support::RootName::named(std::filesystem::path(text.text()));
}

support::RootName root_named_by_record(const support::RecordText& text) {
  return support::RootName::named(std::filesystem::path(text.text()));
}

support::RootName root_named_by_configuration(const support::ConfiguredText& text) {
  return support::RootName::named(std::filesystem::path(text.text()));
}

support::RootName folder_of_configured_file(const support::ConfiguredText& file) {
  return support::RootName::named(std::filesystem::path(support::ConfigurationReader::folder_holding(file).text()));
}

// Leaves the spelling of the warehouse path to sibling_named, so "/w/wh", "/w/wh/" and "/w/wh/."
// all give "/w/wyk-production".
support::RootName production_data_beside_warehouse(const support::ConfiguredText& warehouse_root) {
  return root_named_by_configuration(support::ConfigurationReader::sibling_named(warehouse_root, "wyk-production"));
}

}  // namespace qor::provider_host
