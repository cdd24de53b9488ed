#include "internal/validate.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <uriparser/Uri.h>

#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/config_file.h"
#include "platform/build_info.h"
#include "platform/dir_handle.h"
#include "platform/dir_listing.h"
#include "platform/path.h"
#include "platform/quote.h"
#include "platform/random.h"
#include "platform/read_file.h"
#include "platform/unicode_space.h"
#include "platform/utf8.h"

namespace tolv::internal {

namespace {

namespace space = platform::space;
using platform::Error;

struct ParsedUri {
  UriUriA uri{};
  ~ParsedUri() { uriFreeUriMembersA(&uri); }
};

Error uriParseError(const std::string& text, int rc, const char* errorPos) {
  std::string msg = "parse " + platform::quote::Quote(text) + ": ";
  if (rc != URI_ERROR_SYNTAX || errorPos == nullptr)
    return Error(msg + "URL parser error " + std::to_string(rc));
  const auto offset = static_cast<std::size_t>(errorPos - text.data());
  if (offset >= text.size()) return Error(msg + "unexpected end of URL");
  std::size_t n = platform::utf8::ValidSequenceLength(std::string_view(text).substr(offset));
  if (n == 0) n = 1;
  return Error(msg + "unexpected " + platform::quote::Quote(text.substr(offset, n)) + " at position " +
               std::to_string(offset + 1));
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char c = a[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != b[i]) return false;
  }
  return true;
}

std::string_view range(const UriTextRangeA& r) {
  if (r.first == nullptr) return {};
  return {r.first, static_cast<std::size_t>(r.afterLast - r.first)};
}

// The authority without user information: host (IPv6 in brackets) and ":port" when written.
std::string_view hostPart(const UriUriA& uri) {
  if (uri.hostText.first == nullptr) return {};
  const bool bracketed = uri.hostData.ip6 != nullptr || uri.hostData.ipFuture.first != nullptr;
  const char* begin = uri.hostText.first - (bracketed ? 1 : 0);
  const char* end = uri.hostText.afterLast + (bracketed ? 1 : 0);
  if (uri.portText.first != nullptr) end = uri.portText.afterLast;
  return {begin, static_cast<std::size_t>(end - begin)};
}

// The API key goes into a request header, where a line break or another control character would
// make every upload fail before it is sent (or, unchecked, smuggle in further headers).
bool hasControlCharacter(std::string_view s) {
  for (const char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// A port the address names must be one a connection can use: 1 to 65535. "host:" with nothing after
// the colon names an empty port, which is refused too rather than silently meaning the default.
std::optional<std::string> portProblem(std::string_view raw) {
  const std::string text(space::Trim(raw));
  ParsedUri parsed;
  const char* errorPos = nullptr;
  if (uriParseSingleUriExA(&parsed.uri, text.c_str(), text.c_str() + text.size(), &errorPos) != URI_SUCCESS) {
    parsed.uri = {};
    return std::nullopt;  // reported by the address check itself
  }
  if (parsed.uri.portText.first == nullptr) return std::nullopt;
  const std::string_view port = range(parsed.uri.portText);
  unsigned long value = 0;
  bool ok = !port.empty() && port.size() <= 5;
  for (const char c : port) {
    if (!ok || c < '0' || c > '9') {
      ok = false;
      break;
    }
    value = value * 10 + static_cast<unsigned long>(c - '0');
  }
  if (ok && value >= 1 && value <= 65535) return std::nullopt;
  return "port must be between 1 and 65535";
}

std::string probePath(const std::string& dir) {
  std::string p = dir;
  if (!p.empty() && p.back() != '/') p += '/';
  p += kProbePrefix;
  p += std::to_string(platform::RandomU32());
  return p;
}

bool isProbeName(std::string_view name) {
  if (!name.starts_with(kProbePrefix) || name.size() == kProbePrefix.size()) return false;
  return name.substr(kProbePrefix.size()).find_first_not_of("0123456789") == std::string_view::npos;
}

// A power cut between making a probe and removing it leaves it behind, and its removal may not have
// reached the disk even though it returned: each probe removes those of earlier runs. Only an empty
// regular file of ours with one name is taken for one.
void removeLeftProbes(int dirFd, const std::string& dir) {
  auto left = platform::ListRegularFilesAt(dirFd, dir, isProbeName);
  if (!left) return;
  const uid_t me = ::geteuid();
  for (const auto& e : *left) {
    struct stat st {};
    if (::fstatat(dirFd, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(st.st_mode) && st.st_size == 0 && st.st_uid == me && st.st_nlink == 1)
      ::unlinkat(dirFd, e.name.c_str(), 0);
  }
}

}  // namespace

platform::Result<Config> LoadConfig() {
  return LoadConfigFrom(std::string(platform::build::kConfigPath));
}

platform::Result<Config> LoadConfigFrom(const std::string& path) {
  auto text = platform::file::ReadRegular(path, kMaxConfigBytes);
  if (!text) return std::unexpected(std::move(text.error()));
  auto cfg = DecodeConfig(*text);
  if (!cfg) return cfg;
  if (auto err = NormalizeConfig(*cfg)) return std::unexpected(std::move(*err));
  return cfg;
}

std::optional<Error> NormalizeConfig(Config& cfg) {
  auto url = normalizeBaseURL(cfg.ApiUrl);
  if (!url) return Error::Wrap("api_url is invalid", std::move(url.error()));
  cfg.ApiUrl = std::move(*url);
  return std::nullopt;
}

platform::Result<std::string> normalizeBaseURL(std::string_view raw) {
  const std::string text(space::Trim(raw));
  ParsedUri parsed;
  const char* errorPos = nullptr;
  const int rc = uriParseSingleUriExA(&parsed.uri, text.c_str(), text.c_str() + text.size(), &errorPos);
  if (rc != URI_SUCCESS) {
    parsed.uri = {};  // the parser has already released what it held
    return std::unexpected(uriParseError(text, rc, errorPos));
  }
  const std::string_view scheme = range(parsed.uri.scheme);
  const bool https = equalsIgnoringCase(scheme, "https");
  if (!https && !equalsIgnoringCase(scheme, "http"))
    return std::unexpected(Error("scheme must be http or https"));
  const std::string_view host = hostPart(parsed.uri);
  if (host.empty()) return std::unexpected(Error("host is missing"));
  return std::string(https ? "https" : "http") + "://" + std::string(host);
}

// Root runs this at every start, in directories that an unprivileged program writes: the directory
// is walked (and made) without following a link that root does not own, and the probe is made and
// removed by name inside the directory so reached, never through a path.
std::optional<Error> validateWritableDir(const std::string& dir) {
  auto held = platform::dir::MakeDirs(dir, 0755);
  if (!held) return Error::Wrap("directory could not be created/found", std::move(held.error()));
  std::string probe;
  int fd = -1;
  // A name taken by another process's probe is simply drawn again.
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    probe = probePath(dir);
    const std::string name(platform::path::Base(probe));
    fd = ::openat(held->fd.get(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return Error::FromErrno("open", probe, errno);
  const std::string name(platform::path::Base(probe));
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlinkat(held->fd.get(), name.c_str(), 0);
    return Error::FromErrno("close", probe, err);
  }
  // Gone already: another run's clean-up took it for a left one, after it had served.
  if (::unlinkat(held->fd.get(), name.c_str(), 0) != 0 && errno != ENOENT)
    return Error::FromErrno("remove", probe, errno);
  removeLeftProbes(held->fd.get(), dir);
  return std::nullopt;
}

std::optional<Error> ValidateConfig(Config cfg) {
  std::vector<std::string> problems;
  const bool keyBlank = space::IsBlank(cfg.ApiKey);
  const bool urlBlank = space::IsBlank(cfg.ApiUrl);
  const bool pdfBlank = space::IsBlank(cfg.PdfDir);
  const bool jsonBlank = space::IsBlank(cfg.JsonDir);
  const bool quarantineBlank = space::IsBlank(cfg.QuarantineDir);

  if (keyBlank) {
    problems.emplace_back("api_key must not be empty");
  } else if (hasControlCharacter(cfg.ApiKey)) {
    problems.emplace_back("api_key must not contain control characters");
  }
  if (urlBlank) {
    problems.emplace_back("api_url must not be empty");
  } else if (auto url = normalizeBaseURL(cfg.ApiUrl); !url) {
    problems.push_back("api_url is invalid: " + url.error().message());
  } else if (auto port = portProblem(cfg.ApiUrl)) {
    problems.push_back("api_url is invalid: " + *port);
  }
  if (pdfBlank) problems.emplace_back("pdf_dir must not be empty");
  if (jsonBlank) problems.emplace_back("json_dir must not be empty");

  namespace path = platform::path;
  const std::string pdf = path::Clean(cfg.PdfDir);
  const std::string json = path::Clean(cfg.JsonDir);
  if (!pdfBlank && !jsonBlank && pdf == json)
    problems.emplace_back("pdf_dir and json_dir must be different directories");
  if (!quarantineBlank) {
    const std::string quarantine = path::Clean(cfg.QuarantineDir);
    if (quarantine == pdf || quarantine == json)
      problems.emplace_back("quarantine_dir must not be the same as pdf_dir or json_dir");
  }

  if (!pdfBlank)
    if (auto err = validateWritableDir(cfg.PdfDir))
      problems.push_back("pdf_dir is not writable: " + err->message());
  if (!jsonBlank)
    if (auto err = validateWritableDir(cfg.JsonDir))
      problems.push_back("json_dir is not writable: " + err->message());
  if (!quarantineBlank)
    if (auto err = validateWritableDir(cfg.QuarantineDir))
      problems.push_back("quarantine_dir is not writable: " + err->message());

  if (problems.empty()) return std::nullopt;
  std::string msg = "invalid configuration: ";
  for (std::size_t i = 0; i < problems.size(); ++i) {
    if (i > 0) msg += "; ";
    msg += problems[i];
  }
  return Error(std::move(msg));
}

}  // namespace tolv::internal
