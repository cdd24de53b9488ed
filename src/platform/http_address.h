#pragma once

// An address an HTTP request goes to, taken apart, and the cache the HTTP engine keeps of them. The
// engine queues requests by their addresses; the redirect rule its caller gives it decides by them.

#include <string>
#include <unordered_map>

#include "platform/error.h"

namespace tolv::platform {

struct HttpAddress {
  std::string scheme;  // lower case
  std::string host;    // lower case
  int port = 0;        // the scheme's default port when the address names none
  // "host:port": requests with the same one share a queue and its connections.
  std::string hostPort;
};

// Takes url apart with libcurl's parser, the one the request itself goes through.
Result<HttpAddress> ParseHttpAddress(const std::string& url);

// The addresses requests were sent to: callers send to the same few again and again, and the URL
// parser is one of the dearer steps of a request.
class HttpAddressCache {
 public:
  // The address stays valid until the next call.
  Result<const HttpAddress*> Find(const std::string& url);

 private:
  std::unordered_map<std::string, HttpAddress> known_;
};

}  // namespace tolv::platform
