// The pieces of the stream relay that tests reach on their own; the relay
// itself is client::handle.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "lanbeam/buffered_reader.h"
#include "skein/conn.h"

namespace lanbeam {

// Method and target of a request line; "?" and the trimmed line when the
// line has fewer than two fields.
std::pair<std::string, std::string> parseRequestLine(std::string_view line);

// The status of a status line: its second field, or "?".
std::string statusOf(std::string_view line);

// An interim (1xx) answer, which is followed by another status line; 101 is final.
bool isInterim(std::string_view status);

// Passes one header block on, line by line; false when the source ended or
// failed before the empty line.
boost::asio::awaitable<bool> copyHeaders(BufferedReader& reader, skein::Conn& writer);

// The answer written on the stream when nothing listens locally.
std::string badGatewayAnswer(std::string_view target, std::string_view connectError);

}  // namespace lanbeam
