#include "platform/watcher.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace tolv::platform {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::TempDir;
namespace fs = std::filesystem;

TEST(WatchOps, TextFormHasFixedOrder) {
  struct Case {
    Ops ops;
    std::string text;
  };
  const Case cases[] = {
      {Ops(), "[no events]"},
      {Op::Create, "CREATE"},
      {Op::Write | Op::Create, "CREATE|WRITE"},
      {Op::Chmod | Op::Rename | Op::Write | Op::Remove | Op::Create, "CREATE|REMOVE|WRITE|RENAME|CHMOD"},
      {Op::Chmod | Op::Remove, "REMOVE|CHMOD"},
      {Op::Rename | Op::Write, "WRITE|RENAME"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.ops.String(), c.text) << c.ops.Bits();
}

struct Seen {
  std::string path;
  std::string ops;
  bool operator==(const Seen&) const = default;
};

void PrintTo(const Seen& s, std::ostream* os) {
  *os << s.path << " " << s.ops;
}

class WatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto w = Watcher::New();
    ASSERT_TRUE(w.has_value()) << w.error().message();
    watcher = std::move(*w);
    dir = (tmp / "watched").string();
    fs::create_directory(dir);
  }

  // Everything the watcher delivers until it has been quiet for a moment.
  std::vector<Seen> Drain() {
    std::vector<Seen> seen;
    pollfd pfd{watcher->Fd(), POLLIN, 0};
    while (::poll(&pfd, 1, 200) > 0) {
      const auto status = watcher->Read(
          [&](const WatchEvent& ev) {
            seen.push_back({ev.path, ev.ops.String()});
          },
          [&](const Error& err) { errors.push_back(err.message()); });
      if (status == Watcher::ReadStatus::Ended) break;
    }
    return seen;
  }

  TempDir tmp;
  std::string dir;
  std::unique_ptr<Watcher> watcher;
  std::vector<std::string> errors;
};

TEST_F(WatcherTest, RemovedDirectoryIsNoLongerReportedAndCanBeAddedAgain) {
  const std::string other = (tmp / "other").string();
  fs::create_directory(other);
  ASSERT_FALSE(watcher->Add(dir));
  ASSERT_FALSE(watcher->Add(other));
  watcher->Remove(dir + "/");  // as configured, with a trailing separator
  watcher->Remove(tmp.str() + "/never-added");
  testing::WriteFile(dir + "/quiet.pdf", "x");
  testing::WriteFile(other + "/heard.pdf", "x");
  EXPECT_THAT(Drain(),
              ElementsAre(Seen{other + "/heard.pdf", "CREATE"}, Seen{other + "/heard.pdf", "WRITE"}));

  EXPECT_FALSE(watcher->Watching(dir));
  EXPECT_TRUE(watcher->Watching(other + "/"));
  EXPECT_EQ(watcher->Ended(), 0u);  // given up by its owner, not ended

  ASSERT_FALSE(watcher->Add(dir));
  ASSERT_EQ(::chmod((dir + "/quiet.pdf").c_str(), 0600), 0);
  EXPECT_THAT(Drain(), ElementsAre(Seen{dir + "/quiet.pdf", "CHMOD"}));
  EXPECT_EQ(watcher->Overflows(), 0u);
}

TEST_F(WatcherTest, ReportsEntryChangesWithCleanedDirectoryPath) {
  ASSERT_FALSE(watcher->Add(dir + "//./"));
  const std::string f = dir + "/report.pdf";

  testing::WriteFile(f, "one");
  EXPECT_THAT(Drain(), ElementsAre(Seen{f, "CREATE"}, Seen{f, "WRITE"}));

  ASSERT_EQ(::chmod(f.c_str(), 0600), 0);
  EXPECT_THAT(Drain(), ElementsAre(Seen{f, "CHMOD"}));

  fs::rename(f, dir + "/renamed.pdf");
  EXPECT_THAT(Drain(), ElementsAre(Seen{f, "RENAME"}, Seen{dir + "/renamed.pdf", "CREATE"}));

  fs::remove(dir + "/renamed.pdf");
  EXPECT_THAT(Drain(), ElementsAre(Seen{dir + "/renamed.pdf", "REMOVE"}));
  EXPECT_THAT(errors, IsEmpty());
}

TEST_F(WatcherTest, ReportsMovesAcrossTheBoundary) {
  ASSERT_FALSE(watcher->Add(dir));
  testing::WriteFile(tmp / "outside.json", "{}");
  fs::rename(tmp / "outside.json", dir + "/in.json");
  EXPECT_THAT(Drain(), ElementsAre(Seen{dir + "/in.json", "CREATE"}));
  fs::rename(dir + "/in.json", tmp / "back.json");
  EXPECT_THAT(Drain(), ElementsAre(Seen{dir + "/in.json", "RENAME"}));
}

TEST_F(WatcherTest, DoesNotDescendIntoSubdirectories) {
  fs::create_directory(dir + "/sub");
  ASSERT_FALSE(watcher->Add(dir));
  testing::WriteFile(dir + "/sub/deep.pdf", "x");
  // The subdirectory's own times change, which is an attribute change of an entry of dir.
  for (const Seen& s : Drain()) EXPECT_EQ(s.path, dir + "/sub");
}

TEST_F(WatcherTest, DeletedDirectoryIsReportedAndNoLongerWatched) {
  const std::string other = (tmp / "other").string();
  fs::create_directory(other);
  ASSERT_FALSE(watcher->Add(dir));
  ASSERT_FALSE(watcher->Add(other));

  fs::remove(dir);
  std::vector<Seen> seen = Drain();
  EXPECT_THAT(seen, ::testing::Contains(Seen{dir, "REMOVE"}));

  EXPECT_FALSE(watcher->Watching(dir));
  EXPECT_EQ(watcher->Ended(), 1u);

  // The other directory is still watched; the deleted one, created anew, is not.
  fs::create_directory(dir);
  testing::WriteFile(dir + "/late.pdf", "x");
  testing::WriteFile(other + "/b.json", "x");
  EXPECT_THAT(Drain(), ElementsAre(Seen{other + "/b.json", "CREATE"}, Seen{other + "/b.json", "WRITE"}));
  EXPECT_TRUE(watcher->Watching(other));
}

TEST_F(WatcherTest, MovedAwayDirectoryIsReportedAndNoLongerWatched) {
  ASSERT_FALSE(watcher->Add(dir));
  const std::string moved = (tmp / "moved").string();
  fs::rename(dir, moved);
  EXPECT_THAT(Drain(), ElementsAre(Seen{dir, "RENAME"}));
  EXPECT_FALSE(watcher->Watching(dir));
  EXPECT_EQ(watcher->Ended(), 1u);
  testing::WriteFile(moved + "/x.pdf", "x");
  EXPECT_THAT(Drain(), IsEmpty());
}

// Moves the test process into a mount namespace of its own whose mounts propagate nowhere, so what it
// mounts is seen by nobody else and goes away with it. False where that cannot be done: without
// root, or once the process has other threads.
bool PrivateMounts() {
  return ::unshare(CLONE_NEWNS) == 0 && ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0;
}

// Unmounting ends the watch of every directory on that file system without any event about the
// directory: the watcher says it is no longer watched. Mounted again, the path leads to a directory
// with the same device and inode numbers, so nothing else would tell.
TEST_F(WatcherTest, UnmountedDirectoryIsNoLongerWatchedThoughNoEventSaysSo) {
  if (!PrivateMounts()) GTEST_SKIP() << "needs root and a process of one thread to mount privately";
  ASSERT_EQ(::mount("tmpfs", dir.c_str(), "tmpfs", 0, nullptr), 0) << std::strerror(errno);
  struct Unmount {
    std::string path;
    ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
  } unmount{dir};
  ASSERT_FALSE(watcher->Add(dir));
  testing::WriteFile(dir + "/a.pdf", "x");
  EXPECT_THAT(Drain(), ElementsAre(Seen{dir + "/a.pdf", "CREATE"}, Seen{dir + "/a.pdf", "WRITE"}));

  ASSERT_EQ(::umount2(dir.c_str(), 0), 0) << std::strerror(errno);
  ASSERT_EQ(::mount("tmpfs", dir.c_str(), "tmpfs", 0, nullptr), 0) << std::strerror(errno);
  EXPECT_THAT(Drain(), IsEmpty());
  EXPECT_FALSE(watcher->Watching(dir));
  EXPECT_EQ(watcher->Ended(), 1u);
  EXPECT_THAT(errors, IsEmpty());
}

// Added through a descriptor, the watch is on the directory that was opened, whatever its path
// leads to by the time the watch is added.
TEST_F(WatcherTest, DirectoryAddedThroughADescriptorIsTheOneThatWasOpened) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  const std::string moved = (tmp / "moved").string();
  fs::rename(dir, moved);
  fs::create_directory(dir);
  ASSERT_FALSE(watcher->Add(fd, dir + "/"));
  ::close(fd);  // the watch does not need the descriptor
  EXPECT_TRUE(watcher->Watching(dir));

  testing::WriteFile(dir + "/at-the-path.pdf", "x");
  testing::WriteFile(moved + "/opened.pdf", "x");
  EXPECT_THAT(Drain(), ElementsAre(Seen{dir + "/opened.pdf", "CREATE"}, Seen{dir + "/opened.pdf", "WRITE"}));

  auto err = watcher->Add(-1, dir);
  ASSERT_TRUE(err);
  EXPECT_THAT(err->message(), ::testing::StartsWith("inotify_add_watch " + dir + ": "));
}

TEST_F(WatcherTest, DirectoryAddedUnderTwoPathsReportsUnderBoth) {
  const std::string alias = (tmp / "alias").string();
  fs::create_directory_symlink(dir, alias);
  ASSERT_FALSE(watcher->Add(dir));
  ASSERT_FALSE(watcher->Add(alias));
  ASSERT_FALSE(watcher->Add(alias + "/"));
  testing::WriteFile(dir + "/a", "");
  EXPECT_THAT(Drain(), ElementsAre(Seen{dir + "/a", "CREATE"}, Seen{alias + "/a", "CREATE"}));
}

TEST_F(WatcherTest, AddFailsWithTheSystemsReason) {
  auto err = watcher->Add(dir + "/missing/");
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), "inotify_add_watch " + dir + "/missing: no such file or directory");
}

TEST_F(WatcherTest, QueueOverflowIsDeliveredAsAnError) {
  long limit = 0;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> limit;
  if (limit <= 0 || limit > 200000) GTEST_SKIP() << "max_queued_events " << limit << " is too large to fill";
  ASSERT_FALSE(watcher->Add(dir));
  const std::string f = dir + "/busy.pdf";
  const int fd = ::open(f.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  // Alternate two kinds of change so the kernel cannot merge them into one queued event.
  for (long i = 0; i <= limit / 2 + 10; ++i) {
    ASSERT_EQ(::write(fd, "x", 1), 1);
    ASSERT_EQ(::fchmod(fd, (i % 2) ? 0644 : 0600), 0);
  }
  ::close(fd);
  Drain();
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_THAT(errors[0], ::testing::HasSubstr("fs.inotify.max_queued_events"));
}

TEST_F(WatcherTest, ReadAfterCloseReportsTheEnd) {
  ASSERT_FALSE(watcher->Add(dir));
  watcher->Close();
  EXPECT_EQ(watcher->Fd(), -1);
  EXPECT_EQ(watcher->Read([](const WatchEvent&) {}, [](const Error&) {}), Watcher::ReadStatus::Ended);
  EXPECT_TRUE(watcher->Add(dir).has_value());
}

}  // namespace
}  // namespace tolv::platform
