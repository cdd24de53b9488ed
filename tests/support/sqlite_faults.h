#pragma once
// Faults injected under SQLite, between it and the files of a database, for the tests of what the
// state store does when the disk lets it down in ways a test cannot make a real disk do.

namespace tolv::testing {

// While it lives, every database file SQLite opens in this process goes through it (it is the
// default VFS, passing everything on to SQLite's own). Each fault lasts until it is cleared, and
// applies to every database file, including the ones a test opens to look at a store. Connections
// opened meanwhile keep working without faults after it is gone.
class SqliteFaults {
 public:
  SqliteFaults();
  ~SqliteFaults();
  SqliteFaults(const SqliteFaults&) = delete;
  SqliteFaults& operator=(const SqliteFaults&) = delete;

  // Opening a database file fails (SQLITE_CANTOPEN) with this errno.
  void FailOpen(int errnum);
  // Reading a database file fails (SQLITE_IOERR_READ) with this errno.
  void FailReads(int errnum);
  // Mapping the shared index of a database's log fails (SQLITE_IOERR_SHMMAP) with this errno.
  void FailIndexMap(int errnum);
  // The next `times` writes to a log are refused as if another connection held a lock (SQLITE_BUSY).
  void RefuseLogWrites(int times);
  // Ends every fault and sets the count below to zero.
  void Clear();

  // How often a log (write-ahead log) was synced.
  int LogSyncs() const;
};

}  // namespace tolv::testing
