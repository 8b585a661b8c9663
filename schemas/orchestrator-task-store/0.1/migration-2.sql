-- Task journal, migration 2: the registry of production domain records.
CREATE TABLE production_domain_records (
  domain_id TEXT PRIMARY KEY NOT NULL,
  kind TEXT NOT NULL CHECK (kind IN ('inspection', 'plan')),
  task_id TEXT NOT NULL REFERENCES tasks(task_id),
  document_json TEXT NOT NULL,
  binding_json TEXT NOT NULL,
  created_at TEXT NOT NULL
) STRICT;

CREATE INDEX idx_domain_records_task ON production_domain_records (task_id);
