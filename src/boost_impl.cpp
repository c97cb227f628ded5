// The one translation unit that holds the compiled parts of Asio, Asio's TLS
// support and Beast, so that no other file pays for them.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
