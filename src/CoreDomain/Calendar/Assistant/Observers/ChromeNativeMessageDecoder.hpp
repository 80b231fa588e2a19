#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "CoreJS/JSValue.hpp"

namespace orvane {

// Incremental reader of a native messaging stream. Holds at most one
// partial message (4 + maximumBytes bytes) between calls; any failure closes
// it for good. One caller at a time.
class ChromeNativeMessageDecoder {
public:
    static constexpr std::size_t maximumChunkBytes = 262144;

    // Throws CalendarError unless 1 <= maximumBytes <= 16,384.
    explicit ChromeNativeMessageDecoder(long long maximumBytes);

    // The values completed by this chunk, in stream order.
    std::vector<JSValue> push(std::string_view chunk);
    // Ends the stream; throws when bytes are pending or it was closed.
    void finish();

private:
    [[noreturn]] void fail(const char* message);
    std::vector<JSValue> decode(std::string_view chunk);

    std::size_t maximumBytes_;
    std::string pending_;
    bool failed_ = false;
};

}  // namespace orvane
