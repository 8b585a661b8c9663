-- The BDL database at schema version 12 (format 0.11), as the twelve
-- migrations leave it. Readable reference only: stores are built by the
-- migrations, and the tests check that both give the same structure.
PRAGMA user_version = 12;

CREATE TABLE bdl_meta (
  key TEXT PRIMARY KEY NOT NULL,
  value TEXT NOT NULL
) STRICT;
INSERT INTO bdl_meta(key, value) VALUES ('format_version', '0.11');

CREATE TABLE products (
  product_id TEXT PRIMARY KEY NOT NULL,
  native_product_id TEXT NOT NULL,
  source_url TEXT NOT NULL,
  final_url TEXT,
  status TEXT NOT NULL CHECK (status IN ('complete', 'missing')),
  source_locale TEXT,
  source_category TEXT,
  title TEXT,
  description TEXT,
  age_restriction TEXT,
  adult INTEGER NOT NULL DEFAULT 0 CHECK (adult IN (0, 1)),
  availability TEXT,
  price_amount TEXT,
  price_currency TEXT,
  shop_name TEXT,
  shop_url TEXT,
  image_urls TEXT,
  video_urls TEXT,
  subproducts TEXT,
  search_text_normalized TEXT,
  source_published_at TEXT,
  content_hash TEXT NOT NULL,
  observed_at TEXT NOT NULL,
  run_id TEXT,
  processor_version TEXT NOT NULL,
  robots_sha256 TEXT,
  robots_url TEXT,
  missing_fields TEXT,
  library_type TEXT,
  variant_name TEXT
) STRICT;

CREATE TABLE term_observations (
  observation_id INTEGER PRIMARY KEY,
  product_id TEXT NOT NULL REFERENCES products(product_id),
  kind TEXT NOT NULL CHECK (kind IN ('vn3', 'tos')),
  source_kind TEXT NOT NULL CHECK (source_kind IN ('link', 'image', 'body_text')),
  source_url TEXT,
  source_sha256 TEXT,
  term_key TEXT,
  extracted_by TEXT NOT NULL,
  note TEXT,
  observed_at TEXT NOT NULL
) STRICT;

CREATE TABLE compatibility_observations (
  observation_id INTEGER PRIMARY KEY,
  product_id TEXT NOT NULL REFERENCES products(product_id),
  raw_quote TEXT NOT NULL,
  source_span TEXT NOT NULL CHECK (source_span IN ('body', 'subproduct_name', 'image', 'title', 'description_link')),
  confirmed_by_human INTEGER NOT NULL DEFAULT 0 CHECK (confirmed_by_human IN (0, 1)),
  observed_at TEXT NOT NULL
) STRICT;

CREATE TABLE download_events (
  event_id INTEGER PRIMARY KEY,
  download_id TEXT NOT NULL,
  attempt INTEGER NOT NULL CHECK (attempt >= 1),
  kind TEXT NOT NULL CHECK (kind IN ('started', 'progress', 'interrupted', 'completed', 'cancelled', 'failed')),
  source_url TEXT NOT NULL,
  initiated_from_page_url TEXT,
  url_chain TEXT,
  suggested_file_name TEXT,
  stored_path TEXT,
  expected_bytes INTEGER CHECK (expected_bytes >= 0),
  received_bytes INTEGER CHECK (received_bytes >= 0),
  resumable INTEGER NOT NULL DEFAULT 0 CHECK (resumable IN (0, 1)),
  failure_kind TEXT CHECK (failure_kind IN ('policy', 'unknown')),
  occurred_at TEXT NOT NULL,
  UNIQUE (download_id, attempt, kind, occurred_at)
) STRICT;
CREATE INDEX idx_download_events_id ON download_events(download_id, attempt);
CREATE INDEX idx_download_events_kind ON download_events(kind);

CREATE TABLE local_artifacts (
  artifact_sha256 TEXT PRIMARY KEY NOT NULL,
  size_bytes INTEGER NOT NULL CHECK (size_bytes >= 0),
  suggested_file_name TEXT,
  inspection_state TEXT NOT NULL CHECK (inspection_state IN ('untrusted', 'inspected', 'admitted', 'rejected')),
  rejection_reason TEXT,
  inspected_at TEXT,
  download_id TEXT,
  first_seen_at TEXT NOT NULL
) STRICT;
CREATE INDEX idx_artifacts_state ON local_artifacts(inspection_state);

CREATE TABLE warehouse_items (
  warehouse_item_id TEXT PRIMARY KEY NOT NULL,
  display_name TEXT NOT NULL,
  folder_name TEXT NOT NULL UNIQUE,
  kind TEXT NOT NULL CHECK (kind IN ('imported_material', 'downloaded_material')),
  artifact_mode TEXT CHECK (artifact_mode IN ('use_original_unitypackage', 'generate_vpm')),
  created_at TEXT NOT NULL
) STRICT;

CREATE TABLE artifact_copies (
  copy_id TEXT PRIMARY KEY NOT NULL,
  artifact_sha256 TEXT NOT NULL REFERENCES local_artifacts(artifact_sha256),
  warehouse_item_id TEXT NOT NULL REFERENCES warehouse_items(warehouse_item_id),
  relative_path TEXT NOT NULL,
  stored_path TEXT NOT NULL,
  role TEXT NOT NULL CHECK (role IN ('original', 'generated_vpm')),
  created_at TEXT NOT NULL,
  UNIQUE (warehouse_item_id, relative_path)
) STRICT;
CREATE INDEX idx_copies_artifact ON artifact_copies(artifact_sha256);

CREATE TABLE artifact_mappings (
  artifact_sha256 TEXT NOT NULL REFERENCES local_artifacts(artifact_sha256),
  product_id TEXT NOT NULL REFERENCES products(product_id),
  native_subproduct_id TEXT,
  channel TEXT,
  mapped_at TEXT NOT NULL,
  PRIMARY KEY (artifact_sha256, product_id)
) STRICT;
CREATE INDEX idx_artifact_product ON artifact_mappings(product_id);

CREATE INDEX idx_products_category ON products(source_category);
CREATE INDEX idx_products_status ON products(status);
CREATE INDEX idx_products_search ON products(search_text_normalized);
CREATE INDEX idx_term_obs_product ON term_observations(product_id);
CREATE INDEX idx_term_obs_key ON term_observations(term_key);
CREATE INDEX idx_term_obs_kind ON term_observations(kind);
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

CREATE TABLE product_downloadables (
  downloadable_id INTEGER PRIMARY KEY,
  product_id TEXT NOT NULL REFERENCES products(product_id),
  anchor_text TEXT NOT NULL,
  first_seen_at TEXT NOT NULL,
  last_seen_at TEXT NOT NULL,
  last_seen_run_id TEXT,
  library_type TEXT
);
CREATE INDEX idx_product_downloadables_product ON product_downloadables(product_id);

CREATE TABLE managed_library_files (
  downloadable_id INTEGER PRIMARY KEY REFERENCES product_downloadables(downloadable_id),
  copy_id TEXT NOT NULL UNIQUE REFERENCES artifact_copies(copy_id) ON DELETE CASCADE,
  download_id TEXT NOT NULL,
  bound_at TEXT NOT NULL
) STRICT;

CREATE TABLE product_library_memberships (
  product_id TEXT NOT NULL REFERENCES products(product_id),
  library_type TEXT NOT NULL CHECK (library_type IN ('bought', 'gifts', 'free_downloads')),
  first_seen_at TEXT NOT NULL,
  last_seen_at TEXT NOT NULL,
  PRIMARY KEY (product_id, library_type)
) STRICT;

CREATE TABLE superseded_generated_copies (
  copy_id TEXT PRIMARY KEY REFERENCES artifact_copies(copy_id) ON DELETE CASCADE,
  replaced_original_sha256 TEXT NOT NULL REFERENCES local_artifacts(artifact_sha256),
  superseded_at TEXT NOT NULL
) STRICT;

CREATE TABLE archive_members (
  copy_id TEXT PRIMARY KEY REFERENCES artifact_copies(copy_id) ON DELETE CASCADE,
  parent_copy_id TEXT NOT NULL REFERENCES artifact_copies(copy_id),
  parent_sha256 TEXT NOT NULL REFERENCES local_artifacts(artifact_sha256),
  member_path TEXT NOT NULL,
  UNIQUE (parent_copy_id, member_path),
  CHECK(copy_id <> parent_copy_id)
) STRICT;

CREATE TABLE archive_expansions (
  parent_copy_id TEXT PRIMARY KEY REFERENCES artifact_copies(copy_id) ON DELETE CASCADE,
  parent_sha256 TEXT NOT NULL REFERENCES local_artifacts(artifact_sha256),
  state TEXT NOT NULL CHECK (state IN ('expanded', 'failed', 'cancelled')),
  error_code TEXT,
  updated_at TEXT NOT NULL
) STRICT;

CREATE TABLE library_entry_metadata (
  warehouse_item_id TEXT PRIMARY KEY REFERENCES warehouse_items(warehouse_item_id),
  revision INTEGER NOT NULL CHECK (revision >= 1),
  product_id TEXT REFERENCES products(product_id),
  thumbnail_ref TEXT,
  updated_at TEXT NOT NULL
) STRICT;

CREATE TABLE library_entry_metadata_commands (
  command_id TEXT PRIMARY KEY,
  fingerprint TEXT NOT NULL,
  result_json TEXT NOT NULL
) STRICT;

CREATE TABLE removed_local_entries (
  warehouse_item_id TEXT PRIMARY KEY REFERENCES warehouse_items(warehouse_item_id),
  removed_at TEXT NOT NULL
) STRICT;

CREATE TABLE removed_local_entry_commands (
  command_id TEXT PRIMARY KEY,
  fingerprint TEXT NOT NULL,
  result_json TEXT NOT NULL
) STRICT;

CREATE TABLE removed_library_cards (
  kind TEXT NOT NULL CHECK (kind IN ('entry', 'product')),
  target_id TEXT NOT NULL,
  removed_at TEXT NOT NULL,
  PRIMARY KEY (kind, target_id)
) STRICT;

CREATE TABLE removed_library_card_commands (
  command_id TEXT PRIMARY KEY,
  fingerprint TEXT NOT NULL,
  result_json TEXT NOT NULL
) STRICT;

CREATE TABLE product_description_links (
  product_id TEXT PRIMARY KEY REFERENCES products(product_id),
  target_ids TEXT NOT NULL CHECK(json_valid(target_ids) AND json_type(target_ids)='array'),
  content_hash TEXT NOT NULL,
  observed_at TEXT NOT NULL
) STRICT;

CREATE TABLE product_terms_snapshots (
  product_id TEXT PRIMARY KEY REFERENCES products(product_id),
  observed_at TEXT NOT NULL,
  problem TEXT CHECK (problem IN ('source_limit'))
) STRICT;

CREATE TABLE terms_sources (
  source_id TEXT PRIMARY KEY,
  source_kind TEXT NOT NULL CHECK (source_kind IN ('drive', 'docs', 'vn3', 'link')),
  source_url TEXT NOT NULL,
  google_file_id TEXT CHECK (length(google_file_id) BETWEEN 1 AND 200 AND google_file_id NOT GLOB '*[^A-Za-z0-9_-]*'),
  status TEXT NOT NULL CHECK (status IN ('pending', 'link_only', 'parsed', 'unrecognized', 'unsupported', 'not_public', 'failed')),
  fetched_at TEXT,
  sha256 TEXT CHECK (length(sha256) = 64 AND sha256 NOT GLOB '*[^0-9a-f]*'),
  parser_version TEXT,
  problem TEXT,
  CHECK((source_kind IN ('drive','docs'))=(google_file_id IS NOT NULL)),
  CHECK(google_file_id IS NOT NULL OR status='link_only'),
  CHECK(google_file_id IS NULL OR source_id=source_kind||':'||google_file_id)
) STRICT;

CREATE TABLE product_terms_sources (
  product_id TEXT NOT NULL REFERENCES products(product_id),
  source_id TEXT NOT NULL REFERENCES terms_sources(source_id),
  PRIMARY KEY (product_id, source_id)
) STRICT;

CREATE TABLE vn3_documents (
  source_id TEXT NOT NULL REFERENCES terms_sources(source_id),
  sha256 TEXT NOT NULL CHECK (length(sha256) = 64 AND sha256 NOT GLOB '*[^0-9a-f]*'),
  parser_version TEXT NOT NULL,
  status TEXT NOT NULL CHECK (status IN ('parsed', 'unrecognized', 'unsupported')),
  generator_version TEXT,
  vn3_version TEXT,
  language TEXT CHECK (language IN ('ja', 'en')),
  content_title TEXT,
  licensor TEXT,
  credit_notation TEXT,
  hashtags TEXT NOT NULL,
  agreement_version TEXT,
  special_note TEXT,
  warnings TEXT NOT NULL,
  CHECK(status!='parsed' OR (generator_version IS NOT NULL AND generator_version IN ('1.10','1.11') AND vn3_version IS NOT NULL AND vn3_version='1.10' AND language IS NOT NULL)),
  CHECK(json_valid(hashtags) AND json_type(hashtags)='array'),
  CHECK(json_valid(warnings) AND json_type(warnings)='array'),
  PRIMARY KEY (source_id, sha256, parser_version)
) STRICT;

CREATE TABLE vn3_document_items (
  source_id TEXT NOT NULL,
  sha256 TEXT NOT NULL,
  parser_version TEXT NOT NULL,
  item TEXT NOT NULL CHECK(length(item)=1 AND item BETWEEN 'A' AND 'X'),
  term_key TEXT NOT NULL CHECK(substr(term_key,1,6)='vn3.'||item||'.' AND length(term_key)>6 AND substr(term_key,7) NOT GLOB '*[^a-z_]*'),
  value TEXT NOT NULL CHECK (value IN ('permitted', 'prohibited', 'contact_licensor', 'unknown')),
  condition TEXT CHECK (condition IN ('content_rating_required', 'between_users_only', 'commercial_and_non_profit', 'credit_preferred', 'modified_distinguishable', 'non_profit_only', 'private_use_only', 'private_use_exception', 'limited_publication_only')),
  raw_text TEXT NOT NULL,
  summary_raw_text TEXT,
  CHECK(value!='unknown' OR condition IS NULL),
  PRIMARY KEY (source_id, sha256, parser_version, item),
  FOREIGN KEY (source_id, sha256, parser_version) REFERENCES vn3_documents(source_id, sha256, parser_version)
) STRICT;

CREATE TRIGGER vn3_items_require_recognized_document
BEFORE INSERT ON vn3_document_items
WHEN (SELECT status FROM vn3_documents WHERE source_id=NEW.source_id AND sha256=NEW.sha256 AND parser_version=NEW.parser_version)!='parsed'
BEGIN
  SELECT RAISE(ABORT,'items require a recognized VN3 document');
END;
