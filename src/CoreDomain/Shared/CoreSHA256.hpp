#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace orvane {

class JSValue;

// Streaming SHA-256 whose digest is printed as 64 lower-case hexadecimal
// digits, the form stored files and callers compare.
class CoreSHA256 {
public:
    CoreSHA256();
    ~CoreSHA256();
    CoreSHA256(const CoreSHA256&) = delete;
    CoreSHA256& operator=(const CoreSHA256&) = delete;

    void update(std::span<const std::uint8_t> bytes);
    void update(std::string_view bytes);
    // The digest of everything given; the hasher is spent afterwards.
    std::string hexDigest();

    static std::string hex(std::span<const std::uint8_t> bytes);
    static std::string hex(std::string_view bytes);
    // The digest of a value's compact JSON text, taken as it prints: the
    // text of a long transcript is megabytes, held only to be digested.
    static std::string hexOfCompact(const JSValue& value);
    // The same digest of a value no one reads afterwards, taken down as it
    // prints: its memory is given back while it is still at hand.
    static std::string hexOfCompactReleasing(JSValue value);

private:
    void* context_;
};

}  // namespace orvane
