/*
 * Runs file replacement against real files: the tests that touch the disk build a fresh temporary
 * directory, replace a file in it and compare content, mode, directory listing and error text. Two
 * tests pass in RecordingReplaceOps, which records the sync and rename calls or makes a chosen one
 * fail, so their order and each failure can be checked at will. The last two tests belong
 * together: one fixes how a temporary file is named, the other relies on that exact form to tell
 * leftovers from other files. Checks that need a change of owner run only as root.
 */
#include "platform/atomic_replace.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/fd.h"
#include "support/process.h"
#include "support/recording_replace_ops.h"
#include "support/temp_dir.h"

namespace tolv::platform::file {
namespace {

using testing::ModeOf;
using testing::ReadFile;
using testing::RecordingReplaceOps;
using testing::TempDir;
using testing::WriteFile;
namespace fs = std::filesystem;

// Sorted because directory_iterator promises no order. Names with a leading dot are included, so a
// forgotten temporary file shows up in the comparison.
std::vector<std::string> entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

TEST(ReplaceFile, NewFileGetsModeLessUmask) {
  TempDir t;
  // The expected mode is 0600 with the mask's bits removed: 022 takes nothing from it, while 0277
  // takes the owner's write bit and leaves 0400. The umask belongs to the whole process, so it is
  // set again after the loop.
  for (const auto& [mask, want] :
       {std::pair{mode_t{0}, mode_t{0600}}, {mode_t{022}, mode_t{0600}}, {mode_t{0277}, mode_t{0400}}}) {
    ::umask(mask);
    // A different name for each mask, so every round creates a file instead of replacing the one
    // before, whose mode would be kept.
    const fs::path p = t / ("new" + std::to_string(mask));
    ASSERT_FALSE(ReplaceFile(p.string(), "data", 0600));
    EXPECT_EQ(ModeOf(p), want) << "umask " << std::oct << mask;
    EXPECT_EQ(ReadFile(p), "data");
  }
  ::umask(022);
  ASSERT_FALSE(ReplaceFile((t / "unit").string(), "u", 0644));
  EXPECT_EQ(ModeOf(t / "unit"), 0644U);
  // Three files from the loop plus "unit" make four.
  EXPECT_EQ(entries(t.path()).size(), 4U) << "no temporary file is left behind";
}

TEST(ReplaceFile, ExistingFileKeepsModeAndOwner) {
  TempDir t;
  const fs::path p = t / "cfg.json";
  WriteFile(p, "old content that is longer than the new one");
  ASSERT_EQ(::chmod(p.c_str(), 0640), 0);
  // Only root may give a file to another user, so the owner is changed and checked only then.
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(p.c_str(), 65534, 65534), 0);
  }
  // The 0600 passed here differs from the file's 0640 on purpose: the mode argument must count for
  // new files only.
  ASSERT_FALSE(ReplaceFile(p.string(), "new", 0600));
  EXPECT_EQ(ReadFile(p), "new");
  EXPECT_EQ(ModeOf(p), 0640U);
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  if (root) {
    EXPECT_EQ(st.st_uid, 65534U);
    EXPECT_EQ(st.st_gid, 65534U);
  }
  EXPECT_EQ(entries(t.path()), std::vector<std::string>{"cfg.json"});
}

TEST(ReplaceFile, FollowsASymbolicLink) {
  TempDir t;
  fs::create_directory(t / "real");
  WriteFile(t / "real" / "cfg", "old");
  // The link is relative, so it resolves from the directory that holds it. A rename over the link
  // itself would turn it into a regular file and leave real/cfg with the old text.
  fs::create_symlink("real/cfg", t / "link");
  ASSERT_FALSE(ReplaceFile((t / "link").string(), "new", 0600));
  EXPECT_TRUE(fs::is_symlink(t / "link"));
  EXPECT_EQ(ReadFile(t / "real" / "cfg"), "new");
}

TEST(ReplaceFile, ReportsErrorsNamingThePath) {
  TempDir t;
  const std::string inMissingDir = (t / "nodir" / "f").string();
  // The message must name the path the caller gave, not that of a temporary file.
  auto err = ReplaceFile(inMissingDir, "x", 0600);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), "open " + inMissingDir + ": no such file or directory");
  err = ReplaceFile(t.str(), "x", 0600);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), "open " + t.str() + ": is a directory");
}

// A write that fails part-way (here: the file size limit, as a full disk would) must leave the old
// file exactly as it was and no temporary file behind.
TEST(ReplaceFile, FailedWriteLeavesOldFileIntact) {
  TempDir t;
  const fs::path p = t / "cfg.json";
  const std::string old = "{\n  \"api_key\": \"old\"\n}";
  WriteFile(p, old);
  // The limit is 100 bytes and the data 100000, so the write cannot complete. The message travels
  // back as the lambda's result, because the replacement runs in a child.
  const std::string written = testing::InChildWithFileSizeLimit(100, [&] {
    auto e = ReplaceFile(p.string(), std::string(100000, 'x'), 0600);
    return e ? e->message() : "no error";
  });
  EXPECT_EQ(written, "write " + p.string() + ": file too large");
  EXPECT_EQ(ReadFile(p), old);
  EXPECT_EQ(entries(t.path()), std::vector<std::string>{"cfg.json"});
}

// Uses EXPECT rather than ASSERT because a fatal assertion can only stand in a function returning
// void.
std::string inodeOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return std::to_string(st.st_ino);
}

TEST(ReplaceFile, SyncsTheWholeDataThenRenamesThenSyncsTheDirectory) {
  TempDir t;
  const fs::path p = t / "cfg.json";
  WriteFile(p, "old");
  RecordingReplaceOps ops;
  ASSERT_FALSE(ReplaceFile(p.string(), "new content", 0600, ops));
  // Fatal on a mismatch, since the lines below index the three calls. Syncing the data before the
  // rename keeps the final name from ever pointing at content that has not reached the disk; "new
  // content" is 11 bytes.
  ASSERT_EQ(ops.calls.size(), 3U);
  EXPECT_EQ(ops.calls[0], "sync file of 11 bytes");
  EXPECT_TRUE(ops.calls[1].starts_with("rename .cfg.json.tmp-")) << ops.calls[1];
  EXPECT_TRUE(ops.calls[1].ends_with(" over cfg.json")) << ops.calls[1];
  EXPECT_EQ(ops.calls[2], "sync dir " + inodeOf(t.path()));
  EXPECT_EQ(ReadFile(p), "new content");
}

TEST(ReplaceFile, AFailedSyncOrRenameKeepsTheOldContentAndLeavesNoTemporaryFile) {
  struct Case {
    std::string failing;
    int err;
    std::string error;  // after the path; empty: no error
    std::string content;
  };
  // One row for each call that can fail, with the errno it gets. Before the rename is done the old
  // content must survive; after it the new content is in place whatever the directory sync
  // returns.
  const Case cases[] = {
      {"sync file", EIO, "write {}: input/output error", "old"},
      {"rename", EXDEV, "rename {}: invalid cross-device link", "old"},
      // The rename is done: the new content stays, but the caller learns it may not be on disk.
      {"sync dir", EIO, "sync {}: input/output error", "new"},
      // A file system that cannot sync a directory has nothing more to do.
      {"sync dir", EINVAL, "", "new"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.failing + " " + std::to_string(c.err));
    TempDir t;
    const fs::path p = t / "cfg.json";
    WriteFile(p, "old");
    RecordingReplaceOps ops;
    ops.failing = c.failing;
    ops.failWith = c.err;
    const auto err = ReplaceFile(p.string(), "new", 0600, ops);
    std::string want = c.error;
    // Puts the path in place of {}. The row that expects success has no {} and stays empty,
    // matching the empty string used for no error.
    if (const auto at = want.find("{}"); at != std::string::npos) want.replace(at, 2, p.string());
    EXPECT_EQ(err ? err->message() : "", want);
    EXPECT_EQ(ReadFile(p), c.content);
    EXPECT_EQ(entries(t.path()), std::vector<std::string>{"cfg.json"});
  }
}

TEST(TemporaryName, CutsLongNamesSoTheTemporaryNameStaysValid) {
  // The long case comes to 1 + 200 + 5 + 10 = 216 characters, within the 255 that Linux file
  // systems commonly allow; 4294967295 is the largest 32-bit number.
  EXPECT_EQ(TemporaryName("a.pdf", 42), ".a.pdf.tmp-42");
  EXPECT_EQ(TemporaryName(std::string(255, 'n'), 4294967295U),
            "." + std::string(200, 'n') + ".tmp-4294967295");
}

// What a replace killed midway leaves: exactly the names TemporaryName gives, as regular files of
// this user with one link. Everything that only looks like one stays.
TEST(RemoveLeftTemporaries, RemovesOnlyWhatAKilledReplaceLeft) {
  TempDir t;
  const fs::path d = t / "q";
  fs::create_directories(d);
  const std::string cut(kTemporaryNameCut, 'n');
  // ".b.tmp-3.pdf.tmp-7" belongs to a file itself called "b.tmp-3.pdf", so the name has to be
  // split at the last ".tmp-".
  const std::vector<std::string> ours = {".a.pdf.tmp-12345", ".a.pdf.tmp-4294967295", ".a.pdf.tmp-0",
                                         ".b.tmp-3.pdf.tmp-7", "." + cut + ".tmp-5"};
  // Each name breaks one part of the form: no leading dot, no number, a number past 32 bits, a
  // leading zero, trailing text, a file madeFor rejects, an empty name, or one character more than
  // the cut. The last three have a valid name but are a directory, a symbolic link and a file with
  // two links.
  std::vector<std::string> kept = {
      "a.pdf",           "a.pdf.tmp-12",       ".a.pdf.tmp-",      ".a.pdf.tmp-4294967296",
      ".a.pdf.tmp-0123", ".a.pdf.tmp-12x",     ".a.pdf.tmp--1",    ".a.pdf.tmp-12.bak",
      ".a.txt.tmp-12",   "..tmp-12",           ".tmp-12",          "." + cut + "n.tmp-5",
      ".dir.pdf.tmp-9",  ".linked.pdf.tmp-10", ".hard.pdf.tmp-11",
  };
  for (const auto& name : ours) WriteFile(d / name, "left");
  for (const auto& name : kept) {
    if (name == ".dir.pdf.tmp-9") {
      fs::create_directory(d / name);
    } else if (name == ".linked.pdf.tmp-10") {
      // The target lies outside the scanned directory, so its content can be checked afterwards to
      // show that the link was not followed.
      WriteFile(t / "target", "a link's target");
      fs::create_symlink(t / "target", d / name);
    } else if (name == ".hard.pdf.tmp-11") {
      WriteFile(t / "other", "another name of it");
      fs::create_hard_link(t / "other", d / name);
    } else {
      WriteFile(d / name, "not ours");
    }
  }
  if (::geteuid() == 0) {
    WriteFile(d / ".nobody.pdf.tmp-13", "another user's");
    ASSERT_EQ(::chown((d / ".nobody.pdf.tmp-13").c_str(), 65534, 65534), 0);
    kept.push_back(".nobody.pdf.tmp-13");
  }
  const Fd dir(::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // Says which original names count as ours. A cut name has lost its ending, so it is compared
  // whole.
  const auto madeFor = [&](std::string_view name) { return name.ends_with(".pdf") || name == cut; };
  auto removed = RemoveLeftTemporaries(dir.get(), d.string(), madeFor);
  ASSERT_TRUE(removed) << removed.error().message();
  std::sort(removed->begin(), removed->end());
  auto want = ours;
  std::sort(want.begin(), want.end());
  EXPECT_EQ(*removed, want);
  std::sort(kept.begin(), kept.end());
  EXPECT_EQ(entries(d), kept);
  EXPECT_EQ(ReadFile(t / "target"), "a link's target");
  EXPECT_EQ(ReadFile(t / "other"), "another name of it");
}

}  // namespace
}  // namespace tolv::platform::file
