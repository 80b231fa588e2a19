#pragma once

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "CoreDomain/Analysis/MeetingAnalysisStore.hpp"
#include "CoreDomain/Analysis/MeetingChaptersRecords.hpp"
#include "CoreDomain/Analysis/MeetingTopicsRecords.hpp"
#include "CoreDomain/Shared/CoreIdentifier.hpp"
#include "CoreDomain/Library/MeetingLibraryStore.hpp"
#include "CoreDomain/Playback/MeetingAudioStore.hpp"
#include "CoreDomain/Speakers/MeetingSpeakersStore.hpp"
#include "CoreDomain/TranscriptComposition/TranscriptComposition.hpp"
#include "CoreDomain/Transcripts/TranscriptRevisionStore.hpp"
#include "CoreJS/JSValue.hpp"

// Meetings of a recordings folder read back as the library reads them, for
// the export and import tests and benchmarks.
namespace orvane::exchange_fixtures {

// The composition of one recordings folder over the real record stores.
// Without audio, an inspection of the saved tracks fails.
struct RecordingsComposition {
    std::shared_ptr<TranscriptRevisionStore> revisions;
    std::shared_ptr<MeetingLibraryStore> library;
    std::shared_ptr<MeetingSpeakersStore> speakers;
    std::shared_ptr<MeetingAnalysisStore<MeetingChaptersRecords>> chapters;
    TranscriptComposition composition;

    // Over the caller's revision and library stores; `files` must outlive this.
    RecordingsComposition(const std::string& root, const CoreMediaFileSystem& files,
                          std::shared_ptr<TranscriptRevisionStore> revisionStore,
                          std::shared_ptr<MeetingLibraryStore> libraryStore, TranscriptComposition::Clock now,
                          bool withAudio = true)
        : revisions(std::move(revisionStore)),
          library(std::move(libraryStore)),
          speakers(std::make_shared<MeetingSpeakersStore>(root, files, library)),
          chapters(std::make_shared<MeetingAnalysisStore<MeetingChaptersRecords>>(root, files, library)),
          composition(root, files, library, revisions, speakers, chapters,
                      std::make_shared<MeetingAnalysisStore<MeetingTopicsRecords>>(root, files, library),
                      inspection(root, files, withAudio), std::move(now)) {}

    // Over new revision and library stores of `root`.
    RecordingsComposition(const std::string& root, const CoreMediaFileSystem& files,
                          const TranscriptComposition::Clock& now)
        : RecordingsComposition(root, files, std::make_shared<TranscriptRevisionStore>(root, files, now, makeUUID),
                                now) {}

    // The meeting as "library.get" answers it.
    JSValue get(const std::string& meetingId) const {
        return JSValue(composition.get(JSObject{{"meetingId", JSValue(meetingId)}}));
    }

private:
    RecordingsComposition(const std::string& root, const CoreMediaFileSystem& files,
                          const std::shared_ptr<TranscriptRevisionStore>& revisionStore,
                          const TranscriptComposition::Clock& now)
        : RecordingsComposition(root, files, revisionStore,
                                std::make_shared<MeetingLibraryStore>(root, files, revisionStore, now), now) {}

    static TranscriptComposition::InspectAudio inspection(const std::string& root, const CoreMediaFileSystem& files,
                                                          bool withAudio) {
        if (!withAudio) return [](const std::string&) -> JSValue { throw std::runtime_error("no audio here"); };
        return [root, &files](const std::string& meetingId) {
            MeetingAudioStore audio(root, files);
            const JSValue original(std::string("original"));
            return audio.inspect(meetingId, &original, std::nullopt);
        };
    }
};

}  // namespace orvane::exchange_fixtures
