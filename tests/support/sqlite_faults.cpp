/*
 * Puts a VFS layer between SQLite and its own default VFS that passes calls on unless a fault is
 * set. One process-wide Layer holds the fault settings as atomics: SqliteFaults writes them, and
 * the file callbacks consult them at the time of each call, so a change also reaches files already
 * open. vOpen marks each file as main database or log, and the read, write and sync callbacks go
 * by those marks.
 */
#include "support/sqlite_faults.h"

#include <sqlite3.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>

namespace tolv::testing {
namespace {

// An errno of 0 means that fault is off; refusedLogWrites counts down as writes are refused.
struct Faults {
  std::atomic<int> openErrno{0};
  std::atomic<int> readErrno{0};
  std::atomic<int> mapErrno{0};
  std::atomic<int> refusedLogWrites{0};
  std::atomic<int> logSyncs{0};
};

// One file as SQLite sees it: ours in front, SQLite's own right behind it in the same allocation.
struct FaultFile {
  // Must stay first: SQLite hands the callbacks a sqlite3_file pointer, which they cast to
  // FaultFile.
  sqlite3_file base;
  sqlite3_file* real;
  bool mainDb;
  bool log;
};

// Lives as long as the process: connections opened through it may outlive the SqliteFaults.
struct Layer {
  sqlite3_vfs vfs{};
  sqlite3_vfs* real = nullptr;
  Faults faults;
};

Layer& layer() {
  static Layer l;
  return l;
}

sqlite3_file* real(sqlite3_file* f) {
  return reinterpret_cast<FaultFile*>(f)->real;
}

// SQLite learns the system error behind a failed open or I/O call through the VFS's xGetLastError,
// which on Unix reads errno, so errno is set right before returning.
int failWith(int errnum, int rc) {
  errno = errnum;
  return rc;
}

int fClose(sqlite3_file* f) {
  return real(f)->pMethods->xClose(real(f));
}
int fRead(sqlite3_file* f, void* buf, int amount, sqlite3_int64 offset) {
  if (const int e = layer().faults.readErrno.load(); e != 0 && reinterpret_cast<FaultFile*>(f)->mainDb)
    return failWith(e, SQLITE_IOERR_READ);
  return real(f)->pMethods->xRead(real(f), buf, amount, offset);
}
int fWrite(sqlite3_file* f, const void* buf, int amount, sqlite3_int64 offset) {
  if (reinterpret_cast<FaultFile*>(f)->log) {
    auto& refused = layer().faults.refusedLogWrites;
    // Takes one refusal per write even when threads race: a failed exchange reloads n, so the loop
    // ends once others have used up the rest. With 2 set, two writes return SQLITE_BUSY (2 to 1, 1
    // to 0) and the third goes through.
    for (int n = refused.load(); n > 0;)
      if (refused.compare_exchange_weak(n, n - 1)) return SQLITE_BUSY;
  }
  return real(f)->pMethods->xWrite(real(f), buf, amount, offset);
}
int fTruncate(sqlite3_file* f, sqlite3_int64 size) {
  return real(f)->pMethods->xTruncate(real(f), size);
}
int fSync(sqlite3_file* f, int flags) {
  // Counted before the real sync runs, so a sync that fails counts too.
  if (reinterpret_cast<FaultFile*>(f)->log) ++layer().faults.logSyncs;
  return real(f)->pMethods->xSync(real(f), flags);
}
int fFileSize(sqlite3_file* f, sqlite3_int64* size) {
  return real(f)->pMethods->xFileSize(real(f), size);
}
int fLock(sqlite3_file* f, int level) {
  return real(f)->pMethods->xLock(real(f), level);
}
int fUnlock(sqlite3_file* f, int level) {
  return real(f)->pMethods->xUnlock(real(f), level);
}
int fCheckReservedLock(sqlite3_file* f, int* out) {
  return real(f)->pMethods->xCheckReservedLock(real(f), out);
}
int fFileControl(sqlite3_file* f, int op, void* arg) {
  return real(f)->pMethods->xFileControl(real(f), op, arg);
}
int fSectorSize(sqlite3_file* f) {
  return real(f)->pMethods->xSectorSize(real(f));
}
int fDeviceCharacteristics(sqlite3_file* f) {
  return real(f)->pMethods->xDeviceCharacteristics(real(f));
}
int fShmMap(sqlite3_file* f, int page, int pageSize, int extend, void volatile** out) {
  if (const int e = layer().faults.mapErrno.load(); e != 0) return failWith(e, SQLITE_IOERR_SHMMAP);
  return real(f)->pMethods->xShmMap(real(f), page, pageSize, extend, out);
}
int fShmLock(sqlite3_file* f, int offset, int n, int flags) {
  return real(f)->pMethods->xShmLock(real(f), offset, n, flags);
}
void fShmBarrier(sqlite3_file* f) {
  real(f)->pMethods->xShmBarrier(real(f));
}
int fShmUnmap(sqlite3_file* f, int deleteFlag) {
  return real(f)->pMethods->xShmUnmap(real(f), deleteFlag);
}
int fFetch(sqlite3_file* f, sqlite3_int64 offset, int amount, void** out) {
  return real(f)->pMethods->xFetch(real(f), offset, amount, out);
}
int fUnfetch(sqlite3_file* f, sqlite3_int64 offset, void* p) {
  return real(f)->pMethods->xUnfetch(real(f), offset, p);
}

// The leading 3 is the interface version: SQLite looks for the shared-memory entries from 2 on and
// the fetch entries from 3 on.
const sqlite3_io_methods kMethods = {
    3,
    fClose,
    fRead,
    fWrite,
    fTruncate,
    fSync,
    fFileSize,
    fLock,
    fUnlock,
    fCheckReservedLock,
    fFileControl,
    fSectorSize,
    fDeviceCharacteristics,
    fShmMap,
    fShmLock,
    fShmBarrier,
    fShmUnmap,
    fFetch,
    fUnfetch,
};

int vOpen(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags, int* outFlags) {
  auto* f = reinterpret_cast<FaultFile*>(file);
  // Cleared before any return, so that an injected failure leaves no methods behind and SQLite
  // does not call xClose on it.
  f->base.pMethods = nullptr;
  // SQLite allocates szOsFile bytes per file, which the constructor sizes for both structs, so the
  // real file starts right behind ours.
  f->real = reinterpret_cast<sqlite3_file*>(f + 1);
  f->real->pMethods = nullptr;
  f->mainDb = (flags & SQLITE_OPEN_MAIN_DB) != 0;
  f->log = (flags & SQLITE_OPEN_WAL) != 0;
  if (const int e = layer().faults.openErrno.load(); e != 0 && f->mainDb) return failWith(e, SQLITE_CANTOPEN);
  const int rc = layer().real->xOpen(layer().real, name, f->real, flags, outFlags);
  // SQLite closes a file whose open failed only when it has methods.
  if (f->real->pMethods != nullptr) f->base.pMethods = &kMethods;
  return rc;
}
int vDelete(sqlite3_vfs*, const char* name, int syncDir) {
  return layer().real->xDelete(layer().real, name, syncDir);
}
int vAccess(sqlite3_vfs*, const char* name, int flags, int* out) {
  return layer().real->xAccess(layer().real, name, flags, out);
}
int vFullPathname(sqlite3_vfs*, const char* name, int size, char* out) {
  return layer().real->xFullPathname(layer().real, name, size, out);
}

}  // namespace

SqliteFaults::SqliteFaults() {
  Layer& l = layer();
  // Filled in once per process, since open connections keep using l.vfs. Entries not replaced
  // below, such as xGetLastError, stay copies of SQLite's own.
  if (l.real == nullptr) {
    sqlite3_initialize();
    l.real = sqlite3_vfs_find(nullptr);
    l.vfs = *l.real;
    l.vfs.pNext = nullptr;
    l.vfs.zName = "tolv-test-faults";
    l.vfs.szOsFile = static_cast<int>(sizeof(FaultFile)) + l.real->szOsFile;
    l.vfs.xOpen = vOpen;
    l.vfs.xDelete = vDelete;
    l.vfs.xAccess = vAccess;
    l.vfs.xFullPathname = vFullPathname;
  }
  Clear();
  if (sqlite3_vfs_register(&l.vfs, 1) != SQLITE_OK) std::abort();
}

SqliteFaults::~SqliteFaults() {
  Clear();
  sqlite3_vfs_unregister(&layer().vfs);
  // Made the default again explicitly, because after unregistering a default VFS SQLite's choice
  // of the next one is arbitrary.
  sqlite3_vfs_register(layer().real, 1);
}

void SqliteFaults::FailOpen(int errnum) {
  layer().faults.openErrno = errnum;
}
void SqliteFaults::FailReads(int errnum) {
  layer().faults.readErrno = errnum;
}
void SqliteFaults::FailIndexMap(int errnum) {
  layer().faults.mapErrno = errnum;
}
void SqliteFaults::RefuseLogWrites(int times) {
  layer().faults.refusedLogWrites = times;
}
void SqliteFaults::Clear() {
  Faults& f = layer().faults;
  f.openErrno = 0;
  f.readErrno = 0;
  f.mapErrno = 0;
  f.refusedLogWrites = 0;
  f.logSyncs = 0;
}
int SqliteFaults::LogSyncs() const {
  return layer().faults.logSyncs;
}

}  // namespace tolv::testing
