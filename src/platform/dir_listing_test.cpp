#include "platform/dir_listing.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstring>
#include <filesystem>
#include <functional>
#include <thread>

#include "support/temp_dir.h"

namespace tolv::platform {
namespace {

namespace fs = std::filesystem;
using tolv::testing::TempDir;
using tolv::testing::WriteFile;

// Runs fn on a thread of its own on which every stat of a name, its link not followed, fails with
// err: what a failing disk (EIO), a stale network handle (ESTALE) or a short memory does to one stat
// of a listing, which no directory in a test can be made to do on cue. The filter belongs to that
// thread alone and ends with it. False when the filter cannot be had here.
bool WithFailingStat(int err, const std::function<void()>& fn) {
#ifdef __NR_newfstatat
  bool installed = false;
  std::thread([&] {
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_newfstatat, 0, 3),
        // The flags: a listing's stat asks for AT_SYMLINK_NOFOLLOW alone; opening the directory's
        // stream asks for AT_EMPTY_PATH and goes through.
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[3])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, AT_SYMLINK_NOFOLLOW, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<unsigned>(err) & SECCOMP_RET_DATA)),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog prog{static_cast<unsigned short>(std::size(filter)), filter};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return;
    if (::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &prog) != 0) return;
    installed = true;
    fn();
  }).join();
  return installed;
#else
  (void)err;
  (void)fn;
  return false;
#endif
}

// Only a file removed since its name was read is left out as gone. Any other failure to look at one
// fails the listing: a comparison that took the listing as whole would drop the file's records.
TEST(ListRegularFiles, OnlyAFileRemovedMeanwhileIsLeftOutAndAnyOtherStatErrorFailsTheListing) {
  TempDir t;
  WriteFile(t / "a.pdf", "a");
  WriteFile(t / "b.pdf", "b");
  const auto all = [](std::string_view) { return true; };

  auto whole = ListRegularFiles(t.path().string(), all);
  ASSERT_TRUE(whole) << whole.error().message();
  EXPECT_EQ(whole->size(), 2u);

  const struct {
    int err;
    bool fails;
  } cases[] = {{ENOENT, false}, {EIO, true}, {ESTALE, true}, {ENOMEM, true}, {EACCES, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::strerror(c.err));
    Result<std::vector<DirEntry>> listing = std::vector<DirEntry>{};
    if (!WithFailingStat(c.err, [&] { listing = ListRegularFiles(t.path().string(), all); }))
      GTEST_SKIP() << "no per-thread system call filter here";
    if (c.fails) {
      ASSERT_FALSE(listing.has_value());
      EXPECT_NE(listing.error().message().find("stat " + t.path().string() + "/"), std::string::npos)
          << listing.error().message();
    } else {
      ASSERT_TRUE(listing.has_value()) << listing.error().message();
      EXPECT_TRUE(listing->empty());
    }
  }
}

}  // namespace
}  // namespace tolv::platform
