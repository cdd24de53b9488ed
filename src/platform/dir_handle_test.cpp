/*
 * Exercises directory opening, directory creation, file opening and the registry on real temporary
 * trees, where symbolic links are planted and directories swapped between calls. Success is judged
 * by device and inode or by file content, which tells where a path really led, and refusals by the
 * full error message. Links made with a plain create_symlink belong to the user running the tests,
 * so the cases that expect them to be followed need root; tests that give a link to another user
 * skip themselves without it.
 */
#include "platform/dir_handle.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "support/temp_dir.h"

namespace tolv::platform::dir {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;
namespace fs = std::filesystem;

// The expected messages spell this number out, so they have to change with it.
constexpr uid_t kNobody = 65534;

// A symbolic link as an unprivileged user would have planted it. The tests run as root, which is
// the only way to give a link another owner.
void PlantLink(const std::string& target, const fs::path& link, uid_t owner = kNobody) {
  // lchown changes the link itself, where chown would hand over its target. A failed assertion
  // leaves only this helper, not the test that called it.
  fs::create_symlink(target, link);
  ASSERT_EQ(::lchown(link.c_str(), owner, owner), 0) << link;
}

// Follows links, so it gives the identity of what the path leads to. After a failure the zeroed
// struct is returned and the caller's comparison goes on.
struct stat StatOf(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st;
}

bool IsRoot() {
  return ::geteuid() == 0;
}

TEST(OpenDir, HoldsTheDirectoryItReachedThroughRootsOwnLinks) {
  TempDir t;
  fs::create_directories(t / "data/home/pi/q");
  // An absolute target sends the walk back to "/", while a relative one continues in the directory
  // that holds the link.
  fs::create_symlink(t.str() + "/data/home", t / "home");  // absolute target
  fs::create_symlink("data", t / "rel");                   // relative target
  // The first path needs no link below the temporary directory and can be opened in a single
  // system call; the other two go through the walk. They also cover a trailing slash, a doubled
  // slash, "." and "..".
  for (const std::string& p :
       {t.str() + "/data/home/pi/q", t.str() + "/home/pi/q/", t.str() + "//rel/./home/pi/../pi/q"}) {
    auto h = OpenDir(p);
    ASSERT_TRUE(h) << p << ": " << h.error().message();
    EXPECT_TRUE(h->SameAs(StatOf(t / "data/home/pi/q"))) << p;
    // The handle keeps the spelling it was given, trailing slash included.
    EXPECT_EQ(h->path, p);
    // The descriptor can list the directory, not only name things in it.
    EXPECT_EQ(::fcntl(h->fd.get(), F_GETFL) & O_ACCMODE, O_RDONLY);
  }
}

TEST(OpenDir, RefusesALinkPlantedByAnotherUserAnywhereOnThePath) {
  if (!IsRoot()) GTEST_SKIP() << "giving a link another owner needs root";
  TempDir t;
  fs::create_directories(t / "victim");
  fs::create_directories(t / "home/pi");
  PlantLink(t.str() + "/victim", t / "home/pi/q");  // the directory itself
  PlantLink(t.str() + "/home/pi", t / "pi");        // a parent
  // The message names both the path asked for and the link that stopped it: opening /pi/q under
  // the temporary directory blames /pi, the parent.
  struct Case {
    std::string path;
    std::string link;
  } cases[] = {
      {t.str() + "/home/pi/q", t.str() + "/home/pi/q"},
      {t.str() + "/pi/q", t.str() + "/pi"},
      {t.str() + "/pi", t.str() + "/pi"},
  };
  for (const auto& c : cases) {
    auto h = OpenDir(c.path);
    ASSERT_FALSE(h) << c.path;
    EXPECT_EQ(h.error().message(), "open " + c.path + ": " + c.link +
                                       " is a symbolic link owned by uid 65534; refusing to follow it");
  }
}

TEST(OpenDir, ReportsWhatIsMissingOrInTheWay) {
  TempDir t;
  WriteFile(t / "file", "x");
  // A link to itself: each time it is followed its target puts "loop" back at the front of the
  // walk, until the count passes the limit of 40.
  fs::create_symlink("loop", t / "loop");
  // Errors name the element where the walk stopped, not the whole path, so "/file/q" is reported
  // as "/file".
  struct Case {
    std::string path;
    std::string error;
  } cases[] = {
      {t.str() + "/none/q", "open " + t.str() + "/none: no such file or directory"},
      {t.str() + "/file/q", "open " + t.str() + "/file: not a directory"},
      {t.str() + "/file", "open " + t.str() + "/file: not a directory"},
      {t.str() + "/loop", "open " + t.str() + "/loop: too many levels of symbolic links"},
      {"", "open : no such file or directory"},
  };
  for (const auto& c : cases) {
    auto h = OpenDir(c.path);
    ASSERT_FALSE(h) << c.path;
    EXPECT_EQ(h.error().message(), c.error);
  }
}

TEST(MakeDirs, CreatesEachMissingLevelWithItsModeAndAcceptsWhatExists) {
  TempDir t;
  // Fixes the umask so that the modes can be compared exactly: 0755 less 022 is still 0755.
  const mode_t old = ::umask(022);
  fs::create_directories(t / "real");
  fs::create_symlink(t.str() + "/real", t / "admin");
  auto h = MakeDirs(t.str() + "/admin/a/b/c", 0755);
  ASSERT_TRUE(h) << h.error().message();
  EXPECT_TRUE(h->SameAs(StatOf(t / "real/a/b/c")));
  EXPECT_EQ(StatOf(t / "real/a").st_mode & 07777, 0755U);
  EXPECT_EQ(StatOf(t / "real/a/b/c").st_mode & 07777, 0755U);
  // Asks for another mode on a directory that exists; the check below shows that it keeps 0755.
  auto again = MakeDirs(t.str() + "/real/a/b/c", 0700);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->SameAs(StatOf(t / "real/a/b/c")));
  EXPECT_EQ(StatOf(t / "real/a/b/c").st_mode & 07777, 0755U);

  // Relative to the working directory, as a configured relative path is.
  const fs::path cwd = fs::current_path();
  // The working directory belongs to the whole process, so it is put back before the assertion
  // that could leave the test.
  fs::current_path(t.path());
  auto rel = MakeDirs("rel/x", 0755);
  fs::current_path(cwd);
  ASSERT_TRUE(rel) << rel.error().message();
  EXPECT_TRUE(rel->SameAs(StatOf(t / "rel/x")));
  ::umask(old);

  WriteFile(t / "file", "x");
  auto blocked = MakeDirs(t.str() + "/file/q", 0755);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error().message(), "mkdir " + t.str() + "/file: not a directory");
}

// The walk stops at q, before "deeper" is created, and the empty victim directory proves that
// nothing was made behind the link.
TEST(MakeDirs, CreatesNothingBeyondALinkPlantedByAnotherUser) {
  if (!IsRoot()) GTEST_SKIP() << "giving a link another owner needs root";
  TempDir t;
  fs::create_directories(t / "victim");
  PlantLink(t.str() + "/victim", t / "q");
  auto h = MakeDirs(t.str() + "/q/deeper", 0755);
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().message(), "mkdir " + t.str() + "/q/deeper: " + t.str() +
                                     "/q is a symbolic link owned by uid 65534; refusing to follow it");
  EXPECT_TRUE(fs::is_empty(t / "victim"));
}

TEST(OpenFileAt, OpensOnlyARegularFileByItsNameInTheDirectory) {
  TempDir t;
  WriteFile(t / "a.pdf", "content");
  WriteFile(t / "other.pdf", "secret");
  fs::create_symlink(t.str() + "/other.pdf", t / "link.pdf");
  // Nobody writes to this FIFO, so a plain blocking open for reading would hang the test.
  ASSERT_EQ(::mkfifo((t / "fifo.pdf").c_str(), 0600), 0);
  fs::create_directories(t / "dir.pdf");
  auto d = OpenDir(t.str());
  ASSERT_TRUE(d);

  struct stat info {};
  // The shown path appears only in errors; the lookup uses the descriptor and the name.
  auto f = OpenFileAt(d->fd.get(), "a.pdf", "shown/a.pdf", O_RDONLY, &info);
  ASSERT_TRUE(f) << f.error().message();
  EXPECT_EQ(info.st_size, 7);
  char buf[16] = {};
  EXPECT_EQ(::read(f->get(), buf, sizeof buf), 7);

  // Names that are empty, ".." or contain a slash are turned down before any open. The FIFO and
  // the directory do open and are then refused by their type.
  struct Case {
    std::string name;
    std::string error;
  } cases[] = {
      {"link.pdf", "open shown/x: refusing to follow a symbolic link"},
      {"fifo.pdf", "open shown/x: not a regular file"},
      {"dir.pdf", "open shown/x: not a regular file"},
      {"gone.pdf", "open shown/x: no such file or directory"},
      {"../a.pdf", "open shown/x: not a file name"},
      {"..", "open shown/x: not a file name"},
      {"", "open shown/x: not a file name"},
  };
  for (const auto& c : cases) {
    auto r = OpenFileAt(d->fd.get(), c.name, "shown/x");
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.error) << c.name;
  }
}

// Registers one directory and puts a file of the same name in another, so the content read tells
// which of the two was reached.
class RegistryTest : public ::testing::Test {
 protected:
  RegistryTest() {
    fs::create_directories(t / "in/pdfs");
    fs::create_directories(t / "rootonly");
    WriteFile(t / "in/pdfs/a.pdf", "producer's");
    WriteFile(t / "rootonly/a.pdf", "root's secret");
    pdfs = t.str() + "/in/pdfs";
    // Opened with a trailing slash on purpose: lookups must work without it, while errors show the
    // path with it.
    auto h = OpenDir(pdfs + "/");
    EXPECT_TRUE(h);
    reg.Set(*h);
  }

  // Folds content and error into one string, so a single comparison covers both outcomes. The
  // buffer is larger than any file written here.
  std::string Read(const std::string& file) {
    auto f = reg.OpenFile(file);
    if (!f) return "error: " + f.error().message();
    char buf[64] = {};
    const ssize_t n = ::read(f->get(), buf, sizeof buf);
    return std::string(buf, n > 0 ? static_cast<std::size_t>(n) : 0);
  }

  TempDir t;
  std::string pdfs;
  Registry reg;
};

TEST_F(RegistryTest, ReadsFromTheHeldDirectoryByCleanedPath) {
  EXPECT_EQ(Read(pdfs + "/a.pdf"), "producer's");
  ASSERT_TRUE(reg.Get(pdfs + "//"));
  EXPECT_EQ(reg.Get(pdfs + "//")->path, pdfs + "/");
  EXPECT_EQ(reg.Get(pdfs)->ino, StatOf(pdfs).st_ino);
  // The parent exists on disk, but registering a directory does not cover the one above it.
  EXPECT_EQ(Read(t.str() + "/in/a.pdf"), "error: open " + t.str() + "/in: not a watched directory");
}

TEST_F(RegistryTest, RefusesADirectorySwappedForALinkOrReplaced) {
  if (!IsRoot()) GTEST_SKIP() << "giving a link another owner needs root";
  // Moved aside rather than deleted: while the old directory exists, the one created later at this
  // path can't be given the same inode number.
  fs::rename(pdfs, t / "in/pdfs.old");
  PlantLink(t.str() + "/rootonly", pdfs);
  EXPECT_EQ(Read(pdfs + "/a.pdf"), "error: open " + pdfs + "/: " + pdfs +
                                       " is a symbolic link owned by uid 65534; refusing to follow it");

  // Removes the link itself, not the directory it points to. What follows is a real directory that
  // passes the walk and is refused by its identity alone.
  fs::remove(pdfs);
  fs::create_directories(pdfs);
  WriteFile(pdfs + "/a.pdf", "new directory");
  EXPECT_EQ(Read(pdfs + "/a.pdf"),
            "error: open " + pdfs + "/: no longer the directory that was opened there");

  // A directory that came back is taken up by opening it again.
  auto reopened = OpenDir(pdfs);
  ASSERT_TRUE(reopened);
  // Replaces the old entry, since both spellings clean to the same key.
  reg.Set(*reopened);
  EXPECT_EQ(Read(pdfs + "/a.pdf"), "new directory");
  EXPECT_EQ(ReadFile(t / "rootonly/a.pdf"), "root's secret");

  reg.Drop(pdfs + "/");
  EXPECT_FALSE(reg.Get(pdfs));
}

TEST_F(RegistryTest, StatFileLooksOnlyInsideTheHeldDirectoryAndNeverThroughALink) {
  fs::create_symlink(t / "rootonly/a.pdf", pdfs + "/link.pdf");
  auto file = reg.StatFile(pdfs + "/a.pdf");
  ASSERT_TRUE(file) << file.error().message();
  EXPECT_EQ(file->st_ino, StatOf(pdfs + "/a.pdf").st_ino);
  auto link = reg.StatFile(pdfs + "/link.pdf");
  ASSERT_TRUE(link) << link.error().message();
  // The link is reported as a link, although its target exists and could have been described.
  EXPECT_TRUE(S_ISLNK(link->st_mode));
  auto missing = reg.StatFile(pdfs + "/missing.pdf");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "stat " + pdfs + "/missing.pdf: no such file or directory");

  // The same name in another directory at the path is not looked at.
  fs::rename(pdfs, t / "in/pdfs.old");
  // As root, this link is one that the walk follows, so here the identity check has to refuse it.
  // The target holds an a.pdf too, which a lookup by path alone would have found.
  fs::create_directory_symlink(t / "rootonly", pdfs);
  auto swapped = reg.StatFile(pdfs + "/a.pdf");
  ASSERT_FALSE(swapped);
  EXPECT_EQ(swapped.error().message(), "open " + pdfs + "/: no longer the directory that was opened there");
}

}  // namespace
}  // namespace tolv::platform::dir
