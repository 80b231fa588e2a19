#pragma once

#include <array>
#include <cstdint>

namespace orvane {

// The 44-byte RIFF/WAVE header of a 16-bit PCM file and its data-length limit.
// A format exists only with valid values.
class PcmWaveFormat {
public:
    static constexpr int headerBytes = 44;
    // The RIFF size field holds data length + 36 in 32 bits.
    static constexpr std::int64_t maximumDataBytes = 4'294'967'259;

    // Throws RecordingError for a channel count outside 1...32767, a rate below 1,
    // or channels × rate that would overflow the 32-bit bytes-per-second field.
    PcmWaveFormat(int channels, int sampleRate);

    int channels() const { return channels_; }
    int sampleRate() const { return sampleRate_; }
    int frameBytes() const { return channels_ * 2; }

    // Throws RecordingError unless dataBytes is a valid data length for this format.
    void validate(std::int64_t dataBytes) const;
    std::array<std::uint8_t, headerBytes> header(std::int64_t dataBytes) const;

    friend bool operator==(const PcmWaveFormat&, const PcmWaveFormat&) = default;

private:
    int channels_;
    int sampleRate_;
};

}  // namespace orvane
