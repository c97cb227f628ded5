/*
 * Turns WebSocket frame headers into bytes and back, and judges whether a received frame is
 * allowed. Receiving code would call decodeHeader on its buffer, then checkFrame with its role and
 * whether a fragmented message is open, then applyMask on the payload with the header's mask and
 * the running offset. The functions keep no state, so the caller must track the open message and
 * the mask offset across calls. Close payloads are built with closePayload and read with
 * parseClosePayload, both held to the 125-byte control limit.
 */
#include "lanbeam/ws_frames.h"

#include <cstring>

namespace lanbeam::ws {

std::size_t encodeHeader(const FrameHeader& header, std::uint8_t* out) {
    std::size_t n = 0;
    // Byte 0 packs FIN into bit 7, the three reserved bits into bits 6 to 4 and the opcode into
    // the low nibble. Masking with 0x7 and 0xF keeps stray high bits from spilling into the next
    // field.
    out[n++] = static_cast<std::uint8_t>((header.fin ? 0x80 : 0) | ((header.rsv & 0x7) << 4) |
                                         (header.opcode & 0xF));
    const std::uint8_t maskBit = header.masked ? 0x80 : 0;
    // This picks the shortest length form. For a length of 300, the byte is 126 and is followed by
    // 0x01 0x2C, so an unmasked header is 4 bytes. For a length of 70000, the byte is 127 and is
    // followed by eight big-endian bytes, giving a 10-byte header.
    if (header.length <= 125) {
        out[n++] = static_cast<std::uint8_t>(maskBit | header.length);
    } else if (header.length <= 0xFFFF) {
        out[n++] = maskBit | 126;
        out[n++] = static_cast<std::uint8_t>(header.length >> 8);
        out[n++] = static_cast<std::uint8_t>(header.length);
    } else {
        out[n++] = maskBit | 127;
        for (int shift = 56; shift >= 0; shift -= 8) {
            out[n++] = static_cast<std::uint8_t>(header.length >> shift);
        }
    }
    // The four mask bytes come last. The largest header is therefore 2 + 8 + 4 = 14 bytes, which
    // is maxHeaderSize.
    if (header.masked) {
        for (auto b : header.mask) {
            out[n++] = b;
        }
    }
    return n;
}

HeaderDecode decodeHeader(std::span<const std::uint8_t> data) {
    HeaderDecode result;
    // When too few bytes have arrived, status stays needMore and size stays 0, so the caller reads
    // more and tries again from the same point.
    if (data.size() < 2) {
        return result;
    }
    FrameHeader& h = result.header;
    h.fin = (data[0] & 0x80) != 0;
    h.rsv = (data[0] >> 4) & 0x7;
    h.opcode = data[0] & 0xF;
    h.masked = (data[1] & 0x80) != 0;
    const std::uint8_t len7 = data[1] & 0x7F;
    std::size_t lengthBytes = len7 == 126 ? 2 : len7 == 127 ? 8 : 0;
    // The full header size is known from the first two bytes. For example, len7 of 126 with the
    // mask bit set gives 2 + 2 + 4 = 8 bytes.
    std::size_t size = 2 + lengthBytes + (h.masked ? 4 : 0);
    if (data.size() < size) {
        return result;
    }
    if (lengthBytes == 0) {
        h.length = len7;
    }
    for (std::size_t i = 0; i < lengthBytes; ++i) {
        h.length = (h.length << 8) | data[2 + i];
    }
    // A 64-bit length must have its top bit clear. Only this case makes the result invalid at this
    // stage.
    if (lengthBytes == 8 && (h.length >> 63) != 0) {
        result.status = HeaderDecode::invalid;
        return result;
    }
    if (h.masked) {
        for (std::size_t i = 0; i < 4; ++i) {
            h.mask[i] = data[2 + lengthBytes + i];
        }
    }
    result.status = HeaderDecode::ok;
    result.size = size;
    return result;
}

std::optional<std::string> checkFrame(const FrameHeader& header, Role receiver, bool messageOpen) {
    if (header.rsv != 0) {
        return "reserved bits set in frame header";
    }
    // Only a server expects masked frames. A client receiving frames expects them unmasked.
    const bool expectMasked = receiver == Role::server;
    if (header.masked != expectMasked) {
        return expectMasked ? "received unmasked frame from client" : "received masked frame from server";
    }
    // Opcodes 3 to 7 and 0xB to 0xF match no case and fall through to the unknown-opcode text at
    // the end.
    switch (static_cast<Opcode>(header.opcode)) {
    case Opcode::continuation:
        if (!messageOpen) {
            return "received continuation frame without a message to continue";
        }
        return std::nullopt;
    case Opcode::text:
    case Opcode::binary:
        if (messageOpen) {
            return "received new data message before the previous one ended";
        }
        return std::nullopt;
    case Opcode::close:
    case Opcode::ping:
    case Opcode::pong:
        if (!header.fin) {
            return "received fragmented control frame";
        }
        // A control frame is limited to 125 bytes of payload and may not be fragmented, so ping,
        // pong and close must arrive whole.
        if (header.length > maxControlPayload) {
            return "received control frame longer than 125 bytes";
        }
        return std::nullopt;
    }
    return "received unknown opcode " + std::to_string(header.opcode);
}

void applyMask(std::span<std::uint8_t> data, const std::array<std::uint8_t, 4>& mask,
               std::uint64_t offset) {
    // Eight key bytes, rotated to the offset, so the bulk goes a word at a time.
    std::uint8_t keyBytes[8];
    // The key is rotated so that byte k of this chunk uses mask[(offset + k) % 4]. With offset 6,
    // keyBytes starts mask[2], mask[3], mask[0] and so on. This lets a payload be unmasked in
    // pieces.
    for (std::size_t i = 0; i < 8; ++i) {
        keyBytes[i] = mask[(offset + i) % 4];
    }
    std::uint64_t key;
    std::memcpy(&key, keyBytes, 8);
    std::size_t i = 0;
    for (; i + 8 <= data.size(); i += 8) {
        std::uint64_t word;
        std::memcpy(&word, data.data() + i, 8);
        word ^= key;
        std::memcpy(data.data() + i, &word, 8);
    }
    // In the tail, the index i % 8 into the eight-byte key still equals (offset + i) % 4 after
    // rotation, because 8 is a multiple of 4.
    for (; i < data.size(); ++i) {
        data[i] ^= keyBytes[i % 8];
    }
}

bool validCloseCode(std::uint16_t code) {
    switch (code) {
    case 1004:  // reserved
    case 1005:  // no status received: local use only
    case 1006:  // abnormal closure: local use only
        return false;
    default:
        break;
    }
    // Codes 1000 to 1014 are allowed except 1004 to 1006, and so are 3000 to 4999. For example,
    // 1005 is rejected, while 1000 and 4000 pass.
    return (code >= 1000 && code <= 1014) || (code >= 3000 && code <= 4999);
}

ClosePayloadParse parseClosePayload(std::span<const std::uint8_t> payload) {
    ClosePayloadParse result;
    // An empty payload is a close frame without a status, so the result has a payload with no
    // code. A one-byte payload is rejected, because the code takes two bytes.
    if (payload.empty()) {
        result.payload = ClosePayload{};
        return result;
    }
    if (payload.size() == 1) {
        result.error = "received close frame with a one-byte payload";
        return result;
    }
    // The code is big-endian in the first two bytes. Whatever follows becomes the reason.
    const auto code = static_cast<std::uint16_t>((payload[0] << 8) | payload[1]);
    if (!validCloseCode(code)) {
        result.error = "received close frame with invalid status code " + std::to_string(code);
        return result;
    }
    result.payload = ClosePayload{code, std::string(payload.begin() + 2, payload.end())};
    return result;
}

std::string closePayload(std::uint16_t code, std::string_view reason) {
    // The reason is cut to 123 bytes so that, with the two code bytes, the payload fits in 125.
    if (reason.size() > maxControlPayload - 2) {
        reason = reason.substr(0, maxControlPayload - 2);
    }
    std::string out;
    out.push_back(static_cast<char>(code >> 8));
    out.push_back(static_cast<char>(code & 0xFF));
    out.append(reason);
    return out;
}

// Opcodes that are not data opcodes are named by number. For example, opcode 8 gives
// "MessageType(8)".
std::string messageTypeName(std::uint8_t opcode) {
    switch (static_cast<Opcode>(opcode)) {
    case Opcode::text:
        return "MessageText";
    case Opcode::binary:
        return "MessageBinary";
    default:
        return "MessageType(" + std::to_string(opcode) + ")";
    }
}

}  // namespace lanbeam::ws
