// The SQLite VFS every Codex database connection goes through. Codex owns
// these files and may be writing them at the same moment, so a connection
// must neither create, write, truncate nor delete anything beside them (no
// "-wal" or "-shm" of ours, no checkpoint, no rollback), and must still see
// one consistent state of a database whose WAL Codex keeps growing.
//
// How: files are opened read-only and never created; an absent "-wal" reads
// as an empty one. The WAL index lives in the connection's own memory and is
// rebuilt from the "-wal" file at the start of each read transaction (SQLite's
// own recovery). While the connection holds its shared lock on the database,
// it also holds shared locks on Codex's "-shm" (when there is one) on the read
// slots that a checkpoint must lock exclusively before it copies pages into
// the database or starts the WAL over: the pages read, from either file,
// cannot change under it. Locks never change a file's bytes or times.
#pragma once

namespace tallow {

// The registered VFS name (null when registering failed). With `read_ahead`,
// the main database file is also read ahead in large blocks, for connections
// that read whole tables in order.
const char* codex_db_vfs(bool read_ahead);

}  // namespace tallow
