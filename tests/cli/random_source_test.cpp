// The operating system's random source, which WebSocket keys and frame
// masks come from.
#include <algorithm>
#include <vector>

#include <gtest/gtest.h>

#include "lanbeam/platform/platform.h"

namespace {

bool allZero(const std::vector<unsigned char>& bytes, std::size_t from) {
    return std::all_of(bytes.begin() + static_cast<std::ptrdiff_t>(from), bytes.end(),
                       [](unsigned char b) { return b == 0; });
}

// Large requests are served in several calls: a loop that stopped after the
// first would leave the tail as it was.
TEST(RandomSource, FillsEveryByteOfALargeBuffer) {
    std::vector<unsigned char> bytes(3 << 20, 0);
    ASSERT_TRUE(lanbeam::platform::fillRandom(bytes));
    EXPECT_FALSE(allZero(bytes, bytes.size() - 64));
}

TEST(RandomSource, TwoDrawsDiffer) {
    std::vector<unsigned char> a(16), b(16);
    ASSERT_TRUE(lanbeam::platform::fillRandom(a));
    ASSERT_TRUE(lanbeam::platform::fillRandom(b));
    EXPECT_NE(a, b);
}

TEST(RandomSource, AnEmptyRequestSucceeds) {
    std::vector<unsigned char> none;
    EXPECT_TRUE(lanbeam::platform::fillRandom(none));
}

}  // namespace
