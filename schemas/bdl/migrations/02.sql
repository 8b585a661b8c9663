-- BDL format 0.2: compatibility observations accept the title and
-- description-link spans; dependency observations.
CREATE TABLE compatibility_observations_v02 (
  observation_id INTEGER PRIMARY KEY,
  product_id TEXT NOT NULL REFERENCES products(product_id),
  raw_quote TEXT NOT NULL,
  source_span TEXT NOT NULL CHECK (source_span IN ('body', 'subproduct_name', 'image', 'title', 'description_link')),
  confirmed_by_human INTEGER NOT NULL DEFAULT 0 CHECK (confirmed_by_human IN (0, 1)),
  observed_at TEXT NOT NULL
) STRICT;
INSERT INTO compatibility_observations_v02
  (observation_id, product_id, raw_quote, source_span, confirmed_by_human, observed_at)
  SELECT observation_id, product_id, raw_quote, source_span, confirmed_by_human, observed_at
  FROM compatibility_observations;
DROP TABLE compatibility_observations;
ALTER TABLE compatibility_observations_v02 RENAME TO compatibility_observations;
CREATE INDEX idx_compat_product ON compatibility_observations(product_id);

CREATE TABLE dependency_observations (
  observation_id INTEGER PRIMARY KEY,
  product_id TEXT NOT NULL REFERENCES products(product_id),
  dep_kind TEXT NOT NULL CHECK (dep_kind IN ('shader', 'tool_package', 'avatar_base', 'other')),
  dep_name TEXT NOT NULL,
  raw_quote TEXT NOT NULL,
  source_span TEXT NOT NULL CHECK (source_span IN ('body', 'subproduct_name', 'image', 'title', 'description_link')),
  version_hint TEXT,
  resolved_ref_product_id TEXT REFERENCES products(product_id),
  resolution_evidence TEXT,
  confirmed_by_human INTEGER NOT NULL DEFAULT 0 CHECK (confirmed_by_human IN (0, 1)),
  extraction_method TEXT NOT NULL CHECK (extraction_method IN ('explicit_heading', 'bullet', 'one_line', 'prose', 'title', 'link')),
  extracted_by TEXT NOT NULL,
  observed_at TEXT NOT NULL,
  processor_version TEXT NOT NULL,
  content_hash TEXT,
  run_id TEXT,
  CHECK (resolved_ref_product_id IS NULL OR resolution_evidence IS NOT NULL)
) STRICT;
CREATE INDEX idx_dep_obs_product ON dependency_observations(product_id);
CREATE INDEX idx_dep_obs_kind ON dependency_observations(dep_kind);
CREATE INDEX idx_dep_obs_name ON dependency_observations(dep_name);

UPDATE bdl_meta SET value = '0.2' WHERE key = 'format_version';
