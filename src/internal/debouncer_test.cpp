#include "internal/debouncer.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/temp_dir.h"

namespace tolv::internal {
namespace {

using namespace std::chrono_literals;
using platform::Op;
using platform::Ops;
using platform::WatchEvent;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

constexpr auto kDelay = 300ms;

class DebouncerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    logPath = (tmp / "log").string();
    logFd = ::open(logPath.c_str(), O_CREAT | O_WRONLY | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(logFd, 0);
    log = std::make_unique<platform::Logger>(logFd);
    debouncer = NewDebouncer(
        kDelay, [this](const std::string& path) { Record(path); }, *log);
  }
  void TearDown() override {
    debouncer.reset();
    ::close(logFd);
  }

  void Record(const std::string& path) {
    std::lock_guard lock(mu);
    calls.push_back(path);
    // The record comes before the handler call.
    logAtCall.push_back(testing::ReadFile(logPath));
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu);
    return calls;
  }
  void Send(const std::string& path, Ops ops) { debouncer->Handle(WatchEvent{path, ops}); }
  // The entry goes after the handler call returns, a moment after Record; a slow (emulated) machine
  // can stretch that moment.
  bool WaitForNoEntries() {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (debouncer->Entries() != 0) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  }

  testing::TempDir tmp;
  std::string logPath;
  int logFd = -1;
  std::unique_ptr<platform::Logger> log;
  std::unique_ptr<Debouncer> debouncer;
  std::mutex mu;
  std::vector<std::string> calls;
  std::vector<std::string> logAtCall;
};

TEST_F(DebouncerTest, BurstOfCreateAndWritesBecomesOneCallAfterTheLastEvent) {
  const auto start = std::chrono::steady_clock::now();
  Send("/d/a.pdf", Op::Create);
  for (int i = 0; i < 5; ++i) {
    std::this_thread::sleep_for(kDelay / 6);
    Send("/d/a.pdf", Op::Write);
  }
  const auto lastEvent = std::chrono::steady_clock::now();
  EXPECT_EQ(debouncer->Entries(), 1u);
  while (Calls().empty() && std::chrono::steady_clock::now() - start < 10s) std::this_thread::sleep_for(5ms);
  const auto firedAt = std::chrono::steady_clock::now();
  std::this_thread::sleep_for(kDelay * 2);

  EXPECT_THAT(Calls(), ElementsAre("/d/a.pdf"));
  EXPECT_GE(firedAt - lastEvent, kDelay);
  EXPECT_EQ(debouncer->Entries(), 0u);
  EXPECT_THAT(logAtCall[0], ::testing::HasSubstr(R"("msg":"Debouncer: event triggered","file":"/d/a.pdf"})"));
}

TEST_F(DebouncerTest, OnlyCreateOrWriteMakeAnEntry) {
  struct Case {
    Ops ops;
    bool entry;
  };
  const Case cases[] = {
      {Op::Remove, false},
      {Op::Rename, false},
      {Op::Chmod, false},
      {Op::Remove | Op::Rename, false},
      {Ops(), false},
      {Op::Create | Op::Chmod, true},
      {Op::Write | Op::Remove, true},
  };
  for (const auto& c : cases) {
    const std::string path = "/d/" + c.ops.String();
    Send(path, c.ops);
    EXPECT_EQ(debouncer->Entries(), c.entry ? 1u : 0u) << c.ops.String();
    std::this_thread::sleep_for(kDelay * 2);
    EXPECT_EQ(Calls().size(), c.entry ? 1u : 0u) << c.ops.String();
    EXPECT_TRUE(WaitForNoEntries()) << c.ops.String();
    std::lock_guard lock(mu);
    calls.clear();
  }
}

TEST_F(DebouncerTest, RemoveDoesNotStopAPendingTimer) {
  Send("/d/gone.pdf", Op::Create);
  Send("/d/gone.pdf", Op::Remove);
  std::this_thread::sleep_for(kDelay * 3);
  EXPECT_THAT(Calls(), ElementsAre("/d/gone.pdf"));
}

TEST_F(DebouncerTest, PathsHaveIndependentTimers) {
  Send("/pdfs/x.pdf", Op::Create);
  Send("/jsons/x.pdf", Op::Create);
  Send("/pdfs/x.pdf", Op::Write);
  EXPECT_EQ(debouncer->Entries(), 2u);
  std::this_thread::sleep_for(kDelay * 3);
  EXPECT_THAT(Calls(), UnorderedElementsAre("/pdfs/x.pdf", "/jsons/x.pdf"));
}

TEST_F(DebouncerTest, EventAfterTheEntryWasRemovedStartsAFreshTimer) {
  Send("/d/a.json", Op::Create);
  std::this_thread::sleep_for(kDelay * 3);
  ASSERT_EQ(debouncer->Entries(), 0u);
  Send("/d/a.json", Op::Write);
  EXPECT_EQ(debouncer->Entries(), 1u);
  std::this_thread::sleep_for(kDelay * 3);
  EXPECT_THAT(Calls(), ElementsAre("/d/a.json", "/d/a.json"));
  EXPECT_EQ(debouncer->Entries(), 0u);
}

TEST(Debouncer, EventWhileTheHandlerRunsLeadsToOneMoreCall) {
  platform::Logger log(-1);
  std::mutex mu;
  std::vector<std::string> calls;
  std::atomic<bool> inHandler{false};
  std::atomic<bool> release{false};
  auto d = NewDebouncer(
      50ms,
      [&](const std::string& path) {
        {
          std::lock_guard lock(mu);
          calls.push_back(path);
        }
        inHandler = true;
        while (!release) std::this_thread::sleep_for(1ms);
      },
      log);
  d->Handle({"/d/f.pdf", Op::Create});
  while (!inHandler) std::this_thread::sleep_for(1ms);
  d->Handle({"/d/f.pdf", Op::Write});  // the entry is still there: the fired timer is restarted
  release = true;
  std::this_thread::sleep_for(500ms);
  std::lock_guard lock(mu);
  EXPECT_EQ(calls.size(), 2u);
}

}  // namespace
}  // namespace tolv::internal
