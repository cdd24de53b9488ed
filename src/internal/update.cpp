#include "internal/update.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <iostream>
#include <optional>

#include "internal/install.h"
#include "platform/build_info.h"
#include "platform/read_file.h"
#include "platform/runner.h"
#include "platform/sha256.h"

namespace tolv::internal {
namespace {

namespace build = platform::build;
using platform::Error;
using platform::Result;

constexpr std::size_t kDigestHexLength = 64;
// Generous for a program that prints two lines, even under emulation, and still an end to a program
// that hangs.
constexpr std::chrono::seconds kVersionRunTimeout{30};
constexpr std::size_t kVersionOutputLimit = 64 * 1024;

// Removes a temporary file when the scope ends, unless it has been kept.
class TempFile {
 public:
  explicit TempFile(std::string path) : path_(std::move(path)) { (void)unlink(path_.c_str()); }
  ~TempFile() {
    if (!kept_) (void)unlink(path_.c_str());
  }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  const std::string& path() const { return path_; }
  void Keep() { kept_ = true; }

 private:
  std::string path_;
  bool kept_ = false;
};

// curl follows redirects, fails on an HTTP error status instead of saving the error page, and stays
// on HTTPS even when redirected, so that what it saves came from a verified peer.
Result<void> download(const std::string& url, const std::string& dest) {
  return platform::RunProgram("curl", {"-fsSL", "--proto", "=https", "-o", dest, url},
                              platform::ChildOutput::kDiscard);
}

Result<std::string> fetchExpectedDigest(const std::string& url) {
  TempFile file(std::string(build::kProgramPath) + ".sha256.tmp");
  if (auto ok = download(url + ".sha256", file.path()); !ok)
    return std::unexpected(Error::Wrap("cannot fetch SHA-256 digest", ok.error()));
  Result<std::string> content = platform::file::ReadAll(file.path());
  if (!content) return std::unexpected(Error::Wrap("cannot read SHA-256 digest", content.error()));
  return ParseSha256Digest(*content);
}

Result<void> verify(const std::string& url, const std::string& path) {
  Result<std::string> expected = fetchExpectedDigest(url);
  if (!expected) return std::unexpected(Error::Wrap("integrity check failed", expected.error()));
  Result<std::string> actual = platform::Sha256FileHex(path);
  if (!actual) return std::unexpected(Error::Wrap("integrity check failed", actual.error()));
  if (*actual != *expected) return std::unexpected(Error("integrity check failed: SHA-256 digest mismatch"));
  return {};
}

// A program that cannot run here must never replace one that does: the service would then fail at
// every start until someone copies a working program back by hand. So the downloaded file runs once
// with "version", without input and bounded in time, and must name the architecture of this build.
Result<void> checkRunsHere(const std::string& path) {
  Result<std::string> out =
      platform::RunProgramOutput(path, {"version"}, kVersionRunTimeout, kVersionOutputLimit);
  if (!out)
    return std::unexpected(Error::Wrap("downloaded program does not run on this machine", out.error()));
  constexpr std::string_view kLabel = "Architecture: ";
  std::optional<std::string_view> named;
  std::string_view rest = *out;
  while (!rest.empty()) {
    const std::size_t eol = rest.find('\n');
    const std::string_view line = rest.substr(0, eol);
    if (line.starts_with(kLabel)) named = line.substr(kLabel.size());
    rest.remove_prefix(eol == std::string_view::npos ? rest.size() : eol + 1);
  }
  const std::string here = std::string(build::kOs) + "/" + std::string(build::kArch);
  if (!named) return std::unexpected(Error("downloaded program does not name its architecture"));
  if (*named != here)
    return std::unexpected(Error("downloaded program is for " + std::string(*named) + ", not " + here));
  return {};
}

Result<void> makeExecutable(const std::string& path) {
  if (chmod(path.c_str(), 0755) != 0) return std::unexpected(Error::FromErrno("chmod", path, errno));
  return {};
}

// The rename replaces the installed program in one step: a running daemon keeps its old file open,
// and nobody ever sees a half-written program.
Result<void> putInPlace(const std::string& tmpPath, const std::string& programPath) {
  if (rename(tmpPath.c_str(), programPath.c_str()) != 0)
    return std::unexpected(Error::FromErrno("rename", tmpPath + " " + programPath, errno));
  return {};
}

}  // namespace

std::string UpdateUrl(std::string_view registryBaseUrl, std::string_view version, std::string_view arch) {
  std::string url(registryBaseUrl);
  url += "/api/packages/xb-admin/generic/xb-operation-tolv-connect/";
  url += version;
  url += "/tolv-connect-";
  url += arch;
  return url;
}

Result<std::string> ParseSha256Digest(std::string_view content) {
  const Error malformed("malformed SHA-256 digest");
  if (content.size() < kDigestHexLength) return std::unexpected(malformed);
  std::string digest;
  for (char c : content.substr(0, kDigestHexLength)) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return std::unexpected(malformed);
    digest += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  if (content.size() > kDigestHexLength &&
      !std::isspace(static_cast<unsigned char>(content[kDigestHexLength])))
    return std::unexpected(malformed);
  return digest;
}

void RunUpdate(std::string version) {
  if (version.empty()) version = "latest";
  std::cout << "Downloading version " << version << " for architecture " << build::kArch << "...\n"
            << std::flush;

  const std::string url = UpdateUrl(build::kRegistryBaseUrl, version, build::kArch);
  const std::string programPath(build::kProgramPath);
  TempFile tmp(programPath + ".tmp");
  if (auto ok = download(url, tmp.path()); !ok) {
    std::cout << "Download failed: " << ok.error().message() << '\n' << std::flush;
    return;
  }
  if (auto ok = verify(url, tmp.path()); !ok) {
    std::cout << "Download failed: " << ok.error().message() << '\n' << std::flush;
    return;
  }
  if (auto ok = makeExecutable(tmp.path()); !ok) {
    std::cout << "Update failed: " << ok.error().message() << '\n' << std::flush;
    return;
  }
  if (auto ok = checkRunsHere(tmp.path()); !ok) {
    std::cout << "Download failed: " << ok.error().message() << '\n' << std::flush;
    return;
  }
  if (auto ok = putInPlace(tmp.path(), programPath); !ok) {
    std::cout << "Update failed: " << ok.error().message() << '\n' << std::flush;
    return;
  }
  tmp.Keep();

  std::cout << "Update successful. Restarting service...\n" << std::flush;
  RunServiceCommand("restart", platform::ChildOutput::kDiscard);
}

}  // namespace tolv::internal
