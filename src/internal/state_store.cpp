#include "internal/state_store.h"

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>

#include "platform/mkdir_all.h"
#include "platform/path.h"

namespace tolv::internal {

using platform::Error;
using platform::Result;

namespace {

constexpr int kSchemaVersion = 1;

// Facts about the daemon rather than a file, by name. Tables added to the schema later are created
// by the same statements when an older store is opened, so they need no new format version.
constexpr std::string_view kLastDelivery = "last_delivery";
// "place:" and a watched directory's path: the digest of the place it was last compared at.
constexpr std::string_view kPlacePrefix = "place:";

// A digest of a place, so it fits the facts' one integer.
std::int64_t placeDigest(DirPlace place) {
  std::uint64_t h = place.dev * 0x9E3779B97F4A7C15ULL;
  h ^= place.ino + 0x632BE59BD9B4E019ULL + (h << 6) + (h >> 2);
  return static_cast<std::int64_t>(h);
}

// How long opening waits for a lock someone else holds. At start a moment, for an operator's query
// to end; when the store is tried again later, not at all, so the writer thread is not held up.
constexpr int kBusyAtStartMs = 5000;
constexpr int kBusyOnRetryMs = 0;

constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS dirs(
  id INTEGER PRIMARY KEY,
  path TEXT NOT NULL UNIQUE);
CREATE TABLE IF NOT EXISTS files(
  dir INTEGER NOT NULL,
  name TEXT NOT NULL,
  ino INTEGER,
  size INTEGER,
  mtime_ns INTEGER,
  owed INTEGER NOT NULL,
  PRIMARY KEY(dir, name)) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS facts(
  name TEXT PRIMARY KEY,
  value INTEGER NOT NULL) WITHOUT ROWID;
)sql";

struct StmtCloser {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, StmtCloser>;

struct DbCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using DbHandle = std::unique_ptr<sqlite3, DbCloser>;

// SQLite's own text leaves out why the system refused ("disk I/O error"): the operator needs it.
std::string reason(sqlite3* db) {
  std::string text = sqlite3_errmsg(db);
  const int primary = sqlite3_extended_errcode(db) & 0xff;
  const int sys = sqlite3_system_errno(db);
  if (sys != 0 && (primary == SQLITE_IOERR || primary == SQLITE_CANTOPEN))
    text += " (" + platform::ErrnoText(sys) + ")";
  return text;
}

Error dbError(sqlite3* db, std::string_view what, std::string_view path) {
  return Error(std::string(what) + " " + std::string(path) + ": " + reason(db));
}

// Runs a statement that returns at most one row and gives its first column as text (empty if none).
Result<std::string> queryText(sqlite3* db, const char* sql, std::string_view path) {
  sqlite3_stmt* raw = nullptr;
  if (sqlite3_prepare_v2(db, sql, -1, &raw, nullptr) != SQLITE_OK)
    return std::unexpected(dbError(db, "read state store", path));
  Stmt s(raw);
  const int rc = sqlite3_step(s.get());
  if (rc == SQLITE_ROW) {
    const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(s.get(), 0));
    return std::string(t ? t : "");
  }
  if (rc != SQLITE_DONE) return std::unexpected(dbError(db, "read state store", path));
  return std::string();
}

std::optional<Error> exec(sqlite3* db, const char* sql, std::string_view path) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
    return dbError(db, "write state store", path);
  return std::nullopt;
}

// Makes every commit so far durable. A passive checkpoint syncs the log before it copies it into the
// database file, but only as far as no reader still needs the database file as it is: while
// another connection (an operator's sqlite3 shell, a backup, a monitoring script) holds a read
// transaction, it may copy and sync nothing and still succeed. Whatever it did not reach, the log
// is synced for, so the commits are durable whatever the readers do.
std::optional<Error> syncLog(sqlite3* db, std::string_view path) {
  int logFrames = 0;
  int copied = 0;
  const int rc = sqlite3_wal_checkpoint_v2(db, nullptr, SQLITE_CHECKPOINT_PASSIVE, &logFrames, &copied);
  if (rc == SQLITE_OK && copied >= logFrames) return std::nullopt;
  // Busy: another connection is checkpointing or recovering the log right now.
  if (rc != SQLITE_OK && rc != SQLITE_BUSY) return dbError(db, "sync state store", path);
  sqlite3_file* log = nullptr;
  if (sqlite3_file_control(db, "main", SQLITE_FCNTL_JOURNAL_POINTER, &log) != SQLITE_OK || log == nullptr ||
      log->pMethods == nullptr)
    return Error("sync state store " + std::string(path) + ": its write-ahead log is not open");
  errno = 0;
  if (const int synced = log->pMethods->xSync(log, SQLITE_SYNC_NORMAL); synced != SQLITE_OK) {
    const int sys = errno;
    return Error("sync state store " + std::string(path) + ": " + sqlite3_errstr(synced) +
                 (sys != 0 ? " (" + platform::ErrnoText(sys) + ")" : ""));
  }
  return std::nullopt;
}

// Why a store could not be opened, and whether that is the store's own fault.
struct OpenFailure {
  Error error;
  // SQLite finds the file damaged or no database at all, or it is of a format this program does
  // not know. Only such a store may be moved aside: anything else (a full disk, no permission, an
  // I/O error, a lock, no memory) says nothing about what the store holds, and it is still owed.
  bool notOurs = false;
};

OpenFailure failure(sqlite3* db, std::string_view what, std::string_view path) {
  const int primary = sqlite3_extended_errcode(db) & 0xff;
  return {dbError(db, what, path), primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB};
}

// Opens the store and proves it readable (a check of the whole file, then the format version) before
// anything is written to it, so a damaged store is found now and not in the middle of a burst, and
// is moved aside exactly as it was found. busyMs: how long to wait for a lock someone else holds.
std::expected<DbHandle, OpenFailure> openChecked(const std::string& path, int busyMs) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  DbHandle db(raw);
  if (rc != SQLITE_OK) {
    if (!db) return std::unexpected(OpenFailure{Error("open state store " + path + ": out of memory")});
    return std::unexpected(failure(db.get(), "open state store", path));
  }
  sqlite3_busy_timeout(db.get(), busyMs);
  auto check = queryText(db.get(), "PRAGMA quick_check", path);
  if (!check) return std::unexpected(failure(db.get(), "read state store", path));
  if (*check != "ok")
    return std::unexpected(OpenFailure{Error("check state store " + path + ": " + *check), true});
  auto version = queryText(db.get(), "PRAGMA user_version", path);
  if (!version) return std::unexpected(failure(db.get(), "read state store", path));
  if (*version != "0" && *version != std::to_string(kSchemaVersion))
    return std::unexpected(
        OpenFailure{Error("open state store " + path + ": unknown format version " + *version), true});
  // Opened read-only behind our back (a read-only file system): usable only for reading.
  if (sqlite3_db_readonly(db.get(), "main") == 1)
    return std::unexpected(OpenFailure{Error("open state store " + path + ": it can only be read")});
  // Only now that the store is known to be ours may it be changed.
  auto mode = queryText(db.get(), "PRAGMA journal_mode=WAL", path);
  if (!mode) return std::unexpected(failure(db.get(), "write state store", path));
  if (*mode != "wal" && path != ":memory:")
    return std::unexpected(
        OpenFailure{Error("open state store " + path + ": cannot use write-ahead logging")});
  // Commits only append to the log; the log reaches the disk at each Sync and at checkpoints.
  if (exec(db.get(), "PRAGMA synchronous=NORMAL", path) || exec(db.get(), kSchema, path))
    return std::unexpected(failure(db.get(), "write state store", path));
  if (*version == "0") {
    const std::string set = "PRAGMA user_version=" + std::to_string(kSchemaVersion);
    if (exec(db.get(), set.c_str(), path))
      return std::unexpected(failure(db.get(), "write state store", path));
  }
  // The tables must be the ones this program writes, not same-named tables of something else.
  sqlite3_stmt* probe = nullptr;
  if (sqlite3_prepare_v2(
          db.get(),
          "SELECT dir, name, ino, size, mtime_ns, owed FROM files, dirs WHERE id = dir AND path = ''", -1,
          &probe, nullptr) != SQLITE_OK) {
    OpenFailure f = failure(db.get(), "open state store", path);
    f.notOurs = f.notOurs || (sqlite3_extended_errcode(db.get()) & 0xff) == SQLITE_ERROR;
    return std::unexpected(f);
  }
  sqlite3_finalize(probe);
  return db;
}

// path as the path of an SQLite URI ("file:<path>?...").
std::string uriPath(const std::string& path) {
  std::string out;
  for (const char c : path) {
    if (c == '%' || c == '?' || c == '#') {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", static_cast<unsigned char>(c));
      out += hex;
    } else {
      out += c;
    }
  }
  return out;
}

// True when the store's log may hold changes its main file lacks.
bool logMayHoldChanges(const std::string& path) {
  struct stat st;
  return ::stat((path + "-wal").c_str(), &st) == 0 ? st.st_size > 0 : errno != ENOENT;
}

// A free name beside path for a store moved aside: "<path>.unreadable-<UTC time>[-n]".
std::string asideName(const std::string& path) {
  char stamp[32];
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::gmtime_r(&now, &tm);
  std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &tm);
  std::string base = path + ".unreadable-" + stamp;
  std::string name = base;
  for (int n = 1; ::access(name.c_str(), F_OK) == 0; ++n) name = base + "-" + std::to_string(n);
  return name;
}

// Moves the store and its log aside; the shared-memory index is rebuilt from the log, so it goes.
std::optional<Error> moveAside(const std::string& path, const std::string& to) {
  if (::rename(path.c_str(), to.c_str()) != 0 && errno != ENOENT)
    return Error::FromErrno("rename", path, errno);
  const std::string wal = path + "-wal";
  if (::rename(wal.c_str(), (to + "-wal").c_str()) != 0 && errno != ENOENT)
    return Error::FromErrno("rename", wal, errno);
  ::unlink((path + "-shm").c_str());
  return std::nullopt;
}

class Tx {
 public:
  explicit Tx(sqlite3* db) : db_(db) {
    ok_ = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
  }
  ~Tx() {
    // A COMMIT that failed may have left the transaction open (SQLITE_BUSY) or ended it itself.
    if (ok_ && !done_ && !sqlite3_get_autocommit(db_))
      sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
  }
  bool ok() const { return ok_; }
  bool Commit() {
    if (sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) != SQLITE_OK) return false;
    done_ = true;
    return true;
  }

 private:
  sqlite3* db_;
  bool ok_ = false;
  bool done_ = false;
};

// Not copied: every statement's bindings are cleared (Reset) before the text bound goes away.
void bindText(sqlite3_stmt* s, int i, std::string_view t) {
  sqlite3_bind_text(s, i, t.data(), static_cast<int>(t.size()), SQLITE_STATIC);
}

void bindId(sqlite3_stmt* s, int first, const platform::FileIdentity& id) {
  sqlite3_bind_int64(s, first, static_cast<sqlite3_int64>(id.ino));
  sqlite3_bind_int64(s, first + 1, id.size);
  sqlite3_bind_int64(s, first + 2, id.mtimeNs);
}

std::string columnText(sqlite3_stmt* s, int i) {
  const auto* t = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
  return std::string(t ? t : "", static_cast<std::size_t>(sqlite3_column_bytes(s, i)));
}

// Resets a prepared statement for its next use when the scope ends.
struct Reset {
  sqlite3_stmt* s;
  ~Reset() {
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
  }
};

}  // namespace

struct StateStore::Db {
  DbHandle db;
  Stmt owe, finish, forget, touch, load, findDir, addDir, clearDir, dropDir, listDirs, owedIn, merge, getFact,
      setFact;

  // The store at path, on disk; one that is not ours is moved aside (ERROR) and a new one made.
  static std::expected<std::unique_ptr<Db>, OpenFailure> OnDisk(const std::string& path,
                                                                platform::Logger& log, int busyMs) {
    if (auto err = platform::file::MkdirAll(platform::path::Dir(path), 0700))
      return std::unexpected(OpenFailure{*err});
    auto handle = openChecked(path, busyMs);
    if (!handle && handle.error().notOurs) {
      // The old store is kept for whoever wants to look at it; a new one beside it lets the daemon
      // work.
      const std::string aside = asideName(path);
      if (auto moveErr = moveAside(path, aside))
        return std::unexpected(OpenFailure{Error::Wrap(handle.error().error.message(), *moveErr), true});
      log.Error("State store is unreadable; moved it aside and started a new one",
                {{"path", path}, {"moved_to", aside}, {"error", handle.error().error.message()}});
      handle = openChecked(path, busyMs);
      // Whatever is wrong with the store just made, it is not the one that was moved aside.
      if (!handle) handle.error().notOurs = false;
    }
    if (!handle) return std::unexpected(handle.error());
    // SQLite syncs the log's directory entry only once the log is first synced, and never the
    // database file's own: the store's files are made durable in their directory here, before
    // anything is recorded in them.
    if (auto err = platform::file::SyncDir(platform::path::Dir(path)))
      return std::unexpected(OpenFailure{*err});
    return Make(std::move(*handle), path);
  }

  // A store in memory, for a run that cannot use the one on disk.
  static std::unique_ptr<Db> InMemory() {
    auto handle = openChecked(":memory:", 0);
    if (!handle) std::abort();  // an in-memory database fails only when memory is gone
    auto db = Make(std::move(*handle), ":memory:");
    if (!db) std::abort();
    return std::move(*db);
  }

  static std::expected<std::unique_ptr<Db>, OpenFailure> Make(DbHandle handle, const std::string& path) {
    auto db = std::make_unique<Db>();
    db->db = std::move(handle);
    if (auto err = db->prepare(path)) return std::unexpected(OpenFailure{*err});
    return db;
  }

  std::optional<Error> prepare(const std::string& path) {
    const struct {
      Stmt* stmt;
      const char* sql;
    } all[] = {
        {&owe,
         "INSERT INTO files(dir, name, owed) VALUES(?1, ?2, 1) ON CONFLICT(dir, name) DO UPDATE SET owed = "
         "1"},
        {&finish,
         "INSERT INTO files(dir, name, ino, size, mtime_ns, owed) VALUES(?1, ?2, ?3, ?4, ?5, 0) "
         "ON CONFLICT(dir, name) DO UPDATE SET ino = ?3, size = ?4, mtime_ns = ?5, owed = 0"},
        {&forget, "DELETE FROM files WHERE dir = ?1 AND name = ?2"},
        {&touch,
         "UPDATE files SET mtime_ns = ?5 WHERE dir = ?1 AND name = ?2 AND owed = 0 AND ino = ?3 AND size = "
         "?4"},
        {&load, "SELECT name, ino, size, mtime_ns, owed FROM files WHERE dir = ?1"},
        {&findDir, "SELECT id FROM dirs WHERE path = ?1"},
        {&addDir, "INSERT INTO dirs(path) VALUES(?1)"},
        {&clearDir, "DELETE FROM files WHERE dir = ?1"},
        {&dropDir, "DELETE FROM dirs WHERE id = ?1"},
        {&listDirs, "SELECT id, path FROM dirs"},
        {&owedIn, "SELECT name FROM files WHERE dir = ?1 AND owed = 1"},
        {&getFact, "SELECT value FROM facts WHERE name = ?1"},
        {&setFact,
         "INSERT INTO facts(name, value) VALUES(?1, ?2) ON CONFLICT(name) DO UPDATE SET value = ?2"},
        // A row carried over from another store: an identity it lacks leaves the one held here.
        {&merge,
         "INSERT INTO files(dir, name, ino, size, mtime_ns, owed) VALUES(?1, ?2, ?3, ?4, ?5, ?6) "
         "ON CONFLICT(dir, name) DO UPDATE SET ino = coalesce(?3, ino), size = coalesce(?4, size), "
         "mtime_ns = coalesce(?5, mtime_ns), owed = ?6"},
    };
    for (const auto& [stmt, sql] : all) {
      sqlite3_stmt* raw = nullptr;
      if (sqlite3_prepare_v3(db.get(), sql, -1, SQLITE_PREPARE_PERSISTENT, &raw, nullptr) != SQLITE_OK)
        return dbError(db.get(), "open state store", path);
      stmt->reset(raw);
    }
    return std::nullopt;
  }

  // The directory's row id; -1 when it has none and create is false.
  Result<long long> dirRow(std::string_view dir, bool create, const std::string& path) {
    {
      Reset r{findDir.get()};
      bindText(findDir.get(), 1, dir);
      const int rc = sqlite3_step(findDir.get());
      if (rc == SQLITE_ROW) return sqlite3_column_int64(findDir.get(), 0);
      if (rc != SQLITE_DONE) return std::unexpected(dbError(db.get(), "read state store", path));
    }
    if (!create) return -1;
    Reset r{addDir.get()};
    bindText(addDir.get(), 1, dir);
    if (sqlite3_step(addDir.get()) != SQLITE_DONE)
      return std::unexpected(dbError(db.get(), "write state store", path));
    return sqlite3_last_insert_rowid(db.get());
  }

  // Writes what the store `from` holds into this one, in one transaction: in place of what this one
  // holds (replace), or over it.
  std::optional<Error> CopyFrom(sqlite3* from, std::string_view fromPath, bool replace,
                                const std::string& path) {
    Tx tx(db.get());
    if (!tx.ok()) return dbError(db.get(), "write state store", path);
    if (replace) {
      if (auto err = exec(db.get(), "DELETE FROM files; DELETE FROM dirs", path)) return err;
    }
    const auto select = [&](const char* sql) -> Result<Stmt> {
      sqlite3_stmt* raw = nullptr;
      if (sqlite3_prepare_v2(from, sql, -1, &raw, nullptr) != SQLITE_OK)
        return std::unexpected(dbError(from, "read state store", fromPath));
      return Stmt(raw);
    };
    // Directories first: one without files is known all the same.
    std::unordered_map<std::string, long long> ids;
    auto dirs = select("SELECT path FROM dirs");
    if (!dirs) return dirs.error();
    int rc;
    while ((rc = sqlite3_step(dirs->get())) == SQLITE_ROW) {
      std::string dir = columnText(dirs->get(), 0);
      auto id = dirRow(dir, true, path);
      if (!id) return id.error();
      ids[std::move(dir)] = *id;
    }
    if (rc != SQLITE_DONE) return dbError(from, "read state store", fromPath);
    auto files = select(
        "SELECT dirs.path, files.name, files.ino, files.size, files.mtime_ns, files.owed FROM files JOIN "
        "dirs "
        "ON dirs.id = files.dir");
    if (!files) return files.error();
    sqlite3_stmt* s = merge.get();
    while ((rc = sqlite3_step(files->get())) == SQLITE_ROW) {
      Reset r{s};
      sqlite3_bind_int64(s, 1, ids.at(columnText(files->get(), 0)));
      for (int i = 1; i < 6; ++i) sqlite3_bind_value(s, i + 1, sqlite3_column_value(files->get(), i));
      if (sqlite3_step(s) != SQLITE_DONE) return dbError(db.get(), "write state store", path);
    }
    if (rc != SQLITE_DONE) return dbError(from, "read state store", fromPath);
    if (!tx.Commit()) return dbError(db.get(), "write state store", path);
    return std::nullopt;
  }

  // Reads the store at path into this one without writing to it, for a run that cannot write it.
  // First as usual but holding the store's lock, which keeps the log's index in memory instead of
  // in a file beside the store, so a full disk does not matter; then plainly read-only; last as a
  // file that cannot change, which passes a lock held by someone else, but ignores the log and so
  // is used only when the log holds nothing.
  std::optional<Error> ReadFrom(const std::string& path) {
    struct Way {
      std::string name;
      int flags;
      bool exclusive;
    };
    std::vector<Way> ways = {{path, SQLITE_OPEN_READWRITE, true}, {path, SQLITE_OPEN_READONLY, false}};
    if (!logMayHoldChanges(path))
      ways.push_back(
          {"file:" + uriPath(path) + "?immutable=1", SQLITE_OPEN_READONLY | SQLITE_OPEN_URI, false});
    std::optional<Error> last;
    for (const auto& way : ways) {
      sqlite3* raw = nullptr;
      const int rc = sqlite3_open_v2(way.name.c_str(), &raw, way.flags | SQLITE_OPEN_NOMUTEX, nullptr);
      DbHandle from(raw);
      if (!from) return Error("open state store " + path + ": out of memory");
      if (rc != SQLITE_OK) {
        last = dbError(from.get(), "open state store", path);
        continue;
      }
      if (way.exclusive) {
        if (auto err = exec(from.get(), "PRAGMA locking_mode=EXCLUSIVE", path)) {
          last = *err;
          continue;
        }
      }
      auto version = queryText(from.get(), "PRAGMA user_version", path);
      if (!version) {
        last = version.error();
        continue;
      }
      if (*version == "0") return std::nullopt;  // never written to
      if (*version != std::to_string(kSchemaVersion))
        return Error("open state store " + path + ": unknown format version " + *version);
      last = CopyFrom(from.get(), path, true, ":memory:");
      if (!last) return std::nullopt;
    }
    return last;
  }
};

StateStore::StateStore(std::string path, platform::Logger& log) : path_(std::move(path)), log_(log) {}

StateStore::~StateStore() = default;

std::unique_ptr<StateStore> StateStore::Open(const std::string& path, platform::Logger& log) {
  std::unique_ptr<StateStore> store(new StateStore(path, log));
  auto disk = Db::OnDisk(path, log, kBusyAtStartMs);
  if (disk) {
    store->db_ = std::move(*disk);
    return store;
  }
  // The store stays where it is: what it holds is still owed. The run works from a copy in memory
  // and writes it back once the store can be written again. A store that is not ours and could
  // not be moved aside holds nothing to copy: the memory is the new store.
  store->db_ = Db::InMemory();
  store->inMemory_ = true;
  struct stat st;
  const bool exists = ::stat(path.c_str(), &st) == 0 || (errno != ENOENT && errno != ENOTDIR);
  if (!disk.error().notOurs && exists) {
    if (auto err = store->db_->ReadFrom(path)) store->unread_ = disk.error().error;
  }
  log.Error("State store cannot be used; what is owed is kept in memory until it can be written",
            {{"path", path}, {"error", disk.error().error.message()}});
  return store;
}

bool StateStore::InMemory() {
  std::lock_guard lock(mu_);
  return inMemory_;
}

bool StateStore::Recover() {
  std::lock_guard lock(mu_);
  if (!inMemory_) return false;
  auto disk = Db::OnDisk(path_, log_, kBusyOnRetryMs);
  if (!disk) return false;
  // Without a copy of what the disk held, the memory knows only this run's changes: they go over it.
  if ((*disk)->CopyFrom(db_->db.get(), ":memory:", !unread_, path_)) return false;
  if (syncLog((*disk)->db.get(), path_)) return false;
  db_ = std::move(*disk);
  dirIds_.clear();
  inMemory_ = false;
  unread_.reset();
  log_.Info("State store can be written again; what was kept in memory is saved in it", {{"path", path_}});
  return true;
}

Error StateStore::sqlError(std::string_view what) const {
  return dbError(db_->db.get(), what, path_);
}

platform::Error StateStore::writeFailed() {
  Error err = sqlError("write state store");
  dirIds_.clear();  // a directory row made in the transaction is gone with it
  return err;
}

Result<long long> StateStore::dirId(std::string_view dir, bool create) {
  for (const auto& [known, id] : dirIds_)
    if (known == dir) return id;
  auto id = db_->dirRow(dir, create, path_);
  if (id && *id >= 0) dirIds_.emplace_back(dir, *id);
  return id;
}

Result<std::optional<DirSnapshot>> StateStore::Load(const std::string& dir) {
  std::lock_guard lock(mu_);
  if (unread_) return std::unexpected(*unread_);
  auto id = dirId(dir, false);
  if (!id) return std::unexpected(id.error());
  if (*id < 0) return std::optional<DirSnapshot>();
  DirSnapshot snap;
  sqlite3_stmt* s = db_->load.get();
  Reset r{s};
  sqlite3_bind_int64(s, 1, *id);
  int rc;
  while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
    StoredFile f;
    if (sqlite3_column_type(s, 1) != SQLITE_NULL)
      f.id = platform::FileIdentity{static_cast<std::uint64_t>(sqlite3_column_int64(s, 1)),
                                    sqlite3_column_int64(s, 2), sqlite3_column_int64(s, 3)};
    f.owed = sqlite3_column_int(s, 4) != 0;
    snap.emplace(columnText(s, 0), f);
  }
  if (rc != SQLITE_DONE) return std::unexpected(sqlError("read state store"));
  return std::optional<DirSnapshot>(std::move(snap));
}

std::optional<Error> StateStore::RecordNew(const std::string& dir,
                                           const std::vector<platform::DirEntry>& files) {
  std::lock_guard lock(mu_);
  Tx tx(db_->db.get());
  if (!tx.ok()) return writeFailed();
  auto id = dirId(dir, true);
  if (!id) return writeFailed();
  {
    sqlite3_stmt* clear = db_->clearDir.get();
    Reset r{clear};
    sqlite3_bind_int64(clear, 1, *id);
    if (sqlite3_step(clear) != SQLITE_DONE) return writeFailed();
  }
  sqlite3_stmt* s = db_->finish.get();
  for (const auto& f : files) {
    Reset r{s};
    sqlite3_bind_int64(s, 1, *id);
    bindText(s, 2, f.name);
    bindId(s, 3, f.id);
    if (sqlite3_step(s) != SQLITE_DONE) return writeFailed();
  }
  if (!tx.Commit()) return writeFailed();
  return std::nullopt;
}

std::optional<Error> StateStore::Apply(const std::vector<StoreChange>& changes,
                                       std::optional<std::int64_t> lastDelivery) {
  if (changes.empty() && !lastDelivery) return std::nullopt;
  std::lock_guard lock(mu_);
  Tx tx(db_->db.get());
  if (!tx.ok()) return writeFailed();
  for (const auto& c : changes) {
    const bool adds = c.kind == StoreChange::Kind::Owed || c.kind == StoreChange::Kind::Finished;
    auto id = dirId(c.dir, adds);
    if (!id) return writeFailed();
    if (*id < 0) continue;  // forgetting or touching a file of a directory never recorded
    sqlite3_stmt* s = c.kind == StoreChange::Kind::Owed       ? db_->owe.get()
                      : c.kind == StoreChange::Kind::Finished ? db_->finish.get()
                      : c.kind == StoreChange::Kind::Touched  ? db_->touch.get()
                                                              : db_->forget.get();
    Reset r{s};
    sqlite3_bind_int64(s, 1, *id);
    bindText(s, 2, c.name);
    if (c.kind == StoreChange::Kind::Finished || c.kind == StoreChange::Kind::Touched) bindId(s, 3, c.id);
    if (sqlite3_step(s) != SQLITE_DONE) return writeFailed();
  }
  if (lastDelivery) {
    sqlite3_stmt* s = db_->setFact.get();
    Reset r{s};
    bindText(s, 1, kLastDelivery);
    sqlite3_bind_int64(s, 2, *lastDelivery);
    if (sqlite3_step(s) != SQLITE_DONE) return writeFailed();
  }
  if (!tx.Commit()) return writeFailed();
  return std::nullopt;
}

Result<bool> StateStore::AtSamePlace(const std::string& dir, DirPlace place) {
  std::lock_guard lock(mu_);
  sqlite3_stmt* s = db_->getFact.get();
  Reset r{s};
  const std::string name = std::string(kPlacePrefix) + dir;
  bindText(s, 1, name);
  const int rc = sqlite3_step(s);
  if (rc == SQLITE_ROW) return sqlite3_column_int64(s, 0) == placeDigest(place);
  if (rc != SQLITE_DONE) return std::unexpected(sqlError("read state store"));
  return true;
}

std::optional<Error> StateStore::SetPlace(const std::string& dir, DirPlace place) {
  std::lock_guard lock(mu_);
  sqlite3_stmt* s = db_->setFact.get();
  Reset r{s};
  const std::string name = std::string(kPlacePrefix) + dir;
  bindText(s, 1, name);
  sqlite3_bind_int64(s, 2, placeDigest(place));
  if (sqlite3_step(s) != SQLITE_DONE) return writeFailed();
  return std::nullopt;
}

Result<std::optional<std::int64_t>> StateStore::LastDelivery() {
  std::lock_guard lock(mu_);
  sqlite3_stmt* s = db_->getFact.get();
  Reset r{s};
  bindText(s, 1, kLastDelivery);
  const int rc = sqlite3_step(s);
  if (rc == SQLITE_ROW) return std::optional<std::int64_t>(sqlite3_column_int64(s, 0));
  if (rc != SQLITE_DONE) return std::unexpected(sqlError("read state store"));
  return std::optional<std::int64_t>();
}

Result<std::vector<std::string>> StateStore::ForgetOtherDirs(const std::vector<std::string>& keep) {
  std::lock_guard lock(mu_);
  std::vector<std::string> owed;
  if (unread_) return owed;
  std::vector<std::pair<long long, std::string>> drop;
  {
    sqlite3_stmt* s = db_->listDirs.get();
    Reset r{s};
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
      std::string dir = columnText(s, 1);
      if (std::find(keep.begin(), keep.end(), dir) == keep.end())
        drop.emplace_back(sqlite3_column_int64(s, 0), std::move(dir));
    }
    if (rc != SQLITE_DONE) return std::unexpected(sqlError("read state store"));
  }
  if (drop.empty()) return owed;
  Tx tx(db_->db.get());
  if (!tx.ok()) return std::unexpected(writeFailed());
  for (const auto& [id, dir] : drop) {
    {
      sqlite3_stmt* s = db_->owedIn.get();
      Reset r{s};
      sqlite3_bind_int64(s, 1, id);
      int rc;
      while ((rc = sqlite3_step(s)) == SQLITE_ROW) owed.push_back(dir + "/" + columnText(s, 0));
      if (rc != SQLITE_DONE) return std::unexpected(writeFailed());
    }
    for (sqlite3_stmt* s : {db_->clearDir.get(), db_->dropDir.get()}) {
      Reset r{s};
      sqlite3_bind_int64(s, 1, id);
      if (sqlite3_step(s) != SQLITE_DONE) return std::unexpected(writeFailed());
    }
    std::erase_if(dirIds_, [&](const auto& known) { return known.first == dir; });
  }
  if (!tx.Commit()) return std::unexpected(writeFailed());
  return owed;
}

std::optional<Error> StateStore::Sync() {
  std::lock_guard lock(mu_);
  if (inMemory_) return std::nullopt;
  return syncLog(db_->db.get(), path_);
}

}  // namespace tolv::internal
