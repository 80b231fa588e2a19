#pragma once

#include <functional>
#include <memory>
#include <string>

#include "CoreDomain/Playback/PlaybackHandler.hpp"
#include "CoreDomain/TranscriptComposition/TranscriptCompositionHandler.hpp"
#include "CorePlatform/Files/PosixCoreFileSystem.hpp"
#include "CorePlatform/Processes/PosixProcessRunner.hpp"

namespace orvane::bench {

// The composition handler and the handlers it reads through, over the real
// file system and wall clock, wired as the core wires them. Each handler
// gets its own copy of makeID; speaker work writes to output, which must
// outlive this.
struct CompositionHandlers {
    std::shared_ptr<PosixCoreFileSystem> files = std::make_shared<PosixCoreFileSystem>();
    PosixProcessRunner runner;
    std::shared_ptr<TranscriptRevisionsHandler> revisions;
    std::shared_ptr<MeetingLibraryHandler> library;
    std::shared_ptr<PlaybackHandler> playback;
    std::shared_ptr<SpeakersHandler> speakers;
    std::shared_ptr<MeetingAnalysisRecordsHandler> analysis;
    std::shared_ptr<TranscriptCompositionHandler> composition;

    CompositionHandlers(CoreOutput& output, const std::function<std::string()>& makeID) {
        const auto now = [] { return TranscriptCompositionHandler::wallClock(); };
        revisions = std::make_shared<TranscriptRevisionsHandler>(files, now, makeID);
        library = std::make_shared<MeetingLibraryHandler>(files, revisions, now, "/root", makeID);
        playback = std::make_shared<PlaybackHandler>(files);
        SpeakersEnvironment environment;
        environment.runner = std::shared_ptr<PosixProcessRunner>(&runner, [](PosixProcessRunner*) {});
        environment.nowMs = now;
        environment.makeID = makeID;
        speakers = std::make_shared<SpeakersHandler>(environment, files, playback, library, output);
        analysis = std::make_shared<MeetingAnalysisRecordsHandler>(files, library);
        composition =
            std::make_shared<TranscriptCompositionHandler>(files, library, revisions, speakers, analysis, now);
    }
    CompositionHandlers(const CompositionHandlers&) = delete;
    CompositionHandlers& operator=(const CompositionHandlers&) = delete;

    // Stops the handlers' workers, the readers before what they read.
    void shutdown() {
        composition->shutdown();
        speakers->shutdown();
        library->shutdown();
        revisions->shutdown();
    }
};

}  // namespace orvane::bench
