#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace orvane::testing {

// Reads newline-terminated lines from a descriptor on its own thread, so a
// writer on the other side never blocks on a full pipe. Owns the descriptor.
class LineReader {
public:
    explicit LineReader(int descriptor);
    // Joins the thread: the writing side must be closed by then.
    ~LineReader();
    LineReader(const LineReader&) = delete;
    LineReader& operator=(const LineReader&) = delete;

    // The next line without its newline; nothing when the deadline passes or
    // the stream ended with no line left.
    std::optional<std::string> next(std::chrono::milliseconds timeout);
    // True once the stream ended and every line was taken.
    bool finished();
    // Bytes after the last newline when the stream ended.
    std::string tail();

private:
    void loop();

    int descriptor_;
    std::mutex lock_;
    std::condition_variable changed_;
    std::deque<std::string> lines_;
    std::string partial_;
    bool ended_ = false;
    std::thread thread_;
};

}  // namespace orvane::testing
