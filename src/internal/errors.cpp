/*
 * Moves the response body into an HTTPError and later appends it, whole and unescaped, to the
 * message.
 */
#include "internal/errors.h"

#include <utility>

namespace tolv::internal {

std::string HTTPError::Error() const {
  return "HTTP Error: status code " + std::to_string(StatusCode) + ", body: " + Body;
}

HTTPError NewHTTPError(std::int64_t statusCode, std::string body) {
  return HTTPError(statusCode, std::move(body));
}

}  // namespace tolv::internal
