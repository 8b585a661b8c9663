#pragma once
// GCC 12 (Debian 12's compiler), optimising, warns of overlap (-Wrestrict),
// overflow (-Wstringop-overflow) or an access out of bounds (-Warray-bounds)
// inside libstdc++'s copy for a concatenation that starts from a temporary
// string, such as `"a" + std::string(b)` or `std::string(a) + "b" + c`. The
// warning is the compiler's own mistake (its bug 105329, gone in GCC 13); the
// concatenation is ordinary. The statements between these two are kept from
// those three warnings alone.
#if defined(__GNUC__) && !defined(__clang__)
#define QOR_CONCAT_WARNINGS_OFF                                                                          \
  _Pragma("GCC diagnostic push") _Pragma("GCC diagnostic ignored \"-Wrestrict\"")                        \
      _Pragma("GCC diagnostic ignored \"-Wstringop-overflow\"") _Pragma("GCC diagnostic ignored \"-Warray-bounds\"")
#define QOR_CONCAT_WARNINGS_ON _Pragma("GCC diagnostic pop")
#else
#define QOR_CONCAT_WARNINGS_OFF
#define QOR_CONCAT_WARNINGS_ON
#endif
