// The CPU the ledger costs per file, without the watcher, the timers or HTTP: every file is owed,
// begun, taken and delivered in batches, as the daemon's threads do during a burst, while the
// ledger's own writer puts it all into a real state store. The pause between batches decides how
// much each of the writer's transactions gathers: one that is longer than the writer's gathering
// gives every batch its own transaction, as at the daemon's pace; 0 gathers as much as it can.
//
//   tolv-ledger-cost [files] [batch] [pause in microseconds]     (10000 50 6000)
//
// The store lives in a fresh directory under $TMPDIR (or /tmp), removed at the end.

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "internal/ledger.h"
#include "internal/state_store.h"

namespace {

double cpuSeconds(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

int argOr(int argc, char** argv, int i, int fallback) {
  return argc > i ? std::atoi(argv[i]) : fallback;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace tolv;
  namespace fs = std::filesystem;
  const int files = argOr(argc, argv, 1, 10000);
  const int batch = argOr(argc, argv, 2, 50);
  const auto pause = std::chrono::microseconds(argOr(argc, argv, 3, 6000));
  if (files <= 0 || batch <= 0 || pause.count() < 0) {
    std::fprintf(stderr, "usage: tolv-ledger-cost [files] [batch] [pause in microseconds]\n");
    return 2;
  }

  const char* tmp = std::getenv("TMPDIR");
  std::string root = std::string(tmp && *tmp ? tmp : "/tmp") + "/tolv-ledger-cost.XXXXXX";
  if (!::mkdtemp(root.data())) {
    std::perror("mkdtemp");
    return 1;
  }
  const std::string dir = root + "/pdf";
  fs::create_directory(dir);
  const int devNull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  platform::Logger log(devNull);
  auto held = std::make_shared<platform::dir::Registry>();
  auto opened = platform::dir::OpenDir(dir);
  if (!opened) {
    std::fprintf(stderr, "%s\n", opened.error().message().c_str());
    return 1;
  }
  held->Set(*opened);

  double owe = 0, settle = 0, total = 0;
  {
    internal::Ledger ledger(internal::StateStore::Open(root + "/state.db", log), {dir}, held, log);
    if (auto scan = ledger.Reconcile(dir, {}); !scan) {
      std::fprintf(stderr, "%s\n", scan.error().message().c_str());
      return 1;
    }
    std::vector<std::string> paths;
    for (int i = 0; i < files; ++i) paths.push_back(dir + "/burst-" + std::to_string(i) + ".pdf");
    std::vector<std::uint64_t> tickets(paths.size());

    // Each phase goes over the files batch by batch; only the calls are timed, on this thread.
    const auto phase = [&](auto&& each) {
      double spent = 0;
      const auto step = static_cast<std::size_t>(batch);
      for (std::size_t from = 0; from < paths.size(); from += step) {
        const double start = cpuSeconds(CLOCK_THREAD_CPUTIME_ID);
        for (std::size_t i = from; i < std::min(paths.size(), from + step); ++i) each(i);
        spent += cpuSeconds(CLOCK_THREAD_CPUTIME_ID) - start;
        std::this_thread::sleep_for(pause);
      }
      return spent;
    };
    const double start = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
    owe = phase([&](std::size_t i) { ledger.Owe(paths[i]); });
    settle = phase([&](std::size_t i) {
      tickets[i] = ledger.Begin(paths[i]);
      platform::FileIdentity id{};
      id.ino = i + 1;
      id.size = 1000;
      ledger.Took(paths[i], tickets[i], id);
      ledger.End(paths[i], tickets[i], internal::UploadOutcome::Delivered);
    });
    ledger.Close();
    total = cpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - start;
  }
  fs::remove_all(root);

  const auto perFile = [&](double s) { return s / files * 1e6; };
  std::printf(
      "%d files in batches of %d, %lld us apart: CPU per file %.2f us: Owe %.2f, Begin+Took+End %.2f, "
      "the store's writer and the rest %.2f\n",
      files, batch, static_cast<long long>(pause.count()), perFile(total), perFile(owe), perFile(settle),
      perFile(total - owe - settle));
  return 0;
}
