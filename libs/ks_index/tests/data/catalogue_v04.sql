-- A catalogue at schema version 4 as released: the SQL of upgrade steps 1 to 4, without the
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
PRAGMA writable_schema=ON;
INSERT INTO sqlite_schema(type,name,tbl_name,rootpage,sql)VALUES('table','fts','fts',0,'CREATE VIRTUAL TABLE fts USING fts5(
  name, description, tags, ucs, folder, library_name,
  tokenize = ''unicode61 remove_diacritics 2'',
  prefix = ''2 3 4''
)');
CREATE TABLE IF NOT EXISTS 'fts_data'(id INTEGER PRIMARY KEY, block BLOB);
INSERT INTO fts_data VALUES(1,X'');
INSERT INTO fts_data VALUES(10,X'00000000000000');
CREATE TABLE IF NOT EXISTS 'fts_idx'(segid, term, pgno, PRIMARY KEY(segid, term)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS 'fts_content'(id INTEGER PRIMARY KEY, c0, c1, c2, c3, c4, c5);
CREATE TABLE IF NOT EXISTS 'fts_docsize'(id INTEGER PRIMARY KEY, sz BLOB);
CREATE TABLE IF NOT EXISTS 'fts_config'(k PRIMARY KEY, v) WITHOUT ROWID;
INSERT INTO fts_config VALUES('version',4);
CREATE TABLE covers (
  library_id INTEGER PRIMARY KEY REFERENCES libraries(id) ON DELETE CASCADE,
  auto_path TEXT,
  user_path TEXT,
  thumb_path TEXT
);
CREATE TABLE collections (
  id INTEGER PRIMARY KEY,
  parent_id INTEGER REFERENCES collections(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  note TEXT,
  sort_order INTEGER NOT NULL DEFAULT 0
);
CREATE TABLE collection_items (
  collection_id INTEGER NOT NULL REFERENCES collections(id) ON DELETE CASCADE,
  file_id INTEGER NOT NULL REFERENCES files(id) ON DELETE CASCADE,
  added_at INTEGER NOT NULL,
  PRIMARY KEY (collection_id, file_id)
);
CREATE TABLE saved_searches (
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL,
  note TEXT,
  category TEXT,
  filter_json TEXT NOT NULL
);
CREATE TABLE quick_filters (
  id INTEGER PRIMARY KEY,
  label TEXT NOT NULL,
  filter_json TEXT NOT NULL,
  sort_order INTEGER NOT NULL DEFAULT 0
);
CREATE UNIQUE INDEX files_lib_path ON files(library_id, rel_path);
CREATE INDEX files_folder ON files(library_id, folder);
CREATE INDEX files_format ON files(format);
CREATE INDEX files_sample_rate ON files(sample_rate);
CREATE INDEX collections_parent ON collections(parent_id);
CREATE INDEX collection_items_file ON collection_items(file_id);
CREATE INDEX files_error ON files(library_id) WHERE error IS NOT NULL;
PRAGMA writable_schema=OFF;
COMMIT;
PRAGMA user_version = 4;
