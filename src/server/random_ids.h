// Unguessable guest ids and random tunnel names.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace server {

// 128 random bits as 32 lower-case hex digits; nullopt when the system's
// random source fails.
std::optional<std::string> newGuestID();

// True for text of the form newGuestID makes.
bool wellFormedGuestID(std::string_view id);

// A random tunnel name: a letter, then 9 letters or digits.
std::optional<std::string> randomName();

}  // namespace server
