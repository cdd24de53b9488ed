#include "platform/runner.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cctype>
#include <cerrno>
#include <cstring>

extern char** environ;

namespace tolv::platform {
namespace {

// Owns one of posix_spawn's attribute objects.
template <typename T, int (*Init)(T*), int (*Destroy)(T*)>
class SpawnObject {
 public:
  SpawnObject() { Init(&object_); }
  ~SpawnObject() { Destroy(&object_); }
  SpawnObject(const SpawnObject&) = delete;
  SpawnObject& operator=(const SpawnObject&) = delete;
  T* get() { return &object_; }

 private:
  T object_;
};

using SpawnFileActions =
    SpawnObject<posix_spawn_file_actions_t, posix_spawn_file_actions_init, posix_spawn_file_actions_destroy>;
using SpawnAttr = SpawnObject<posix_spawnattr_t, posix_spawnattr_init, posix_spawnattr_destroy>;

// Ignores SIGINT and SIGQUIT for its lifetime and then restores what was there before.
class InterruptsIgnored {
 public:
  InterruptsIgnored() {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGINT, &ignore, &savedInt_);
    sigaction(SIGQUIT, &ignore, &savedQuit_);
  }
  ~InterruptsIgnored() {
    sigaction(SIGINT, &savedInt_, nullptr);
    sigaction(SIGQUIT, &savedQuit_, nullptr);
  }
  InterruptsIgnored(const InterruptsIgnored&) = delete;
  InterruptsIgnored& operator=(const InterruptsIgnored&) = delete;

 private:
  struct sigaction savedInt_ {};
  struct sigaction savedQuit_ {};
};

Result<void> prepareStreams(SpawnFileActions& actions, ChildOutput output) {
  int rc = posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
  if (rc == 0 && output == ChildOutput::kDiscard) {
    rc = posix_spawn_file_actions_addopen(actions.get(), 1, "/dev/null", O_WRONLY, 0);
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(actions.get(), 1, 2);
  }
  if (rc != 0) return std::unexpected(Error("prepare standard streams: " + ErrnoText(rc)));
  return {};
}

// The child starts with default signal handling and nothing blocked, whatever this process has set.
Result<void> prepareSignals(SpawnAttr& attr) {
  sigset_t defaults;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGQUIT);
  sigaddset(&defaults, SIGTERM);
  sigaddset(&defaults, SIGPIPE);
  sigset_t none;
  sigemptyset(&none);
  int rc = posix_spawnattr_setsigdefault(attr.get(), &defaults);
  if (rc == 0) rc = posix_spawnattr_setsigmask(attr.get(), &none);
  if (rc == 0)
    rc = posix_spawnattr_setflags(attr.get(),
                                  static_cast<short>(POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK));
  if (rc != 0) return std::unexpected(Error("prepare signals: " + ErrnoText(rc)));
  return {};
}

Error startError(const std::string& program, int errnum) {
  if (errnum == ENOENT && program.find('/') == std::string::npos)
    return Error("start " + program + ": executable file not found in PATH");
  return Error::FromErrno("start", program, errnum);
}

std::string signalName(int sig) {
  const char* text = strsignal(sig);
  std::string name = text != nullptr ? text : "signal " + std::to_string(sig);
  if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
  return name;
}

Result<int> waitFor(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(Error("wait: " + ErrnoText(errno)));
  }
  return status;
}

}  // namespace

Result<void> RunProgram(const std::string& program, const std::vector<std::string>& args,
                        ChildOutput output) {
  SpawnFileActions actions;
  if (auto ok = prepareStreams(actions, output); !ok) return ok;
  SpawnAttr attr;
  if (auto ok = prepareSignals(attr); !ok) return ok;

  std::vector<std::string> argvStrings;
  argvStrings.reserve(args.size() + 1);
  argvStrings.push_back(program);
  argvStrings.insert(argvStrings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& s : argvStrings) argv.push_back(s.data());
  argv.push_back(nullptr);

  InterruptsIgnored quiet;
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, program.c_str(), actions.get(), attr.get(), argv.data(), environ);
  if (rc != 0) return std::unexpected(startError(program, rc));

  Result<int> status = waitFor(pid);
  if (!status) return std::unexpected(status.error());
  if (WIFEXITED(*status) && WEXITSTATUS(*status) != 0)
    return std::unexpected(Error("exit status " + std::to_string(WEXITSTATUS(*status))));
  if (WIFSIGNALED(*status)) return std::unexpected(Error("signal: " + signalName(WTERMSIG(*status))));
  return {};
}

}  // namespace tolv::platform
