/*
 * Checks jsSorted, a stable sort that takes a JavaScript-style comparator returning a signed
 * number and hands back a new list, and jsOr, which picks the first non-zero, non-NaN number. List
 * elements carry their starting place beside the key, so a swap of equal keys becomes visible.
 */
#include "CoreJS/JSSort.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace orvane {
namespace {

struct Keyed {
    int key;
    // Starting index. The comparators sort by key alone, but == looks at this too.
    int position;
    bool operator==(const Keyed&) const = default;
};

std::vector<Keyed> keyed(std::initializer_list<int> keys) {
    std::vector<Keyed> out;
    for (int key : keys) out.push_back({key, static_cast<int>(out.size())});
    return out;
}

TEST(JSSorted, IsStable) {
    const auto input = keyed({2, 1, 2, 1});
    const auto sorted = jsSorted(input, [](const Keyed& a, const Keyed& b) { return double(a.key - b.key); });
    EXPECT_EQ(sorted, (std::vector<Keyed>{{1, 1}, {1, 3}, {2, 0}, {2, 2}}));
    EXPECT_EQ(input, keyed({2, 1, 2, 1}));  // the input is left alone
}

TEST(JSSorted, IntegerComparatorAndOddLengths) {
    for (std::size_t n = 0; n < 40; ++n) {
        std::vector<Keyed> input;
        // 7919 leaves 4 when divided by 5, so the keys run 0, 4, 3, 2, 1 and repeat, giving many
        // ties.
        for (std::size_t i = 0; i < n; ++i) input.push_back({static_cast<int>((i * 7919) % 5), static_cast<int>(i)});
        const auto sorted = jsSorted(input, [](const Keyed& a, const Keyed& b) { return std::int64_t{a.key} - b.key; });
        ASSERT_EQ(sorted.size(), n);
        for (std::size_t i = 1; i < n; ++i) {
            ASSERT_TRUE(sorted[i - 1].key < sorted[i].key ||
                        (sorted[i - 1].key == sorted[i].key && sorted[i - 1].position < sorted[i].position))
                << "n=" << n << " i=" << i;
        }
    }
}

TEST(JSSorted, NaNKeepsTheOrderAndArgumentsComeInOrder) {
    const auto input = keyed({3, 1, 2, 0, 5});
    bool inOrder = true;
    const auto sorted = jsSorted(input, [&](const Keyed& a, const Keyed& b) {
        // Runs are merged left before right, so a always precedes b here.
        inOrder = inOrder && a.position < b.position;
        // NaN counts as equal, and in a stable sort all equal means unchanged.
        return std::numeric_limits<double>::quiet_NaN();
    });
    EXPECT_EQ(sorted, input);
    EXPECT_TRUE(inOrder);
}

TEST(JSSorted, ShortListsNeverCallTheComparator) {
    int calls = 0;
    auto counting = [&](int a, int b) {
        ++calls;
        return double(a - b);
    };
    EXPECT_TRUE(jsSorted(std::vector<int>{}, counting).empty());
    // One element has nothing to be compared with.
    EXPECT_EQ(jsSorted(std::vector<int>{7}, counting), std::vector<int>{7});
    EXPECT_EQ(calls, 0);
}

TEST(JSSorted, ComparatorFailureReachesTheCaller) {
    const std::vector<std::string> input{"b", "a", "c"};
    EXPECT_THROW(
        jsSorted(input,
                 [](const std::string&, const std::string&) -> double { throw std::runtime_error("compare failed"); }),
        std::runtime_error);
}

TEST(JSOr, FirstNonZeroNonNaN) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // The first usable value wins, not the largest.
    EXPECT_EQ(jsOr(0.0, -0.0, nan, -3.0, 5.0), -3.0);
    // JavaScript's || would yield its last operand, NaN; jsOr falls back to 0.
    EXPECT_EQ(jsOr(0.0, nan), 0.0);
    // -0.0 == 0.0 holds, so the sign has to be tested on its own.
    EXPECT_FALSE(std::signbit(jsOr(-0.0)));
    EXPECT_EQ(jsOr(), 0.0);
    EXPECT_EQ(jsOr(0, 2), 2.0);
    EXPECT_EQ(jsOr({0.0, 0.5}), 0.5);
}

}  // namespace
}  // namespace orvane
