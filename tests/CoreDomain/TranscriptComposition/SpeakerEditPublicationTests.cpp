// A speaker label or passage correction is saved, then the transcript that
// shows it is published again: killed at any write of the two, the next
// stores that read the meeting agree on its speakers.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "ComposedLibraryTest.hpp"
#include "CoreDomain/Ports/CoreFileError.hpp"
#include "support/SpeakerFixtures.hpp"

namespace orvane::library_fixtures {
namespace {

namespace sf = speaker_fixtures;

// Every change a killed process no longer makes.
const std::set<std::string> changing = {"write",
                                        "writeAt",
                                        "truncate",
                                        "sync",
                                        "rename",
                                        "renameExclusive",
                                        "link",
                                        "remove",
                                        "removeBelow",
                                        "createExclusive",
                                        "createExclusiveBelow",
                                        "makeDirectory",
                                        "createDirectory",
                                        "setMode",
                                        "openReadWrite",
                                        "openAppend"};

// The stores and composition of a core started afresh on the folder.
struct FreshCore {
    std::shared_ptr<TranscriptRevisionStore> revisions;
    std::shared_ptr<MeetingLibraryStore> library;
    std::shared_ptr<MeetingSpeakersStore> speakers;
    std::unique_ptr<TranscriptComposition> composition;

    FreshCore(const std::string& root, const CoreDirectoryFileSystem& files, std::int64_t now,
              std::function<std::string()> makeID, TranscriptComposition::Republished republished = {}) {
        revisions = std::make_shared<TranscriptRevisionStore>(
            root, files, [now] { return now; }, makeID);
        library = std::make_shared<MeetingLibraryStore>(
            root, files, revisions, [now] { return now; }, makeID);
        speakers = std::make_shared<MeetingSpeakersStore>(root, files, library);
        composition = std::make_unique<TranscriptComposition>(
            root, files, library, revisions, speakers,
            std::make_shared<MeetingAnalysisStore<MeetingChaptersRecords>>(root, files, library),
            std::make_shared<MeetingAnalysisStore<MeetingTopicsRecords>>(root, files, library),
            [](const std::string&) -> JSValue { throw std::runtime_error("no audio here"); }, [now] { return now; },
            TranscriptComposition::BriefPassage{}, std::move(republished));
    }
};

class SpeakerEditPublicationTest : public ComposedLibraryTest {
protected:
    std::string attemptId = sf::speakerUUID(21);

    // The meeting afresh: A says the first passage and B the second, and
    // that attempt is published with the transcript.
    void publishedMeeting() {
        fs::remove_all(meeting(meetingId));
        writeMeeting(meetingId);
        FreshCore core = fresh();
        JSValue attempt = sf::attempt(attemptId, "completed",
                                      {sf::placedResult("r-mic", {"A", "B"}, {{"A", 0, 900}, {"B", 1000, 1900}})});
        attempt.object()->set("transcriptSha256", JSValue(savedDigest(meetingId)));
        core.speakers->update(meetingId, std::nullopt, [&](const JSValue& current) {
            return sf::edited(current, {"attempts", 0}, attempt);
        });
        ASSERT_TRUE(core.composition->publish(core.library->preparePublication(meetingId, std::nullopt), std::nullopt)
                        .published);
    }
    FreshCore fresh(TranscriptComposition::Republished republished = {}) {
        return FreshCore(
            rootText, files, clock, [this] { return uuid(nextId++); }, std::move(republished));
    }
    // The snapshot the meeting's manifest names as its current transcript.
    std::string publishedSnapshot() {
        const JSValue manifest = manifestOnDisk(meetingId);
        const JSValue* pointer = manifest["currentTranscript"];
        return pointer ? pointer->stringMemberCopy("transcriptSnapshotId").value_or("") : "";
    }
    static JSObject current(const std::string& meetingId) {
        return JSObject{{"meetingId", JSValue(meetingId)}, {"preferCurrent", JSValue(true)}};
    }
    // The published speakers of the current transcript: each speaker's label,
    // then each passage's speaker, as the meeting page shows them.
    static std::string shown(const JSObject& detail) {
        const JSValue* enrichment = detail.get("transcriptEnrichment");
        const JSValue* speakers = JSValue::memberOf(enrichment, "speakers");
        std::string out;
        for (const JSValue& speaker : JSValue::arrayOrEmpty(JSValue::memberOf(speakers, "speakers")))
            out += speaker.stringMemberCopy("label").value_or("?") + ";";
        for (const JSValue& annotation : JSValue::arrayOrEmpty(JSValue::memberOf(speakers, "annotations")))
            out += " " + annotation.stringMemberCopy("segmentId").value_or("?") + ":" +
                   annotation.stringMemberCopy("speakerId").value_or("none");
        return out;
    }
};

// Killed before each write of a rename and of a correction in turn: the
// names panel's record and the published transcript (read first by a search
// or by the meeting page) show the edit both or neither.
TEST_F(SpeakerEditPublicationTest, AnEditKilledAtAnyWriteLeavesOneAnswer) {
    ASSERT_EQ(meetingId, sf::fixtureMeetingId);
    struct Edit {
        const char* name;
        std::function<void(FreshCore&, const JSObject& published)> run;
    };
    const Edit edits[] = {
        {"rename",
         [&](FreshCore& core, const JSObject& published) {
             const JSValue* speakers = JSValue::memberOf(published.get("transcriptEnrichment"), "speakers");
             const JSValue& first = JSValue::arrayOrEmpty(JSValue::memberOf(speakers, "speakers")).at(0);
             core.speakers->updateLabel(meetingId, JSValue(0), JSValue(attemptId), *first["id"], JSValue("Ana"),
                                        "2026-03-01T13:00:00.000Z");
             // As the speaker service publishes a label of the published attempt.
             core.composition->publish(core.library->prepareRefresh(meetingId, std::nullopt, savedDigest(meetingId)),
                                       std::nullopt);
         }},
        {"correct",
         [&](FreshCore& core, const JSObject& published) {
             const JSValue* speakers = JSValue::memberOf(published.get("transcriptEnrichment"), "speakers");
             const JSValue& second = JSValue::arrayOrEmpty(JSValue::memberOf(speakers, "speakers")).at(1);
             const JSValue record = core.speakers->get(meetingId);
             JSObject correction{
                 {"attemptId", JSValue(attemptId)}, {"transcriptSha256", JSValue(savedDigest(meetingId))},
                 {"source", JSValue("microphone")}, {"segmentId", JSValue("1")},
                 {"startMs", JSValue(0)},           {"endMs", JSValue(900)},
                 {"speakerId", *second["id"]},      {"updatedAt", JSValue("2026-03-01T13:00:00.000Z")}};
             core.speakers->updateCorrection(meetingId, *record["version"], JSValue(0), JSValue(std::move(correction)),
                                             false);
             core.composition->publish(core.library->prepareRefresh(meetingId, std::nullopt, savedDigest(meetingId)),
                                       std::nullopt);
         }},
    };
    for (const Edit& edit : edits) {
        // First run to its end, then killed before each change in turn until
        // one runs to its end again.
        std::string before, after;
        for (int crashAt = -1;; ++crashAt) {
            SCOPED_TRACE(std::string(edit.name) + ", killed before change " + std::to_string(crashAt));
            publishedMeeting();
            if (HasFatalFailure()) return;
            std::mutex crashLock;
            int made = 0;
            bool crashed = false;
            {
                FreshCore core = fresh();
                const JSObject published = core.composition->get(current(meetingId));
                if (before.empty()) before = shown(published);
                files.hook = [&](const std::string& operation, const std::string&) {
                    std::lock_guard guard(crashLock);
                    if (crashAt < 0 || !changing.count(operation)) return;
                    if (made++ == crashAt) crashed = true;
                    if (crashed) throw CoreFileError(CoreFileError::unavailable);
                };
                try {
                    edit.run(core, published);
                } catch (...) {
                }
                files.hook = {};
            }
            // The next core: half the time a search reads the meeting first.
            FreshCore next = fresh();
            const bool edited = *next.speakers->get(meetingId).numberMember("labelVersion") == 1;
            const bool searchedFirst = crashAt % 2 != 0;
            if (searchedFirst) next.composition->search(JSObject{{"query", JSValue("hello")}}, [] { return false; });
            const std::string searched = publishedSnapshot();
            const std::string seen = shown(next.composition->get(current(meetingId)));
            if (crashAt < 0) {
                ASSERT_TRUE(edited);
                after = seen;
                ASSERT_NE(after, before);
                continue;
            }
            EXPECT_EQ(seen, edited ? after : before) << (edited ? "edited" : "not edited");
            // The search published it already; nothing is published again once it agrees.
            if (searchedFirst) {
                EXPECT_EQ(publishedSnapshot(), searched);
            }
            const std::string snapshot =
                *next.composition->get(current(meetingId)).stringMember("transcriptSnapshotId");
            EXPECT_EQ(*fresh().composition->get(current(meetingId)).stringMember("transcriptSnapshotId"), snapshot);
            if (!crashed) break;
        }
    }
}

// A label stored and its publication lost, as a kill between the two leaves
// them: the first read of the meeting shows the label and says it published
// the transcript again. With a second reader (the search's reading ahead on
// its own thread) committing that publication first, the library refuses the
// first reader's: it then shows the second one's instead of the stale one.
TEST_F(SpeakerEditPublicationTest, TheFirstReadAfterALostPublicationShowsTheLabel) {
    for (const bool rival : {false, true}) {
        SCOPED_TRACE(rival ? "another reader publishes first" : "alone");
        publishedMeeting();
        if (HasFatalFailure()) return;
        std::string before;
        std::string speakerId;
        {
            FreshCore core = fresh();
            const JSObject published = core.composition->get(current(meetingId));
            before = shown(published);
            const JSValue* speakers = JSValue::memberOf(published.get("transcriptEnrichment"), "speakers");
            speakerId = *JSValue::arrayOrEmpty(JSValue::memberOf(speakers, "speakers")).at(0)["id"]->string();
            core.speakers->updateLabel(meetingId, JSValue(0), JSValue(attemptId), JSValue(speakerId), JSValue("Ana"),
                                       "2026-03-01T13:00:00.000Z");
        }
        std::mutex told;
        std::vector<std::string> republished;
        const auto tell = [&](const std::string& id) {
            std::lock_guard guard(told);
            republished.push_back(id);
        };
        FreshCore first = fresh(tell);
        std::optional<FreshCore> second;
        if (rival) second.emplace(fresh(tell));
        bool raced = false;
        // Just before the first reader writes the manifest that would publish
        // its repair, the second reader's repair is committed.
        files.hook = [&](const std::string& operation, const std::string& target) {
            if (!second || raced || operation != "createExclusive" ||
                fs::path(target).filename().string().find(".manifest-") != 0)
                return;
            raced = true;
            EXPECT_NE(shown(second->composition->get(current(meetingId))), before);
        };
        const std::string seen = shown(first.composition->get(current(meetingId)));
        files.hook = {};
        EXPECT_EQ(raced, rival);
        EXPECT_NE(seen, before);
        EXPECT_NE(seen.find("Ana;"), std::string::npos) << seen;
        EXPECT_EQ(republished, std::vector<std::string>{meetingId});
        // Once published, a read publishes nothing again.
        const std::string snapshot = publishedSnapshot();
        EXPECT_EQ(shown(fresh(tell).composition->get(current(meetingId))), seen);
        EXPECT_EQ(publishedSnapshot(), snapshot);
        EXPECT_EQ(republished.size(), 1u);
    }
}

}  // namespace
}  // namespace orvane::library_fixtures
