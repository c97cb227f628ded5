// The WebSocket frame layer (RFC 6455, section 5): headers, masking and close
// payloads. Pure functions on bytes, usable by either side of a connection.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace lanbeam::ws {

enum class Opcode : std::uint8_t {
    continuation = 0x0,
    text = 0x1,
    binary = 0x2,
    close = 0x8,
    ping = 0x9,
    pong = 0xA,
};

// Which end of the connection this code plays: clients mask what they send,
// servers must not.
enum class Role { client, server };

constexpr std::size_t maxHeaderSize = 14;
constexpr std::size_t maxControlPayload = 125;

struct FrameHeader {
    bool fin = true;
    std::uint8_t rsv = 0;  // the three reserved bits, right-aligned
    std::uint8_t opcode = 0;
    bool masked = false;
    std::array<std::uint8_t, 4> mask{};
    std::uint64_t length = 0;

    bool isControl() const { return (opcode & 0x8) != 0; }
};

// Writes the header into out (at least maxHeaderSize bytes) using the
// shortest length form; returns the number of bytes written.
std::size_t encodeHeader(const FrameHeader& header, std::uint8_t* out);

// The result of looking at the front of a receive buffer.
struct HeaderDecode {
    enum Status { needMore, ok, invalid } status = needMore;
    FrameHeader header;
    std::size_t size = 0;  // bytes the header took (status ok)
};

// Decodes one header from the front of data. Only the length encoding can be
// invalid here (the top bit of a 64-bit length); checkFrame judges the rest.
HeaderDecode decodeHeader(std::span<const std::uint8_t> data);

// A frame the peer must not send, judged by the side that receives it; the
// text describes the violation. messageOpen: a fragmented data message is
// waiting for its continuation frames.
std::optional<std::string> checkFrame(const FrameHeader& header, Role receiver, bool messageOpen);

// XORs data with the mask, starting at offset bytes into the payload.
void applyMask(std::span<std::uint8_t> data, const std::array<std::uint8_t, 4>& mask,
               std::uint64_t offset);

// Status codes that may travel in a close frame.
bool validCloseCode(std::uint16_t code);

struct ClosePayload {
    std::optional<std::uint16_t> code;  // absent for an empty close frame
    std::string reason;
};

// The close frame's payload, or the violation text for a payload of one
// byte or a code that may not be sent.
struct ClosePayloadParse {
    std::optional<ClosePayload> payload;
    std::string error;
};
ClosePayloadParse parseClosePayload(std::span<const std::uint8_t> payload);

// The payload of a close frame with the code and the reason, the reason cut
// to fit a control frame.
std::string closePayload(std::uint16_t code, std::string_view reason);

// The name of a data opcode as the reader reports it ("MessageText").
std::string messageTypeName(std::uint8_t opcode);

}  // namespace lanbeam::ws
