#pragma once

#include <functional>

#include "CoreDomain/AudioFormats/SavedAudioDecoder.hpp"

namespace orvane {

// Decodes one saved track on a thread of its own ("orvane.speakers.decode")
// while the calling thread hands each chunk to `write`, so decoding and
// writing overlap. `write` sees the same chunks in the same order as
// SavedAudioDecoder::decode would give them; `check` runs on the decoding
// thread. A failure of `write` stops the decoder and comes back unchanged;
// a failure of the decoder comes back after every chunk decoded before it
// has been written. Memory stays bounded by a few batches of chunks.
class SpeakerDecodeRelay {
public:
    static DecodedSavedAudio decode(const SavedAudioFile& file, const OpusDecoding* opus,
                                    const std::function<void()>& check,
                                    const std::function<void(const SavedAudioChunk&)>& write);
};

}  // namespace orvane
