#include "platform/stall_watch.h"

#include <gtest/gtest.h>

namespace tolv::platform {
namespace {

// Two connections can share a local port (to two servers, or one over IPv4 and one over IPv6); each
// request must find the socket of its own connection, or it would read another one's send queue.
TEST(ConnectionSocketsTest, EachRequestFindsTheSocketOfItsOwnConnection) {
  ConnectionSockets sockets;
  const ConnectionEnds toA{"127.0.0.1", 40000, "127.0.0.1", 8080};
  const ConnectionEnds toB{"127.0.0.1", 40000, "127.0.0.2", 8080};
  const ConnectionEnds toBOverV6{"::1", 40000, "::1", 8080};

  const auto first = sockets.NewRequest();
  sockets.Opened(7, first);
  const auto second = sockets.NewRequest();
  sockets.Opened(8, second);
  EXPECT_EQ(sockets.Connected(second, toB), 8);
  EXPECT_EQ(sockets.Connected(first, toA), 7);

  // Later requests on the pooled connections, while another request is still connecting.
  const auto connecting = sockets.NewRequest();
  sockets.Opened(9, connecting);
  EXPECT_EQ(sockets.Connected(sockets.NewRequest(), toA), 7);
  EXPECT_EQ(sockets.Connected(sockets.NewRequest(), toB), 8);
  EXPECT_EQ(sockets.Connected(connecting, toBOverV6), 9);
  EXPECT_EQ(sockets.Connected(sockets.NewRequest(), toBOverV6), 9);

  // A closed connection is gone, and its number belongs to the next socket alone.
  sockets.Closed(7);
  EXPECT_EQ(sockets.Connected(sockets.NewRequest(), toA), -1);
  const auto reopened = sockets.NewRequest();
  sockets.Opened(7, reopened);
  EXPECT_EQ(sockets.Connected(reopened, toA), 7);
  EXPECT_EQ(sockets.Connected(sockets.NewRequest(), toA), 7);
  const ConnectionEnds toC{"127.0.0.1", 40001, "127.0.0.1", 9090};
  const auto racing = sockets.NewRequest();
  sockets.Opened(10, racing);
  sockets.Opened(11, racing);
  sockets.Closed(10);  // the attempt that lost the race to connect
  EXPECT_EQ(sockets.Connected(racing, toC), 11);
  EXPECT_EQ(sockets.Connected(sockets.NewRequest(), toC), 11);
}

}  // namespace
}  // namespace tolv::platform
