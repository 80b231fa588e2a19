#pragma once

#include <algorithm>
#include <cstdint>
#include <exception>
#include <future>
#include <system_error>
#include <vector>

namespace orvane {

// A long file read in pieces: the next few pieces are read on another thread
// while the caller works on the current ones, so reading and that work
// overlap. Pieces are read and handed over `perTurn` at a time, which keeps
// the hand-overs between threads few. The pieces reach `use` in order; a
// failing read surfaces when its piece's turn comes, after every earlier
// piece was used, and no later piece of its turn is read. A failing `use`
// waits for the reads in flight before it leaves. Where no thread can start,
// the next turn is read on the calling thread.
class CoreReadAhead {
public:
    // `read(i)` returns piece i; `use(i, bytes)` takes it.
    template <typename Read, typename Use>
    static void each(std::int64_t count, std::int64_t perTurn, const Read& read, const Use& use) {
        if (count < 1) return;
        perTurn = std::max<std::int64_t>(perTurn, 1);
        const auto readTurn = [&read, count, perTurn](std::int64_t first) {
            Turn turn;
            for (std::int64_t index = first; index < std::min(count, first + perTurn); ++index) {
                try {
                    turn.pieces.push_back(read(index));
                } catch (...) {
                    turn.failure = std::current_exception();
                    break;
                }
            }
            return turn;
        };
        Turn current = readTurn(0);
        for (std::int64_t first = 0; first < count; first += perTurn) {
            std::future<Turn> next;
            if (!current.failure && first + perTurn < count) next = start(readTurn, first + perTurn);
            for (std::size_t offset = 0; offset < current.pieces.size(); ++offset) {
                use(first + static_cast<std::int64_t>(offset), current.pieces[offset]);
            }
            if (current.failure) std::rethrow_exception(current.failure);
            if (next.valid()) current = next.get();
        }
    }

private:
    struct Turn {
        std::vector<std::vector<std::uint8_t>> pieces;
        std::exception_ptr failure;
    };

    template <typename ReadTurn>
    static std::future<Turn> start(const ReadTurn& readTurn, std::int64_t first) {
        try {
            return std::async(std::launch::async, [&readTurn, first] { return readTurn(first); });
        } catch (const std::system_error&) {
            return std::async(std::launch::deferred, [&readTurn, first] { return readTurn(first); });
        }
    }
};

}  // namespace orvane
