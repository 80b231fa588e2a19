/*
 * Turns arbitrary chunks of a length-prefixed byte stream into JSON values. push hands each chunk
 * to decode, which gathers one frame at a time in pending_ and leaves an unfinished one there for
 * the next call. The first failure sets failed_ and empties the buffer, so later pushes throw.
 * finish closes the stream as well and reports whether it ended between two frames.
 */
#include "CoreDomain/Calendar/Assistant/Observers/ChromeNativeMessageDecoder.hpp"

#include <algorithm>
#include <cstdint>

#include "CoreDomain/Errors/CalendarError.hpp"
#include "CoreJS/UnicodeText.hpp"

namespace orvane {

namespace native_message_decoder_detail {

// Reads four bytes, least significant first, so 2C 01 00 00 gives 300. The cast to unsigned char
// keeps bytes above 7F from being sign-extended. The header must hold at least four bytes.
std::size_t announced(std::string_view header) {
    std::uint32_t length = 0;
    for (std::size_t i = 0; i < 4; ++i) length |= std::uint32_t(static_cast<unsigned char>(header[i])) << (8 * i);
    return length;
}

}  // namespace native_message_decoder_detail

ChromeNativeMessageDecoder::ChromeNativeMessageDecoder(long long maximumBytes) {
    if (maximumBytes < 1 || maximumBytes > 16384) throw CalendarError("Invalid native message bound.", -32000);
    maximumBytes_ = static_cast<std::size_t>(maximumBytes);
}

void ChromeNativeMessageDecoder::fail(const char* message) {
    failed_ = true;
    std::string().swap(pending_);
    throw CalendarError(message, -32000);
}

std::vector<JSValue> ChromeNativeMessageDecoder::push(std::string_view chunk) {
    if (failed_) throw CalendarError("Native messaging stream is closed.", -32000);
    if (chunk.size() > maximumChunkBytes) fail("Native message chunk exceeds the local limit.");
    try {
        return decode(chunk);
    } catch (...) {
        // Parse failures pass on unchanged, but still close the stream.
        failed_ = true;
        std::string().swap(pending_);
        throw;
    }
}

std::vector<JSValue> ChromeNativeMessageDecoder::decode(std::string_view chunk) {
    std::vector<JSValue> values;
    std::size_t at = 0;
    // A header already in pending_ passed the length check in an earlier call, so the frame size
    // can be rebuilt from it.
    std::size_t wanted = pending_.size() < 4 ? 4 : 4 + native_message_decoder_detail::announced(pending_);
    while (at < chunk.size()) {
        std::size_t take = std::min(wanted - pending_.size(), chunk.size() - at);
        pending_.append(chunk.substr(at, take));
        at += take;
        if (pending_.size() < wanted) break;
        if (wanted == 4) {
            std::size_t length = native_message_decoder_detail::announced(pending_);
            // Checked before any payload byte is buffered, so a huge announced length can't make
            // pending_ grow.
            if (length == 0 || length > maximumBytes_) fail("Invalid native message length.");
            wanted = 4 + length;
            continue;
        }
        std::string_view payload = std::string_view(pending_).substr(4);
        if (!isValidUTF8(payload)) fail("Invalid native message.");
        values.push_back(JSValue::parse(payload));
        pending_.clear();
        wanted = 4;
    }
    return values;
}

void ChromeNativeMessageDecoder::finish() {
    // Read before failed_ is set below; a second finish therefore throws.
    bool complete = !failed_ && pending_.empty();
    failed_ = true;
    std::string().swap(pending_);
    if (!complete) throw CalendarError("Incomplete native messaging stream.", -32000);
}

}  // namespace orvane
