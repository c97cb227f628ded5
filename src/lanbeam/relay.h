// One public request: from a multiplexer stream to the local app and back.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "lanbeam/buffered_reader.h"
#include "lanbeam/client.h"
#include "skein/conn.h"

namespace lanbeam {

// Serves one accepted stream; closes it (and the local connection) on every path.
boost::asio::awaitable<void> handle(std::shared_ptr<Client> client, std::shared_ptr<skein::Conn> stream);

// Method and target of a request line; ("?", whole line trimmed) with fewer than two fields.
std::pair<std::string, std::string> parseRequestLine(std::string_view line);

// Passes one header block on; false when the source ended or failed first.
boost::asio::awaitable<bool> copyHeaders(BufferedReader& reader, skein::Conn& writer);

// The service's close message: NUL, "tunnel-close " and the reason.
bool isCloseMessage(std::string_view firstLine);

}  // namespace lanbeam
