/*
 * Feeds paths to resolveTargetURL, with a configuration built afresh for each call, and checks
 * which are routed. A path must sit directly in a configured directory and carry that directory's
 * extension. The first test varies the path against fixed directories, the second mainly the
 * spelling of the directories.
 */
#include "internal/daemon.h"

#include <gtest/gtest.h>

namespace tolv::internal {
namespace {

Config HomeDirs(std::string pdfDir = "/home/pi/pdfs", std::string jsonDir = "/home/pi/jsons") {
  Config cfg;
  cfg.ApiKey = "key";
  cfg.ApiUrl = "https://api.example.test:8443";
  cfg.PdfDir = std::move(pdfDir);
  cfg.JsonDir = std::move(jsonDir);
  return cfg;
}

TEST(ResolveTargetURL, RoutesByDirectoryAndLoweredExtension) {
  struct Case {
    std::string path;
    bool routed;
  };
  // Only the last extension counts, in lower case: archive.tar.pdf gives .pdf, report.pdf.tmp
  // gives .tmp. Directories compare case-sensitively and after cleaning, so pdfs/../pdfs matches
  // while Pdfs and pdfs.d do not.
  const Case cases[] = {
      {"/home/pi/pdfs/report.pdf", true},
      {"/home/pi/pdfs/REPORT.PDF", true},
      {"/home/pi/pdfs/scan.Pdf", true},
      {"/home/pi/pdfs/archive.tar.pdf", true},
      {"/home/pi/pdfs/.pdf", true},
      {"/home/pi/pdfs/data.json", false},
      {"/home/pi/jsons/data.json", true},
      {"/home/pi/jsons/DATA.Json", true},
      {"/home/pi/jsons/report.pdf", false},
      {"/home/pi/pdfs/report.pdf.tmp", false},
      {"/home/pi/pdfs/report", false},
      {"/home/pi/pdfs/report.pdf~", false},
      {"/home/pi/pdfs/sub/report.pdf", false},
      {"/home/pi/pdfs", false},
      {"/home/pi/Pdfs/report.pdf", false},
      {"/home/pi/pdfs/../pdfs/report.pdf", true},
      {"/home/pi/pdfs.d/x.pdf", false},
      {"report.pdf", false},
  };
  for (const auto& c : cases) {
    const TargetURL got = resolveTargetURL(c.path, HomeDirs());
    EXPECT_EQ(got.routed, c.routed) << c.path;
    // Both directories share one endpoint, ApiUrl plus /api; an unrouted path must leave url
    // empty.
    EXPECT_EQ(got.url, c.routed ? "https://api.example.test:8443/api" : "") << c.path;
  }
}

TEST(ResolveTargetURL, CleansTheConfiguredDirectories) {
  for (const auto& pdfDir : {"/home/pi/pdfs/", "/home/pi//pdfs", "/home/pi/./pdfs"}) {
    EXPECT_TRUE(resolveTargetURL("/home/pi/pdfs/report.pdf", HomeDirs(pdfDir)).routed) << pdfDir;
  }
  // Relative directories are compared as written, never made absolute.
  EXPECT_TRUE(resolveTargetURL("report.pdf", HomeDirs(".")).routed);
  // ./in/ cleans to in, which equals the directory part of in/x.json.
  EXPECT_TRUE(resolveTargetURL("in/x.json", HomeDirs("/p", "./in/")).routed);
  EXPECT_FALSE(resolveTargetURL("/cwd/in/x.json", HomeDirs("/p", "in")).routed);
  // A watched root directory: the event path has a double slash, the directory part still cleans to "/".
  EXPECT_TRUE(resolveTargetURL("//top.pdf", HomeDirs("/")).routed);
}

}  // namespace
}  // namespace tolv::internal
