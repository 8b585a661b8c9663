#include "support/lazy_library.h"

#include <dlfcn.h>

#include <cstring>

namespace qor::support {

// The one place a shared library is loaded: by soname, through the
// loader's own search of the system's library folders, never by a path.
LibraryLoader::LibraryLoader(const char* soname) : soname_(soname) {
  if (std::strchr(soname, '/') != nullptr) {
    failure_ = std::string("library unavailable: ") + soname + " is a path, not a soname";
    return;
  }
  handle_ = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (handle_ == nullptr) {
    const char* text = ::dlerror();
    failure_ = std::string("library unavailable: ") + (text != nullptr ? text : soname);
  }
}

void* LibraryLoader::find(const char* name) {
  void* found = handle_ != nullptr ? ::dlsym(handle_, name) : nullptr;
  if (found == nullptr && failure_.empty()) failure_ = std::string("library unavailable: ") + soname_ + " lacks " + name;
  return found;
}

}  // namespace qor::support
