-- Purchased variant marker; the format stays 0.3.
ALTER TABLE products ADD COLUMN variant_name TEXT;
