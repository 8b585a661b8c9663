// Names a file from a path the code joined onto a stored record's field: must
// not compile.
#include <filesystem>

#include "provider-host/host/roots.h"

qor::support::RootName named(const qor::support::RecordText& stored) {
  const std::filesystem::path beside = std::filesystem::path(stored.text()).parent_path() / "other";
  return qor::provider_host::root_named_by_record(beside.string());
}
