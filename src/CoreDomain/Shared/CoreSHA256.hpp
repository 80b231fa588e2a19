#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace orvane {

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

private:
    void* context_;
};

}  // namespace orvane
