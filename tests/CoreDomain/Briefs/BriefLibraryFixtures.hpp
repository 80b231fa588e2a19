#pragma once

#include <memory>
#include <optional>
#include <string>

#include "CoreDomain/Briefs/MeetingNotesStore.hpp"
#include "CoreDomain/Briefs/SummaryRecordFixtures.hpp"
#include "CoreDomain/Library/LibraryFixtures.hpp"

// A library root with meetings, transcript revisions and saved summaries
// written by the tests, and the notes store over it.
namespace orvane::brief_library {

using namespace library_fixtures;

// The transcript revision that the summaries of the tests name.
inline const std::string revisionId = uuid(90);

// The message of the failure, "ok" without one.
template <typename Call>
std::string failureOf(Call&& call) {
    try {
        call();
        return "ok";
    } catch (const CoreRPCFailure& failure) {
        return failure.message();
    }
}

class BriefLibraryTest : public LibraryTest {
protected:
    std::shared_ptr<MeetingLibraryStore> library = std::make_shared<MeetingLibraryStore>(
        rootText, files, revisions, [this] { return clock; }, [this] { return uuid(nextId++); });
    std::shared_ptr<MeetingNotesStore> notes = std::make_shared<MeetingNotesStore>(
        rootText, files, revisions, library, [this] { return clock; }, [this] { return uuid(nextId++); });

    // A reprocessing revision of the meeting with its own status and transcript.
    void writeRevision(const std::string& id, const std::string& revisionId, std::string_view status,
                       const JSValue& transcript) {
        const fs::path folder = meeting(id) / "transcript-revisions";
        fs::create_directories(folder);
        const JSValue revision(JSObject{{"schemaVersion", JSValue(1)},
                                        {"id", JSValue(revisionId)},
                                        {"meetingId", JSValue(id)},
                                        {"createdAt", JSValue("2026-03-01T12:00:00.000Z")},
                                        {"providerId", JSValue("apple-speech")},
                                        {"locale", JSValue("en-US")},
                                        {"status", JSValue(status)},
                                        {"segmentCount", JSValue(SavedTranscript::spokenSegmentCount(&transcript))},
                                        {"audio", json(R"([{"source":"microphone","sha256":")" + std::string(64, 'a') +
                                                       R"(","bytes":10,"offsetMs":0,"timingQuality":"approximate"}])")},
                                        {"transcript", transcript}});
        writeFile(folder / (revisionId + ".json"), TranscriptRevisionStore::printed(revision));
    }

    // A saved summary file of the meeting, normalized the way the store writes it.
    void writeSummary(const std::string& id, JSObject record) {
        const std::string summaryId = *record.get("id")->string();
        const JSValue normalized = MeetingSummaryRecords::parseSummary(JSValue(std::move(record)), id, summaryId);
        fs::create_directories(meeting(id) / "notes");
        writeFile(meeting(id) / "notes" / (summaryId + ".json"), normalized.pretty() + "\n");
    }
};

}  // namespace orvane::brief_library
