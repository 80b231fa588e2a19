/*
 * Checks what a meeting's speaker state looks like, when it counts as stale, and how label edits
 * and passage corrections are accepted or refused. The base fixture writes a manifest and a
 * transcript to a temporary folder, reads the transcript digest back through the real library, and
 * lets a case place a speaker record beside them. A fresh service is then built over those files,
 * with lambdas standing in for audio, projection, clock and publishing. The digest ties it
 * together: attempts, corrections and requests carry it, so a case that rewrites the transcript
 * has to renew it before building them. The edit fixture adds request builders and collects what
 * the service publishes.
 */
#include "CoreDomain/Speakers/MeetingSpeakersService.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CoreDomain/Library/LibraryFixtures.hpp"
#include "CoreDomain/Library/MeetingLibraryStore.hpp"
#include "CoreDomain/Speakers/MeetingSpeakersError.hpp"
#include "CoreDomain/Speakers/MeetingSpeakersJob.hpp"
#include "CoreDomain/Speakers/MeetingSpeakersStore.hpp"
#include "CoreDomain/Transcripts/TranscriptRevisionStore.hpp"
#include "CorePlatform/Files/PosixCoreFileSystem.hpp"
#include "support/ChangedMembers.hpp"
#include "support/SpeakerFixtures.hpp"
#include "support/TempFiles.hpp"

namespace orvane::speaker_state_tests {
namespace {

namespace fs = std::filesystem;
namespace sf = speaker_fixtures;
using library_fixtures::uuid;

const std::string kMeeting = sf::fixtureMeetingId;
const std::string kAttempt = uuid(50);
const std::string kSpeakerA = sf::speakerKey("r-mic", "mic", "A");
const std::string kSpeakerB = sf::speakerKey("r-mic", "mic", "B");

// Walks one key at a time and gives a string as it is, anything else as compact JSON. A missing
// key gives "<absent>" while a key holding null gives "null", so cases can tell a member left out
// from one set to null.
std::string at(const JSValue& value, std::initializer_list<const char*> path) {
    const JSValue* found = &value;
    for (const char* key : path) {
        found = (*found)[key];
        if (found == nullptr) return "<absent>";
    }
    return found->string() ? *found->string() : found->compact();
}

// A real library meeting with two microphone passages (speaker A says the
// first, speaker B the second) and a speaker record placed by each case.
class MeetingSpeakersStateTest : public ::testing::Test {
protected:
    test::TempFolder folder{"orvane-speaker-state"};
    // Members are initialised in the order declared: canonical() needs the folder to exist, and
    // the stores below take root, files and each other. Moving one of them above what it uses
    // would hand over an object not yet constructed.
    std::string root = fs::canonical(folder.path()).string();
    PosixCoreFileSystem files;
    // Starts above the numbers the cases pass to uuid() themselves, all below 500, so a generated
    // id does not reuse one of those numbers.
    int nextId = 500;
    std::shared_ptr<TranscriptRevisionStore> revisions = std::make_shared<TranscriptRevisionStore>(
        root, files, [] { return std::int64_t{1'772'370'000'000}; }, [this] { return uuid(nextId++); });
    std::shared_ptr<MeetingLibraryStore> library = std::make_shared<MeetingLibraryStore>(
        root, files, revisions, [] { return std::int64_t{1'772'370'000'000}; }, [this] { return uuid(nextId++); });
    std::shared_ptr<MeetingSpeakersStore> store = std::make_shared<MeetingSpeakersStore>(root, files, library);
    // Handed out by the record lambda at the time of the call, so a case can set it between two
    // calls.
    std::optional<std::string> active;
    std::optional<JSValue> projected;  // what the echo projection stand-in answers
    // Digest of the original transcript as the library reports it. attempt(sha), correction() and
    // the edit requests use the value held when they are called.
    std::string sha;

    void SetUp() override {
        fs::create_directories(fs::path(root) / kMeeting);
        library_fixtures::writeFile(fs::path(root) / kMeeting / "manifest.json",
                                    JSValue(library_fixtures::manifestOf(kMeeting)).pretty());
        JSValue second = library_fixtures::segment("2", 1000, "Thanks, let us start.");
        library_fixtures::writeFile(
            fs::path(root) / kMeeting / "transcript.json",
            library_fixtures::transcriptOf(kMeeting, {library_fixtures::segment("1", 0, "Hi, I'm Sam Lee."), second})
                .compact());
        // The digest comes from the library and is not computed here, so it is the same value the
        // service will compare with. Both files have to be written before this read.
        sha = *library->read(kMeeting, "original", std::nullopt).detail.get("transcriptSha256")->string();
    }

    // Gives a new service on each call over the same stores, so what a later call shows of an
    // earlier edit has gone through the store. The lambdas capture the fixture and must not be
    // called after it is gone.
    MeetingSpeakersService service() {
        MeetingSpeakersService::Sources sources;
        sources.record = [this](const std::string& id) { return std::pair(store->get(id), active); };
        sources.store = store;
        sources.detail = [this](const std::string& id, const std::optional<std::string>& revision) {
            // A given revision id selects the "revision" read, none the "original" one. An id the
            // library does not know fails inside this lambda, which is how the unreadable revision
            // case below comes about.
            return JSValue(library->read(id, revision ? "revision" : "original", revision).detail);
        };
        // The return type is spelled out because a body that only throws would be deduced as void,
        // which does not fit a port that returns a JSValue.
        sources.revision = [](const std::string&, const std::string&) -> JSValue { throw std::runtime_error("none"); };
        sources.inspectAudio = [](const std::string&) -> JSValue { throw std::runtime_error("no audio"); };
        sources.publish = [](const MeetingSpeakersService::Change&) {};
        sources.nowMs = [] { return std::int64_t{1'772'370'000'000}; };
        // Ignores its arguments and answers with the member as it stands at the call. An empty
        // optional means that no projection exists.
        sources.echoProjection = [this](const JSValue&, const JSValue::Array&, const MeetingSpeakersService::Inspect&,
                                        const MeetingSpeakersService::MatchesAudio&) { return projected; };
        sources.sameAudioInput = MeetingSpeakersJob::sameAudioInput;
        return MeetingSpeakersService(std::move(sources));
    }

    // The completed attempt of the two passages; a third speaker C speaks
    // only outside them.
    JSValue attempt(const std::string& transcriptSha) const {
        // Passage "1" starts at 0 and passage "2" at 1000, so A's 0 to 900 falls on the first and
        // B's 1000 to 1900 on the second. C's 5000 to 6000 touches neither, which makes C a
        // speaker without a passage.
        JSValue result =
            sf::placedResult("r-mic", {"A", "B", "C"}, {{"A", 0, 900}, {"B", 1000, 1900}, {"C", 5000, 6000}});
        JSValue value = sf::attempt(kAttempt, "completed", {result}, {sf::track("mic", "microphone", 0, 60'000)});
        // The attempt belongs to the transcript with this digest. Passing anything other than sha
        // gives an attempt made for a different text.
        value.object()->set("transcriptSha256", JSValue(transcriptSha));
        return value;
    }
    // The times are stored with the correction and have to agree with the passage: 1000 to 1900
    // fits segment "2", while a start of 1001 does not. The speaker is a JSValue so that null can
    // be given for an unknown one.
    JSValue correction(const std::string& segment, double startMs, double endMs, const JSValue& speaker) const {
        JSValue value = sf::correction(kAttempt, segment);
        value.object()->set("transcriptSha256", JSValue(sha));
        value.object()->set("startMs", JSValue(startMs));
        value.object()->set("endMs", JSValue(endMs));
        value.object()->set("speakerId", speaker);
        return value;
    }
    // Writes the file directly and not through the store, so a case can also place a record with
    // damaged members. A second call replaces the first record.
    void place(const JSValue& record) const {
        library_fixtures::writeFile(fs::path(root) / kMeeting / MeetingSpeakersStore::filename, record.pretty() + "\n");
    }
};

TEST_F(MeetingSpeakersStateTest, MeetingWithoutRecordShowsTheEmptyRecord) {
    const JSValue state = service().state(kMeeting, std::nullopt);
    // Comparing the whole key list fixes the order too, and shows that no "projection" member
    // appears when nothing was projected.
    EXPECT_EQ(state.object()->keys(),
              (std::vector<std::string>{"schemaVersion", "meetingId", "version", "labelVersion", "labels", "attempts",
                                        "suggestion", "speakers", "annotations", "stale", "activeAttemptId"}));
    EXPECT_EQ(at(state, {"suggestion"}), "null");
    EXPECT_EQ(at(state, {"speakers"}), "[]");
    EXPECT_EQ(at(state, {"annotations"}), "[]");
    EXPECT_EQ(at(state, {"stale"}), "false");
    EXPECT_EQ(at(state, {"activeAttemptId"}), "null");
    // No record file exists here either, yet the active attempt is shown: it comes beside the
    // record from the record port, not out of the file.
    active = uuid(77);
    EXPECT_EQ(at(service().state(kMeeting, std::nullopt), {"activeAttemptId"}), uuid(77));
}

TEST_F(MeetingSpeakersStateTest, Outcomes) {
    struct Row {
        const char* name;
        // Builds the record only when its row runs, just before it is placed.
        std::function<JSValue()> record;
        std::optional<std::string> revision;
        std::function<void(const JSValue& state)> check;
    };
    // The attempt matches the current transcript, so whatever makes such a row stale comes from
    // its corrections or from the revision asked for.
    const auto annotated = [this](JSValue::Array labels, std::optional<JSValue::Array> corrections) {
        return sf::record({attempt(sha)}, std::move(labels), std::move(corrections));
    };
    // A stale state still offers the attempt as its suggestion, but lists no speakers or
    // annotations, since these could not be matched to the transcript shown.
    const auto staleAndEmpty = [](const JSValue& state) {
        EXPECT_EQ(at(state, {"stale"}), "true");
        EXPECT_EQ(at(state, {"speakers"}), "[]");
        EXPECT_EQ(at(state, {"annotations"}), "[]");
        EXPECT_EQ(at(state, {"suggestion", "id"}), kAttempt);
        EXPECT_EQ(at(state, {"projection"}), "<absent>");
    };
    // The last three rows reach the same stale answer by different ways: a correction starting at
    // 1001 where the passage starts at 1000, an attempt with another digest, and a revision id
    // that the library cannot read.
    const std::vector<Row> rows = {
        {"annotated: a self-introduction names its speaker", [&] { return annotated({}, std::nullopt); }, std::nullopt,
         [&](const JSValue& state) {
             EXPECT_EQ(at(state, {"stale"}), "false");
             const auto& speakers = *state["speakers"]->array();
             // C is counted although it speaks in no passage; only a projected attempt drops such
             // speakers. The assertion must come before the indexing below, and on failure it
             // leaves this lambda only, so the remaining rows still run.
             ASSERT_EQ(speakers.size(), 3u);
             EXPECT_EQ(speakers[0].object()->keys(),
                       (std::vector<std::string>{"id", "resultId", "trackId", "source", "providerSpeakerId", "label",
                                                 "attemptId", "edited", "stale", "introduction"}));
             EXPECT_EQ(at(speakers[0], {"label"}), "Sam Lee");
             EXPECT_EQ(at(speakers[0], {"introduction"}), R"({"segmentId":"1","startMs":0})");
             EXPECT_EQ(at(speakers[1], {"label"}), "Speaker 2");
             EXPECT_EQ(at(speakers[1], {"edited"}), "false");
             const auto& annotations = *state["annotations"]->array();
             ASSERT_EQ(annotations.size(), 2u);
             EXPECT_EQ(at(annotations[0], {"speakerId"}), kSpeakerA);
             EXPECT_EQ(at(annotations[1], {"speakerId"}), kSpeakerB);
         }},
        {"a label wins over the introduction",
         [&] { return annotated({sf::label(kAttempt, kSpeakerA, "Ana")}, std::nullopt); }, std::nullopt,
         [&](const JSValue& state) {
             const JSValue& first = (*state["speakers"]->array())[0];
             EXPECT_EQ(at(first, {"label"}), "Ana");
             EXPECT_EQ(at(first, {"edited"}), "true");
             // With a label set by hand the introduction member is left out altogether, not set to
             // null.
             EXPECT_EQ(at(first, {"introduction"}), "<absent>");
         }},
        {"a correction without a speaker makes the passage unknown",
         [&] { return annotated({}, JSValue::Array{correction("2", 1000, 1900, JSValue(nullptr))}); }, std::nullopt,
         [&](const JSValue& state) {
             const JSValue& second = (*state["annotations"]->array())[1];
             EXPECT_EQ(at(second, {"status"}), "unknown");
             EXPECT_EQ(at(second, {"speakerId"}), "null");
             EXPECT_EQ(at(second, {"edited"}), "true");
             // A correction that agrees with its passage in id and times changes only that passage
             // and leaves the state current.
             EXPECT_EQ(at(state, {"stale"}), "false");
         }},
        {"a correction whose start moved makes the state stale",
         [&] { return annotated({}, JSValue::Array{correction("2", 1001, 1900, JSValue(kSpeakerA))}); }, std::nullopt,
         staleAndEmpty},
        {"an attempt made for another transcript is stale without projection",
         [&] { return sf::record({attempt(sf::fingerprint('a'))}); }, std::nullopt, staleAndEmpty},
        {"a revision the library cannot read keeps the candidate", [&] { return annotated({}, std::nullopt); },
         uuid(98), staleAndEmpty},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        place(row.record());
        // An unexpected error is reported under the row's name and the loop goes on, where an
        // escaping exception would end the whole test.
        try {
            row.check(service().state(kMeeting, row.revision));
        } catch (const MeetingSpeakersError& error) {
            ADD_FAILURE() << error.message();
        }
    }
}

TEST_F(MeetingSpeakersStateTest, RecordFailures) {
    place(sf::record({attempt(sha)}));
    // Only the record port is filled, so these errors have to arise from the record alone, before
    // a transcript is asked for. An exception of another type passes the catch and fails the test.
    const auto failure = [&](std::function<std::pair<JSValue, std::optional<std::string>>(const std::string&)> record) {
        MeetingSpeakersService::Sources given;
        given.record = std::move(record);
        try {
            MeetingSpeakersService(given).state(kMeeting, std::nullopt);
        } catch (const MeetingSpeakersError& error) {
            return error.message();
        }
        return std::string();
    };
    // This record is built with uuid(2) in place of the helper's default id. It gets the general
    // message, whereas the negative version below is reported as invalid data.
    EXPECT_EQ(failure([&](const std::string&) {
                  return std::pair(sf::record({}, {}, std::nullopt, 1, 0, uuid(2)), std::optional<std::string>());
              }),
              MeetingSpeakersJob::couldNotFinishMessage);
    JSValue broken = sf::record({attempt(sha)});
    broken.object()->set("version", JSValue(-1));
    EXPECT_EQ(failure([&](const std::string&) { return std::pair(broken, std::optional<std::string>()); }),
              MeetingSpeakersStore::invalidDataMessage);
    // The store's own error passes unchanged.
    EXPECT_EQ(failure([](const std::string&) -> std::pair<JSValue, std::optional<std::string>> {
                  throw MeetingSpeakersError(MeetingSpeakersStore::storageMessage);
              }),
              MeetingSpeakersStore::storageMessage);
}

TEST_F(MeetingSpeakersStateTest, ProjectedAttemptListsOnlySpeakersWithPassages) {
    // A stored correction revision of the transcript, shown through the
    // projection stand-in with the original's attempt.
    place(sf::record({attempt(sha)}));
    // The attempt still carries the original's digest, while the transcript shown will carry
    // another. That difference is what makes it a reused attempt.
    projected = attempt(sha);
    // The detail port answers the original transcript as if it were a revision.
    auto detailed = [this](const std::string& id, const std::optional<std::string>&) {
        JSObject detail = library->read(id, "original", std::nullopt).detail;
        // Only the revision id and the digest are replaced. The passages and their times stay
        // those of the original, so the attempt's turns still fall on them.
        detail.set("transcriptRevisionId", JSValue(uuid(60)));
        detail.set("transcriptSha256", JSValue(sf::fingerprint('9')));
        return JSValue(std::move(detail));
    };
    // Store, revision, publish and clock stay unset, as the state is worked out here from the
    // ports given below.
    MeetingSpeakersService::Sources withRevision;
    withRevision.record = [this](const std::string& id) { return std::pair(store->get(id), active); };
    withRevision.detail = detailed;
    withRevision.inspectAudio = [](const std::string&) -> JSValue { throw std::runtime_error("no audio"); };
    withRevision.echoProjection = [this](const JSValue&, const JSValue::Array&, const MeetingSpeakersService::Inspect&,
                                         const MeetingSpeakersService::MatchesAudio&) { return projected; };
    withRevision.sameAudioInput = MeetingSpeakersJob::sameAudioInput;
    const JSValue state = MeetingSpeakersService(withRevision).state(kMeeting, uuid(60));
    EXPECT_EQ(at(state, {"stale"}), "false");
    // The outer digest is that of the revision shown, and reusedFrom names the transcript the
    // attempt was made for. The compact text is compared whole, so the order of the keys counts.
    EXPECT_EQ(at(state, {"projection"}), R"({"transcriptRevisionId":")" + uuid(60) + R"(","transcriptSha256":")" +
                                             sf::fingerprint('9') + R"(","reusedFrom":{"transcriptSha256":")" + sha +
                                             R"("}})");
    const auto& speakers = *state["speakers"]->array();
    ASSERT_EQ(speakers.size(), 2u);  // C speaks in no passage
    EXPECT_EQ(at(speakers[0], {"id"}), kSpeakerA);
    EXPECT_EQ(at(speakers[1], {"id"}), kSpeakerB);

    // Without a projection the same revision is stale.
    projected.reset();
    // The lambda reads the member when called, so the reset takes effect here. The attempt's
    // digest then no longer matches the revision and nothing bridges the two.
    EXPECT_EQ(at(MeetingSpeakersService(withRevision).state(kMeeting, uuid(60)), {"stale"}), "true");
}

// The record and the transcript can be edited by hand: each member taken
// out or of another kind is refused or shown, never followed past its end.
TEST_F(MeetingSpeakersStateTest, EveryMemberOfTheRecordOrTranscriptChangedStillGetsAnAnswer) {
    // Holds a label and a correction besides the attempt, so that their members are there to be
    // changed as well.
    const JSValue record = sf::record({attempt(sha)}, {sf::label(kAttempt, kSpeakerA, "Ana")},
                                      JSValue::Array{correction("2", 1000, 1900, JSValue(kSpeakerB))});
    // Either a state or a MeetingSpeakersError counts as an answer. An exception of another type
    // is not caught and fails the test.
    const auto answers = [&](const std::string& name) {
        SCOPED_TRACE(name);
        try {
            service().state(kMeeting, std::nullopt);
        } catch (const MeetingSpeakersError&) {
        }
    };
    for (const test::ChangedMember& changed : test::changedMembers(record)) {
        place(changed.value);
        answers("record " + changed.name);
    }
    // The valid record goes back first, so in the second loop the transcript is the only file that
    // differs.
    place(record);
    const fs::path transcript = fs::path(root) / kMeeting / "transcript.json";
    const std::string written = library_fixtures::readFile(transcript);
    for (const test::ChangedMember& changed : test::changedMembers(JSValue::parse(written))) {
        library_fixtures::writeFile(transcript, changed.value.compact());
        answers("transcript " + changed.name);
    }
    // The text is put back exactly as it was read, so the digest agrees with the attempt again.
    // The check that follows shows that record and transcript were valid before they were changed.
    library_fixtures::writeFile(transcript, written);
    EXPECT_EQ(at(service().state(kMeeting, std::nullopt), {"stale"}), "false");
}

}  // namespace
}  // namespace orvane::speaker_state_tests

namespace orvane::speaker_state_tests {
namespace {

// --- Label edits and passage corrections ---

class MeetingSpeakersEditTest : public MeetingSpeakersStateTest {
protected:
    // Kept in order of publishing and shared by all services of one case, so the expected counts
    // add up over several calls.
    std::vector<MeetingSpeakersService::Change> published;

    // Differs from service() in that publishing is recorded, and the revision and echo projection
    // ports are left unset because the edits here concern the original transcript.
    MeetingSpeakersService editing() {
        MeetingSpeakersService::Sources sources;
        sources.record = [this](const std::string& id) { return std::pair(store->get(id), active); };
        sources.store = store;
        sources.detail = [this](const std::string& id, const std::optional<std::string>& revision) {
            return JSValue(library->read(id, revision ? "revision" : "original", revision).detail);
        };
        sources.inspectAudio = [](const std::string&) -> JSValue { throw std::runtime_error("no audio"); };
        sources.publish = [this](const MeetingSpeakersService::Change& change) { published.push_back(change); };
        sources.nowMs = [] { return std::int64_t{1'772'370'000'000}; };
        sources.sameAudioInput = MeetingSpeakersJob::sameAudioInput;
        return MeetingSpeakersService(std::move(sources));
    }
    // The defaults fit a newly placed record, whose label version is 0. The expected version is a
    // JSValue so that fractions and text can be sent too.
    JSValue labelRequest(JSValue expected = JSValue(0), std::string attemptId = kAttempt) const {
        return JSObject{{"meetingId", JSValue(kMeeting)},
                        {"attemptId", JSValue(attemptId)},
                        {"speakerId", JSValue(kSpeakerA)},
                        {"label", JSValue("Ana")},
                        {"expectedLabelVersion", std::move(expected)}};
    }
    // By default a valid request that moves passage "2" from B to A. The digest is read at the
    // call, so a request must be built after the transcript has been rewritten, not before.
    JSValue correctionRequest(std::function<void(JSObject&)> change = {}) const {
        JSObject request{{"meetingId", JSValue(kMeeting)},    {"transcriptSha256", JSValue(sha)},
                         {"attemptId", JSValue(kAttempt)},    {"source", JSValue("microphone")},
                         {"segmentId", JSValue("2")},         {"speakerId", JSValue(kSpeakerA)},
                         {"expectedLabelVersion", JSValue(0)}};
        // An empty std::function tests false; calling it would throw std::bad_function_call.
        if (change) change(request);
        return JSValue(std::move(request));
    }
    template <typename Call>
    std::string failure(Call&& call) {
        try {
            call();
        } catch (const MeetingSpeakersError& error) {
            return error.message();
        }
        return "";
    }
};

TEST_F(MeetingSpeakersEditTest, LabelEdits) {
    place(sf::record({attempt(sha)}));
    const JSValue state = editing().update(labelRequest());
    EXPECT_EQ(at(state, {"labelVersion"}), "1");
    EXPECT_EQ(at((*state["speakers"]->array())[0], {"label"}), "Ana");
    ASSERT_EQ(published.size(), 1u);
    // A label edit publishes the attempt it belongs to as the last value, while a passage
    // correction publishes none there.
    EXPECT_EQ(published[0], (MeetingSpeakersService::Change{kMeeting, sha, std::nullopt, kAttempt}));

    struct Row {
        const char* name;
        JSValue request;
        std::string message;
    };
    // The edit above raised the label version from 0 to 1, so the malformed requests start from 1
    // and are not refused merely for being out of date. The last row sends 0 on purpose.
    JSValue extra = labelRequest(JSValue(1));
    extra.object()->set("root", JSValue("/tmp"));
    JSValue notText = labelRequest(JSValue(1));
    notText.object()->set("label", JSValue(3));
    // 9'007'199'254'740'992 is 2 to the power of 53, one more than the largest integer below which
    // a double still tells all whole numbers apart. It is refused although it has no fraction.
    const std::vector<Row> rows = {
        {"attempt not in the record", labelRequest(JSValue(1), uuid(99)), MeetingSpeakersStore::invalidDataMessage},
        {"fractional version", labelRequest(JSValue(1.5)), MeetingSpeakersStore::invalidLabelMessage},
        {"negative fraction", labelRequest(JSValue(-0.5)), MeetingSpeakersStore::invalidLabelMessage},
        {"beyond safe integers", labelRequest(JSValue(9'007'199'254'740'992.0)),
         MeetingSpeakersStore::invalidLabelMessage},
        {"version as text", labelRequest(JSValue("1")), MeetingSpeakersStore::invalidLabelMessage},
        {"label not text", notText, MeetingSpeakersStore::invalidLabelMessage},
        {"attempt id not a UUID", labelRequest(JSValue(1), "attempt-1"),
         MeetingSpeakersService::invalidIdentifierMessage},
        {"extra key", extra, MeetingSpeakersService::invalidRequestMessage},
        {"stale label version", labelRequest(JSValue(0)), "<store>"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        const std::string message = failure([&] { editing().update(row.request); });
        // The marker is not a message: this row asks only that the edit is refused and leaves the
        // wording to the store.
        if (row.message == "<store>") {
            EXPECT_NE(message, "");
        } else {
            EXPECT_EQ(message, row.message);
        }
    }
    // A refused edit neither publishes nor writes. The version is read from the store itself, not
    // from a returned state.
    EXPECT_EQ(published.size(), 1u);
    EXPECT_EQ(at(store->get(kMeeting), {"labelVersion"}), "1");
}

TEST_F(MeetingSpeakersEditTest, PassageCorrections) {
    place(sf::record({attempt(sha)}));
    // The two messages separate two stages: a request with a malformed member is invalid, while a
    // well-formed one that does not fit the state shown reports a changed passage.
    const std::string invalid = MeetingSpeakersStore::invalidCorrectionMessage;
    const std::string changed = MeetingSpeakersService::passageChangedMessage;
    struct Row {
        const char* name;
        std::function<void(JSObject&)> change;
        std::string message;
    };
    // The pairs around a limit show that it is inclusive. A segment id of 201 units fails the form
    // check; one of 200 passes it and is refused later because no passage has that id. Speaker ids
    // do the same at 701 and 700. A revision id of null is refused, whereas leaving the key out is
    // allowed.
    const std::vector<Row> rows = {
        {"segment id of 201 units", [](JSObject& r) { r.set("segmentId", JSValue(std::string(201, 's'))); }, invalid},
        {"segment id of 200 units passes the check",
         [](JSObject& r) { r.set("segmentId", JSValue(std::string(200, 's'))); }, changed},
        {"speaker id of 701 units", [](JSObject& r) { r.set("speakerId", JSValue(std::string(701, 'x'))); }, invalid},
        {"speaker id of 700 units passes the check",
         [](JSObject& r) { r.set("speakerId", JSValue(std::string(700, 'x'))); }, changed},
        {"reset as text", [](JSObject& r) { r.set("reset", JSValue("true")); }, invalid},
        {"fractional label version", [](JSObject& r) { r.set("expectedLabelVersion", JSValue(1.5)); }, invalid},
        {"digest in capitals", [&](JSObject& r) { r.set("transcriptSha256", JSValue(std::string(64, 'A'))); }, invalid},
        {"other source", [](JSObject& r) { r.set("source", JSValue("speaker")); }, invalid},
        {"revision null", [](JSObject& r) { r.set("transcriptRevisionId", JSValue(nullptr)); },
         MeetingSpeakersService::invalidIdentifierMessage},
        {"extra key", [](JSObject& r) { r.set("root", JSValue("/tmp")); },
         MeetingSpeakersService::invalidRequestMessage},
        {"unknown speaker", [](JSObject& r) { r.set("speakerId", JSValue(sf::speakerKey("r-mic", "mic", "Z"))); },
         changed},
        {"another attempt than the shown one", [](JSObject& r) { r.set("attemptId", JSValue(uuid(51))); }, changed},
        {"another transcript digest", [](JSObject& r) { r.set("transcriptSha256", JSValue(sf::fingerprint('e'))); },
         changed},
    };
    // The rows share one record and expect label version 0, which holds only as long as none of
    // them writes anything.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        EXPECT_EQ(failure([&] { editing().assign(correctionRequest(row.change)); }), row.message);
    }
    EXPECT_TRUE(published.empty());

    // A correction to A, then its reset: both written and published.
    JSValue state = editing().assign(correctionRequest());
    EXPECT_EQ(at((*state["annotations"]->array())[1], {"speakerId"}), kSpeakerA);
    EXPECT_EQ(at((*state["annotations"]->array())[1], {"edited"}), "true");
    // Copied out before state is assigned again, and taken from the answer because the next
    // request has to name the version that the first correction left behind.
    const JSValue labelVersion = *state["labelVersion"];
    state = editing().assign(correctionRequest([&](JSObject& r) {
        // The request still names speaker A. With reset set that choice is not applied, and the
        // passage returns to B, the speaker the attempt gave it.
        r.set("reset", JSValue(true));
        r.set("expectedLabelVersion", labelVersion);
    }));
    // The reset hands null to the store, which drops the correction.
    EXPECT_EQ(at((*state["annotations"]->array())[1], {"speakerId"}), kSpeakerB);
    // An annotation without a correction has no "edited" member at all, unlike a speaker, which
    // shows false.
    EXPECT_EQ(at((*state["annotations"]->array())[1], {"edited"}), "<absent>");
    ASSERT_EQ(published.size(), 2u);
    EXPECT_EQ(published[1], (MeetingSpeakersService::Change{kMeeting, sha, std::nullopt, std::nullopt}));
}

TEST_F(MeetingSpeakersEditTest, CorrectionsOfPassagesThatNoLongerFitAreRefused) {
    // Rewrites the transcript, then renews the digest, then places an attempt carrying it. In this
    // order attempt and request both match the new text, so a refusal comes from the passage
    // itself and not from an old digest.
    const auto transcriptWith = [this](JSValue second) {
        library_fixtures::writeFile(
            fs::path(root) / kMeeting / "transcript.json",
            library_fixtures::transcriptOf(kMeeting, {library_fixtures::segment("1", 0, "Hi, I'm Sam Lee."), second})
                .compact());
        sha = *library->read(kMeeting, "original", std::nullopt).detail.get("transcriptSha256")->string();
        place(sf::record({attempt(sha)}));
    };
    struct Row {
        const char* name;
        std::function<void()> arrange;
    };
    const std::vector<Row> rows = {
        {"not final", [&] { transcriptWith(library_fixtures::segment("2", 1000, "Thanks.", false)); }},
        {"blank", [&] { transcriptWith(library_fixtures::segment("2", 1000, "   ")); }},
        {"start equal to end",
         [&] {
             JSValue second = library_fixtures::segment("2", 1000, "Thanks.");
             // Start and end are both 1000, a passage with no length.
             second.object()->set("endMs", JSValue(1000));
             transcriptWith(second);
         }},
        {"stale state",
         [&] {
             transcriptWith(library_fixtures::segment("2", 1000, "Thanks, let us start."));
             // Replaces the record just placed. The correction says that passage "1" starts at 5,
             // but it starts at 0, so the whole state is stale and even the sound passage "2"
             // cannot be corrected.
             place(sf::record({attempt(sha)}, {}, JSValue::Array{correction("1", 5, 900, JSValue(kSpeakerB))}));
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        // Has to run before the request is built, since it changes the digest that the request
        // carries.
        row.arrange();
        std::string message;
        try {
            editing().assign(correctionRequest());
        } catch (const MeetingSpeakersError& error) {
            message = error.message();
        }
        EXPECT_EQ(message, MeetingSpeakersService::passageChangedMessage);
    }
    EXPECT_TRUE(published.empty());
}

TEST(MeetingSpeakersDependsOnAttempt, FollowsReusedSourcesAndEndsOnCycles) {
    // Gives an attempt only the members this check needs: its id and, under recovery, the attempts
    // whose results it reused.
    const auto attemptReusing = [](const std::string& id, std::vector<std::string> reused) {
        JSValue::Array entries;
        for (const std::string& from : reused) entries.push_back(JSObject{{"attemptId", JSValue(from)}});
        return JSValue(JSObject{{"id", JSValue(id)}, {"recovery", JSObject{{"reusedSources", JSValue(entries)}}}});
    };
    // The suggestion a reuses b, and b reuses both a and c, so following the sources leads back to
    // a.
    const JSValue cycle = JSObject{
        {"attempts",
         JSValue(JSValue::Array{attemptReusing("a", {"b"}), attemptReusing("b", {"a", "c"}), attemptReusing("c", {})})},
        {"suggestion", attemptReusing("a", {"b"})}};
    EXPECT_TRUE(MeetingSpeakersService::dependsOnAttempt(&cycle, "a"));
    // c is reached only through b, so looking at the suggestion's own sources would not be enough.
    // The search for d below finds nothing and must still end in spite of the loop between a and
    // b.
    EXPECT_TRUE(MeetingSpeakersService::dependsOnAttempt(&cycle, "c"));
    EXPECT_FALSE(MeetingSpeakersService::dependsOnAttempt(&cycle, "d"));
    EXPECT_FALSE(MeetingSpeakersService::dependsOnAttempt(nullptr, "a"));
    // A record with no attempts and a null suggestion depends on nothing, the same answer as for a
    // null pointer.
    const JSValue none = JSObject{{"attempts", JSValue(JSValue::Array{})}, {"suggestion", JSValue(nullptr)}};
    EXPECT_FALSE(MeetingSpeakersService::dependsOnAttempt(&none, "a"));
}

}  // namespace
}  // namespace orvane::speaker_state_tests
