/*
 * Drives CoreReadAhead::each with a count, a turn size and two callbacks, one that reads a piece
 * and one that uses it. Reads for the next turn run on another thread while the current turn's
 * pieces are used, so whatever the read callback shares with the test is atomic or locked. The
 * tests cover order, overlap, an empty run, and a failure on either side.
 */
#include "CoreDomain/Ports/CoreReadAhead.hpp"
#include "support/WaitUntil.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace orvane {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes pieceOf(std::int64_t index) { return Bytes(3, static_cast<std::uint8_t>(index)); }

TEST(CoreReadAheadTest, PiecesArriveInOrderWhileTheNextTurnIsRead) {
    for (const std::int64_t perTurn : {1, 3}) {
        std::atomic<std::int64_t> highestRead{-1};
        std::vector<std::int64_t> used;
        bool overlapped = false;
        CoreReadAhead::each(
            7, perTurn,
            [&](std::int64_t index) {
                highestRead = index;
                return pieceOf(index);
            },
            [&](std::int64_t index, Bytes& bytes) {
                EXPECT_EQ(bytes, pieceOf(index));
                used.push_back(index);
                if (index == 0) {
                    // The next turn is read while the first piece is still in use.
                    const auto deadline = std::chrono::steady_clock::now() + testing::generousWait;
                    // With three per turn, the first turn reads 0 to 2 and the next 3 to 5, so the
                    // wait is for 5; with one per turn it is for 1. The deadline turns a missing
                    // overlap into a failed check instead of a hang.
                    while (highestRead < 2 * perTurn - 1 && std::chrono::steady_clock::now() < deadline)
                        std::this_thread::yield();
                    overlapped = highestRead == 2 * perTurn - 1;
                }
            });
        EXPECT_TRUE(overlapped) << perTurn;
        EXPECT_EQ(used, (std::vector<std::int64_t>{0, 1, 2, 3, 4, 5, 6})) << perTurn;
    }

    // With no pieces, neither callback may run, even though a turn could hold four.
    bool called = false;
    CoreReadAhead::each(
        0, 4, [&](std::int64_t) { return (called = true, Bytes()); }, [&](std::int64_t, Bytes&) { called = true; });
    EXPECT_FALSE(called);
}

TEST(CoreReadAheadTest, FailuresComeBackInTurn) {
    // A read that fails surfaces after every earlier piece was used, and
    // nothing after it in its turn is read.
    for (const std::int64_t perTurn : {1, 4}) {
        std::mutex lock;
        std::vector<std::int64_t> read;
        std::vector<std::int64_t> used;
        EXPECT_THROW(CoreReadAhead::each(
                         9, perTurn,
                         [&](std::int64_t index) {
                             std::lock_guard hold(lock);
                             read.push_back(index);
                             // With four per turn, piece 5 sits in the turn 4 to 7: piece 4 must
                             // still be used, and 6 and 7 must not be read.
                             if (index == 5) throw std::runtime_error("short read");
                             return pieceOf(index);
                         },
                         [&](std::int64_t index, Bytes&) { used.push_back(index); }),
                     std::runtime_error)
            << perTurn;
        EXPECT_EQ(used, (std::vector<std::int64_t>{0, 1, 2, 3, 4})) << perTurn;
        std::lock_guard hold(lock);
        EXPECT_EQ(read.back(), 5) << perTurn;
    }

    // A use that fails waits for the read in flight, which still touches the caller's state.
    std::atomic<bool> readEnded{false};
    EXPECT_THROW(CoreReadAhead::each(
                     3, 1,
                     [&](std::int64_t index) {
                         if (index == 2) {
                             // Keeps the read of piece 2 going while the use of piece 1 throws.
                             // Had each returned without waiting, readEnded would still be false
                             // at the check below.
                             std::this_thread::sleep_for(std::chrono::milliseconds(50));
                             readEnded = true;
                         }
                         return pieceOf(index);
                     },
                     [](std::int64_t index, Bytes&) {
                         if (index == 1) throw std::logic_error("refused");
                     }),
                 std::logic_error);
    EXPECT_TRUE(readEnded);
}

}  // namespace
}  // namespace orvane
