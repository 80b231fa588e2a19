#pragma once

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

namespace orvane::test {

// "1A 45 DF" → bytes; keeps expected byte strings readable in tests.
inline std::vector<std::uint8_t> hexBytes(const std::string& text) {
    std::vector<std::uint8_t> out;
    std::istringstream in(text);
    std::string word;
    while (in >> word) out.push_back(static_cast<std::uint8_t>(std::stoul(word, nullptr, 16)));
    return out;
}

}  // namespace orvane::test
