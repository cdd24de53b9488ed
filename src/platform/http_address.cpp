/*
 * Splits URLs with libcurl into scheme, host, port and a host:port key, and remembers the results
 * by the exact URL text. A failed parse is returned but not remembered, so the same text is parsed
 * again next time.
 */
#include "platform/http_address.h"

#include <curl/curl.h>

#include <cctype>
#include <charconv>
#include <cstddef>
#include <memory>

namespace tolv::platform {

namespace {

// How many addresses the cache keeps before it starts afresh.
constexpr std::size_t kAddressesKept = 64;

struct UrlCleanup {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

}  // namespace

Result<HttpAddress> ParseHttpAddress(const std::string& url) {
  std::unique_ptr<CURLU, UrlCleanup> h(curl_url());
  if (!h) return std::unexpected(Error("parse url: out of memory"));
  if (const CURLUcode rc = curl_url_set(h.get(), CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK) {
    return std::unexpected(Error("parse \"" + url + "\": " + curl_url_strerror(rc)));
  }
  auto part = [&](CURLUPart which, unsigned flags) {
    char* text = nullptr;
    std::string out;
    // libcurl allocates the text, which is freed below once out holds a copy; a part that cannot
    // be had gives an empty string.
    if (curl_url_get(h.get(), which, &text, flags) == CURLUE_OK && text != nullptr) out = text;
    curl_free(text);
    return out;
  };
  HttpAddress a{lower(part(CURLUPART_SCHEME, 0)), lower(part(CURLUPART_HOST, 0)), 0, {}};
  // An http URL for host Box without a port gives "80" here, so hostPort is "box:80", the same as
  // with that port written out.
  const std::string port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  std::from_chars(port.data(), port.data() + port.size(), a.port);
  a.hostPort = a.host + ":" + port;
  return a;
}

Result<const HttpAddress*> HttpAddressCache::Find(const std::string& url) {
  if (auto it = known_.find(url); it != known_.end()) return &it->second;
  auto parsed = ParseHttpAddress(url);
  if (!parsed) return std::unexpected(parsed.error());
  // Clearing ends the life of every pointer given out earlier. With 64 kept, the next new URL
  // leaves only itself in the map.
  if (known_.size() >= kAddressesKept) known_.clear();
  return &known_.emplace(url, std::move(*parsed)).first->second;
}

}  // namespace tolv::platform
