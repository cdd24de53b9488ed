#include "internal/validate.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <regex>

#include "support/temp_dir.h"

namespace tolv::internal {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

TEST(NormalizeBaseURL, ReducesToSchemeAndHostPart) {
  const std::pair<const char*, const char*> ok[] = {
      {"http://192.0.2.10", "http://192.0.2.10"},
      {"HTTPS://192.0.2.10:8443/upload/files/?x=1#top", "https://192.0.2.10:8443"},
      {"http://user:pass@localhost:8080/x", "http://localhost:8080"},
      {"https://LocalHost", "https://LocalHost"},
      {"https://[2001:db8::1]:443/", "https://[2001:db8::1]:443"},
      {"https://[2001:db8::1]/x", "https://[2001:db8::1]"},
      {"HtTp://example.com:80", "http://example.com:80"},
      {"http://h?q", "http://h"},
      {"http://h#f", "http://h"},
  };
  const std::string blanks[] = {"", " \t\n", "\xC2\xA0\xE3\x80\x80"};
  for (const auto& [in, want] : ok) {
    for (const std::string& b : blanks) {
      auto got = normalizeBaseURL(b + in + b);
      ASSERT_TRUE(got) << in << ": " << got.error().message();
      EXPECT_EQ(*got, want) << in;
    }
  }
}

TEST(NormalizeBaseURL, Errors) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "scheme must be http or https"},
      {"   ", "scheme must be http or https"},
      {"192.0.2.10", "scheme must be http or https"},
      {"localhost:8080", "scheme must be http or https"},
      {"ftp://192.0.2.10", "scheme must be http or https"},
      {"httpx://h", "scheme must be http or https"},
      {"//h/x", "scheme must be http or https"},
      {"http://", "host is missing"},
      {"http:192.0.2.10", "host is missing"},
      {"https:///upload", "host is missing"},
      {"http://user@/x", "host is missing"},
      {"http://bad host", "parse \"http://bad host\": unexpected \" \" at position 11"},
      {"http://h\n/x", "parse \"http://h\\n/x\": unexpected \"\\n\" at position 9"},
      {"http://[::1", "parse \"http://[::1\": unexpected end of URL"},
  };
  for (const auto& [in, want] : cases) {
    auto got = normalizeBaseURL(in);
    ASSERT_FALSE(got) << in << " gave " << *got;
    EXPECT_EQ(got.error().message(), want) << in;
    EXPECT_EQ(got.error().cause(), nullptr) << in;
  }
}

TEST(NormalizeConfig, ReplacesOnlyApiUrlOrWrapsTheCause) {
  Config c{" k ", " https://Host:1/p ", " /p/ ", "j", "q"};
  ASSERT_FALSE(NormalizeConfig(c));
  EXPECT_EQ(c, (Config{" k ", "https://Host:1", " /p/ ", "j", "q"}));

  Config bad{"k", "ftp://h", "p", "j", "q"};
  auto err = NormalizeConfig(bad);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), "api_url is invalid: scheme must be http or https");
  ASSERT_NE(err->cause(), nullptr);
  EXPECT_EQ(err->cause()->message(), "scheme must be http or https");
  EXPECT_EQ(bad.ApiUrl, "ftp://h");
}

TEST(LoadConfig, ReadsDecodesAndNormalises) {
  TempDir t;
  const std::string p = (t / "cfg.json").string();
  auto missing = LoadConfigFrom(p);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "open " + p + ": no such file or directory");

  testing::WriteFile(p, "{}");
  auto empty = LoadConfigFrom(p);
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "api_url is invalid: scheme must be http or https");

  testing::WriteFile(p, R"({"API_KEY":"k","API_URL":"https://h:8443/upload","PDF_DIR":"/p","JSON_DIR":"/j",)"
                        R"("QUARANTINE_DIR":"","other":1})");
  auto ok = LoadConfigFrom(p);
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(*ok, (Config{"k", "https://h:8443", "/p", "/j", ""}));
  EXPECT_EQ(testing::ReadFile(p).find("upload") != std::string::npos, true)
      << "loading never rewrites the file";

  testing::WriteFile(p, R"({"api_key":1,"api_url":"http://h"})");
  auto typed = LoadConfigFrom(p);
  ASSERT_FALSE(typed);
  EXPECT_EQ(typed.error().message(), "api_key must be a string, not a number");
}

// Whatever sits at the configuration's place, loading ends quickly with a clear error instead of
// reading without end.
TEST(LoadConfig, ReadsOnlyARegularFileOfBoundedSize) {
  TempDir t;
  const std::string p = (t / "cfg.json").string();
  const std::string valid = R"({"api_key":"k","api_url":"http://h"})";
  const std::string padded = valid + std::string(kMaxConfigBytes - valid.size(), ' ');
  const struct {
    const char* name;
    std::function<void()> place;
    std::string error;  // empty: loads
  } cases[] = {
      {"exactly the limit", [&] { testing::WriteFile(p, padded); }, ""},
      {"one byte more", [&] { testing::WriteFile(p, padded + " "); },
       "read " + p + ": larger than 1048576 bytes"},
      {"link to /dev/zero", [&] { fs::create_symlink("/dev/zero", p); },
       "open " + p + ": not a regular file"},
      {"FIFO", [&] { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "open " + p + ": not a regular file"},
      {"directory", [&] { fs::create_directory(p); }, "open " + p + ": not a regular file"},
      {"link to a regular file",
       [&] {
         testing::WriteFile(t / "real.json", valid);
         fs::create_symlink(t / "real.json", p);
       },
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(p);
    c.place();
    auto loaded = LoadConfigFrom(p);
    if (c.error.empty()) {
      EXPECT_TRUE(loaded) << loaded.error().message();
    } else {
      ASSERT_FALSE(loaded);
      EXPECT_EQ(loaded.error().message(), c.error);
    }
  }
}

// Runs fn in a child process as an unprivileged user, so permission checks apply even when the tests
// run as root, and returns what fn returned.
std::string runUnprivileged(const std::function<std::string()>& fn) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(1);
    const std::string out = fn();
    (void)!::write(fds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return out;
}

class ValidateConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::umask(022);
    // Open to the unprivileged user of the permission tests.
    fs::permissions(t_.path(), fs::perms(0755));
    // Relative directory settings land in the temporary directory.
    fs::current_path(t_.path());
  }
  // Back to where the process was: the temporary directory goes with the test, and a process left
  // in a removed directory fails the later tests that make relative paths.
  void TearDown() override { fs::current_path(before_); }
  std::string dir(const std::string& rel) const { return (t_ / rel).string(); }
  Config valid() const { return {"key", "http://h", dir("pdf"), dir("json"), dir("q")}; }

  const fs::path before_ = fs::current_path();
  TempDir t_;
};

TEST_F(ValidateConfigTest, ValidRecordCreatesDirectoriesAndLeavesNoProbe) {
  Config c = valid();
  c.PdfDir = dir("deep/er/pdf");
  EXPECT_FALSE(ValidateConfig(c));
  for (const char* d : {"deep", "deep/er", "deep/er/pdf", "json", "q"}) {
    struct stat st {};
    ASSERT_EQ(::stat(dir(d).c_str(), &st), 0) << d;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << d;
    EXPECT_EQ(st.st_mode & 07777, 0755U) << d;
    if (std::string(d) != "deep" && std::string(d) != "deep/er") {
      EXPECT_TRUE(fs::is_empty(dir(d))) << d;
    }
  }
  c.QuarantineDir = "";
  EXPECT_FALSE(ValidateConfig(c)) << "an empty quarantine_dir is valid";
}

TEST_F(ValidateConfigTest, ProblemsAreCollectedInOrder) {
  struct Case {
    const char* name;
    std::function<void(Config&)> edit;
    std::string want;
  };
  const Case cases[] = {
      {"everything empty", [](Config& c) { c = {}; },
       "invalid configuration: api_key must not be empty; api_url must not be empty; pdf_dir must not be "
       "empty; "
       "json_dir must not be empty"},
      {"blank key and same directories",
       [&](Config& c) {
         c.ApiKey = " \t\xC2\xA0";
         c.JsonDir = c.PdfDir;
       },
       "invalid configuration: api_key must not be empty; pdf_dir and json_dir must be different "
       "directories"},
      {"unnormalised address", [](Config& c) { c.ApiUrl = "ftp://h"; },
       "invalid configuration: api_url is invalid: scheme must be http or https"},
      {"trailing separator and double slash still name the same directory",
       [&](Config& c) {
         c.PdfDir = dir("in") + "/";
         c.JsonDir = dir("x") + "/..//in";
       },
       "invalid configuration: pdf_dir and json_dir must be different directories"},
      {"quarantine equal to json after cleaning", [&](Config& c) { c.QuarantineDir = dir("json") + "/./"; },
       "invalid configuration: quarantine_dir must not be the same as pdf_dir or json_dir"},
      {"quarantine . next to an empty pdf_dir",
       [](Config& c) {
         c.PdfDir = "";
         c.QuarantineDir = "./";
       },
       "invalid configuration: pdf_dir must not be empty; quarantine_dir must not be the same as pdf_dir or "
       "json_dir"},
      {"key with a line break", [](Config& c) { c.ApiKey = "key\n"; },
       "invalid configuration: api_key must not contain control characters"},
      {"key with DEL and a port out of range",
       [](Config& c) {
         c.ApiKey = "k\x7f";
         c.ApiUrl = "http://h:65536";
       },
       "invalid configuration: api_key must not contain control characters; api_url is invalid: port must "
       "be between 1 and 65535"},
      {"port 0", [](Config& c) { c.ApiUrl = "http://h:0"; },
       "invalid configuration: api_url is invalid: port must be between 1 and 65535"},
      {"port 99999", [](Config& c) { c.ApiUrl = "https://[2001:db8::1]:99999/x"; },
       "invalid configuration: api_url is invalid: port must be between 1 and 65535"},
      {"empty port", [](Config& c) { c.ApiUrl = " http://h: "; },
       "invalid configuration: api_url is invalid: port must be between 1 and 65535"},
      {"long port", [](Config& c) { c.ApiUrl = "http://h:000000000000000000080"; },
       "invalid configuration: api_url is invalid: port must be between 1 and 65535"},
      {"blank directories are not probed",
       [](Config& c) {
         c.PdfDir = "  ";
         c.QuarantineDir = " ";
       },
       "invalid configuration: pdf_dir must not be empty"},
  };
  for (const Case& c : cases) {
    Config cfg = valid();
    c.edit(cfg);
    auto err = ValidateConfig(cfg);
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err->message(), c.want) << c.name;
    EXPECT_EQ(err->cause(), nullptr) << c.name;
  }
  EXPECT_FALSE(fs::exists(dir("  "))) << "a blank directory setting is never created";
}

TEST_F(ValidateConfigTest, PortsAtTheEndsOfTheRangeAreValid) {
  for (const char* url : {"http://h:1", "https://h:65535", "http://h:08443/x", "http://h"}) {
    Config c = valid();
    c.ApiUrl = url;
    EXPECT_FALSE(ValidateConfig(c)) << url;
  }
}

TEST_F(ValidateConfigTest, CaseDiffersMeansDifferentDirectories) {
  Config c = valid();
  c.PdfDir = dir("In");
  c.JsonDir = dir("in");
  EXPECT_FALSE(ValidateConfig(c));
}

TEST_F(ValidateConfigTest, DirectoriesAreCreatedEvenWhenOtherChecksFail) {
  Config c = valid();
  c.ApiKey = "";
  c.PdfDir = " pdf ";  // probed exactly as written, blanks included
  auto err = ValidateConfig(c);
  ASSERT_TRUE(err);
  EXPECT_EQ(err->message(), "invalid configuration: api_key must not be empty");
  EXPECT_TRUE(fs::is_directory(dir(" pdf ")));
  EXPECT_TRUE(fs::is_directory(dir("json")));
}

TEST_F(ValidateConfigTest, UnusableDirectoriesAreReportedPerSetting) {
  testing::WriteFile(dir("file"), "x");
  Config c = valid();
  c.PdfDir = dir("file");
  c.JsonDir = dir("file/sub");
  c.QuarantineDir = dir("file") + "/";
  auto err = ValidateConfig(c);
  ASSERT_TRUE(err);
  const std::string notDir =
      "directory could not be created/found: mkdir " + dir("file") + ": not a directory";
  // The same directory twice is one problem, and each setting is still probed on its own.
  EXPECT_EQ(err->message(),
            "invalid configuration: quarantine_dir must not be the same as pdf_dir or json_dir; "
            "pdf_dir is not writable: " +
                notDir + "; json_dir is not writable: " + notDir +
                "; quarantine_dir is not writable: " + notDir);
}

TEST_F(ValidateConfigTest, WritableDirErrorCarriesItsCause) {
  testing::WriteFile(dir("file"), "x");
  auto err = validateWritableDir(dir("file"));
  ASSERT_TRUE(err);
  ASSERT_NE(err->cause(), nullptr);
  EXPECT_EQ(err->cause()->message(), "mkdir " + dir("file") + ": not a directory");
}

// The probe's name is the fixed prefix and a decimal number, directly inside the directory: never a
// .pdf or .json file that a daemon watching the directory would upload.
TEST_F(ValidateConfigTest, ReadOnlyDirectoryFailsAtTheProbe) {
  fs::create_directory(dir("ro"));
  fs::permissions(dir("ro"), fs::perms(0555));
  for (const std::string& d : {dir("ro"), dir("ro") + "/"}) {
    const std::string msg = runUnprivileged([&] {
      auto err = validateWritableDir(d);
      return err ? err->message() + (err->cause() ? " (with cause)" : "") : std::string("no error");
    });
    const std::regex want("open " + dir("ro") + "/\\.tolv-connect-write-test-[0-9]{1,10}: permission denied");
    EXPECT_TRUE(std::regex_match(msg, want)) << msg;
  }
  EXPECT_TRUE(fs::is_empty(dir("ro")));
}

// A power cut between making and removing a probe leaves it behind; the next probe removes it, and
// only what can be nothing but a left probe of ours.
TEST_F(ValidateConfigTest, ProbeRemovesProbesLeftByEarlierRuns) {
  fs::create_directory(dir("d"));
  struct Case {
    std::string name;
    std::string content;
    bool removed;
  };
  const std::vector<Case> cases = {
      {".tolv-connect-write-test-123", "", true},
      {".tolv-connect-write-test-4294967295", "", true},
      {".tolv-connect-write-test-77", "someone's data", false},  // not empty
      {".tolv-connect-write-test-", "", false},                  // no number
      {".tolv-connect-write-test-12x", "", false},
      {"tolv-connect-write-test-5", "", false},
      {"a.pdf", "", false},
  };
  for (const auto& c : cases) testing::WriteFile(dir("d/" + c.name), c.content);
  fs::create_hard_link(dir("d/a.pdf"), dir("d/.tolv-connect-write-test-9"));  // two names
  fs::create_symlink(dir("d/a.pdf"), dir("d/.tolv-connect-write-test-8"));
  ASSERT_FALSE(validateWritableDir(dir("d")));
  for (const auto& c : cases) EXPECT_EQ(fs::exists(dir("d/" + c.name)), !c.removed) << c.name;
  EXPECT_TRUE(fs::exists(dir("d/.tolv-connect-write-test-9")));
  EXPECT_TRUE(fs::is_symlink(dir("d/.tolv-connect-write-test-8")));
}

// Root validates the directories at every start. A link on the way that a user planted, pointing
// where that user may not write, is refused: nothing is created or probed beyond it.
TEST_F(ValidateConfigTest, ALinkAUserPlantedIsNeverFollowedToCreateOrProbe) {
  fs::create_directory(dir("user"));
  ASSERT_EQ(::chown(dir("user").c_str(), 65534, 65534), 0);
  fs::create_directory(dir("root-only"));
  fs::create_directory_symlink(dir("root-only"), dir("user/q"));
  ASSERT_EQ(::lchown(dir("user/q").c_str(), 65534, 65534), 0);
  for (const std::string& d : {dir("user/q"), dir("user/q/sub")}) {
    SCOPED_TRACE(d);
    auto err = validateWritableDir(d);
    ASSERT_TRUE(err);
    EXPECT_EQ(err->message(), "directory could not be created/found: mkdir " + d + ": " + dir("user/q") +
                                  " is a symbolic link owned by uid 65534; refusing to follow it");
  }
  EXPECT_TRUE(fs::is_empty(dir("root-only")));
}

}  // namespace
}  // namespace tolv::internal
