#pragma once

#include <memory>
#include <string>

#include "CoreDomain/Analysis/MeetingAnalysisStore.hpp"
#include "CoreDomain/Analysis/MeetingChaptersRecords.hpp"
#include "CoreDomain/Analysis/MeetingTopicsRecords.hpp"
#include "CoreDomain/CoreIdentifier.hpp"
#include "CoreDomain/Library/MeetingLibraryStore.hpp"
#include "CoreDomain/Playback/MeetingAudioStore.hpp"
#include "CoreDomain/Speakers/MeetingSpeakersStore.hpp"
#include "CoreDomain/TranscriptDocument/TranscriptComposition.hpp"
#include "CoreDomain/Transcripts/TranscriptRevisionStore.hpp"
#include "CorePlatform/Files/PosixCoreFileSystem.hpp"

namespace orvane::bench {

// The composition of a recordings folder over the real stores, inspecting
// saved audio as the core does.
struct ComposedLibrary {
    PosixCoreFileSystem files;
    std::shared_ptr<TranscriptRevisionStore> revisions;
    std::shared_ptr<MeetingLibraryStore> library;
    std::shared_ptr<TranscriptComposition> composition;

    ComposedLibrary(const std::string& root, const TranscriptComposition::Clock& now) {
        revisions = std::make_shared<TranscriptRevisionStore>(root, files, now, makeUUID);
        library = std::make_shared<MeetingLibraryStore>(root, files, revisions, now);
        composition = std::make_shared<TranscriptComposition>(
            root, files, library, revisions, std::make_shared<MeetingSpeakersStore>(root, files, library),
            std::make_shared<MeetingAnalysisStore<MeetingChaptersRecords>>(root, files, library),
            std::make_shared<MeetingAnalysisStore<MeetingTopicsRecords>>(root, files, library),
            [this, root](const std::string& meetingId) {
                MeetingAudioStore audio(root, files);
                const JSValue original(std::string("original"));
                return audio.inspect(meetingId, &original, std::nullopt);
            },
            now);
    }
    ComposedLibrary(const ComposedLibrary&) = delete;
    ComposedLibrary& operator=(const ComposedLibrary&) = delete;
};

}  // namespace orvane::bench
