/*
 * Streams a file through an OpenSSL digest context and returns the result as hex text. The file is
 * read in pieces of 64 KiB, so memory use doesn't grow with its size; each piece updates the same
 * context, which is finalised at end of file. The descriptor and the context have owning objects
 * that release them on every return.
 */
#include "platform/sha256.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>

namespace tolv::platform {
namespace {

struct MdCtxFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Two digits for each byte, high half first, with leading zeros kept: 0x0a becomes "0a".
std::string hex(const unsigned char* bytes, unsigned int size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(size * 2);
  for (unsigned int i = 0; i < size; ++i) {
    out += kDigits[bytes[i] >> 4];
    out += kDigits[bytes[i] & 0x0f];
  }
  return out;
}

}  // namespace

Result<std::string> Sha256FileHex(const std::string& path) {
  Fd fd(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(Error::FromErrno("open", path, errno));

  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
    return std::unexpected(Error("sha-256: cannot initialise digest"));

  std::array<unsigned char, 64 * 1024> buf;
  for (;;) {
    ssize_t n = read(fd.get(), buf.data(), buf.size());
    if (n < 0) {
      // A signal interrupted the read before it took any data, so repeating it loses nothing.
      if (errno == EINTR) continue;
      return std::unexpected(Error::FromErrno("read", path, errno));
    }
    // End of file. An empty file gets here without an update and yields the digest of no input.
    if (n == 0) break;
    if (EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<std::size_t>(n)) != 1)
      return std::unexpected(Error("sha-256: digest update failed"));
  }

  std::array<unsigned char, EVP_MAX_MD_SIZE> digest;
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(ctx.get(), digest.data(), &size) != 1)
    return std::unexpected(Error("sha-256: digest final failed"));
  // For SHA-256 the size is 32, so only that much of the larger buffer is turned into 64 digits.
  return hex(digest.data(), size);
}

}  // namespace tolv::platform
