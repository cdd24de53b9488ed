/*
 * Exercises copying a file into a directory in steps and writing small content there whole, using
 * real files in a temporary directory. The fixture holds a source directory, a target directory
 * and an open descriptor for the target. Most stepped tests write a source, begin a copy, step it
 * until it reports the end and then finish it. They judge the result from outside, by the target's
 * content, its permission bits and the list of names in the directory, where a forgotten temporary
 * file would show up. The content tests use the same directory but make a single call.
 */
#include "platform/replacing_copy.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "platform/atomic_replace.h"
#include "support/process.h"
#include "support/recording_replace_ops.h"
#include "support/temp_dir.h"

namespace tolv::platform::file {
namespace {

using testing::ModeOf;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Directory iteration has no fixed order, so the names are sorted to let a test compare the full
// list. Dot files are listed too, which is what exposes a leftover temporary file.
std::vector<std::string> Entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

class ReplacingCopyTest : public ::testing::Test {
 protected:
  ReplacingCopyTest() {
    fs::create_directories(t / "src");
    fs::create_directories(t / "q");
    dir = Fd(::open((t / "q").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // The umask belongs to the whole process, so it is fixed here and put back in the destructor.
    // With 022 the requested 0644 stays 0644, whatever the environment of the test run had set.
    oldUmask = ::umask(022);
  }
  ~ReplacingCopyTest() override { ::umask(oldUmask); }

  // Leaves the copy begun but not stepped, for tests that look at a refusal or at the state
  // midway.
  Result<ReplacingCopy> Begin(const std::string& content, const std::string& name = "a.pdf") {
    WriteFile(t / "src" / name, content);
    return BeginWritten(name);
  }

  Result<ReplacingCopy> BeginWritten(const std::string& name) {
    Fd src(::open((t / "src" / name).c_str(), O_RDONLY | O_CLOEXEC));
    // The source descriptor is moved into the copy, while the target directory is only lent as a
    // number and must stay open in the fixture.
    return ReplacingCopy::Begin(std::move(src), (t / "src" / name).string(), dir.get(), name,
                                (t / "q" / name).string(), 0644);
  }

  // Copies the whole file in steps; the error's message, or "" once it is in place.
  std::string CopyWhole(const std::string& content, const std::string& name = "a.pdf") {
    WriteFile(t / "src" / name, content);
    return CopyWritten(name);
  }

  std::string CopyWritten(const std::string& name) {
    auto c = BeginWritten(name);
    if (!c) return c.error().message();
    for (;;) {
      // The deadline has passed by the time it is checked, so a step stops as early as it can and
      // a large file needs several rounds. The loop still ends, because a step makes progress even
      // then.
      auto done = c->Step(Clock::now());
      if (!done) return done.error().message();
      if (*done) break;
    }
    auto err = c->Finish();
    return err ? err->message() : "";
  }

  // Members are destroyed in reverse order, so the directory descriptor is closed before the
  // temporary tree goes away.
  TempDir t;
  Fd dir;
  mode_t oldUmask;
};

TEST_F(ReplacingCopyTest, NewFileGetsTheContentAndTheNewFileModeAndNothingElseIsLeft) {
  EXPECT_EQ(CopyWhole("content"), "");
  EXPECT_EQ(ReadFile(t / "q/a.pdf"), "content");
  EXPECT_EQ(ModeOf(t / "q/a.pdf"), 0644U);
  // The empty source replaces the seven bytes just put there, and the end of the source has to be
  // reported without any data having been read.
  EXPECT_EQ(CopyWhole(""), "");
  EXPECT_EQ(ReadFile(t / "q/a.pdf"), "");
  EXPECT_EQ(Entries(t / "q"), std::vector<std::string>{"a.pdf"});
}

TEST_F(ReplacingCopyTest, ExistingFileIsReplacedWholeAndPassesOnItsPermissionsButNotSetId) {
  struct Case {
    mode_t old;
    mode_t copy;
  } cases[] = {{0600, 0600}, {0640, 0640}, {04755, 0755}, {02770, 0770}};
  // The set-id rows lose just their top digit: 04755 becomes 0755 and 02770 becomes 0770.
  for (const auto& c : cases) {
    // The old text is longer than the new one, so a write over it without truncation would leave a
    // visible tail.
    WriteFile(t / "q/a.pdf", "a much longer older version");
    fs::permissions(t / "q/a.pdf", fs::perms(c.old));
    EXPECT_EQ(CopyWhole("new"), "");
    EXPECT_EQ(ReadFile(t / "q/a.pdf"), "new");
    EXPECT_EQ(ModeOf(t / "q/a.pdf"), c.copy) << std::oct << c.old;
  }
}

TEST_F(ReplacingCopyTest, NeverWritesThroughALinkOrAHardLinkUnderTheName) {
  WriteFile(t / "elsewhere", "not to be touched");
  // 0600 differs from the 0644 the copy asks for, so a mode taken over from this file would be
  // noticed under either name.
  fs::permissions(t / "elsewhere", fs::perms(0600));
  fs::create_hard_link(t / "elsewhere", t / "q/hard.pdf");
  fs::create_symlink(t / "elsewhere", t / "q/soft.pdf");
  for (const std::string name : {"hard.pdf", "soft.pdf"}) {
    EXPECT_EQ(CopyWhole("copy of " + name, name), "");
    EXPECT_EQ(ReadFile(t / "q" / name), "copy of " + name);
    EXPECT_EQ(ModeOf(t / "q" / name), 0644U) << name;  // another file's mode is not this one's
    EXPECT_EQ(ReadFile(t / "elsewhere"), "not to be touched");
  }
  // symlink_status looks at the name itself. A plain status would follow a surviving link to a
  // regular file and pass wrongly.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(t / "q/soft.pdf")));
}

TEST_F(ReplacingCopyTest, RefusesADirectoryOfThatNameAndTheSourceItself) {
  fs::create_directories(t / "q/dir.pdf");
  auto c = Begin("x", "dir.pdf");
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().message(), "open " + (t / "q/dir.pdf").string() + ": is a directory");

  // The quarantine directory as another name of the source's own.
  WriteFile(t / "src/self.pdf", "the source");
  Fd srcDir(::open((t / "src").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // The two paths given here are labels for messages only. The file is found through the directory
  // descriptor and the name, which lead back to the source's own inode.
  auto self = ReplacingCopy::Begin(Fd(::open((t / "src/self.pdf").c_str(), O_RDONLY | O_CLOEXEC)), "s",
                                   srcDir.get(), "self.pdf", "d/self.pdf", 0644);
  ASSERT_FALSE(self);
  EXPECT_EQ(self.error().message(), "open d/self.pdf: is the source file itself");
  EXPECT_EQ(ReadFile(t / "src/self.pdf"), "the source");
  EXPECT_EQ(Entries(t / "q"), std::vector<std::string>{"dir.pdf"});
  // dir.pdf is here because the refused copy above wrote its source under that name.
  EXPECT_EQ(Entries(t / "src"), (std::vector<std::string>{"dir.pdf", "self.pdf"}));
}

TEST_F(ReplacingCopyTest, CopiesInBoundedStepsAndAnUnfinishedCopyLeavesTheOldFileAlone) {
  // The 5 extra bytes make the size odd, so a chunk size that is a power of two ends in a short
  // last piece.
  const std::string big(3 * (1 << 20) + 5, 'b');
  WriteFile(t / "q/a.pdf", "older copy");
  {
    auto c = Begin(big);
    ASSERT_TRUE(c);
    // A deadline already passed still copies one chunk, never the whole file.
    auto done = c->Step(Clock::now());
    ASSERT_TRUE(done);
    EXPECT_FALSE(*done);
    EXPECT_GT(c->Copied(), 0U);
    EXPECT_LT(c->Copied(), big.size());
    EXPECT_EQ(Entries(t / "q").size(), 2U);  // the old file and the temporary one
  }
  // The copy went out of scope without Finish, and its destructor has removed the temporary file
  // by now.
  EXPECT_EQ(ReadFile(t / "q/a.pdf"), "older copy");
  EXPECT_EQ(Entries(t / "q"), std::vector<std::string>{"a.pdf"});

  EXPECT_EQ(CopyWhole(big), "");
  EXPECT_EQ(ReadFile(t / "q/a.pdf"), big);
}

TEST_F(ReplacingCopyTest, AFailedWriteRemovesTheTemporaryFileAndKeepsTheOldOne) {
  WriteFile(t / "q/a.pdf", "older copy");
  // 3 MiB is far above the limit of 100000 bytes, so the failure comes after the copy has begun.
  WriteFile(t / "src/a.pdf", std::string(3 << 20, 'x'));
  // A file size limit fails the write midway, as a full disk would.
  const std::string written = testing::InChildWithFileSizeLimit(100000, [&] { return CopyWritten("a.pdf"); });
  // The message names the destination as the caller knows it, not the temporary file that was
  // being written.
  EXPECT_EQ(written, "write " + (t / "q/a.pdf").string() + ": file too large");
  EXPECT_EQ(ReadFile(t / "q/a.pdf"), "older copy");
  EXPECT_EQ(Entries(t / "q"), std::vector<std::string>{"a.pdf"});
}

// ---- ReplaceContentAt ------------------------------------------------------------------------

TEST_F(ReplacingCopyTest, ContentReplacesWhateverIsUnderTheNameWithItsOwnModeAndNothingElse) {
  WriteFile(t / "elsewhere", "not to be touched");
  const struct {
    const char* name;
    std::function<void()> plant;
  } cases[] = {
      {"nothing there", [] {}},
      {"an older file with other bits",
       [&] {
         WriteFile(t / "q/m.prom", "old");
         ::chmod((t / "q/m.prom").c_str(), 0600);
       }},
      {"a link to a file elsewhere", [&] { fs::create_symlink(t / "elsewhere", t / "q/m.prom"); }},
  };
  ::umask(077);  // the mode is the one asked for, whatever the umask
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // This removes a planted link and not its target, so each case starts with the name free and
    // the linked file can still be checked after the loop.
    fs::remove(t / "q/m.prom");
    c.plant();
    EXPECT_EQ(ReplaceContentAt(dir.get(), "m.prom", "/shown/m.prom", "a 1\n", 0644), std::nullopt);
    EXPECT_FALSE(fs::is_symlink(t / "q/m.prom"));
    EXPECT_EQ(ReadFile(t / "q/m.prom"), "a 1\n");
    // Under umask 077 a file created with 0644 would end up as 0600, so the mode must have been
    // set apart from creation.
    EXPECT_EQ(ModeOf(t / "q/m.prom"), 0644u);
    EXPECT_EQ(Entries(t / "q"), std::vector<std::string>{"m.prom"});
  }
  EXPECT_EQ(ReadFile(t / "elsewhere"), "not to be touched");
}

TEST_F(ReplacingCopyTest, ContentIsRenamedIntoPlaceWithoutASync) {
  WriteFile(t / "q/m.prom", "a 0\n");
  testing::RecordingReplaceOps ops;
  EXPECT_EQ(ReplaceContentAt(dir.get(), "m.prom", "/shown/m.prom", "a 1\n", 0644, ops), std::nullopt);
  // The rename is the one operation that may be recorded.
  ASSERT_EQ(ops.calls.size(), 1u);
  // The end of the temporary name varies, so only the fixed parts before and after it are
  // compared.
  EXPECT_TRUE(ops.calls[0].starts_with("rename .m.prom.tmp-")) << ops.calls[0];
  EXPECT_TRUE(ops.calls[0].ends_with(" over m.prom")) << ops.calls[0];
  EXPECT_EQ(ReadFile(t / "q/m.prom"), "a 1\n");
}

TEST_F(ReplacingCopyTest, ContentThatCannotTakeTheNameLeavesNoTemporaryFile) {
  // A file cannot be renamed over a directory, so the failure comes at the last step, when the
  // temporary file already exists.
  fs::create_directories(t / "q/m.prom/inside");
  const auto err = ReplaceContentAt(dir.get(), "m.prom", "/shown/m.prom", "a 1\n", 0644);
  ASSERT_TRUE(err.has_value());
  EXPECT_EQ(err->message(), "rename /shown/m.prom: is a directory");
  EXPECT_EQ(Entries(t / "q"), std::vector<std::string>{"m.prom"});
}

}  // namespace
}  // namespace tolv::platform::file
