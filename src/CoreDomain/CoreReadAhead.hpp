#pragma once

#include <cstdint>
#include <future>
#include <system_error>
#include <utility>
#include <vector>

namespace orvane {

// A long file read in pieces: piece i + 1 is read on another thread while
// the caller works on piece i, so reading and that work overlap. The pieces
// reach `use` in order, each after every earlier one; a failing read
// surfaces when its piece's turn comes, and a failing `use` waits for the
// read in flight before it leaves. Where no thread can start, the next piece
// is read on the calling thread.
class CoreReadAhead {
public:
    // `read(i)` returns piece i; `use(i, bytes)` takes it.
    template <typename Read, typename Use>
    static void each(std::int64_t count, const Read& read, const Use& use) {
        if (count < 1) return;
        std::vector<std::uint8_t> piece = read(std::int64_t{0});
        for (std::int64_t index = 0; index < count; ++index) {
            std::future<std::vector<std::uint8_t>> next;
            if (index + 1 < count) next = start(read, index + 1);
            use(index, piece);
            if (next.valid()) piece = next.get();
        }
    }

private:
    template <typename Read>
    static std::future<std::vector<std::uint8_t>> start(const Read& read, std::int64_t index) {
        try {
            return std::async(std::launch::async, [&read, index] { return read(index); });
        } catch (const std::system_error&) {
            return std::async(std::launch::deferred, [&read, index] { return read(index); });
        }
    }
};

} // namespace orvane
