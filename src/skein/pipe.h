// Two connected in-memory Conns: what one end writes, the other reads. For
// tests, and for running both roles of a session in one process.
#pragma once

#include <cstddef>
#include <memory>
#include <utility>

#include "skein/conn.h"

namespace skein {

// Each direction holds at most capacity bytes; a writer beyond that waits for
// the reader. Closing an end fails its own pending and later operations; the
// other end reads what is left and then eof, and its writes fail.
std::pair<std::shared_ptr<Conn>, std::shared_ptr<Conn>> makePipe(const asio::any_io_executor& ex,
                                                                 std::size_t capacity = 1 << 20);

}  // namespace skein
