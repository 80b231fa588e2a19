#pragma once

#include <memory>
#include <string>

#include "CoreDomain/Library/MeetingLibraryStore.hpp"
#include "CoreDomain/Playback/MeetingAudioStore.hpp"
#include "CoreDomain/Recording/HelperLauncher.hpp"
#include "CoreDomain/Recording/SpeechProvider.hpp"
#include "CoreDomain/AudioFormats/OpusDecoding.hpp"
#include "CoreDomain/Transcription/SpeechReadiness.hpp"
#include "CoreDomain/Transcripts/TranscriptRevisionStore.hpp"

namespace orvane {

// The stores of one library root and the speech ports one reprocessing run uses.
struct TranscriptReprocessingContext {
    std::shared_ptr<MeetingLibraryStore> library;
    std::shared_ptr<MeetingAudioStore> audio;
    std::shared_ptr<TranscriptRevisionStore> revisions;
    std::shared_ptr<SpeechReadiness> readiness;
    std::shared_ptr<const HelperLauncher> launcher;
    std::string speechExecutable;
    SpeechProvider speechProvider;
    std::shared_ptr<const OpusDecoding> opus;  // may be empty
};

}  // namespace orvane
