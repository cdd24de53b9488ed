#include "platform/path.h"

#include <vector>

namespace tolv::platform::path {

namespace {

// True when Clean would return p unchanged: no empty, "." or ".." element and no trailing slash
// (the root alone excepted). Most paths the daemon sees are like that, and this check is cheap.
bool isClean(std::string_view p) {
  if (p.empty()) return false;
  if (p == "/") return true;
  if (p.back() == '/') return false;
  std::size_t i = p.front() == '/' ? 1 : 0;
  while (i <= p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    const std::string_view elem = p.substr(i, j - i);
    if (elem.empty() || elem == "." || elem == "..") return false;
    i = j + 1;
  }
  return true;
}

}  // namespace

std::string Clean(std::string_view p) {
  if (isClean(p)) return std::string(p);
  if (p.empty()) return ".";
  const bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t leadingDotDots = 0;  // ".." elements that a relative path keeps at its start
  std::size_t i = 0;
  while (i < p.size()) {
    std::size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view elem = p.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (parts.size() > leadingDotDots) {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(elem);
        ++leadingDotDots;
      }
      continue;
    }
    parts.push_back(elem);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string_view Base(std::string_view p) {
  const std::size_t slash = p.rfind('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

std::string_view Ext(std::string_view p) {
  for (std::size_t i = p.size(); i > 0; --i) {
    const char c = p[i - 1];
    if (c == '/') break;
    if (c == '.') return p.substr(i - 1);
  }
  return {};
}

std::string Dir(std::string_view p) {
  const std::size_t slash = p.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return Clean(p.substr(0, slash + 1));
}

std::optional<std::size_t> DirAmong(std::string_view p, std::span<const std::string> cleanDirs) {
  // A clean dir followed by "/" and a name cleans back to itself: no need to build Dir(p).
  if (const std::size_t slash = p.rfind('/'); slash != std::string_view::npos) {
    const std::string_view raw = p.substr(0, slash);
    for (std::size_t i = 0; i < cleanDirs.size(); ++i)
      if (raw == cleanDirs[i]) return i;
  }
  const std::string dir = Dir(p);
  for (std::size_t i = 0; i < cleanDirs.size(); ++i)
    if (dir == cleanDirs[i]) return i;
  return std::nullopt;
}

std::string Join(std::string_view dir, std::string_view name) {
  std::string joined(dir);
  joined += '/';
  joined += name;
  return Clean(joined);
}

}  // namespace tolv::platform::path
