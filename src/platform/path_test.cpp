/*
 * Checks the path functions on plain strings, with no file system behind them. Clean comes first,
 * since Dir and Join pass their results through it; DirAmong is then compared with a plain search
 * built on Dir.
 */
#include "platform/path.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace tolv::platform::path {
namespace {

TEST(PathClean, FollowsTheLexicalRules) {
  // In "a/b/../../.." two ".." elements remove b and a, and the third finds nothing to remove, so
  // it stays. Elements such as "..x" and "..." are ordinary names.
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},
      {"/", "/"},
      {"//", "/"},
      {"/srv/in/", "/srv/in"},
      {"/srv//in", "/srv/in"},
      {"/srv/x/../in", "/srv/in"},
      {"/..", "/"},
      {"/../a", "/a"},
      {"..", ".."},
      {"../../a", "../../a"},
      {"a/../..", ".."},
      {"./a/./b/.", "a/b"},
      {"a/b/../../..", ".."},
      {".", "."},
      {"./", "."},
      {"srv/in", "srv/in"},
      {" /x ", " /x "},
      {"a", "a"},
      {"/srv/in/a.pdf", "/srv/in/a.pdf"},
      {"/srv/.in/..x/...", "/srv/.in/..x/..."},
      {"/srv/in/.", "/srv/in"},
      {"/srv/in/..", "/srv"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(Clean(in), want) << "input: " << in;
}

TEST(PathParts, BaseExtAndDir) {
  EXPECT_EQ(Base("/home/pi/pdfs/report.pdf"), "report.pdf");
  EXPECT_EQ(Base("report.pdf"), "report.pdf");
  EXPECT_EQ(Base("/dir/"), "");
  EXPECT_EQ(Ext("/home/pi/pdfs/archive.tar.pdf"), ".pdf");
  EXPECT_EQ(Ext("/home/pi/pdfs/.pdf"), ".pdf");
  // The scan from the end stops at the slash, so the dot in "pd.fs" is not found.
  EXPECT_EQ(Ext("/home/pi/pd.fs/report"), "");
  EXPECT_EQ(Ext("/home/pi/pdfs/report.pdf~"), ".pdf~");
  EXPECT_EQ(Dir("/report.pdf"), "/");
  EXPECT_EQ(Dir("report.pdf"), ".");
  EXPECT_EQ(Dir("/home/pi/pdfs/../pdfs/report.pdf"), "/home/pi/pdfs");
  EXPECT_EQ(Dir("/home/pi/pdfs"), "/home/pi");
  EXPECT_EQ(Join("/q///", "a.pdf"), "/q/a.pdf");
  EXPECT_EQ(Join("  ", "a.pdf"), "  /a.pdf");
}

// DirAmong answers exactly as comparing Dir(p) with each directory would, shortcut or not.
TEST(PathParts, DirAmongIsDirComparedWithEach) {
  // Each entry is a Clean result, as DirAmong requires. "/a.pdf" leaves an empty text before its
  // slash and "a.pdf" has no slash, so these two match "/" and "." only through Dir(p).
  const std::vector<std::string> dirs = {"/home/pi/pdfs", "/", ".", "../up", "rel/dir"};
  const char* paths[] = {
      "/home/pi/pdfs/a.pdf",
      "/home/pi/pdfs//a.pdf",
      "/home/pi/pdfs/./a.pdf",
      "/home/pi/x/../pdfs/a.pdf",
      "/home/pi/pdfs/sub/a.pdf",
      "/home/pi/pdfs",
      "/home/pi/pdfs/",
      "/a.pdf",
      "//a.pdf",
      "a.pdf",
      "./a.pdf",
      "../up/a.pdf",
      "rel/dir/a.pdf",
      "rel/dir/../dir/a.pdf",
      "/rel/dir/a.pdf",
      "",
  };
  for (const char* p : paths) {
    SCOPED_TRACE(p);
    std::optional<std::size_t> want;
    // Stops at the first match and leaves want empty when there is none, as for "/home/pi/pdfs",
    // whose Dir is "/home/pi".
    for (std::size_t i = 0; i < dirs.size() && !want; ++i)
      if (Dir(p) == dirs[i]) want = i;
    EXPECT_EQ(DirAmong(p, dirs), want);
  }
  EXPECT_EQ(DirAmong("/home/pi/pdfs/a.pdf", {}), std::nullopt);
}

}  // namespace
}  // namespace tolv::platform::path
