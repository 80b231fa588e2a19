#pragma once

#include <memory>
#include <stdexcept>
#include <string>

#include "CoreDomain/Library/LibraryFixtures.hpp"
#include "CoreDomain/TranscriptComposition/TranscriptComposition.hpp"

namespace orvane::library_fixtures {

// The composition of the fixture's folder over the real library, revision,
// speaker and analysis stores of the root; no saved audio can be inspected.
class ComposedLibraryTest : public LibraryTest {
protected:
    std::shared_ptr<MeetingLibraryStore> library{&store, [](MeetingLibraryStore*) {}};
    std::shared_ptr<MeetingSpeakersStore> speakers = std::make_shared<MeetingSpeakersStore>(rootText, files, library);
    TranscriptComposition composition{
        rootText,
        files,
        library,
        revisions,
        speakers,
        std::make_shared<MeetingAnalysisStore<MeetingChaptersRecords>>(rootText, files, library),
        std::make_shared<MeetingAnalysisStore<MeetingTopicsRecords>>(rootText, files, library),
        [](const std::string&) -> JSValue { throw std::runtime_error("no audio here"); },
        [this] { return clock; }};
};

}  // namespace orvane::library_fixtures
