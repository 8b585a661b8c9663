#pragma once
// Shared libraries that most runs never call (the network library, the ZIP
// and tar readers and the libraries they bring) are loaded on first use
// instead of at the start of every program: each call site keeps a table of
// the functions it uses, filled once through a LibraryLoader.
//
//   static const Table table = [] {
//     Table t;
//     support::LibraryLoader lib(QOR_ZIP_SONAME);
//     lib.get("zip_fdopen", t.fdopen);
//     t.failure = lib.failure();
//     return t;
//   }();

#include <string>

namespace qor::support {

class LibraryLoader {
 public:
  // Loads `soname` (once per process; later loads share it). It stays loaded.
  explicit LibraryLoader(const char* soname);

  // Fills `slot` with the function `name`; null (and a failure) when the
  // library or the function is missing.
  template <class F>
  void get(const char* name, F& slot) {
    slot = reinterpret_cast<F>(find(name));
  }

  // Empty when the library and every function asked for were found.
  const std::string& failure() const { return failure_; }

  // The address of `name` in the library, or null (noting the failure).
  // Only the functions of the loader's one table (lazy_library.cpp) are
  // handed out: any other name is null, as if the library lacked it.
  void* find(const char* name);

 private:
  const char* soname_;
  void* handle_ = nullptr;
  std::string failure_;
};

}  // namespace qor::support
