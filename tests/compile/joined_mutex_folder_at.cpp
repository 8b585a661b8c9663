// Takes the named mutexes' folder at a path joined onto the data folder the
// environment gives: must not compile.
#include <filesystem>

#include "platform/named_mutex.h"

qor::platform::NamedMutexFolder folder() {
  auto data = qor::support::EnvironmentReader::value("XDG_DATA_HOME");
  const std::filesystem::path inside = std::filesystem::path(data->text()) / "qor-named-mutexes";
  return qor::platform::named_mutex_folder_at(inside.string());
}
