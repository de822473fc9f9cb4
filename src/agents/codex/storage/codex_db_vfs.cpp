#include "agents/codex/storage/codex_db_vfs.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>
#include <sqlite3.h>
#include <string>
#include <vector>

namespace tallow {

namespace {

sqlite3_vfs* g_base = nullptr;

// Where SQLite's WAL locks lie in a "-shm" file (the same in every SQLite
// that writes WAL files): lock k is the byte at 120 + k; the read slots
// start at lock 3. Slot 0 must be held exclusively to copy pages from the WAL
// into the database; slots 1 to 7 all exclusively to start the WAL over.
constexpr off_t kShmLockBase = 120;
constexpr int kFirstReadSlot = 3;

// Read ahead: SQLite asks for one page per read; a table read in order asks
// for pages that mostly follow one another in the file, so one read of many
// pages serves the next ones from memory. The block is dropped whenever the
// connection's locks change (taking or leaving a lock, or a read mark):
// within one read transaction the pages SQLite reads from the file cannot
// change, and between two they may. No memory mapping: a database cut short
// while mapped would end the process. Each connection's block is memory of its
// own that the kernel hands out fresh, at a cost that a larger block's fewer
// reads do not repay (the history pass's connections read a few MB each).
constexpr int kBlock = 64 * 1024;
// A page just before the block (SQLite writes overflow pages before the page
// that points to them) is served by starting the next block a little earlier.
constexpr sqlite3_int64 kBehind = 16 * 1024;

enum class Role : unsigned char {
    own,       // a temporary file of SQLite's own (sorting, temporary tables): passed through
    database,  // the main database file
    other,     // a "-wal" or journal beside it: read only
    absent,    // a "-wal" that is not there: reads as empty
};

struct File;

// The connection's private WAL index and its hold on Codex's "-shm".
struct Index {
    File* wal = nullptr;  // while open
    std::string shm_path;
    int guard_fd = -1;  // the "-shm" opened read-only, holding shared locks on slots 0 and 1
    std::vector<void*> regions;
    std::size_t region_size = 0;
};

struct File {
    sqlite3_file head;    // first: SQLite sees this
    sqlite3_file* base;   // the platform's file, stored right after this struct; unused when absent
    Role role;
    Index* index;         // the main database only
    File* owner;          // a "-wal": the database's file
    const char* name;     // a "-wal": its name, as SQLite keeps it
    int flags;            // a "-wal": how it is opened
    char* block;          // the main database of a reading-ahead connection only
    sqlite3_int64 block_at;
    int block_size;
    sqlite3_int64 file_size;  // as the block: -1 until asked for under the current locks
};

constexpr int kFileSize = (static_cast<int>(sizeof(File)) + 15) / 16 * 16;

File* self(sqlite3_file* f) { return reinterpret_cast<File*>(f); }
sqlite3_file* base(sqlite3_file* f) { return self(f)->base; }
bool guarded(sqlite3_file* f) { return self(f)->role != Role::own; }
void drop(sqlite3_file* f) {
    self(f)->block_size = 0;
    self(f)->file_size = -1;
}

// ---- the hold on Codex's "-shm" ----

// Shared locks on read slots 0 and 1, as open file description locks: they
// belong to this connection's descriptor alone, so another descriptor of the
// same file closing elsewhere in the process cannot drop them, and they
// conflict with the record locks SQLite takes in Codex's process.
// SQLITE_BUSY while a checkpoint or a restart of the WAL holds them.
int hold_shm(Index& index) {
    if (index.guard_fd >= 0) return SQLITE_OK;
    const int fd = ::open(index.shm_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return errno == ENOENT ? SQLITE_OK : SQLITE_IOERR_SHMOPEN;  // no "-shm": no writer to hold off
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return SQLITE_IOERR_SHMOPEN;
    }
    struct flock lock{};
    lock.l_type = F_RDLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = kShmLockBase + kFirstReadSlot;
    lock.l_len = 2;
    if (::fcntl(fd, F_OFD_SETLK, &lock) != 0) {
        const int error = errno;
        ::close(fd);
        return error == EAGAIN || error == EACCES ? SQLITE_BUSY : SQLITE_IOERR_LOCK;
    }
    index.guard_fd = fd;
    return SQLITE_OK;
}

void release_shm(Index& index) {
    if (index.guard_fd < 0) return;
    ::close(index.guard_fd);  // drops its locks
    index.guard_fd = -1;
}

// ---- the methods ----

int x_close(sqlite3_file* file) {
    File* f = self(file);
    std::free(f->block);
    f->block = nullptr;
    if (f->index) {
        release_shm(*f->index);
        for (void* region : f->index->regions) std::free(region);
        delete f->index;
        f->index = nullptr;
    }
    if (f->owner && f->owner->index && f->owner->index->wal == f) f->owner->index->wal = nullptr;
    if (f->role == Role::absent) return SQLITE_OK;
    return f->base->pMethods->xClose(f->base);
}

// Reads the block holding [at, at + n); false when it cannot be read whole.
bool fill(File* f, sqlite3_int64 at, int n) {
    f->block_size = 0;
    sqlite3_file* b = f->base;
    if (f->file_size < 0 && b->pMethods->xFileSize(b, &f->file_size) != SQLITE_OK) {
        f->file_size = -1;
        return false;
    }
    const sqlite3_int64 from = std::max<sqlite3_int64>(0, (at - kBehind) / 4096 * 4096);
    const sqlite3_int64 length = std::min<sqlite3_int64>(kBlock, f->file_size - from);
    if (length < at + n - from) return false;
    if (b->pMethods->xRead(b, f->block, static_cast<int>(length), from) != SQLITE_OK) return false;
    f->block_at = from;
    f->block_size = static_cast<int>(length);
    return true;
}

int x_read(sqlite3_file* file, void* out, int n, sqlite3_int64 at) {
    File* f = self(file);
    if (f->role == Role::absent) {
        std::memset(out, 0, static_cast<std::size_t>(n));
        return SQLITE_IOERR_SHORT_READ;
    }
    auto held = [&] { return at >= f->block_at && at + n <= f->block_at + f->block_size; };
    if (f->block && n > 0 && n <= kBlock / 4 && at >= 0 && (held() || fill(f, at, n))) {
        std::memcpy(out, f->block + (at - f->block_at), static_cast<std::size_t>(n));
        return SQLITE_OK;
    }
    return f->base->pMethods->xRead(f->base, out, n, at);
}

int x_write(sqlite3_file* f, const void* p, int n, sqlite3_int64 at) {
    if (guarded(f)) return SQLITE_READONLY;
    return base(f)->pMethods->xWrite(base(f), p, n, at);
}
int x_truncate(sqlite3_file* f, sqlite3_int64 size) {
    if (guarded(f)) return SQLITE_READONLY;
    return base(f)->pMethods->xTruncate(base(f), size);
}
int x_sync(sqlite3_file* f, int flags) {
    if (guarded(f)) return SQLITE_OK;  // nothing written, nothing to sync
    return base(f)->pMethods->xSync(base(f), flags);
}
int x_file_size(sqlite3_file* f, sqlite3_int64* size) {
    if (self(f)->role == Role::absent) {
        *size = 0;
        return SQLITE_OK;
    }
    return base(f)->pMethods->xFileSize(base(f), size);
}

// The database's locks: a shared lock comes with the hold on the "-shm"; any
// stronger one (a write, a checkpoint or a rollback would follow) is refused
// as if another connection held the database.
int x_lock(sqlite3_file* file, int level) {
    File* f = self(file);
    if (f->role == Role::absent) return SQLITE_OK;
    if (f->role != Role::database) return f->base->pMethods->xLock(f->base, level);
    drop(file);
    if (level > SQLITE_LOCK_SHARED) return SQLITE_BUSY;
    if (int rc = hold_shm(*f->index); rc != SQLITE_OK) return rc;
    const int rc = f->base->pMethods->xLock(f->base, level);
    if (rc != SQLITE_OK) {
        f->base->pMethods->xUnlock(f->base, SQLITE_LOCK_NONE);
        release_shm(*f->index);
    }
    return rc;
}
int x_unlock(sqlite3_file* file, int level) {
    File* f = self(file);
    if (f->role == Role::absent) return SQLITE_OK;
    drop(file);
    const int rc = f->base->pMethods->xUnlock(f->base, level);
    if (f->role == Role::database && level == SQLITE_LOCK_NONE) release_shm(*f->index);
    return rc;
}
int x_check_reserved(sqlite3_file* f, int* out) {
    if (self(f)->role == Role::absent) {
        *out = 0;
        return SQLITE_OK;
    }
    return base(f)->pMethods->xCheckReservedLock(base(f), out);
}
int x_file_control(sqlite3_file* f, int op, void* arg) {
    if (self(f)->role == Role::absent) return SQLITE_NOTFOUND;
    return base(f)->pMethods->xFileControl(base(f), op, arg);
}
int x_sector_size(sqlite3_file* f) {
    if (self(f)->role == Role::absent) return 4096;
    return base(f)->pMethods->xSectorSize(base(f));
}
int x_device(sqlite3_file* f) {
    if (self(f)->role == Role::absent) return 0;
    return base(f)->pMethods->xDeviceCharacteristics(base(f));
}

// The WAL index in the connection's own memory. Nothing else writes it, so
// its locks need no one else's consent.
int x_shm_map(sqlite3_file* file, int region, int size, int, void volatile** out) {
    File* f = self(file);
    drop(file);
    *out = nullptr;
    if (!f->index || region < 0 || size <= 0) return SQLITE_IOERR_SHMMAP;
    std::vector<void*>& regions = f->index->regions;
    if (!regions.empty() && f->index->region_size != std::size_t(size)) return SQLITE_IOERR_SHMMAP;
    f->index->region_size = std::size_t(size);
    while (regions.size() <= std::size_t(region)) {
        void* memory = std::calloc(1, std::size_t(size));
        if (!memory) return SQLITE_NOMEM;
        regions.push_back(memory);
    }
    *out = regions[std::size_t(region)];
    return SQLITE_OK;
}
// Before the index is rebuilt (the only time a read-only connection takes
// the WAL's write lock): hold Codex's "-shm" and open the "-wal" if they have
// appeared since the connection began, so that the rebuilt index sees what
// Codex wrote meanwhile and nothing it read can change under it.
int before_rebuild(File* f) {
    if (int rc = hold_shm(*f->index); rc != SQLITE_OK) return rc;
    File* wal = f->index->wal;
    if (!wal || wal->role != Role::absent) return SQLITE_OK;
    wal->base->pMethods = nullptr;
    if (g_base->xOpen(g_base, wal->name, wal->base, wal->flags, nullptr) == SQLITE_OK && wal->base->pMethods) {
        wal->role = Role::other;
    } else if (wal->base->pMethods) {
        wal->base->pMethods->xClose(wal->base);
        wal->base->pMethods = nullptr;
    }
    return SQLITE_OK;
}

int x_shm_lock(sqlite3_file* file, int offset, int n, int flags) {
    File* f = self(file);
    drop(file);
    if (!f->index) return SQLITE_IOERR_SHMLOCK;
    if (flags == (SQLITE_SHM_LOCK | SQLITE_SHM_EXCLUSIVE) && offset == 0) return before_rebuild(f);
    // A read transaction ends by leaving its read slot: forget the index, so
    // that the next one rebuilds it from the "-wal" as it is then and sees
    // what Codex has committed since.
    if (flags == (SQLITE_SHM_UNLOCK | SQLITE_SHM_SHARED) && offset >= kFirstReadSlot && n == 1 &&
        !f->index->regions.empty()) {
        for (void* region : f->index->regions) std::memset(region, 0, f->index->region_size);
    }
    return SQLITE_OK;
}
void x_shm_barrier(sqlite3_file* file) {
    drop(file);
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
}
int x_shm_unmap(sqlite3_file* file, int) {
    File* f = self(file);
    drop(file);
    if (f->index) {
        for (void* region : f->index->regions) std::free(region);
        f->index->regions.clear();
    }
    return SQLITE_OK;
}

// Version 2: shared memory for WAL databases, no memory-mapped pages.
const sqlite3_io_methods kMethods = {
    2,           x_close,         x_read,        x_write,   x_truncate,   x_sync,
    x_file_size, x_lock,          x_unlock,      x_check_reserved, x_file_control, x_sector_size,
    x_device,    x_shm_map,       x_shm_lock,    x_shm_barrier,    x_shm_unmap,    nullptr,
    nullptr,
};

constexpr int kBesideDatabase = SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_WAL | SQLITE_OPEN_MAIN_JOURNAL;

int x_open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
    File* f = self(file);
    f->head.pMethods = nullptr;
    f->base = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + kFileSize);
    f->base->pMethods = nullptr;
    f->role = Role::own;
    f->index = nullptr;
    f->owner = nullptr;
    f->name = name;
    f->block = nullptr;
    f->block_at = 0;
    f->block_size = 0;
    f->file_size = -1;
    if (name && (flags & kBesideDatabase)) {
        f->role = (flags & SQLITE_OPEN_MAIN_DB) ? Role::database : Role::other;
        flags = (flags & ~(SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_DELETEONCLOSE |
                           SQLITE_OPEN_EXCLUSIVE)) |
                SQLITE_OPEN_READONLY;
    }
    f->flags = flags;
    if (f->role == Role::database) {
        f->index = new (std::nothrow) Index;
        if (!f->index) return SQLITE_NOMEM;
        f->index->shm_path = std::string(name) + "-shm";
    }
    if (f->role == Role::other && (flags & SQLITE_OPEN_WAL)) {
        File* owner = self(sqlite3_database_file_object(name));
        if (owner->head.pMethods == &kMethods && owner->index) {
            f->owner = owner;
            owner->index->wal = f;
        }
    }
    int rc = g_base->xOpen(g_base, name, f->base, flags, out_flags);
    // SQLite opens the WAL of every WAL-mode database, creating it when
    // missing; a missing one has nothing to add to the database. One that
    // Codex creates between the failed open and the look (its first write
    // since the last close) is opened again, as it is now.
    for (int tries = 0; rc != SQLITE_OK && (flags & SQLITE_OPEN_WAL) && tries < 3; ++tries) {
        struct stat st{};
        const bool missing = ::lstat(name, &st) != 0 && errno == ENOENT;
        if (f->base->pMethods) f->base->pMethods->xClose(f->base);
        f->base->pMethods = nullptr;
        if (missing) {
            f->role = Role::absent;
            f->head.pMethods = &kMethods;
            if (out_flags) *out_flags = flags;
            return SQLITE_OK;
        }
        rc = g_base->xOpen(g_base, name, f->base, flags, out_flags);
    }
    // SQLite closes a file whose methods are set even when opening failed.
    if (f->base->pMethods) {
        f->head.pMethods = &kMethods;
    } else {
        delete f->index;
        f->index = nullptr;
        if (f->owner) f->owner->index->wal = nullptr;
        f->owner = nullptr;
    }
    if (rc == SQLITE_OK && f->role == Role::database && vfs->pAppData && f->base->pMethods &&
        f->base->pMethods->iVersion >= 2)
        f->block = static_cast<char*>(std::malloc(kBlock));
    return rc;
}

// Nothing beside a Codex database is ever deleted. SQLite asks only for a
// journal it would otherwise roll back or the WAL of an empty database; to
// SQLite, "there was nothing to delete" lets it go on reading.
int x_delete(sqlite3_vfs*, const char*, int) { return SQLITE_IOERR_DELETE_NOENT; }
int x_access(sqlite3_vfs*, const char* name, int flags, int* out) { return g_base->xAccess(g_base, name, flags, out); }
int x_full_pathname(sqlite3_vfs*, const char* name, int n, char* out) {
    return g_base->xFullPathname(g_base, name, n, out);
}
void* x_dl_open(sqlite3_vfs*, const char* name) { return g_base->xDlOpen(g_base, name); }
void x_dl_error(sqlite3_vfs*, int n, char* out) { g_base->xDlError(g_base, n, out); }
void (*x_dl_sym(sqlite3_vfs*, void* lib, const char* name))(void) { return g_base->xDlSym(g_base, lib, name); }
void x_dl_close(sqlite3_vfs*, void* lib) { g_base->xDlClose(g_base, lib); }
int x_randomness(sqlite3_vfs*, int n, char* out) { return g_base->xRandomness(g_base, n, out); }
int x_sleep(sqlite3_vfs*, int us) { return g_base->xSleep(g_base, us); }
int x_current_time(sqlite3_vfs*, double* out) { return g_base->xCurrentTime(g_base, out); }
int x_last_error(sqlite3_vfs*, int n, char* out) {
    return g_base->xGetLastError ? g_base->xGetLastError(g_base, n, out) : 0;
}
int x_current_time_ms(sqlite3_vfs*, sqlite3_int64* out) {
    if (g_base->iVersion >= 2 && g_base->xCurrentTimeInt64) return g_base->xCurrentTimeInt64(g_base, out);
    double days = 0;
    const int rc = g_base->xCurrentTime(g_base, &days);
    *out = static_cast<sqlite3_int64>(days * 86400000.0);
    return rc;
}

sqlite3_vfs g_plain;
sqlite3_vfs g_ahead;
int g_ahead_marker;

sqlite3_vfs make_vfs(const char* name, void* app_data) {
    sqlite3_vfs v{};
    v.iVersion = 2;
    v.szOsFile = kFileSize + g_base->szOsFile;
    v.mxPathname = g_base->mxPathname;
    v.zName = name;
    v.pAppData = app_data;
    v.xOpen = x_open;
    v.xDelete = x_delete;
    v.xAccess = x_access;
    v.xFullPathname = x_full_pathname;
    v.xDlOpen = x_dl_open;
    v.xDlError = x_dl_error;
    v.xDlSym = x_dl_sym;
    v.xDlClose = x_dl_close;
    v.xRandomness = x_randomness;
    v.xSleep = x_sleep;
    v.xCurrentTime = x_current_time;
    v.xGetLastError = x_last_error;
    v.xCurrentTimeInt64 = x_current_time_ms;
    return v;
}

}  // namespace

const char* codex_db_vfs(bool read_ahead) {
    static const bool registered = [] {
        g_base = sqlite3_vfs_find(nullptr);
        if (!g_base) return false;
        g_plain = make_vfs("tallowmere-codex", nullptr);
        g_ahead = make_vfs("tallowmere-codex-read-ahead", &g_ahead_marker);
        return sqlite3_vfs_register(&g_plain, 0) == SQLITE_OK && sqlite3_vfs_register(&g_ahead, 0) == SQLITE_OK;
    }();
    if (!registered) return nullptr;
    return read_ahead ? g_ahead.zName : g_plain.zName;
}

}  // namespace tallow
