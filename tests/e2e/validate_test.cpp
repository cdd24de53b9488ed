/*
 * Runs the validate command in a temporary root and checks its answer to good, wrong, malformed
 * and unreadable configuration files. A test puts a file at kConfigRel, calls run() and compares
 * exit status, output and sometimes the directory tree. The first words of the output tell two
 * stages apart: "Failed to load configuration" when the file cannot be opened or decoded or its
 * api_url is refused early, and "Configuration is invalid" when loaded values break a rule.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/process.h"
#include "support/temp_dir.h"

namespace tolv::testing {
namespace {

namespace fs = std::filesystem;

constexpr const char* kConfigRel = "etc/xb-operation-tolv-connect.json";

class ValidateCommand : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directory(root_ / "etc"); }

  ProcessResult run(const RunOptions& extra = {}) {
    RunOptions o = extra;
    // Set after the copy, so the relative configuration path resolves inside root_ whatever the
    // caller passes.
    o.cwd = root_.str();
    return RunProcess({TOLV_TEST_BINARY, "validate"}, o);
  }
  void writeConfig(const std::string& text) { WriteFile(root_ / kConfigRel, text); }
  std::string dir(const std::string& rel) const { return (root_ / rel).string(); }
  // The directories go into the JSON unescaped, so the temporary path must hold no quotes or
  // backslashes. Their parent "in" does not exist yet either.
  std::string validConfig() const {
    return R"({"api_key":"k","api_url":"http://h/x","pdf_dir":")" + dir("in/pdf") + R"(","json_dir":")" +
           dir("in/json") + R"(","quarantine_dir":""})";
  }

  TempDir root_;
};

TEST_F(ValidateCommand, ValidFileCreatesMissingDirectories) {
  writeConfig(validConfig());
  const ProcessResult r = run();
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "Configuration is valid.\n");
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(fs::is_directory(dir("in/pdf")));
  // is_empty throws for a missing path, so this also proves that the directory was made.
  EXPECT_TRUE(fs::is_empty(dir("in/json")));
}

TEST_F(ValidateCommand, LoadAndValidationFailuresEndWithStatusOne) {
  struct Case {
    const char* name;
    std::optional<std::string> file;
    std::string out;
  };
  // In these raw strings \n is a JSON escape, so the file loads and the decoded key breaks a rule.
  // The last case expects both faults in one line, joined by "; ".
  const Case cases[] = {
      {"no file", std::nullopt,
       std::string("Failed to load configuration: open ") + kConfigRel + ": no such file or directory\n"},
      {"empty api_url", R"({"api_key":"k","api_url":""})",
       "Failed to load configuration: api_url is invalid: scheme must be http or https\n"},
      {"empty api_key",
       R"({"api_key":null,"api_url":"http://h","pdf_dir":")" + dir("p") + R"(","json_dir":")" + dir("j") +
           R"("})",
       "Configuration is invalid: invalid configuration: api_key must not be empty\n"},
      {"key with a line break and a port out of range",
       R"({"api_key":"k\n","api_url":"http://h:99999","pdf_dir":")" + dir("p") + R"(","json_dir":")" +
           dir("j") + R"("})",
       "Configuration is invalid: invalid configuration: api_key must not contain control characters; "
       "api_url is invalid: port must be between 1 and 65535\n"},
  };
  for (const Case& c : cases) {
    // Clears the file of the previous case; removing a missing file is no error.
    fs::remove(root_ / kConfigRel);
    if (c.file) writeConfig(*c.file);
    const ProcessResult r = run();
    EXPECT_EQ(r.exitCode, 1) << c.name;
    EXPECT_EQ(r.out, c.out) << c.name;
    EXPECT_EQ(r.err, "") << c.name;
  }
}

// Whatever the file holds, the answer is one line and status 1, and the file stays as it was.
TEST_F(ValidateCommand, MalformedFilesGiveOneLineAndChangeNothing) {
  std::string garbage;
  // Repeatable bytes: 0x00, 0xEF, 0xDE and so on. As 7919 is odd, each run of 256 steps yields
  // every byte value once.
  for (int i = 0; i < 4096; ++i) garbage += static_cast<char>((i * 7919) & 0xFF);
  const std::string cases[] = {
      "",
      "\n\n",
      "{",
      "{}}",
      R"({"api_key":"k",})",
      R"({"api_key":"k"} trailing)",
      R"({"api_key":5,"api_url":"http://h"})",
      R"({"api_url":["http://h"]})",
      R"(["http://h"])",
      "true",
      "{\"api_url\":\"http://h\",\"api_key\":\"" + std::string(1 << 20, 'x') + "\n\"}",
      std::string(100000, '[') + std::string(100000, ']'),
      garbage,
      R"({"api_url":"http://bad host"})",
      R"({"api_url":"http://h\u2028x"})",
  };
  for (const std::string& text : cases) {
    writeConfig(text);
    const ProcessResult r = run();
    const std::string shown = text.substr(0, 40);
    EXPECT_EQ(r.exitCode, 1) << shown;
    EXPECT_TRUE(r.out.starts_with("Failed to load configuration: ")) << shown << "\n" << r.out.substr(0, 300);
    // Empty output would make both sides npos and pass, so the prefix check above is needed too.
    EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "one line: " << r.out.substr(0, 300);
    EXPECT_LT(r.out.size(), 500U) << r.out.substr(0, 300);
    EXPECT_EQ(ReadFile(root_ / kConfigRel), text) << shown;
    // Only "etc" may be there: a rejected file creates no directories.
    EXPECT_EQ(std::distance(fs::directory_iterator(root_.path()), fs::directory_iterator()), 1) << shown;
  }
}

TEST_F(ValidateCommand, UnreadableFileIsALoadFailure) {
  writeConfig(validConfig());
  ASSERT_EQ(::chmod((root_ / kConfigRel).c_str(), 0600), 0);
  // The directories are opened to everyone so that the file's own 0600 mode is what stops the
  // other user.
  ASSERT_EQ(::chmod(root_.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod((root_ / "etc").c_str(), 0755), 0);
  RunOptions o;
  o.runAs = std::make_pair(uid_t{65534}, gid_t{65534});
  const ProcessResult r = run(o);
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, std::string("Failed to load configuration: open ") + kConfigRel + ": permission denied\n");
}

}  // namespace
}  // namespace tolv::testing
