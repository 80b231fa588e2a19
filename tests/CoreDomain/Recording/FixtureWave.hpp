/*
 * Builds a 44-byte header and little-endian samples in memory, then writes both to the path.
 */
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

namespace orvane::test {

// A mono 16-bit WAV of a quiet tone for the fixture microphone.
inline void writeFixtureWave(const std::filesystem::path& path, int frames) {
    auto little = [](std::string& out, std::uint32_t value, int bytes) {
        for (int index = 0; index < bytes; ++index) out += static_cast<char>((value >> (8 * index)) & 0xFF);
    };
    std::string data;
    // The ramp runs from -4800 to 4700 and repeats after 96 frames, so at 48,000 frames a second
    // it sounds at 500 Hz.
    for (int frame = 0; frame < frames; ++frame) little(data, static_cast<std::uint16_t>((frame % 96) * 100 - 4800), 2);
    std::string file = "RIFF";
    // The RIFF size leaves out its own first 8 bytes: 44 - 8 = 36, plus the data.
    little(file, static_cast<std::uint32_t>(36 + data.size()), 4);
    file += "WAVEfmt ";
    little(file, 16, 4);
    little(file, 1, 2);
    little(file, 1, 2);
    little(file, 48'000, 4);
    little(file, 96'000, 4);
    little(file, 2, 2);
    little(file, 16, 2);
    file += "data";
    little(file, static_cast<std::uint32_t>(data.size()), 4);
    std::ofstream(path, std::ios::binary) << file << data;
}

}  // namespace orvane::test
