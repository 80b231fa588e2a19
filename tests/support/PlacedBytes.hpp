#pragma once

#include <cstddef>
#include <string>

namespace orvane::test {

// Every ASCII byte at every place of texts up to 40 bytes, among one-byte and
// among two-byte characters: scans that read 16 bytes, a word and single
// bytes at a time take another path at each length and place. `check` gets
// the text, its length, the place and the byte, and returns false to stop.
template <typename Check>
void forEachPlacedByte(Check&& check) {
    for (const std::string& filler : {std::string("a"), std::string("\xC3\xA9")}) {
        for (std::size_t length = 0; length <= 40; ++length) {
            std::string plain;
            while (plain.size() < length) plain += filler;
            for (std::size_t at = 0; at < plain.size(); at += filler.size()) {
                for (int byte = 0; byte < 0x80; ++byte) {
                    std::string text = plain;
                    text.replace(at, filler.size(), 1, static_cast<char>(byte));
                    if (!check(text, length, at, byte)) return;
                }
            }
        }
    }
}

}  // namespace orvane::test
