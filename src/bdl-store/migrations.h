#pragma once
// The BDL schema's migration scripts and the readable schema they build.

#include <array>
#include <cstdint>
#include <string_view>

namespace qor::bdl {

inline constexpr std::int64_t BDL_SCHEMA_VERSION = 12;
inline constexpr std::string_view BDL_FORMAT_VERSION = "0.11";

// The migration scripts, script N at index N-1; each is a batch of
// statements (and comment lines) that brings a database at version N-1 to N.
const std::array<std::string_view, BDL_SCHEMA_VERSION>& bdl_migration_scripts();

// The whole schema at version 12 as one readable text (documentation and
// the structural check in the tests; stores are always built by migrating).
std::string_view bdl_readable_schema();

}  // namespace qor::bdl
