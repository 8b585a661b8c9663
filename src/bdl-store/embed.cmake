qor_embed(TARGET ${target} NAME bdl_schema_0_11 FILE schemas/bdl/0.11/schema.sql)
foreach(n 01 02 03 04 05 06 07 08 09 10 11 12)
  qor_embed(TARGET ${target} NAME bdl_migration_${n} FILE schemas/bdl/migrations/${n}.sql)
endforeach()
