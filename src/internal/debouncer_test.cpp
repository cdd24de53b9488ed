#include "internal/debouncer.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "support/fake_clock.h"
#include "support/temp_dir.h"

namespace tolv::internal {
namespace {

using namespace std::chrono_literals;
using platform::Clock;
using platform::Op;
using platform::Ops;
using platform::WatchEvent;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;
using tolv::testing::FakeClock;

// The daemon's delay: on the test's clock it costs nothing.
constexpr auto kDelay = 2s;

class DebouncerTest : public ::testing::Test {
 protected:
  struct Call {
    std::string path;
    Clock::TimePoint at;
  };

  void SetUp() override {
    logPath = (tmp / "log").string();
    logFd = ::open(logPath.c_str(), O_CREAT | O_WRONLY | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(logFd, 0);
    log = std::make_unique<platform::Logger>(logFd);
    debouncer = NewDebouncer(
        kDelay, [this](const std::string& path) { Record(path); }, *log, clock);
  }
  void TearDown() override {
    Release();
    debouncer.reset();
    ::close(logFd);
  }

  // The handler: records the call, then waits while the test holds calls.
  void Record(const std::string& path) {
    std::unique_lock lock(mu);
    calls.push_back({path, clock.Now()});
    // The record comes before the handler call.
    logAtCall.push_back(testing::ReadFile(logPath));
    changed.notify_all();
    changed.wait(lock, [&] { return !holding; });
  }
  void Hold() {
    std::lock_guard lock(mu);
    holding = true;
  }
  void Release() {
    std::lock_guard lock(mu);
    holding = false;
    changed.notify_all();
  }
  bool WaitForCalls(std::size_t n) {
    std::unique_lock lock(mu);
    return changed.wait_for(lock, 30s, [&] { return calls.size() >= n; });
  }
  std::vector<std::string> Paths() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const Call& c : calls) out.push_back(c.path);
    return out;
  }
  std::vector<Call> Calls() {
    std::lock_guard lock(mu);
    return calls;
  }
  // The timer thread has no timer left: every call has returned and removed its entry.
  bool WaitUntilIdle() { return clock.WaitForSleeper(Clock::kNever); }

  void Send(const std::string& path, Ops ops) { debouncer->Handle(WatchEvent{path, ops}); }

  FakeClock clock;
  testing::TempDir tmp;
  std::string logPath;
  int logFd = -1;
  std::unique_ptr<platform::Logger> log;
  std::unique_ptr<Debouncer> debouncer;
  std::mutex mu;
  std::condition_variable changed;
  std::vector<Call> calls;
  std::vector<std::string> logAtCall;
  bool holding = false;
};

TEST_F(DebouncerTest, BurstOfCreateAndWritesBecomesOneCallAfterTheLastEvent) {
  Send("/d/a.pdf", Op::Create);
  for (int i = 0; i < 3; ++i) {
    clock.Advance(500ms);
    Send("/d/a.pdf", Op::Write);
  }
  const auto lastEvent = clock.Now();
  EXPECT_EQ(debouncer->Entries(), 1u);
  ASSERT_TRUE(clock.WaitForSleeper(lastEvent + kDelay));
  EXPECT_TRUE(Calls().empty());

  clock.Advance(kDelay);
  ASSERT_TRUE(WaitForCalls(1));
  ASSERT_TRUE(WaitUntilIdle());
  EXPECT_THAT(Paths(), ElementsAre("/d/a.pdf"));
  EXPECT_EQ(Calls()[0].at, lastEvent + kDelay);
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
  std::size_t expected = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ops.String());
    const std::string path = "/d/" + c.ops.String();
    Send(path, c.ops);
    EXPECT_EQ(debouncer->Entries(), c.entry ? 1u : 0u);
    if (c.entry) ++expected;
    clock.Advance(kDelay);
    ASSERT_TRUE(WaitForCalls(expected));
    ASSERT_TRUE(WaitUntilIdle());
    EXPECT_EQ(Calls().size(), expected);
    EXPECT_EQ(debouncer->Entries(), 0u);
  }
}

TEST_F(DebouncerTest, RemoveDoesNotStopAPendingTimer) {
  Send("/d/gone.pdf", Op::Create);
  Send("/d/gone.pdf", Op::Remove);
  clock.Advance(kDelay);
  ASSERT_TRUE(WaitForCalls(1));
  EXPECT_THAT(Paths(), ElementsAre("/d/gone.pdf"));
}

TEST_F(DebouncerTest, PathsHaveIndependentTimers) {
  Send("/pdfs/x.pdf", Op::Create);
  clock.Advance(1s);
  Send("/jsons/x.pdf", Op::Create);
  Send("/pdfs/x.pdf", Op::Write);
  EXPECT_EQ(debouncer->Entries(), 2u);
  clock.Advance(kDelay);
  ASSERT_TRUE(WaitForCalls(2));
  EXPECT_THAT(Paths(), UnorderedElementsAre("/pdfs/x.pdf", "/jsons/x.pdf"));
}

TEST_F(DebouncerTest, EventAfterTheEntryWasRemovedStartsAFreshTimer) {
  Send("/d/a.json", Op::Create);
  clock.Advance(kDelay);
  ASSERT_TRUE(WaitForCalls(1));
  ASSERT_TRUE(WaitUntilIdle());
  ASSERT_EQ(debouncer->Entries(), 0u);
  Send("/d/a.json", Op::Write);
  EXPECT_EQ(debouncer->Entries(), 1u);
  clock.Advance(kDelay);
  ASSERT_TRUE(WaitForCalls(2));
  ASSERT_TRUE(WaitUntilIdle());
  EXPECT_THAT(Paths(), ElementsAre("/d/a.json", "/d/a.json"));
  EXPECT_EQ(debouncer->Entries(), 0u);
}

TEST_F(DebouncerTest, EventWhileTheHandlerRunsLeadsToOneMoreCallADelayAfterIt) {
  Hold();
  Send("/d/f.pdf", Op::Create);
  clock.Advance(kDelay);
  ASSERT_TRUE(WaitForCalls(1));
  clock.Advance(300ms);
  const auto event = clock.Now();
  Send("/d/f.pdf", Op::Write);  // the entry is still there: the fired timer is restarted
  Release();
  ASSERT_TRUE(clock.WaitForSleeper(event + kDelay));
  // The entry stays for the run still to come.
  EXPECT_EQ(debouncer->Entries(), 1u);
  EXPECT_EQ(Calls().size(), 1u);

  clock.Advance(kDelay);
  ASSERT_TRUE(WaitForCalls(2));
  ASSERT_TRUE(WaitUntilIdle());
  EXPECT_EQ(Calls().size(), 2u);
  EXPECT_EQ(Calls()[1].at, event + kDelay);
  EXPECT_EQ(debouncer->Entries(), 0u);
}

// What is owed is noted once per quiet period, when it begins: a new timer, or an event that comes
// once the timer's run has begun (the handler may have handed the file on by then). The events in
// between, and events that set no timer, leave it alone.
TEST_F(DebouncerTest, BeginsRunsOncePerQuietPeriod) {
  const std::string path = "/d/owed.pdf";
  int begun = 0;
  const auto send = [&](Ops ops) { debouncer->Handle(WatchEvent{path, ops}, [&] { ++begun; }); };

  send(Op::Chmod);
  EXPECT_EQ(begun, 0) << "an event that sets no timer";
  send(Op::Create);
  EXPECT_EQ(begun, 1) << "a new timer";
  clock.Advance(1s);
  send(Op::Write);
  send(Op::Remove);
  EXPECT_EQ(begun, 1) << "events in the same quiet period";

  Hold();
  clock.Advance(kDelay);
  ASSERT_TRUE(WaitForCalls(1));
  send(Op::Write);
  EXPECT_EQ(begun, 2) << "an event while the handler runs";
  send(Op::Write);
  EXPECT_EQ(begun, 2) << "the next event: the timer is set again";
  Release();

  clock.Advance(kDelay);
  ASSERT_TRUE(WaitForCalls(2));
  ASSERT_TRUE(WaitUntilIdle());
  send(Op::Write);
  EXPECT_EQ(begun, 3) << "an event after the entry was removed";
}

// A producer that keeps writing while the handler of an earlier quiet period is still busy (an
// upload of the file as it was): every quiet period must end in exactly one call, and no call may
// come before the file has been quiet for the whole delay. A call that removed the entry although
// its timer had been restarted meanwhile left that timer without an entry: the next event started a
// second timer, the orphan fired in the middle of the writing and took the second timer's entry,
// and so on, one early call after another while the writer was still at work.
TEST_F(DebouncerTest, WriterThatGoesOnWhileTheHandlerRunsGetsOneCallPerQuietPeriod) {
  const std::string path = "/d/growing.pdf";
  std::vector<Clock::TimePoint> events;
  const auto event = [&](Ops ops) {
    Send(path, ops);
    events.push_back(clock.Now());
  };
  // Moves the clock on and lets the timer thread do whatever that made due.
  const auto tick = [&](Clock::Duration d) {
    clock.Advance(d);
    ASSERT_TRUE(clock.WaitForSleepers(1));
  };

  Hold();
  event(Op::Create);
  clock.Advance(kDelay);
  ASSERT_TRUE(WaitForCalls(1));   // the first quiet period's call, held
  for (int i = 0; i < 40; ++i) {  // 2 s of writes, one every 50 ms, while the handler is busy
    clock.Advance(50ms);
    event(Op::Write);
  }
  Release();
  ASSERT_TRUE(clock.WaitForSleeper(events.back() + kDelay));
  for (int i = 0; i < 60; ++i) {  // 3 s more of the same after the handler returned
    tick(50ms);
    event(Op::Write);
  }
  const auto lastEvent = events.back();
  for (int i = 0; i < 60; ++i) tick(50ms);  // 3 s of quiet
  ASSERT_TRUE(WaitUntilIdle());

  // In milliseconds from the first event.
  const auto ms = [&](Clock::TimePoint t) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(t - events.front()).count();
  };
  const auto got = Calls();
  std::vector<long long> at;
  for (const Call& c : got) at.push_back(ms(c.at));
  EXPECT_THAT(at, ElementsAre(ms(events.front() + kDelay), ms(lastEvent + kDelay)));
  for (const Call& c : got) {
    const auto before = std::find_if(events.rbegin(), events.rend(), [&](auto t) { return t < c.at; });
    ASSERT_NE(before, events.rend());
    EXPECT_GE(c.at - *before, kDelay)
        << "a call at " << ms(c.at) << " ms, " << ms(c.at) - ms(*before) << " ms after an event";
  }
  EXPECT_EQ(debouncer->Entries(), 0u);
}

}  // namespace
}  // namespace tolv::internal
