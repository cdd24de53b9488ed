#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <thread>

#include "platform/build_info.h"
#include "platform/sha256.h"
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
const std::string kArch(platform::build::kArch);
const std::string kFileName = "tolv-connect-" + kArch;
const std::string kOldProgram = "#!/bin/sh\necho old\n";

// A stand-in for a released program: what it prints for "version" is all that update looks at.
std::string programFor(const std::string& arch) {
  return "#!/bin/sh\necho 'tolv-connect Version: v9.9.9'\necho 'Architecture: linux/" + arch + "'\n";
}
const std::string kNewProgram = programFor(kArch);

std::string sha256Of(const std::string& content) {
  TempDir dir;
  WriteFile(dir / "f", content);
  return platform::Sha256FileHex((dir / "f").string()).value();
}
const std::string kNewDigest = sha256Of(kNewProgram);

// Another architecture than the one this build is for, and the ELF machine number of its programs.
struct OtherArch {
  std::string name;
  std::uint16_t elfMachine;
};
OtherArch otherArch() {
  if (kArch == "arm64") return {"amd64", 62};  // EM_X86_64
  return {"arm64", 183};                       // EM_AARCH64
}

// The ELF header of a 64-bit little-endian executable for that machine, with nothing to load: no
// system can run it, whether or not it has an emulator for that machine.
std::string elfHeaderFor(std::uint16_t machine) {
  std::string h(64, '\0');
  const unsigned char ident[] = {0x7f, 'E', 'L', 'F', 2, 1, 1};
  std::copy(std::begin(ident), std::end(ident), h.begin());
  auto put16 = [&h](std::size_t at, std::uint16_t v) {
    h[at] = static_cast<char>(v & 0xff);
    h[at + 1] = static_cast<char>(v >> 8);
  };
  put16(16, 2);  // e_type: executable
  put16(18, machine);
  h[20] = 1;      // e_version
  h[26] = 0x40;   // e_entry 0x400000
  put16(52, 64);  // e_ehsize
  put16(54, 56);  // e_phentsize; e_phnum stays 0
  return h;
}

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
    publish(c.version, kFileName, kNewProgram);
    publish(c.version, kFileName + ".sha256", kNewDigest + "  " + kFileName + "\n");
    const std::size_t before = programs_.Runs().size();

    ProcessResult r = update(c.args);
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "Downloading version " + c.version + " for architecture " + kArch +
                         "...\nUpdate successful. Restarting service...\n");
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(ReadFile(root_ / kProgram), kNewProgram);
    EXPECT_EQ(modeOf(root_ / kProgram), 0755u);
    expectNoTemporaryFiles();

    const std::string url = kStore + c.version + "/" + kFileName;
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
      {"digest of another file", kNewProgram, std::string(64, 'a') + "  " + kFileName + "\n",
       "Download failed: integrity check failed: SHA-256 digest mismatch", 2},
      {"program tampered with", kNewProgram + "# injected\n", kNewDigest + "\n",
       "Download failed: integrity check failed: SHA-256 digest mismatch", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(served_.path() / "api");
    if (c.program) publish("v2.0.0", kFileName, *c.program);
    if (c.digestFile) publish("v2.0.0", kFileName + ".sha256", *c.digestFile);
    const std::size_t before = programs_.Runs().size();

    ProcessResult r = update({"--version", "v2.0.0"});
    EXPECT_EQ(r.exitCode, 0);
    EXPECT_EQ(r.out, "Downloading version v2.0.0 for architecture " + kArch + "...\n" + c.message + "\n");
    expectOldProgramUntouched();
    expectNoTemporaryFiles();
    std::vector<std::string> runs = programs_.Runs();
    EXPECT_EQ(runs.size(), before + c.curlRuns);  // and no systemctl restart
    for (std::size_t i = before; i < runs.size(); ++i) EXPECT_TRUE(runs[i].starts_with("curl ")) << runs[i];
  }
}

// A digest only proves that the file is the one published; the file must also run here. Anything that
// does not run or names another architecture would leave the service unable to start.
TEST_F(UpdateTest, AProgramThatDoesNotRunHereNeverReplacesTheInstalledOne) {
  const OtherArch other = otherArch();
  struct Case {
    const char* name;
    std::string program;
    std::string reason;  // after "Download failed: "; a prefix where the system's words follow
    bool exact;
  };
  const Case cases[] = {
      {"program of another architecture", elfHeaderFor(other.elfMachine),
       "downloaded program does not run on this machine: ", false},
      {"program that names another architecture", programFor(other.name),
       "downloaded program is for linux/" + other.name + ", not linux/" + kArch, true},
      {"program that names no architecture", "#!/bin/sh\necho new\n",
       "downloaded program does not name its architecture", true},
      {"program that fails", "#!/bin/sh\necho 'Architecture: linux/" + kArch + "'\nexit 3\n",
       "downloaded program does not run on this machine: exit status 3", true},
      {"program that reads its input",
       "#!/bin/sh\nread line || exit 4\necho 'Architecture: linux/" + kArch + "'\n",
       "downloaded program does not run on this machine: exit status 4", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    publish("v3.0.0", kFileName, c.program);
    publish("v3.0.0", kFileName + ".sha256", sha256Of(c.program) + "\n");
    const std::size_t before = programs_.Runs().size();

    ProcessResult r = update({"--version", "v3.0.0"});
    EXPECT_EQ(r.exitCode, 0);
    const std::string head =
        "Downloading version v3.0.0 for architecture " + kArch + "...\nDownload failed: ";
    if (c.exact) {
      EXPECT_EQ(r.out, head + c.reason + "\n");
    } else {
      EXPECT_TRUE(r.out.starts_with(head + c.reason)) << r.out;
      EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 2) << r.out;
    }
    expectOldProgramUntouched();
    expectNoTemporaryFiles();
    EXPECT_EQ(programs_.Runs().size(), before + 2);  // the two downloads, no restart
  }
}

TEST_F(UpdateTest, AProgramThatCannotBePutInPlaceIsNotReportedAsInstalled) {
  // Something that is not a file stands where the program belongs, so the final rename fails.
  std::filesystem::remove(root_ / kProgram);
  std::filesystem::create_directories(root_ / kProgram / "occupied");
  publish("latest", kFileName, kNewProgram);
  publish("latest", kFileName + ".sha256", kNewDigest + "\n");

  ProcessResult r = update({});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "Downloading version latest for architecture " + kArch +
                       "...\n"
                       "Update failed: rename usr/local/bin/tolv-connect.tmp usr/local/bin/tolv-connect: is "
                       "a directory\n");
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
      if (req.path == prefix + kFileName)
        res.set_redirect("/blobs/7", 302);
      else if (req.path == "/blobs/7")
        res.set_content(kNewProgram, "application/octet-stream");
      else if (req.path == prefix + kFileName + ".sha256")
        res.set_content(kNewDigest + "  " + kFileName + "\n", "text/plain");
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
  const std::string downloading = "Downloading version v9.9.9 for architecture " + kArch + "...\n";

  // A registry whose certificate is not trusted is not a registry to take a program from.
  ProcessResult untrusted = update({"--version", "v9.9.9"}, opts(false));
  EXPECT_EQ(untrusted.out, downloading + "Download failed: exit status 60\n");
  expectOldProgramUntouched();

  ProcessResult missing = update({"--version", "v0.0.1"}, opts(true));
  EXPECT_EQ(missing.out, "Downloading version v0.0.1 for architecture " + kArch +
                             "...\nDownload failed: exit status 22\n");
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
