#include "platform/path.h"

#include <gtest/gtest.h>

namespace tolv::platform::path {
namespace {

TEST(PathClean, FollowsTheLexicalRules) {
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
  EXPECT_EQ(Ext("/home/pi/pd.fs/report"), "");
  EXPECT_EQ(Ext("/home/pi/pdfs/report.pdf~"), ".pdf~");
  EXPECT_EQ(Dir("/report.pdf"), "/");
  EXPECT_EQ(Dir("report.pdf"), ".");
  EXPECT_EQ(Dir("/home/pi/pdfs/../pdfs/report.pdf"), "/home/pi/pdfs");
  EXPECT_EQ(Dir("/home/pi/pdfs"), "/home/pi");
  EXPECT_EQ(Join("/q///", "a.pdf"), "/q/a.pdf");
  EXPECT_EQ(Join("  ", "a.pdf"), "  /a.pdf");
}

}  // namespace
}  // namespace tolv::platform::path
