// A connection's bytes in both directions, whatever carries them: TCP, TLS,
// or a tunnel through a proxy. It meets Asio's AsyncStream requirements, so
// TLS can run on top of any ByteStream and Asio's composed operations work
// on it; the virtual operations keep TLS and socket code in their own files.
#pragma once

#include <cstddef>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/system/error_code.hpp>

namespace lanbeam {

namespace asio = boost::asio;
using error_code = boost::system::error_code;

class ByteStream {
public:
    using executor_type = asio::any_io_executor;
    using lowest_layer_type = ByteStream;
    using IoHandler = asio::any_completion_handler<void(error_code, std::size_t)>;
    using DoneHandler = asio::any_completion_handler<void(error_code)>;

    virtual ~ByteStream() = default;

    virtual executor_type get_executor() = 0;
    lowest_layer_type& lowest_layer() { return *this; }

    template <class MutableBuffers, class Token>
    auto async_read_some(const MutableBuffers& buffers, Token&& token) {
        return asio::async_initiate<Token, void(error_code, std::size_t)>(
            [this](auto handler, asio::mutable_buffer buf) { readSome(buf, std::move(handler)); },
            token, firstBuffer<asio::mutable_buffer>(buffers));
    }

    template <class ConstBuffers, class Token>
    auto async_write_some(const ConstBuffers& buffers, Token&& token) {
        return asio::async_initiate<Token, void(error_code, std::size_t)>(
            [this](auto handler, asio::const_buffer buf) { writeSome(buf, std::move(handler)); },
            token, firstBuffer<asio::const_buffer>(buffers));
    }

    // Ends the sending direction in order (TLS close_notify); plain TCP has
    // nothing to do.
    template <class Token>
    auto async_shutdown(Token&& token) {
        return asio::async_initiate<Token, void(error_code)>(
            [this](auto handler) { shutdown(std::move(handler)); }, token);
    }

    // Closes the connection at once; pending operations fail.
    virtual void close() = 0;

protected:
    virtual void readSome(asio::mutable_buffer buf, IoHandler handler) = 0;
    virtual void writeSome(asio::const_buffer buf, IoHandler handler) = 0;
    virtual void shutdown(DoneHandler handler) = 0;

private:
    // One buffer per operation is enough: callers loop until done.
    template <class Buffer, class Buffers>
    static Buffer firstBuffer(const Buffers& buffers) {
        for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
             ++it) {
            Buffer b(*it);
            if (b.size() != 0) {
                return b;
            }
        }
        return Buffer();
    }
};

}  // namespace lanbeam
