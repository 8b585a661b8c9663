/*
 * Wraps a configured text, a recorded text or one fixed path in a RootName, with the parameter
 * type telling the sources apart.
 */
#include "platform/roots.h"

namespace qor::platform {

support::RootName root_named_by_configuration(const support::ConfiguredText& text) {
  return support::RootName::named(text.text());
}

support::RootName root_named_by_system_record(const support::SystemText& text) {
  return support::RootName::named(text.text());
}

support::RootName root_standing_for_no_home() { return support::RootName::named("/nonexistent"); }

}  // namespace qor::platform
