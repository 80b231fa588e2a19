// The WAV header reader of saved audio on arbitrary files. It may only fail
// with the decoder's error and reads only inside the file; a file it accepts
// has exactly the header our writer makes for its format and length, and its
// samples come out whole, in order, in chunks of at most 100 ms.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "CoreDomain/AudioFormats/PcmWaveFormat.hpp"
#include "CoreDomain/AudioFormats/SavedAudioDecodeError.hpp"
#include "CoreDomain/AudioFormats/SavedAudioDecoder.hpp"
#include "fuzz/FuzzCheck.hpp"

using namespace orvane;
using orvane::fuzz::require;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const auto fileSize = static_cast<std::int64_t>(size);
    SavedAudioFile file;
    file.source = "microphone";
    file.isWAV = true;
    file.bytes = fileSize;
    file.read = [&](std::int64_t offset, std::int64_t count) {
        require(offset >= 0 && count >= 0, "reads ask for a place in the file");
        const std::int64_t begin = std::min(offset, fileSize);
        const std::int64_t end = std::min(fileSize, begin + std::min(count, fileSize));
        return std::vector<std::uint8_t>(data + begin, data + end);
    };

    std::vector<std::uint8_t> samples;
    double nextStartMs = 0;
    auto write = [&](const SavedAudioChunk& chunk) {
        require(chunk.channels == 1 || chunk.channels == 2, "chunks have one or two channels");
        require(chunk.sampleRate == 16000 || chunk.sampleRate == 48000, "chunks have a supported rate");
        require(!chunk.pcm.empty() && chunk.pcm.size() % (2 * chunk.channels) == 0, "chunks hold whole frames");
        require(chunk.frames() <= chunk.sampleRate / 10, "chunks hold at most 100 ms");
        require(std::fabs(chunk.startMs - nextStartMs) < 1e-6, "chunks follow each other without gaps");
        nextStartMs = chunk.endMs();
        samples.insert(samples.end(), chunk.pcm.begin(), chunk.pcm.end());
    };

    DecodedSavedAudio decoded;
    try {
        decoded = SavedAudioDecoder::decode(file, nullptr, {}, write);
    } catch (const SavedAudioDecodeError&) {
        return 0;
    }
    require(size > 44, "an accepted file has a header and samples");
    const PcmWaveFormat format(decoded.channels, decoded.sampleRate);
    const auto header = format.header(fileSize - 44);
    require(std::memcmp(header.data(), data, header.size()) == 0, "an accepted header is the one our writer makes");
    require(samples.size() == size - 44 && std::memcmp(samples.data(), data + 44, samples.size()) == 0,
            "the samples come out exactly");
    require(decoded.frameCount == static_cast<std::int64_t>(samples.size()) / format.frameBytes(),
            "the frame count covers every sample");
    return 0;
}
