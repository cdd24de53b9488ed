#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace tolv::testing {

struct RunOptions {
  std::string cwd;                         // empty: inherit
  std::map<std::string, std::string> env;  // added to (or replacing in) the inherited environment
  std::vector<std::string> unsetEnv;       // removed from the inherited environment
  std::optional<std::string> stdinData;    // written to a pipe, then closed; nullopt: /dev/null
  // Drop to this user before exec (the tests run as root). A program named by its path is run from a
  // copy in a fresh directory under /tmp that the user can reach, removed when the child is gone.
  std::optional<std::pair<uid_t, gid_t>> runAs;
};

struct ProcessResult {
  int exitCode = -1;   // -1 when ended by a signal
  int termSignal = 0;  // the signal that ended it, 0 otherwise
  std::string out;
  std::string err;
  // Why the program could not be started (its directory, the user switch or exec failed; also the last
  // line of err); empty when it was.
  std::string startError;
};

// A running child process whose standard output and error are collected in the background.
class Child {
 public:
  // Throws std::runtime_error when the copy for RunOptions::runAs cannot be made.
  Child(const std::vector<std::string>& argv, const RunOptions& opts = {});
  ~Child();  // kills the child if it still runs
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  void Signal(int sig);
  // Output collected so far.
  std::string Out();
  std::string Err();
  // Waits until pred(stdout so far) holds; false on time-out or when the child ended without it.
  bool WaitForOut(const std::function<bool(const std::string&)>& pred, std::chrono::milliseconds timeout);
  bool WaitForOutContaining(const std::string& needle, std::chrono::milliseconds timeout);
  // Waits until the child's main thread no longer blocks sig, so the signal takes its default action
  // there; false on time-out or when the child has ended.
  bool WaitForUnblocked(int sig, std::chrono::milliseconds timeout);
  // Waits for the end of the child (and of its output); nullopt on time-out.
  std::optional<ProcessResult> Wait(std::chrono::milliseconds timeout);

 private:
  void readLoop();

  pid_t pid_ = -1;
  int outFd_ = -1;
  int errFd_ = -1;
  std::mutex mu_;
  std::condition_variable changed_;
  std::string out_;
  std::string err_;
  bool eof_ = false;
  std::optional<ProcessResult> result_;
  std::thread reader_;
  int failFd_ = -1;                               // the child's StartFailure, if any
  std::array<std::string, 3> startFailureTexts_;  // what each stage of a failed start says
  std::string programCopyDir_;                    // see RunOptions::runAs; empty when there is none
};

// Runs a program to its end (killed after the time-out) and returns what it printed. Throws
// std::runtime_error, saying why, when the program could not be started at all.
ProcessResult RunProcess(const std::vector<std::string>& argv, const RunOptions& opts = {},
                         std::chrono::milliseconds timeout = std::chrono::seconds(60));

// Runs fn in a forked child that may not make any file larger than maxBytes (a write past it fails
// with "file too large", as a full disk fails one midway) and gives what fn returned.
std::string InChildWithFileSizeLimit(rlim_t maxBytes, const std::function<std::string()>& fn);

}  // namespace tolv::testing
