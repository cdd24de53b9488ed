#pragma once

#include <cstdint>
#include <string>

namespace tolv::internal {

// The error of an attempt that the server answered with a status outside 200 to 299. Only its
// message travels on; the body is kept exactly as received.
class HTTPError {
 public:
  HTTPError(std::int64_t statusCode, std::string body) : StatusCode(statusCode), Body(std::move(body)) {}

  // "HTTP Error: status code <StatusCode>, body: <Body>".
  std::string Error() const;

  std::int64_t StatusCode;
  std::string Body;
};

HTTPError NewHTTPError(std::int64_t statusCode, std::string body);

}  // namespace tolv::internal
