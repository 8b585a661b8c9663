qor_embed(TARGET ${target} NAME task_store_migration_1 FILE schemas/orchestrator-task-store/0.1/migration-1.sql)
qor_embed(TARGET ${target} NAME task_store_migration_2 FILE schemas/orchestrator-task-store/0.1/migration-2.sql)
