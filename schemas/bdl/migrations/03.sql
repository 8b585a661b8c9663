-- BDL format 0.3: the account library a product was listed in (NULL: unknown).
ALTER TABLE products ADD COLUMN library_type TEXT;
UPDATE bdl_meta SET value = '0.3' WHERE key = 'format_version';
