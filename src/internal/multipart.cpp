/*
 * Builds the text that surrounds one uploaded file in a multipart/form-data body. A caller takes
 * one boundary from NewBoundary and hands that same string to ContentType, AppendFilePartHead and
 * AppendClose, with the file's bytes going between the last two. Boundaries are cut from a pool of
 * random bytes that each thread keeps and refills when it has run out.
 */
#include "internal/multipart.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <span>

namespace tolv::internal::multipart {

namespace {

constexpr std::size_t kBoundaryBytes = 30;

// Random bytes for the next boundaries, fetched from the kernel in one call for many of them: a
// burst of uploads then costs one getrandom per 32 boundaries. Every byte is used once.
struct RandomPool {
  std::uint8_t bytes[kBoundaryBytes * 32];
  // Starts at the end, so a new pool counts as used up and the first take fills it.
  std::size_t used = sizeof bytes;
};

platform::Result<const std::uint8_t*> takeRandom(RandomPool& pool) {
  if (pool.used + kBoundaryBytes > sizeof pool.bytes) {
    std::size_t got = 0;
    // getrandom may give fewer bytes than asked for when a signal interrupts it, so the rest is
    // fetched in further calls.
    while (got < sizeof pool.bytes) {
      const ssize_t n = ::getrandom(pool.bytes + got, sizeof pool.bytes - got, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(platform::Error("read random boundary: " + platform::ErrnoText(errno)));
      }
      got += static_cast<std::size_t>(n);
    }
    // Reached only with all 960 bytes fresh; after a failed read used stays at the end, so the
    // next take tries again.
    pool.used = 0;
  }
  const std::uint8_t* out = pool.bytes + pool.used;
  pool.used += kBoundaryBytes;
  return out;
}

}  // namespace

platform::Result<std::string> NewBoundary() {
  // One pool per thread, so no lock is needed and threads do not take each other's bytes.
  thread_local RandomPool pool;
  auto raw = takeRandom(pool);
  if (!raw) return std::unexpected(raw.error());
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * kBoundaryBytes);
  for (const std::uint8_t b : std::span(*raw, kBoundaryBytes)) {
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  }
  return out;
}

std::string ContentType(std::string_view boundary) {
  return "multipart/form-data; boundary=" + std::string(boundary);
}

std::string EscapeQuoted(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (const char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\r': out += "%0D"; break;
      case '\n': out += "%0A"; break;
      default: out += c;
    }
  }
  return out;
}

void AppendFilePartHead(std::string& out, std::string_view boundary, std::string_view fieldName,
                        std::string_view fileName) {
  out += "--";
  out += boundary;
  out += "\r\nContent-Disposition: form-data; name=\"";
  out += EscapeQuoted(fieldName);
  out += "\"; filename=\"";
  out += EscapeQuoted(fileName);
  out += "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
}

void AppendClose(std::string& out, std::string_view boundary) {
  out += "\r\n--";
  out += boundary;
  out += "--\r\n";
}

}  // namespace tolv::internal::multipart
