#include "CoreDomain/Threads/CoreThreadName.hpp"

namespace orvane {

std::string CoreThreadName::system(std::string_view label) {
    constexpr std::string_view prefix = "orvane.";
    if (label.starts_with(prefix)) label.remove_prefix(prefix.size());
    if (label.size() <= systemBytes) return std::string(label);
    std::size_t end = systemBytes;
    // Never leave half of a UTF-8 sequence behind.
    while (end > 0 && (static_cast<unsigned char>(label[end]) & 0xC0) == 0x80) --end;
    return std::string(label.substr(0, end));
}

}  // namespace orvane
