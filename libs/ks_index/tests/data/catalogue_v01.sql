-- A catalogue at schema version 1 as released: the SQL of upgrade steps 1 to 1, without the
-- data work of their code parts. Frozen: written once by the sqlite3 shell's .dump, never regenerated.
PRAGMA foreign_keys=OFF;
BEGIN TRANSACTION;
CREATE TABLE libraries (
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL,
  root_path TEXT NOT NULL UNIQUE,
  volume_id TEXT,
  offline INTEGER NOT NULL DEFAULT 0,
  added_at INTEGER NOT NULL,
  scanned_at INTEGER
);
CREATE TABLE files (
  id INTEGER PRIMARY KEY,
  library_id INTEGER NOT NULL REFERENCES libraries(id) ON DELETE CASCADE,
  rel_path TEXT NOT NULL,
  folder TEXT NOT NULL,
  name TEXT NOT NULL,
  ext TEXT NOT NULL,
  size INTEGER NOT NULL,
  mtime INTEGER NOT NULL,
  offline INTEGER NOT NULL DEFAULT 0,
  header_read INTEGER NOT NULL DEFAULT 0,
  duration_samples INTEGER,
  sample_rate INTEGER,
  bit_depth INTEGER,
  channels INTEGER,
  format TEXT,
  description TEXT,
  originator TEXT,
  project TEXT,
  scene TEXT,
  take TEXT,
  note TEXT,
  cat_id TEXT,
  category TEXT,
  subcategory TEXT,
  tags TEXT,
  error TEXT
);
CREATE UNIQUE INDEX files_lib_path ON files(library_id, rel_path);
CREATE INDEX files_folder ON files(library_id, folder);
CREATE INDEX files_format ON files(format);
CREATE INDEX files_sample_rate ON files(sample_rate);
COMMIT;
PRAGMA user_version = 1;
