/*
 * Runs programs for tests and gathers their output, exit status and any failure to start; it also
 * holds the temporary-directory and file helpers. Child's constructor forks and execs, then starts
 * one reader thread that drains the pipes, reaps the process and publishes the result under a
 * mutex. The other methods read that shared state or wait for it to change. RunProcess wraps this
 * into one call that kills the child on time-out and throws when the program could not be started.
 */
#include "support/process.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include "support/temp_dir.h"

extern char** environ;

namespace tolv::testing {

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/tolv-test-XXXXXX";
  // mkdtemp replaces the X characters in place, so the template has to be a writable string.
  if (mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  // Errors go into this code instead of exceptions, because a destructor must not throw.
  std::error_code ec;
  // Tests may leave read-only directories behind; make them writable so they can be removed.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // The permissions are added before the iterator steps into the directory, which might
    // otherwise be unreadable. Symbolic links are skipped because changing permissions through one
    // would affect its target.
    if (it->is_directory(ec) && !it->is_symlink(ec))
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
  }
  std::filesystem::remove_all(path_, ec);
}

void WriteFile(const std::filesystem::path& p, const std::string& content) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << content;
  if (!f) throw std::runtime_error("cannot write " + p.string());
}

std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  if (!f) throw std::runtime_error("cannot read " + p.string());
  std::ostringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// lstat reports on a symbolic link itself, not its target. The mask drops the file type and keeps
// the permission, setuid, setgid and sticky bits. A failed call is recorded as a test failure.
mode_t ModeOf(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Runs fn in a forked child, so the limit never applies to the test process, and brings its string
// back through a pipe. With SIGXFSZ ignored, a write past the limit fails with EFBIG instead of
// ending the child. The result is empty if the child dies before it writes.
std::string InChildWithFileSizeLimit(rlim_t maxBytes, const std::function<std::string()>& fn) {
  int pipeFds[2];
  if (::pipe(pipeFds) != 0) throw std::runtime_error("pipe failed");
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    const rlimit lim{maxBytes, maxBytes};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    const std::string result = fn();
    (void)!::write(pipeFds[1], result.data(), result.size());
    ::_exit(0);
  }
  ::close(pipeFds[1]);
  // Reading to the end comes before waitpid: a child blocked on a full pipe would never exit.
  std::string result;
  char buf[512];
  for (ssize_t n; (n = ::read(pipeFds[0], buf, sizeof buf)) > 0;)
    result.append(buf, static_cast<std::size_t>(n));
  ::close(pipeFds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return result;
}

namespace {

// Starts from the test's own environment, removes unsetEnv, then applies env, so a name in both
// ends up set. The map leaves one entry per name.
std::vector<std::string> buildEnv(const RunOptions& opts) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& name : opts.unsetEnv) env.erase(name);
  for (const auto& [k, v] : opts.env) env[k] = v;
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

// How far a child got before it failed to become the program; it sends this, with errno, through a
// pipe that exec closes, so a failure is reported as what it is rather than as a bare status 127.
enum class Stage : int { kEnterDirectory, kSwitchUser, kExec };

// Sent through the pipe as raw bytes between two copies of the same program, and small enough for
// the pipe to take it in one piece.
struct StartFailure {
  Stage stage;
  int error;
};

void removeDir(const std::string& dir) {
  std::error_code ignored;
  if (!dir.empty()) std::filesystem::remove_all(dir, ignored);
}

std::string userText(const RunOptions& opts) {
  return "uid " + std::to_string(opts.runAs->first) + " gid " + std::to_string(opts.runAs->second);
}

// A copy of the program that the user of opts.runAs can run. The build tree may lie below a directory
// that only its owner may enter (a clone under /root or under `mktemp -d`), where exec by another
// user fails with EACCES.
std::string copyForUser(const std::string& program, const RunOptions& opts) {
  const auto fail = [&](const std::string& why) {
    return std::runtime_error("cannot run " + program + " as " + userText(opts) +
                              ": no copy of it in a place that user can reach: " + why);
  };
  std::string dir = "/tmp/tolv-run-as-XXXXXX";
  if (mkdtemp(dir.data()) == nullptr) throw fail("mkdtemp under /tmp: " + std::string(std::strerror(errno)));
  std::error_code ec;
  const std::filesystem::path copy = std::filesystem::path(dir) / std::filesystem::path(program).filename();
  // mkdtemp creates the directory with mode 0700, which would shut the other user out, so both it
  // and the copy are opened up.
  const auto everyone = std::filesystem::perms(0755);
  std::filesystem::permissions(dir, everyone, ec);
  if (!ec) std::filesystem::copy_file(program, copy, ec);
  if (!ec) std::filesystem::permissions(copy, everyone, ec);
  // The caller never learns the directory's name on this path, so it is removed here.
  if (ec) {
    removeDir(dir);
    throw fail(copy.string() + ": " + ec.message());
  }
  return dir;
}

// qemu-user can leave the child of a fork in a threaded program waiting forever on one of the
// emulator's own locks, before any of this program's code runs in it. Such a child never reaches
// exec; it is given this long, then killed, and the fork tried again.
constexpr int kExecWithinMs = 20'000;
constexpr int kForkTries = 3;

// Tells the parent at which stage the child's start failed, and ends the child.
[[noreturn]] void failAt(int fail, Stage stage) {
  // errno is saved before write can change it.
  const StartFailure failure{stage, errno};
  [[maybe_unused]] const ssize_t n = write(fail, &failure, sizeof failure);
  _exit(127);
}

// The forked child: only async-signal-safe calls from here on.
[[noreturn]] void execChild(const RunOptions& opts, const std::vector<char*>& args,
                            const std::vector<char*>& envp, int out, int err, int fail, int in) {
  // A signal mask and ignored signals survive exec, so the program would inherit the test's.
  // SIGPIPE matters in particular, because Child's constructor ignores it when it feeds stdin.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  signal(SIGINT, SIG_DFL);
  signal(SIGTERM, SIG_DFL);
  signal(SIGPIPE, SIG_DFL);
  // The child leads its own process group, so the destructor can kill its descendants along with
  // it.
  setpgid(0, 0);
  if (opts.stdinData) {
    // dup2 leaves the new descriptor without close-on-exec, so 0, 1 and 2 survive exec while the
    // original pipe ends close.
    dup2(in, 0);
  } else {
    int devnull = open("/dev/null", O_RDONLY);
    dup2(devnull, 0);
  }
  dup2(out, 1);
  dup2(err, 2);
  if (!opts.cwd.empty() && chdir(opts.cwd.c_str()) != 0) failAt(fail, Stage::kEnterDirectory);
  if (opts.runAs) {
    // The user is switched last, since giving up root also gives up the right to change groups.
    if (setgroups(0, nullptr) != 0 || setgid(opts.runAs->second) != 0 || setuid(opts.runAs->first) != 0)
      failAt(fail, Stage::kSwitchUser);
  }
  // Returns only on failure, so the next line needs no condition.
  execvpe(args[0], args.data(), envp.data());
  failAt(fail, Stage::kExec);
}

}  // namespace

Child::Child(const std::vector<std::string>& argv, const RunOptions& opts) {
  std::vector<std::string> argvCopy = argv;
  // A bare name is left for the PATH search; a program given by path is copied.
  if (opts.runAs && !argv.empty() && argv[0].find('/') != std::string::npos) {
    programCopyDir_ = copyForUser(argv[0], opts);
    argvCopy[0] =
        (std::filesystem::path(programCopyDir_) / std::filesystem::path(argv[0]).filename()).string();
  }
  std::vector<std::string> envStrings = buildEnv(opts);
  // These arrays are built before the fork because the child may not allocate memory. They point
  // into envStrings and argvCopy, which must stay unchanged until then.
  std::vector<char*> envp, args;
  for (auto& s : envStrings) envp.push_back(s.data());
  envp.push_back(nullptr);
  for (auto& s : argvCopy) args.push_back(s.data());
  args.push_back(nullptr);

  // The -1 entries let the clean-up of a failed attempt skip a stdin pipe that was never opened.
  int outPipe[2], errPipe[2], failPipe[2], inPipe[2] = {-1, -1};
  for (int attempt = 1;; ++attempt) {
    if (pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0 || pipe2(failPipe, O_CLOEXEC) != 0)
      throw std::runtime_error("pipe");
    if (opts.stdinData && pipe2(inPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    pid_ = fork();
    if (pid_ < 0) throw std::runtime_error("fork");
    if (pid_ == 0) execChild(opts, args, envp, outPipe[1], errPipe[1], failPipe[1], inPipe[0]);
    // While the parent held these write ends, its reads would never see end of file.
    close(outPipe[1]);
    close(errPipe[1]);
    close(failPipe[1]);
    // The failure pipe is close-on-exec: it becomes readable once the child has run the program or
    // reported why it could not.
    pollfd reached{failPipe[0], POLLIN, 0};
    // Zero means the time ran out. The last attempt is kept even then, so three tries can take up
    // to 60 seconds here before the constructor goes on.
    if (poll(&reached, 1, kExecWithinMs) != 0 || attempt == kForkTries) break;
    std::fprintf(stderr, "process %d never reached exec after fork (an emulator's deadlock); forking again\n",
                 static_cast<int>(pid_));
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    for (int fd : {outPipe[0], errPipe[0], failPipe[0], inPipe[0], inPipe[1]})
      if (fd >= 0) close(fd);
  }
  outFd_ = outPipe[0];
  errFd_ = errPipe[0];
  failFd_ = failPipe[0];
  const std::string as = opts.runAs ? " as " + userText(opts) : "";
  // The order must follow Stage, whose value readLoop uses as the index.
  startFailureTexts_ = {"cannot enter " + opts.cwd, opts.runAs ? "cannot switch to " + userText(opts) : "",
                        "cannot run " + argvCopy[0] + as};
  if (opts.stdinData) {
    close(inPipe[0]);
    const std::string& data = *opts.stdinData;
    // Applies to the whole test process: a child that closes its stdin early then makes write
    // fail, which ends the loop, instead of killing the tests.
    signal(SIGPIPE, SIG_IGN);
    std::size_t done = 0;
    while (done < data.size()) {
      ssize_t n = write(inPipe[1], data.data() + done, data.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    // Gives the child end of file on its stdin.
    close(inPipe[1]);
  }
  reader_ = std::thread([this] { readLoop(); });
}

Child::~Child() {
  if (pid_ > 0) {
    bool running;
    {
      std::lock_guard lock(mu_);
      running = !result_.has_value();
    }
    if (running) {
      kill(-pid_, SIGKILL);
      // Reaches a child that has not yet got as far as setpgid, when no group with its id exists.
      kill(pid_, SIGKILL);
    }
  }
  // The reader still polls the descriptors closed below, so it has to finish first.
  if (reader_.joinable()) reader_.join();
  if (outFd_ >= 0) close(outFd_);
  if (errFd_ >= 0) close(errFd_);
  if (failFd_ >= 0) close(failFd_);
  removeDir(programCopyDir_);
}

// Runs until all three pipes have ended, then reaps the child. A descendant that keeps stdout or
// stderr open therefore delays the result even after the child itself has exited.
void Child::readLoop() {
  pollfd fds[3] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}, {failFd_, POLLIN, 0}};
  int open = 3;
  char buf[65536];
  std::string startError;
  while (open > 0) {
    if (poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 3; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      if (i == 2) {
        StartFailure failure{};
        // A full record means the start failed. End of file, with nothing read, is what a
        // successful exec leaves behind.
        if (read(fds[i].fd, &failure, sizeof failure) == static_cast<ssize_t>(sizeof failure)) {
          startError = startFailureTexts_.at(static_cast<std::size_t>(failure.stage)) + ": " +
                       std::strerror(failure.error);
          std::lock_guard lock(mu_);
          err_ += startError + "\n";
          changed_.notify_all();
        }
        // poll skips negative descriptors, so the array keeps its positions.
        fds[i].fd = -1;
        --open;
        continue;
      }
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n <= 0) {
        fds[i].fd = -1;
        --open;
        continue;
      }
      std::lock_guard lock(mu_);
      (i == 0 ? out_ : err_).append(buf, static_cast<std::size_t>(n));
      changed_.notify_all();
    }
  }
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  ProcessResult r;
  if (WIFEXITED(status)) r.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.termSignal = WTERMSIG(status);
  r.startError = startError;
  // The result, its output and eof_ change under one lock, so whoever sees a result sees the
  // complete output.
  std::lock_guard lock(mu_);
  r.out = out_;
  r.err = err_;
  result_ = r;
  eof_ = true;
  changed_.notify_all();
}

void Child::Signal(int sig) {
  kill(pid_, sig);
}

std::string Child::Out() {
  std::lock_guard lock(mu_);
  return out_;
}

std::string Child::Err() {
  std::lock_guard lock(mu_);
  return err_;
}

// Gives up early once the child has ended, as no more output can come. The final call to pred
// decides the answer, so pred must stand being called repeatedly on the same text. It runs with
// mu_ held and must not call Out or Err.
bool Child::WaitForOut(const std::function<bool(const std::string&)>& pred,
                       std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  changed_.wait_for(lock, timeout, [&] { return pred(out_) || eof_; });
  return pred(out_);
}

bool Child::WaitForOutContaining(const std::string& needle, std::chrono::milliseconds timeout) {
  return WaitForOut([&](const std::string& s) { return s.find(needle) != std::string::npos; }, timeout);
}

bool Child::WaitForUnblocked(int sig, std::chrono::milliseconds timeout) {
  const std::string status = "/proc/" + std::to_string(pid_) + "/task/" + std::to_string(pid_) + "/status";
  // Signal n is bit n - 1 of the hexadecimal mask: SIGTERM, 15, is blocked when 0x4000 is set.
  // Empty when the status file gives no such line, in which case the loop below looks again.
  const auto blocked = [&]() -> std::optional<bool> {
    std::ifstream in(status);
    for (std::string line; std::getline(in, line);)
      if (line.rfind("SigBlk:", 0) == 0)
        return ((std::stoull(line.substr(7), nullptr, 16) >> (sig - 1)) & 1) != 0;
    return std::nullopt;
  };
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(mu_);
  // The kernel gives no notice of a changed signal mask: it is looked at every millisecond, or at
  // once when the child's output moves or it ends.
  for (;;) {
    if (result_) return false;
    const auto b = blocked();
    if (b && !*b) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    changed_.wait_for(lock, std::chrono::milliseconds(1));
  }
}

// Empty on time-out, with the child left running; a later call can still get the result.
std::optional<ProcessResult> Child::Wait(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  changed_.wait_for(lock, timeout, [&] { return result_.has_value(); });
  return result_;
}

ProcessResult RunProcess(const std::vector<std::string>& argv, const RunOptions& opts,
                         std::chrono::milliseconds timeout) {
  Child child(argv, opts);
  auto r = child.Wait(timeout);
  if (!r) {
    // A program that runs out of time is reported as a result with SIGKILL as its signal, not as
    // an exception. This kills the child alone, so a descendant holding its output open can use up
    // the ten seconds; the destructor then kills the group.
    child.Signal(SIGKILL);
    r = child.Wait(std::chrono::seconds(10));
    if (!r) throw std::runtime_error("child did not end after SIGKILL");
  }
  if (!r->startError.empty()) throw std::runtime_error(r->startError);
  return *r;
}

}  // namespace tolv::testing
