// The 12-byte frame header and the protocol's fixed numbers.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include <boost/asio/buffer.hpp>

namespace skein {

inline constexpr std::uint8_t protoVersion = 0;
inline constexpr std::size_t headerSize = 12;

// Frame types.
inline constexpr std::uint8_t frameData = 0;
inline constexpr std::uint8_t frameWindowUpdate = 1;
inline constexpr std::uint8_t framePing = 2;
inline constexpr std::uint8_t frameGoAway = 3;

// Flags; several may be set in one frame.
inline constexpr std::uint16_t SYN = 0x1;
inline constexpr std::uint16_t ACK = 0x2;
inline constexpr std::uint16_t FIN = 0x4;
inline constexpr std::uint16_t RST = 0x8;

// Go-away codes, carried in the length field.
inline constexpr std::uint32_t goAwayCodeNormal = 0;
inline constexpr std::uint32_t goAwayCodeProtocolError = 1;
inline constexpr std::uint32_t goAwayCodeInternalError = 2;

// The first id a session gives to a stream it opens.
inline constexpr std::uint32_t firstStreamIDClient = 1;
inline constexpr std::uint32_t firstStreamIDServer = 2;

// All fields are big-endian.
struct header {
    std::array<std::uint8_t, headerSize> bytes{};

    void encode(std::uint8_t msgType, std::uint16_t flags, std::uint32_t streamID,
                std::uint32_t length);

    std::uint8_t Version() const { return bytes[0]; }
    std::uint8_t MsgType() const { return bytes[1]; }
    std::uint16_t Flags() const;
    std::uint32_t StreamID() const;
    std::uint32_t Length() const;

    // "Vsn:%d Type:%d Flags:%d StreamID:%d Length:%d", for log lines.
    std::string String() const;

    boost::asio::mutable_buffer buffer() { return boost::asio::buffer(bytes); }
    boost::asio::const_buffer buffer() const { return boost::asio::buffer(bytes); }
};

// The address of a connection that has none of its own.
struct skeinAddr {
    std::string Addr;

    std::string Network() const { return "skein"; }
    std::string String() const { return "skein:" + Addr; }
};

}  // namespace skein
