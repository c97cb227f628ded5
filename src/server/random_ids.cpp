/*
 * Draws bytes from OpenSSL's RAND_bytes and shapes them into guest ids (hex strings) or tunnel
 * names. A failed draw yields nullopt rather than any fallback value, and callers treat that as
 * the service being unavailable.
 */
#include "server/random_ids.h"

#include <array>

#include <openssl/rand.h>

namespace server {

namespace {

constexpr std::size_t guestIDBytes = 16;

template <std::size_t N>
bool fillRandom(std::array<unsigned char, N>& bytes) {
    // RAND_bytes returns 1 only on success; any other result counts as failure.
    return RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) == 1;
}

}  // namespace

std::optional<std::string> newGuestID() {
    std::array<unsigned char, guestIDBytes> bytes{};
    if (!fillRandom(bytes)) {
        return std::nullopt;
    }
    static constexpr char hex[] = "0123456789abcdef";
    std::string id;
    // Each byte becomes two hex digits, high nibble first: 0xa5 gives "a5", so 16 bytes give 32
    // characters.
    for (unsigned char b : bytes) {
        id += hex[b >> 4];
        id += hex[b & 15];
    }
    return id;
}

bool wellFormedGuestID(std::string_view id) {
    // Mirrors newGuestID exactly: 32 characters, digits and lower-case a-f only, so upper-case hex
    // is refused.
    if (id.size() != guestIDBytes * 2) {
        return false;
    }
    for (char c : id) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

std::optional<std::string> randomName() {
    static constexpr std::string_view letters = "abcdefghijklmnopqrstuvwxyz";
    static constexpr std::string_view alnum = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::array<unsigned char, 10> bytes{};
    if (!fillRandom(bytes)) {
        return std::nullopt;
    }
    // The tiny bias of the modulo does not matter for a name.
    std::string name(1, letters[bytes[0] % letters.size()]);
    // Bytes 1 to 9 pick from the 36 letters and digits, which gives 10 characters in all.
    for (std::size_t i = 1; i < bytes.size(); ++i) {
        name += alnum[bytes[i] % alnum.size()];
    }
    return name;
}

}  // namespace server
