/*
 * Packs and unpacks the 12-byte frame header in big-endian order: version at byte 0, type at 1,
 * flags at 2 and 3, stream id at 4 to 7, length at 8 to 11.
 */
#include "skein/header.h"

namespace skein {

namespace {

void put16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}

void put32(std::uint8_t* p, std::uint32_t v) {
    // Most significant byte first: 0x01020304 becomes 01 02 03 04.
    p[0] = static_cast<std::uint8_t>(v >> 24);
    p[1] = static_cast<std::uint8_t>(v >> 16);
    p[2] = static_cast<std::uint8_t>(v >> 8);
    p[3] = static_cast<std::uint8_t>(v);
}

std::uint32_t get32(const std::uint8_t* p) {
    // Each byte is widened to 32 bits before shifting, so p[0] << 24 never shifts into the sign
    // bit of an int.
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) |
           (std::uint32_t{p[2]} << 8) | std::uint32_t{p[3]};
}

}  // namespace

void header::encode(std::uint8_t msgType, std::uint16_t flags, std::uint32_t streamID,
                    std::uint32_t length) {
    bytes[0] = protoVersion;
    bytes[1] = msgType;
    put16(&bytes[2], flags);
    put32(&bytes[4], streamID);
    put32(&bytes[8], length);
}

std::uint16_t header::Flags() const {
    return static_cast<std::uint16_t>((bytes[2] << 8) | bytes[3]);
}

std::uint32_t header::StreamID() const { return get32(&bytes[4]); }

std::uint32_t header::Length() const { return get32(&bytes[8]); }

std::string header::String() const {
    // Version and MsgType are uint8_t, which to_string receives as integers, so they print as
    // numbers.
    return "Vsn:" + std::to_string(Version()) + " Type:" + std::to_string(MsgType()) +
           " Flags:" + std::to_string(Flags()) + " StreamID:" + std::to_string(StreamID()) +
           " Length:" + std::to_string(Length());
}

}  // namespace skein
