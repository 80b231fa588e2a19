/*
 * Checks PCM16 parameters and lays out the WAV header byte by byte in little-endian order,
 * independent of the host. header() runs validate() first, so its narrowing casts can't lose bits.
 */
#include "CoreDomain/AudioFormats/PcmWaveFormat.hpp"

#include <cstring>

#include "CoreDomain/Errors/RecordingError.hpp"

namespace orvane {

namespace {

void put32(std::uint8_t* at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

void put16(std::uint8_t* at, std::uint16_t value) {
    at[0] = static_cast<std::uint8_t>(value);
    at[1] = static_cast<std::uint8_t>(value >> 8);
}

}  // namespace

PcmWaveFormat::PcmWaveFormat(int channels, int sampleRate) : channels_(channels), sampleRate_(sampleRate) {
    // The product is taken in 64 bits. Below 2^31 it can be doubled for bytes per second and still
    // fit 32 bits.
    if (channels < 1 || channels > 32767 || sampleRate < 1 ||
        static_cast<std::int64_t>(channels) * sampleRate >= (std::int64_t{1} << 31)) {
        throw RecordingError("Invalid PCM16 WAV sample rate or channel count.", -32602);
    }
}

void PcmWaveFormat::validate(std::int64_t dataBytes) const {
    if (dataBytes < 0) throw RecordingError("Invalid PCM16 WAV data length.", -32602);
    // The limit is 4,294,967,295 - 36. It is odd, so the frame check below lowers the largest
    // usable length to 4,294,967,258 for mono.
    if (dataBytes > maximumDataBytes) {
        throw RecordingError("The WAV recording reached the 4 GB RIFF limit. Stop this recording and start a new one.",
                             -32602);
    }
    if (dataBytes % frameBytes() != 0) {
        throw RecordingError("PCM16 WAV chunks must contain complete audio frames.", -32602);
    }
}

std::array<std::uint8_t, PcmWaveFormat::headerBytes> PcmWaveFormat::header(std::int64_t dataBytes) const {
    validate(dataBytes);
    std::array<std::uint8_t, headerBytes> h{};
    std::memcpy(&h[0], "RIFF", 4);
    // The RIFF size leaves out its own first 8 bytes: 44 - 8 = 36 header bytes plus the data.
    put32(&h[4], static_cast<std::uint32_t>(dataBytes + 36));
    std::memcpy(&h[8], "WAVE", 4);
    std::memcpy(&h[12], "fmt ", 4);
    put32(&h[16], 16);
    put16(&h[20], 1);
    put16(&h[22], static_cast<std::uint16_t>(channels_));
    put32(&h[24], static_cast<std::uint32_t>(sampleRate_));
    put32(&h[28], static_cast<std::uint32_t>(sampleRate_) * static_cast<std::uint32_t>(channels_) * 2);
    put16(&h[32], static_cast<std::uint16_t>(channels_ * 2));
    put16(&h[34], 16);
    std::memcpy(&h[36], "data", 4);
    put32(&h[40], static_cast<std::uint32_t>(dataBytes));
    return h;
}

}  // namespace orvane
