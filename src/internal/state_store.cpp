#include "internal/state_store.h"

#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>

#include "platform/file.h"
#include "platform/path.h"

namespace tolv::internal {

using platform::Error;
using platform::Result;

namespace {

constexpr int kSchemaVersion = 1;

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
)sql";

struct StmtCloser {
  void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, StmtCloser>;

struct DbCloser {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
using DbHandle = std::unique_ptr<sqlite3, DbCloser>;

Error dbError(sqlite3* db, std::string_view what, std::string_view path) {
  return Error(std::string(what) + " " + std::string(path) + ": " + sqlite3_errmsg(db));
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

// Opens the store and proves it readable (a check of the whole file, then the format version) before
// anything is written to it, so a damaged store is found now and not in the middle of a burst, and
// is moved aside exactly as it was found.
Result<DbHandle> openChecked(const std::string& path) {
  sqlite3* raw = nullptr;
  const int rc = sqlite3_open_v2(path.c_str(), &raw,
                                 SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
  DbHandle db(raw);
  if (rc != SQLITE_OK) {
    if (!db) return std::unexpected(Error("open state store " + path + ": out of memory"));
    return std::unexpected(dbError(db.get(), "open state store", path));
  }
  sqlite3_busy_timeout(db.get(), 5000);
  auto check = queryText(db.get(), "PRAGMA quick_check", path);
  if (!check) return std::unexpected(check.error());
  if (*check != "ok") return std::unexpected(Error("check state store " + path + ": " + *check));
  auto version = queryText(db.get(), "PRAGMA user_version", path);
  if (!version) return std::unexpected(version.error());
  if (*version != "0" && *version != std::to_string(kSchemaVersion))
    return std::unexpected(Error("open state store " + path + ": unknown format version " + *version));
  // Only now that the store is known to be ours may it be changed.
  auto mode = queryText(db.get(), "PRAGMA journal_mode=WAL", path);
  if (!mode) return std::unexpected(mode.error());
  if (*mode != "wal" && path != ":memory:")
    return std::unexpected(Error("open state store " + path + ": cannot use write-ahead logging"));
  // Commits only append to the log; the log reaches the disk at each Sync and at checkpoints.
  if (auto err = exec(db.get(), "PRAGMA synchronous=NORMAL", path)) return std::unexpected(*err);
  if (auto err = exec(db.get(), kSchema, path)) return std::unexpected(*err);
  if (*version == "0") {
    const std::string set = "PRAGMA user_version=" + std::to_string(kSchemaVersion);
    if (auto err = exec(db.get(), set.c_str(), path)) return std::unexpected(*err);
  }
  // The tables must be the ones this program writes, not same-named tables of something else.
  sqlite3_stmt* probe = nullptr;
  if (sqlite3_prepare_v2(
          db.get(),
          "SELECT dir, name, ino, size, mtime_ns, owed FROM files, dirs WHERE id = dir AND path = ''", -1,
          &probe, nullptr) != SQLITE_OK)
    return std::unexpected(dbError(db.get(), "open state store", path));
  sqlite3_finalize(probe);
  return db;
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
    if (ok_ && !done_ && !sqlite3_get_autocommit(db_)) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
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

void bindText(sqlite3_stmt* s, int i, std::string_view t) {
  sqlite3_bind_text(s, i, t.data(), static_cast<int>(t.size()), SQLITE_TRANSIENT);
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

}  // namespace

struct StateStore::Db {
  DbHandle db;
  Stmt owe, finish, forget, load, findDir, addDir, clearDir, dropDir, listDirs, owedIn;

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
        {&load, "SELECT name, ino, size, mtime_ns, owed FROM files WHERE dir = ?1"},
        {&findDir, "SELECT id FROM dirs WHERE path = ?1"},
        {&addDir, "INSERT INTO dirs(path) VALUES(?1)"},
        {&clearDir, "DELETE FROM files WHERE dir = ?1"},
        {&dropDir, "DELETE FROM dirs WHERE id = ?1"},
        {&listDirs, "SELECT id, path FROM dirs"},
        {&owedIn, "SELECT name FROM files WHERE dir = ?1 AND owed = 1"},
    };
    for (const auto& [stmt, sql] : all) {
      sqlite3_stmt* raw = nullptr;
      if (sqlite3_prepare_v3(db.get(), sql, -1, SQLITE_PREPARE_PERSISTENT, &raw, nullptr) != SQLITE_OK)
        return dbError(db.get(), "open state store", path);
      stmt->reset(raw);
    }
    return std::nullopt;
  }
};

namespace {

// Resets a prepared statement for its next use when the scope ends.
struct Reset {
  sqlite3_stmt* s;
  ~Reset() {
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
  }
};

}  // namespace

StateStore::StateStore(std::string path, std::unique_ptr<Db> db)
    : path_(std::move(path)), db_(std::move(db)) {}

StateStore::~StateStore() = default;

std::unique_ptr<StateStore> StateStore::Open(const std::string& path, platform::Logger& log) {
  const auto tryOpen = [](const std::string& p) -> Result<std::unique_ptr<Db>> {
    auto handle = openChecked(p);
    if (!handle) return std::unexpected(handle.error());
    auto db = std::make_unique<Db>();
    db->db = std::move(*handle);
    if (auto err = db->prepare(p)) return std::unexpected(*err);
    return db;
  };

  std::optional<Error> failure;
  if (auto err = platform::file::MkdirAll(platform::path::Dir(path), 0700)) {
    failure = *err;
  } else {
    auto db = tryOpen(path);
    if (db) return std::unique_ptr<StateStore>(new StateStore(path, std::move(*db)));
    // Whatever is wrong with the old store, a new one beside it lets the daemon work; the old one is
    // kept for whoever wants to look at it.
    const std::string aside = asideName(path);
    if (auto moveErr = moveAside(path, aside)) {
      failure = Error::Wrap(db.error().message(), *moveErr);
    } else {
      log.Error("State store is unreadable; moved it aside and started a new one",
                {{"path", path}, {"moved_to", aside}, {"error", db.error().message()}});
      auto fresh = tryOpen(path);
      if (fresh) return std::unique_ptr<StateStore>(new StateStore(path, std::move(*fresh)));
      failure = fresh.error();
    }
  }
  log.Error("State store cannot be used; what is owed is kept in memory for this run only",
            {{"path", path}, {"error", failure->message()}});
  auto memory = tryOpen(":memory:");
  if (!memory) std::abort();  // an in-memory database fails only when memory is gone
  return std::unique_ptr<StateStore>(new StateStore(":memory:", std::move(*memory)));
}

Error StateStore::sqlError(std::string_view what) const {
  return dbError(db_->db.get(), what, path_);
}

platform::Error StateStore::writeFailed() {
  Error err = sqlError("write state store");
  dirIds_.clear();  // a directory row made in the transaction is gone with it
  return err;
}

Result<long long> StateStore::dirId(const std::string& dir, bool create) {
  if (auto it = dirIds_.find(dir); it != dirIds_.end()) return it->second;
  sqlite3_stmt* find = db_->findDir.get();
  {
    Reset r{find};
    bindText(find, 1, dir);
    const int rc = sqlite3_step(find);
    if (rc == SQLITE_ROW) return dirIds_[dir] = sqlite3_column_int64(find, 0);
    if (rc != SQLITE_DONE) return std::unexpected(sqlError("read state store"));
  }
  if (!create) return -1;
  sqlite3_stmt* add = db_->addDir.get();
  Reset r{add};
  bindText(add, 1, dir);
  if (sqlite3_step(add) != SQLITE_DONE) return std::unexpected(sqlError("write state store"));
  return dirIds_[dir] = sqlite3_last_insert_rowid(db_->db.get());
}

Result<std::optional<DirSnapshot>> StateStore::Load(const std::string& dir) {
  std::lock_guard lock(mu_);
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

std::optional<Error> StateStore::Apply(const std::vector<StoreChange>& changes) {
  if (changes.empty()) return std::nullopt;
  std::lock_guard lock(mu_);
  Tx tx(db_->db.get());
  if (!tx.ok()) return writeFailed();
  for (const auto& c : changes) {
    auto id = dirId(c.dir, c.kind != StoreChange::Kind::Forget);
    if (!id) return writeFailed();
    if (*id < 0) continue;  // forgetting a file of a directory never recorded
    sqlite3_stmt* s = c.kind == StoreChange::Kind::Owed       ? db_->owe.get()
                      : c.kind == StoreChange::Kind::Finished ? db_->finish.get()
                                                              : db_->forget.get();
    Reset r{s};
    sqlite3_bind_int64(s, 1, *id);
    bindText(s, 2, c.name);
    if (c.kind == StoreChange::Kind::Finished) bindId(s, 3, c.id);
    if (sqlite3_step(s) != SQLITE_DONE) return writeFailed();
  }
  if (!tx.Commit()) return writeFailed();
  return std::nullopt;
}

Result<std::vector<std::string>> StateStore::ForgetOtherDirs(const std::vector<std::string>& keep) {
  std::lock_guard lock(mu_);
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
  std::vector<std::string> owed;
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
    dirIds_.erase(dir);
  }
  if (!tx.Commit()) return std::unexpected(writeFailed());
  return owed;
}

std::optional<Error> StateStore::Sync() {
  std::lock_guard lock(mu_);
  // A checkpoint syncs the log before it copies the log into the database file and syncs that too.
  if (sqlite3_wal_checkpoint_v2(db_->db.get(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr) !=
      SQLITE_OK)
    return sqlError("sync state store");
  return std::nullopt;
}

}  // namespace tolv::internal
