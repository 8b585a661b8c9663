// Makes a source-typed text from a joined path without its reader: must not
// compile (the constructor is the readers' alone).
#include <string>

#include "support/fs/root_sources.h"

qor::support::RequestText made(const std::string& folder) { return qor::support::RequestText(folder + "/sub"); }
