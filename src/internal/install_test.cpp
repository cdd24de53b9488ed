#include "internal/install.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/temp_dir.h"

namespace tolv::internal {
namespace {

TEST(UnitText, IsTheElevenLineUnitForTheInstalledProgram) {
  const std::string text = UnitText("/usr/local/bin/tolv-connect");
  EXPECT_EQ(text,
            "[Unit]\n"
            "Description=tolv-connect File Listener\n"
            "After=network.target\n"
            "\n"
            "[Service]\n"
            "ExecStart=/usr/local/bin/tolv-connect daemon\n"
            "Restart=always\n"
            "User=root\n"
            "\n"
            "[Install]\n"
            "WantedBy=multi-user.target\n");
  EXPECT_EQ(text.size(), 186u);
}

mode_t modeOf(const std::filesystem::path& p) {
  struct stat st {};
  if (stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Sets the umask for one test and puts the old one back.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : saved_(umask(mask)) {}
  ~ScopedUmask() { umask(saved_); }

 private:
  mode_t saved_;
};

TEST(WriteUnitFile, CreatesWithMode0644LessTheUmask) {
  testing::TempDir dir;
  struct Case {
    mode_t umask;
    mode_t mode;
  };
  for (const Case& c : {Case{0, 0644}, Case{027, 0640}}) {
    SCOPED_TRACE(c.umask);
    ScopedUmask mask(c.umask);
    const auto path = dir / ("unit-" + std::to_string(c.umask));
    ASSERT_TRUE(WriteUnitFile(path.string(), "text\n").has_value());
    EXPECT_EQ(testing::ReadFile(path), "text\n");
    EXPECT_EQ(modeOf(path), c.mode);
  }
}

TEST(WriteUnitFile, TruncatesAnExistingFileAndKeepsItsMode) {
  testing::TempDir dir;
  const auto path = dir / "unit";
  testing::WriteFile(path, std::string(500, 'x'));
  std::filesystem::permissions(path, std::filesystem::perms(0600));

  ASSERT_TRUE(WriteUnitFile(path.string(), "short\n").has_value());
  EXPECT_EQ(testing::ReadFile(path), "short\n");
  EXPECT_EQ(modeOf(path), 0600u);
}

TEST(WriteUnitFile, NamesTheOperationAndPathOnFailure) {
  testing::TempDir dir;
  const std::string path = (dir / "missing-dir" / "unit").string();
  auto r = WriteUnitFile(path, "text\n");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "open " + path + ": no such file or directory");
}

}  // namespace
}  // namespace tolv::internal
