// One public connection carried through one tunnel stream.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "server/public_conn.h"

namespace server {

// Writes `head` (the bytes already read from the client) into the stream,
// then copies both ways unchanged until both sides have ended; the end of
// one side reaches the other as a half-close. Closes both at the end.
asio::awaitable<void> relayPublic(std::shared_ptr<PublicConn> client, std::shared_ptr<skein::Conn> stream,
                                  std::string head);

}  // namespace server
