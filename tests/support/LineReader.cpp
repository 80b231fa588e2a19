/*
 * Splits a byte stream into lines on a background thread and hands them over through a locked
 * queue. The thread drains the descriptor until it ends, then leaves the unfinished rest and the
 * end mark for the callers, who take lines from the front.
 */
#include "support/LineReader.hpp"

#include <cerrno>
#include <cstring>
#include <unistd.h>
#include <vector>

namespace orvane::testing {

LineReader::LineReader(int descriptor) : descriptor_(descriptor), thread_([this] { loop(); }) {}

LineReader::~LineReader() {
    // Joined before the close, so the loop never reads a descriptor number that has been closed
    // and perhaps given out again.
    if (thread_.joinable()) thread_.join();
    ::close(descriptor_);
}

void LineReader::loop() {
    std::vector<char> chunk(1 << 20);
    std::string pending;
    std::size_t scanned = 0;
    for (;;) {
        ssize_t got = ::read(descriptor_, chunk.data(), chunk.size());
        if (got < 0 && errno == EINTR) continue;
        // A read error other than an interruption ends the stream just as end of file does.
        if (got <= 0) break;
        pending.append(chunk.data(), static_cast<std::size_t>(got));
        std::size_t start = 0;
        std::deque<std::string> complete;
        for (;;) {
            auto* found =
                static_cast<const char*>(std::memchr(pending.data() + scanned, '\n', pending.size() - scanned));
            if (!found) break;
            auto at = static_cast<std::size_t>(found - pending.data());
            complete.emplace_back(pending, start, at - start);
            start = at + 1;
            scanned = start;
        }
        pending.erase(0, start);
        // What is left holds no newline, so the next search skips it. With "ab\ncd" read, "ab" is
        // queued, "cd" stays and scanned is 2; a following "e\n" is searched from there and gives
        // "cde".
        scanned = pending.size();
        if (!complete.empty()) {
            std::lock_guard guard(lock_);
            for (auto& line : complete) lines_.push_back(std::move(line));
            changed_.notify_all();
        }
    }
    std::lock_guard guard(lock_);
    partial_ = std::move(pending);
    ended_ = true;
    changed_.notify_all();
}

std::optional<std::string> LineReader::next(std::chrono::milliseconds timeout) {
    std::unique_lock guard(lock_);
    changed_.wait_for(guard, timeout, [this] { return !lines_.empty() || ended_; });
    // The queue decides, not the wait's result: lines still queued after the end are handed out
    // first.
    if (lines_.empty()) return std::nullopt;
    std::string line = std::move(lines_.front());
    lines_.pop_front();
    return line;
}

bool LineReader::finished() {
    std::lock_guard guard(lock_);
    return ended_ && lines_.empty();
}

std::string LineReader::tail() {
    std::lock_guard guard(lock_);
    return partial_;
}

}  // namespace orvane::testing
