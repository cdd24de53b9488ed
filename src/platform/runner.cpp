/*
 * Starts other programs and waits for them, either just for their success or also for their
 * standard output within a time limit. Both entry points first describe the child's streams, then
 * ignore keyboard interrupts while they spawn and wait, and finally turn the wait status into a
 * result. The capturing one reads a pipe and then waits for the exit against one shared deadline,
 * killing a child that overruns it. A child that was started is waited for on the timeout path
 * too, so it does not stay behind as a zombie.
 */
#include "platform/runner.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string_view>
#include <thread>

#include "platform/fd.h"

// Handed to posix_spawn as it is, so the child gets this process's environment.
extern char** environ;

namespace tolv::platform {
namespace {

// Owns one of posix_spawn's attribute objects.
template <typename T, int (*Init)(T*), int (*Destroy)(T*)>
class SpawnObject {
 public:
  SpawnObject() { Init(&object_); }
  ~SpawnObject() { Destroy(&object_); }
  // A copy would have the same object destroyed twice.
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
  // A terminal sends Ctrl-C to the child and to this process alike. Ignoring it here lets the
  // child decide how to end while this process goes on waiting. Signal actions are process-wide,
  // so lifetimes of this class must nest for the saved ones to be restored correctly.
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
  // The posix_spawn helpers return the error number instead of setting errno, hence rc is what
  // gets reported. Reading from /dev/null gives the child an immediate end of input.
  int rc = posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
  if (rc == 0 && output == ChildOutput::kDiscard) {
    rc = posix_spawn_file_actions_addopen(actions.get(), 1, "/dev/null", O_WRONLY, 0);
    // The child performs the actions in the order added, so descriptor 1 must be opened before it
    // is duplicated to 2.
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(actions.get(), 1, 2);
  }
  if (rc != 0) return std::unexpected(Error("prepare standard streams: " + ErrnoText(rc)));
  return {};
}

// Standard output into the pipe's write end, standard error discarded.
Result<void> prepareCapturedStreams(SpawnFileActions& actions, int pipeWriteFd) {
  int rc = posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
  // The duplicate does not carry the close-on-exec flag, so descriptor 1 survives the exec while
  // the original pipe descriptor closes.
  if (rc == 0) rc = posix_spawn_file_actions_adddup2(actions.get(), pipeWriteFd, 1);
  if (rc == 0) rc = posix_spawn_file_actions_addopen(actions.get(), 2, "/dev/null", O_WRONLY, 0);
  if (rc != 0) return std::unexpected(Error("prepare standard streams: " + ErrnoText(rc)));
  return {};
}

// The child starts with default signal handling and nothing blocked, whatever this process has set.
Result<void> prepareSignals(SpawnAttr& attr) {
  // Ignored signals stay ignored across an exec, and the callers ignore SIGINT and SIGQUIT while
  // spawning. Without this reset the child could not be interrupted from the keyboard.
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
  // The two sets stored above take effect only when their flags are set.
  if (rc == 0)
    rc = posix_spawnattr_setflags(attr.get(),
                                  static_cast<short>(POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK));
  if (rc != 0) return std::unexpected(Error("prepare signals: " + ErrnoText(rc)));
  return {};
}

Error startError(const std::string& program, int errnum) {
  // Only a bare name was searched for in PATH; a name with a slash gets the ordinary errno text.
  if (errnum == ENOENT && program.find('/') == std::string::npos)
    return Error("start " + program + ": executable file not found in PATH");
  return Error::FromErrno("start", program, errnum);
}

// stat follows links, and one execute bit of the three is enough. The regular file test keeps out
// directories, which usually carry those bits as well.
bool isExecutableFile(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

// The file that an exec with PATH search would run: the first executable regular file of that name
// in the directories of PATH, where an empty entry means the working directory.
Result<std::string> lookPath(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  std::string searchPath;
  if (const char* env = std::getenv("PATH"); env != nullptr) {
    searchPath = env;
  } else {
    // Called with size 0, confstr returns the length needed including the final NUL, which is
    // trimmed off again after the second call.
    searchPath.resize(confstr(_CS_PATH, nullptr, 0));
    confstr(_CS_PATH, searchPath.data(), searchPath.size());
    searchPath.resize(std::strlen(searchPath.c_str()));
  }
  std::string_view rest = searchPath;
  while (true) {
    // For PATH "/a::/b" and program x, the candidates are /a/x, ./x and /b/x. The last entry has
    // no colon after it, so the loop ends once it has been tried.
    const std::size_t colon = rest.find(':');
    const std::string_view dir = rest.substr(0, colon);
    const std::string candidate = (dir.empty() ? std::string(".") : std::string(dir)) + "/" + program;
    if (isExecutableFile(candidate)) return candidate;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return std::unexpected(startError(program, ENOENT));
}

std::string signalName(int sig) {
  const char* text = strsignal(sig);
  std::string name = text != nullptr ? text : "signal " + std::to_string(sig);
  // Turns "Killed" into "killed" to fit after "signal: ". The cast matters because tolower is
  // undefined for negative char values.
  if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
  return name;
}

// Returns the raw wait status for exitResult to interpret, and starts again when a signal
// interrupts the wait.
Result<int> waitFor(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(Error("wait: " + ErrnoText(errno)));
  }
  return status;
}

Result<void> exitResult(int status) {
  if (WIFEXITED(status) && WEXITSTATUS(status) != 0)
    return std::unexpected(Error("exit status " + std::to_string(WEXITSTATUS(status))));
  if (WIFSIGNALED(status)) return std::unexpected(Error("signal: " + signalName(WTERMSIG(status))));
  return {};
}

Result<pid_t> spawn(const std::string& program, const std::vector<std::string>& args,
                    SpawnFileActions& actions) {
  SpawnAttr attr;
  if (auto ok = prepareSignals(attr); !ok) return std::unexpected(ok.error());
  // The search is done here, so posix_spawn gets the file's path, while the child still sees the
  // program name as its caller wrote it in argv[0].
  Result<std::string> file = lookPath(program);
  if (!file) return std::unexpected(file.error());

  std::vector<std::string> argvStrings;
  argvStrings.reserve(args.size() + 1);
  argvStrings.push_back(program);
  argvStrings.insert(argvStrings.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers lead into argvStrings, which must be complete before this loop and stay
  // unchanged until the spawn.
  for (std::string& s : argvStrings) argv.push_back(s.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = posix_spawn(&pid, file->c_str(), actions.get(), attr.get(), argv.data(), environ);
  if (rc != 0) return std::unexpected(startError(program, rc));
  return pid;
}

using Clock = std::chrono::steady_clock;

// Reads the pipe until its end, the deadline or an error; keeps at most maxOutput bytes.
void readUntil(int fd, Clock::time_point deadline, std::size_t maxOutput, std::string& out) {
  char buf[4096];
  while (true) {
    // Rounding up makes 0.4 ms left a poll of 1 ms. Rounded down it would be 0, and the function
    // would return before the deadline.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return;
    pollfd p{fd, POLLIN, 0};
    const int n = poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    // Zero means the time ran out; what has been read so far stays in out.
    if (n <= 0) return;
    const ssize_t got = read(fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return;
    // Output beyond the limit is still read and dropped, so the child does not block on a full
    // pipe. With a limit of 10 and 8 bytes held, a read of 5 adds 2, and later reads add nothing.
    out.append(buf, std::min(static_cast<std::size_t>(got), maxOutput - std::min(maxOutput, out.size())));
  }
}

// The exit status, once the child has ended by the deadline; nullopt when it has not.
Result<std::optional<int>> waitUntil(pid_t pid, Clock::time_point deadline) {
  while (true) {
    int status = 0;
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) return std::optional<int>(status);
    if (done < 0 && errno != EINTR) return std::unexpected(Error("wait: " + ErrnoText(errno)));
    // The deadline is looked at only after the child, so one that has already ended counts as
    // ended even when the time is up.
    if (Clock::now() >= deadline) return std::optional<int>();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

Result<void> RunProgram(const std::string& program, const std::vector<std::string>& args,
                        ChildOutput output) {
  SpawnFileActions actions;
  if (auto ok = prepareStreams(actions, output); !ok) return ok;

  // In force before the child exists, so an interrupt right after the spawn cannot end this
  // process first. The wait below has no time limit.
  InterruptsIgnored quiet;
  Result<pid_t> pid = spawn(program, args, actions);
  if (!pid) return std::unexpected(pid.error());
  Result<int> status = waitFor(*pid);
  if (!status) return std::unexpected(status.error());
  return exitResult(*status);
}

Result<std::string> RunProgramOutput(const std::string& program, const std::vector<std::string>& args,
                                     std::chrono::milliseconds timeout, std::size_t maxOutput) {
  // Taken first, so starting, reading and waiting all draw on the same timeout.
  const Clock::time_point deadline = Clock::now() + timeout;
  int fds[2];
  // Close-on-exec keeps both ends out of programs executed elsewhere in the process; a stray write
  // end would hold back the end of the pipe.
  if (pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(Error("create pipe: " + ErrnoText(errno)));
  file::Fd readEnd(fds[0]);
  file::Fd writeEnd(fds[1]);
  SpawnFileActions actions;
  if (auto ok = prepareCapturedStreams(actions, writeEnd.get()); !ok) return std::unexpected(ok.error());

  InterruptsIgnored quiet;
  Result<pid_t> pid = spawn(program, args, actions);
  if (!pid) return std::unexpected(pid.error());
  writeEnd.Close();  // the child holds the only write end now, so its end is the pipe's end

  std::string out;
  readUntil(readEnd.get(), deadline, maxOutput, out);
  // The end of output is not the end of the child, which may close its output and run on, so the
  // exit is awaited for the time left.
  Result<std::optional<int>> status = waitUntil(*pid, deadline);
  if (!status || !*status) {
    // A child that has not been waited for keeps its pid, so the signal cannot reach a different
    // process. SIGKILL cannot be caught, and the wait that follows collects the child.
    kill(*pid, SIGKILL);
    (void)waitFor(*pid);
    if (!status) return std::unexpected(status.error());
    return std::unexpected(Error("timed out after " + std::to_string(timeout.count()) + " ms"));
  }
  // After a failed exit only the error is returned and the captured output is dropped.
  if (auto ok = exitResult(**status); !ok) return std::unexpected(ok.error());
  return out;
}

}  // namespace tolv::platform
