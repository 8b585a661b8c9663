-- BDL format 0.4: downloadable files of a product. Not STRICT: the table
-- keeps ordinary type affinity.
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
UPDATE bdl_meta SET value = '0.4' WHERE key = 'format_version' AND value = '0.3';
