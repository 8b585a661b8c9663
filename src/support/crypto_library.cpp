/*
 * Fills the function table once, in a function-local static, so concurrent first callers wait for
 * one load and later calls get the same table.
 */
#include "support/crypto_library.h"

#include "support/lazy_library.h"

namespace qor::support::crypto {

const CryptoLibrary& crypto_library() {
  static const CryptoLibrary table = [] {
    CryptoLibrary t;
    LibraryLoader lib(QOR_CRYPTO_SONAME);
#define QOR_CRYPTO_LOAD(name) lib.get(#name, t.name);
    QOR_CRYPTO_FUNCTIONS(QOR_CRYPTO_LOAD)
#undef QOR_CRYPTO_LOAD
    t.failure = lib.failure();
    return t;
  }();
  return table;
}

}  // namespace qor::support::crypto
