/*
 * Builds error messages as flat text, so a wrapped error reads complete on its own while its cause
 * stays reachable through a shared pointer.
 */
#include "platform/error.h"

#include <cctype>
#include <cstring>

namespace tolv::platform {

Error Error::Wrap(std::string_view phrase, Error cause) {
  Error e(std::string(phrase) + ": " + cause.message_);
  // The message was copied out first, because this move may empty cause.
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

Error Error::FromErrno(std::string_view op, std::string_view path, int errnum) {
  std::string msg(op);
  msg += ' ';
  msg += path;
  msg += ": ";
  msg += ErrnoText(errnum);
  return Error(std::move(msg));
}

std::string ErrnoText(int errnum) {
  char buf[256];
  std::string text = strerror_r(errnum, buf, sizeof buf);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

}  // namespace tolv::platform
