/*
 * Condenses a stat result into inode, size and nanoseconds: 2 s plus 5 ns becomes 2000000005.
 */
#include "platform/file_identity.h"

namespace tolv::platform {

FileIdentity IdentityOf(const struct stat& st) {
  return {static_cast<std::uint64_t>(st.st_ino), static_cast<std::int64_t>(st.st_size),
          static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec};
}

}  // namespace tolv::platform
