/*
 * Gathers the embedded migration scripts into one ordered array and hands out the embedded
 * readable schema text.
 */
#include "bdl-store/migrations.h"

#include "embedded/bdl_migration_01.h"
#include "embedded/bdl_migration_02.h"
#include "embedded/bdl_migration_03.h"
#include "embedded/bdl_migration_04.h"
#include "embedded/bdl_migration_05.h"
#include "embedded/bdl_migration_06.h"
#include "embedded/bdl_migration_07.h"
#include "embedded/bdl_migration_08.h"
#include "embedded/bdl_migration_09.h"
#include "embedded/bdl_migration_10.h"
#include "embedded/bdl_migration_11.h"
#include "embedded/bdl_migration_12.h"
#include "embedded/bdl_schema_0_11.h"

namespace qor::bdl {

const std::array<std::string_view, BDL_SCHEMA_VERSION>& bdl_migration_scripts() {
  namespace e = qor::embedded;
  // Built once on the first call, so the returned reference stays valid afterwards. Position
  // decides the version: script 3 sits at index 2. The array length follows BDL_SCHEMA_VERSION,
  // and raising that without adding a script here still compiles but leaves an empty last entry.
  static const std::array<std::string_view, BDL_SCHEMA_VERSION> scripts = {
      e::bdl_migration_01(), e::bdl_migration_02(), e::bdl_migration_03(), e::bdl_migration_04(),
      e::bdl_migration_05(), e::bdl_migration_06(), e::bdl_migration_07(), e::bdl_migration_08(),
      e::bdl_migration_09(), e::bdl_migration_10(), e::bdl_migration_11(), e::bdl_migration_12(),
  };
  return scripts;
}

std::string_view bdl_readable_schema() { return qor::embedded::bdl_schema_0_11(); }

}  // namespace qor::bdl
