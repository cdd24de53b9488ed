#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace tolv::platform {

// An error value: a short lower-case message and, optionally, the cause it wraps. A wrapping error's
// message already contains its cause's message ("api_url is invalid: scheme must be http or https").
class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}

  // "<phrase>: <cause's message>", keeping the cause reachable.
  static Error Wrap(std::string_view phrase, Error cause);

  // "<op> <path>: <system reason>", the reason in lower case ("open /etc/x: no such file or directory").
  static Error FromErrno(std::string_view op, std::string_view path, int errnum);

  const std::string& message() const { return message_; }
  const Error* cause() const { return cause_.get(); }

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
};

template <typename T>
using Result = std::expected<T, Error>;

// The system's reason for errnum in lower case, as operators see it in messages.
std::string ErrnoText(int errnum);

}  // namespace tolv::platform
