#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <map>
#include <optional>
#include <thread>

#include "support/command_tree.h"
#include "support/process.h"
#include "support/stand_ins.h"
#include "support/temp_dir.h"

namespace tolv::testing {
namespace {

const std::string kStore =
    "https://registry.tolv.test/api/packages/xb-admin/generic/xb-operation-tolv-connect/";
const std::string kProgram = "usr/local/bin/tolv-connect";
const std::string kTmp = "usr/local/bin/tolv-connect.tmp";
const std::string kOldProgram = "#!/bin/sh\necho old\n";
const std::string kNewProgram = "#!/bin/sh\necho new\n";
// sha256 of kNewProgram
const std::string kNewDigest = "87cd91c69511a9d701207a0677c29b9f2a530b71554738fec526ea6bdfbdceec";

std::string run(const std::string& program, const std::string& args) {
  return program + " " + args + " [stdin /dev/null]";
}

std::string curlRun(const std::string& dest, const std::string& url) {
  return run("curl", "-fsSL --proto =https -o " + dest + " " + url);
}

mode_t modeOf(const std::filesystem::path& p) {
  struct stat st {};
  if (stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

TEST(UpdateHelp, ShowsTheExamplesAndTheVersionFlag) {
  const std::string help =
      std::string("Download the latest binary and restart the service\n\n") + kUpdateUsage;
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"update", "--help"}, {"update", "-h"}, {"help", "update"}}) {
    SCOPED_TRACE(args.front() + " " + args.back());
    std::vector<std::string> argv{TOLV_RELEASE_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    ProcessResult r = RunProcess(argv);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, help);
    EXPECT_EQ(r.err, "");
  }
}

// A temporary root with an installed program, and stand-ins for systemctl and curl as the only
// programs on PATH. The curl stand-in serves the files below served/ by their address path, and for
// an address with nothing behind it leaves a partial file and fails as curl -f does on a 404.
class UpdateTest : public ::testing::Test {
 protected:
  UpdateTest() : programs_(bin_.path()) {
    std::filesystem::create_directories(root_ / "usr/local/bin");
    WriteFile(root_ / kProgram, kOldProgram);
    std::filesystem::permissions(root_ / kProgram, std::filesystem::perms(0755));
    programs_.Add("systemctl", "echo \"systemctl says $*\"; exit 1");
    programs_.Add("curl",
                  "out=; url=\n"
                  "while [ $# -gt 0 ]; do\n"
                  "  case \"$1\" in\n"
                  "    -o) out=$2; shift 2 ;;\n"
                  "    --proto) shift 2 ;;\n"
                  "    -*) shift ;;\n"
                  "    *) url=$1; shift ;;\n"
                  "  esac\n"
                  "done\n"
                  "src='" +
                      served_.str() +
                      "/'${url#https://registry.tolv.test/}\n"
                      "if [ ! -f \"$src\" ]; then printf partial > \"$out\"; exit 22; fi\n"
                      "/usr/bin/cat \"$src\" > \"$out\"\n");
  }

  // Publishes a file in the registry's store, at <version>/<name>.
  void publish(const std::string& version, const std::string& name, const std::string& content) {
    const auto dir = served_ / "api/packages/xb-admin/generic/xb-operation-tolv-connect" / version;
    std::filesystem::create_directories(dir);
    WriteFile(dir / name, content);
  }

  ProcessResult update(const std::vector<std::string>& args, RunOptions opts = {}) {
    std::vector<std::string> argv{TOLV_TEST_BINARY, "update"};
    argv.insert(argv.end(), args.begin(), args.end());
    opts.cwd = root_.str();
    opts.env["PATH"] = programs_.dir();
    return RunProcess(argv, opts);
  }

  void expectNoTemporaryFiles() {
    for (const auto& entry : std::filesystem::directory_iterator(root_ / "usr/local/bin"))
      EXPECT_EQ(entry.path().filename(), "tolv-connect") << "left behind: " << entry.path();
  }

  void expectOldProgramUntouched() {
    EXPECT_EQ(ReadFile(root_ / kProgram), kOldProgram);
    EXPECT_EQ(modeOf(root_ / kProgram), 0755u);
  }

  TempDir root_;
  TempDir served_;
  TempDir bin_;
  StandIns programs_;
};

TEST_F(UpdateTest, InstallsTheVerifiedProgramAndRestartsTheService) {
  struct Case {
    std::vector<std::string> args;
    std::string version;
  };
  const Case cases[] = {
      {{}, "latest"},
      {{"--version="}, "latest"},
      {{"--version", "v1.2.3"}, "v1.2.3"},
      {{"--version=v1.2.3"}, "v1.2.3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version);
    WriteFile(root_ / kProgram, kOldProgram);
    publish(c.version, "tolv-connect-amd64", kNewProgram);
    publish(c.version, "tolv-connect-amd64.sha256", kNewDigest + "  tolv-connect-amd64\n");
    const std::size_t before = programs_.Runs().size();

    ProcessResult r = update(c.args);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "Downloading version " + c.version +
                         " for architecture amd64...\nUpdate successful. Restarting service...\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(ReadFile(root_ / kProgram), kNewProgram);
    EXPECT_EQ(modeOf(root_ / kProgram), 0755u);
    expectNoTemporaryFiles();

    const std::string url = kStore + c.version + "/tolv-connect-amd64";
    std::vector<std::string> runs = programs_.Runs();
    runs.erase(runs.begin(), runs.begin() + static_cast<std::ptrdiff_t>(before));
    EXPECT_EQ(runs, (std::vector<std::string>{
                        curlRun(kTmp, url), curlRun("usr/local/bin/tolv-connect.sha256.tmp", url + ".sha256"),
                        run("systemctl", "restart tolv-connect.service")}));
  }
}

TEST_F(UpdateTest, AFailedOrUnverifiableDownloadNeverReplacesTheProgram) {
  struct Case {
    const char* name;
    std::optional<std::string> program;  // nullopt: the registry does not have it
    std::optional<std::string> digestFile;
    std::string message;
    std::size_t curlRuns;
  };
  const Case cases[] = {
      {"version not in the registry", std::nullopt, std::nullopt, "Download failed: exit status 22", 1},
      {"digest not published", kNewProgram, std::nullopt,
       "Download failed: integrity check failed: cannot fetch SHA-256 digest: exit status 22", 2},
      {"digest malformed", kNewProgram, "87cd91c69511a9d701207a0677c29b9f\n",
       "Download failed: integrity check failed: malformed SHA-256 digest", 2},
      {"digest of another file", kNewProgram, std::string(64, 'a') + "  tolv-connect-amd64\n",
       "Download failed: integrity check failed: SHA-256 digest mismatch", 2},
      {"program tampered with", kNewProgram + "# injected\n", kNewDigest + "\n",
       "Download failed: integrity check failed: SHA-256 digest mismatch", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(served_.path() / "api");
    if (c.program) publish("v2.0.0", "tolv-connect-amd64", *c.program);
    if (c.digestFile) publish("v2.0.0", "tolv-connect-amd64.sha256", *c.digestFile);
    const std::size_t before = programs_.Runs().size();

    ProcessResult r = update({"--version", "v2.0.0"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "Downloading version v2.0.0 for architecture amd64...\n" + c.message + "\n");
    expectOldProgramUntouched();
    expectNoTemporaryFiles();
    std::vector<std::string> runs = programs_.Runs();
    EXPECT_EQ(runs.size(), before + c.curlRuns);  // and no systemctl restart
    for (std::size_t i = before; i < runs.size(); ++i) EXPECT_TRUE(runs[i].starts_with("curl ")) << runs[i];
  }
}

TEST_F(UpdateTest, AProgramThatCannotBePutInPlaceIsNotReportedAsInstalled) {
  // Something that is not a file stands where the program belongs, so the final rename fails.
  std::filesystem::remove(root_ / kProgram);
  std::filesystem::create_directories(root_ / kProgram / "occupied");
  publish("latest", "tolv-connect-amd64", kNewProgram);
  publish("latest", "tolv-connect-amd64.sha256", kNewDigest + "\n");

  ProcessResult r = update({});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(
      r.out,
      "Downloading version latest for architecture amd64...\n"
      "Update failed: rename usr/local/bin/tolv-connect.tmp usr/local/bin/tolv-connect: is a directory\n");
  EXPECT_TRUE(std::filesystem::is_directory(root_ / kProgram / "occupied"));
  EXPECT_FALSE(std::filesystem::exists(root_ / kTmp));
  EXPECT_EQ(programs_.Runs().size(), 2u);  // the two downloads, no restart
}

// A certificate authority and a server certificate for registry.tolv.test, made for one test.
struct TestCertificates {
  explicit TestCertificates(const TempDir& dir)
      : ca((dir / "ca.crt").string()),
        cert((dir / "server.crt").string()),
        key((dir / "server.key").string()) {
    const std::string cnf = (dir / "openssl.cnf").string();
    WriteFile(cnf,
              "[req]\ndistinguished_name = dn\n[dn]\n"
              "[ca]\nbasicConstraints = critical,CA:TRUE\nkeyUsage = critical,keyCertSign,cRLSign\n"
              "subjectKeyIdentifier = hash\n"
              "[leaf]\nbasicConstraints = critical,CA:FALSE\nsubjectAltName = DNS:registry.tolv.test\n"
              "extendedKeyUsage = serverAuth\nauthorityKeyIdentifier = keyid\n");
    const std::string caKey = (dir / "ca.key").string();
    const std::string csr = (dir / "server.csr").string();
    const std::vector<std::string> newKey{"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                          "-nodes"};
    auto openssl = [](std::vector<std::string> args) {
      args.insert(args.begin(), "openssl");
      ProcessResult r = RunProcess(args);
      ASSERT_EQ(r.exitCode, 0) << r.err;
    };
    std::vector<std::string> req{"req", "-config", cnf};
    req.insert(req.end(), newKey.begin(), newKey.end());
    auto with = [](std::vector<std::string> base, const std::vector<std::string>& more) {
      base.insert(base.end(), more.begin(), more.end());
      return base;
    };
    openssl(with(req, {"-x509", "-extensions", "ca", "-subj", "/CN=tolv test CA", "-days", "2", "-keyout",
                       caKey, "-out", ca}));
    openssl(with(req, {"-new", "-subj", "/CN=registry.tolv.test", "-keyout", key, "-out", csr}));
    openssl({"x509", "-req", "-in", csr, "-CA", ca, "-CAkey", caKey, "-set_serial", "2", "-days", "2",
             "-extfile", cnf, "-extensions", "leaf", "-out", cert});
  }
  std::string ca, cert, key;
};

// The registry on loopback over HTTPS. v9.9.9 exists and its program file is behind a redirect, as
// registries that keep their blobs elsewhere answer; every other address is 404.
class FakeRegistry {
 public:
  explicit FakeRegistry(const TestCertificates& certs) : server_(certs.cert.c_str(), certs.key.c_str()) {
    const std::string prefix = "/api/packages/xb-admin/generic/xb-operation-tolv-connect/v9.9.9/";
    server_.Get(".*", [prefix](const httplib::Request& req, httplib::Response& res) {
      if (req.path == prefix + "tolv-connect-amd64")
        res.set_redirect("/blobs/7", 302);
      else if (req.path == "/blobs/7")
        res.set_content(kNewProgram, "application/octet-stream");
      else if (req.path == prefix + "tolv-connect-amd64.sha256")
        res.set_content(kNewDigest + "  tolv-connect-amd64\n", "text/plain");
      else
        res.status = 404;
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    // The socket already listens, so requests queue until the accept loop runs.
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~FakeRegistry() {
    server_.stop();
    thread_.join();
  }
  int port() const { return port_; }

 private:
  httplib::SSLServer server_;
  int port_ = 0;
  std::thread thread_;
};

TEST_F(UpdateTest, DownloadsWithTheRealCurlOverVerifiedHttps) {
  TempDir pki;
  TestCertificates certs(pki);
  FakeRegistry registry(certs);
  ASSERT_GT(registry.port(), 0);
  // The real curl does the transfer; only the registry's name is pointed at the loopback server.
  // -q keeps a .curlrc of the machine out of the test.
  programs_.Add("curl", "exec /usr/bin/curl -q --connect-to registry.tolv.test:443:127.0.0.1:" +
                            std::to_string(registry.port()) + " \"$@\"");
  auto opts = [&](bool trustTestCa) {
    RunOptions o;
    o.unsetEnv = {"http_proxy", "https_proxy",   "HTTPS_PROXY",  "all_proxy",
                  "ALL_PROXY",  "SSL_CERT_FILE", "SSL_CERT_DIR", "CURL_CA_BUNDLE"};
    if (trustTestCa) o.env["CURL_CA_BUNDLE"] = certs.ca;
    return o;
  };
  const std::string downloading = "Downloading version v9.9.9 for architecture amd64...\n";

  // A registry whose certificate is not trusted is not a registry to take a program from.
  ProcessResult untrusted = update({"--version", "v9.9.9"}, opts(false));
  EXPECT_EQ(untrusted.out, downloading + "Download failed: exit status 60\n");
  expectOldProgramUntouched();

  ProcessResult missing = update({"--version", "v0.0.1"}, opts(true));
  EXPECT_EQ(missing.out,
            "Downloading version v0.0.1 for architecture amd64...\nDownload failed: exit status 22\n");
  expectOldProgramUntouched();
  expectNoTemporaryFiles();

  ProcessResult ok = update({"--version", "v9.9.9"}, opts(true));
  EXPECT_EQ(ok.exitCode, 0);
  EXPECT_EQ(ok.out, downloading + "Update successful. Restarting service...\n");
  EXPECT_EQ(ReadFile(root_ / kProgram), kNewProgram);
  EXPECT_EQ(modeOf(root_ / kProgram), 0755u);
  expectNoTemporaryFiles();
}

}  // namespace
}  // namespace tolv::testing
