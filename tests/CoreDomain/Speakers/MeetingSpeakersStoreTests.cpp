/*
 * Exercises the speaker record kept beside a meeting's manifest, from its empty form through
 * writes, labels, corrections and refusals, against a real temporary folder. The fixture wires
 * revisions, library and store to one folder, one file system object and one number counter. A
 * change is usually a body function that receives the current record and returns the next one, and
 * refusals are compared by message through a helper. Tables of cases often run against the same
 * stored record, so an accepted row raises the versions that later rows must name. File system
 * hooks slip in changes between the steps of a read or write, and tests that go on afterwards
 * clear the hook first.
 */
#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "CoreDomain/Library/LibraryFixtures.hpp"
#include "CoreDomain/Speakers/MeetingSpeakersStore.hpp"
#include "CoreJS/JSONParseError.hpp"
#include "support/SpeakerFixtures.hpp"

namespace orvane {
namespace {

using namespace library_fixtures;
using namespace speaker_fixtures;
using Store = MeetingSpeakersStore;

// The message of the MeetingSpeakersError a call throws, "" when it returns.
template <typename Call>
std::string speakersMessage(Call&& call) {
    try {
        call();
    } catch (const MeetingSpeakersError& error) {
        // Each refusal checked through this helper also has to carry this code and count as not
        // unavailable, so the tables below need to compare nothing but the message.
        EXPECT_EQ(error.rpcCode(), -32000);
        EXPECT_FALSE(error.unavailable());
        return error.message();
    }
    // The empty string stands for success, which is why accepted rows in the tables expect "". An
    // exception of another type is not caught here and fails the test.
    return "";
}

// A library in /tmp with one meeting (fixtureMeetingId) and its speaker store.
class SpeakerStoreTest : public ::testing::Test {
protected:
    // Members are built from top to bottom and destroyed in reverse. The folder comes first
    // because root is taken from it, and it outlives the stores that work inside it.
    test::TempFolder folder{"orvane-speakers"};
    std::string root = folder.path().string();
    test::DelegatingFileSystem files;
    // The lambdas below read this member when they are called, so a new value would reach stores
    // that already exist.
    std::int64_t clock = 1'772'370'000'000;
    // One counter feeds revision ids, library ids and temporary names, so no number is handed out
    // twice. Starting at 700 keeps it clear of the small numbers the tests pass to speakerUUID,
    // such as 2, 5, 10, 11 and 12.
    int nextId = 700;
    std::shared_ptr<TranscriptRevisionStore> revisions = std::make_shared<TranscriptRevisionStore>(
        root, files, [this] { return clock; }, [this] { return speakerUUID(nextId++); });
    std::shared_ptr<MeetingLibraryStore> library = std::make_shared<MeetingLibraryStore>(
        root, files, revisions, [this] { return clock; }, [this] { return speakerUUID(nextId++); });
    // The last argument supplies the changing part of temporary names. The tests find such files
    // by the prefix ".meeting-speakers-", not by this part.
    Store store{root, files, library, [this] { return "tmp-" + std::to_string(nextId++); }};
    const std::string& id = fixtureMeetingId;
    // Ids for attempts. Fixed values let a test name an attempt again in labels and corrections.
    const std::string a = speakerUUID(10);
    const std::string b = speakerUUID(11);

    // Writes a manifest but no speaker record, so a test starts from the state in which the record
    // has never been stored.
    void SetUp() override { writeMeetingFolder(folder.path(), id); }

    static void writeMeetingFolder(const fs::path& libraryRoot, const std::string& meetingId) {
        fs::create_directories(libraryRoot / meetingId);
        // The exact bytes matter to one test, which rewrites the manifest with one more newline to
        // change the file while its JSON stays equal.
        writeFile(libraryRoot / meetingId / "manifest.json", JSValue(manifestOf(meetingId)).pretty() + "\n");
    }
    fs::path side() const { return folder.path() / id / "meeting-speakers.json"; }
    // Lists leftovers of interrupted writes directly inside the meeting folder. Tests expect it to
    // be empty after success and after failure alike.
    std::vector<std::string> temporaries() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder.path() / id)) {
            if (entry.path().filename().string().starts_with(".meeting-speakers-"))
                names.push_back(entry.path().filename());
        }
        return names;
    }
    // Stores the record as it is, without the store's checks.
    void place(const JSValue& record) { writeFile(side(), record.pretty() + "\n"); }
    // A body that appends an attempt.
    static Store::Body appending(JSValue attemptValue) {
        // The attempt is captured by value, so the body stays usable after the caller's argument
        // is gone. The index equals the current length: with two attempts stored the new one goes
        // to index 2, one past the last.
        return [attemptValue](const JSValue& current) {
            return edited(current, {"attempts", static_cast<int>(current["attempts"]->array()->size())}, attemptValue);
        };
    }
    // Returns the record unchanged. The store still writes it and raises the version, which makes
    // this the smallest possible update.
    static JSValue same(const JSValue& current) { return current; }
};

// --- The store ---

TEST_F(SpeakerStoreTest, EmptyRecordAndFirstWrite) {
    // With no file on disk the store answers with an empty record at version 0. The next check
    // shows that reading it does not create the file.
    EXPECT_EQ(store.get(id).compact(), R"({"schemaVersion":1,"meetingId":")" + id +
                                           R"(","version":0,"labelVersion":0,"labels":[],"attempts":[]})");
    EXPECT_FALSE(fs::exists(side()));
    // Passing std::nullopt as the expected version asks for no comparison, so this form works
    // whatever version is stored.
    const JSValue written = store.update(id, std::nullopt, appending(attempt(a)));
    // The first write goes from 0 to 1. A plain update leaves labelVersion at 0, since that
    // counter follows labels and corrections.
    EXPECT_EQ((*written["version"]).number(), 1.0);
    EXPECT_EQ((*written["labelVersion"]).number(), 0.0);
    // The key stays absent until a correction operation has run. An empty list would be a
    // different record.
    EXPECT_FALSE(written.object()->has("corrections"));
    // The returned record is exactly what was stored: its pretty form plus one newline. The size
    // limit test counts that newline too.
    EXPECT_EQ(readFile(side()), written.pretty() + "\n");
    EXPECT_TRUE(readFile(side()).starts_with("{\n  \"schemaVersion\": 1,\n  \"meetingId\": "));
    EXPECT_EQ(store.get(id).compact(), written.compact());
    EXPECT_TRUE(temporaries().empty());
}

TEST_F(SpeakerStoreTest, ExpectedVersions) {
    store.update(id, std::nullopt, appending(attempt(a)));
    // Raises the version to 2, so that version 1 can serve below as a well-formed but outdated
    // expectation.
    store.update(id, std::nullopt, same);  // version 2
    struct Case {
        const char* name;
        JSValue expected;
        std::string message;
    };
    // Two kinds of refusal are kept apart: a value that cannot be a version is invalid data, while
    // a proper version that differs from the stored one means the record changed.
    // 9'007'199'254'740'992 is 2^53, one above the largest integer a double holds without
    // ambiguity. A JSON null is a given value and so is refused, unlike std::nullopt. The accepted
    // row stands last because it raises the stored version to 3.
    const std::vector<Case> cases = {
        {"fraction", JSValue(2.5), Store::invalidDataMessage},
        {"negative", JSValue(-1), Store::invalidDataMessage},
        {"numeric text", JSValue("2"), Store::invalidDataMessage},
        {"infinity", JSValue(std::numeric_limits<double>::infinity()), Store::invalidDataMessage},
        {"unsafe", JSValue(9'007'199'254'740'992.0), Store::invalidDataMessage},
        {"null", JSValue(nullptr), Store::invalidDataMessage},
        {"another version", JSValue(1), Store::changedMessage},
        {"the stored version", JSValue(2), ""},
    };
    for (const Case& c : cases) {
        const std::string before = readFile(side());
        EXPECT_EQ(speakersMessage([&] { store.update(id, c.expected, same); }), c.message) << c.name;
        // A refused row must leave the bytes alone. The accepted row rewrites the file, so it is
        // left out of this comparison.
        if (!c.message.empty()) {
            EXPECT_EQ(readFile(side()), before) << c.name;
        }
    }
    // Unchanged records are written too: every write raises the version.
    EXPECT_EQ((*store.get(id)["version"]).number(), 3.0);
    // The one accepted row took the version from 2 to 3, and this unconditional update takes it to
    // 4.
    EXPECT_EQ((*store.update(id, std::nullopt, same)["version"]).number(), 4.0);
}

TEST_F(SpeakerStoreTest, AttemptHistoryOfPlainUpdates) {
    // An attempt still in progress: two tracks, no results yet, and recovery data with a
    // configuration value that a later row tries to clear.
    const JSValue processing = attempt(b, "processing", {}, {track(), systemTrack()},
                                       recovery(std::nullopt, {}, {}, JSValue(fixtureConfiguration)));
    store.update(id, std::nullopt, appending(attempt(a)));
    // From here on index 0 is the finished attempt and index 1 the processing one. The paths in
    // the cases below rely on that order.
    store.update(id, std::nullopt, appending(processing));

    // The processing attempt after its microphone result.
    const auto advanced = [](const JSValue& current) {
        // Three edits make up one body, and the store is given just the last value. The result,
        // the count of completed sources and the next active source therefore change in a single
        // write.
        JSValue next = edited(current, {"attempts", 1, "results", 0}, result());
        next = edited(next, {"attempts", 1, "progress", "completedSources"}, JSValue(1));
        return edited(next, {"attempts", 1, "progress", "activeSource"}, JSValue("system-audio"));
    };
    struct Case {
        const char* name;
        Store::Body body;
        std::string message;
    };
    // The expected message tells which rule was broken: changedMessage for rewritten history,
    // invalidDataMessage for a record that breaks a rule by itself, labelsChangedMessage when
    // labels, corrections or labelVersion differ.
    const std::vector<Case> refused = {
        {"reorders attempts",
         [](const JSValue& c) {
             // Both values are read from the untouched record c, not from the edited copy, so this
             // is a true swap and not the last attempt written twice.
             return edited(edited(c, {"attempts", 0}, *(*c["attempts"]).array()->rbegin()), {"attempts", 1},
                           (*c["attempts"]->array())[0]);
         },
         Store::changedMessage},
        {"drops the oldest attempt",
         [](const JSValue& c) {
             // An edit to std::nullopt removes the element, so the former second attempt moves to
             // index 0.
             return edited(c, {"attempts", 0}, std::nullopt);
         },
         Store::changedMessage},
        {"edits a finished attempt",
         [](const JSValue& c) {
             return edited(c, {"attempts", 0, "message"}, JSValue("Edited."));
         },
         Store::changedMessage},
        {"changes the processing attempt's provider",
         [](const JSValue& c) {
             return edited(c, {"attempts", 1, "providerId"}, JSValue("other"));
         },
         Store::changedMessage},
        {"changes the processing attempt's start",
         [](const JSValue& c) {
             return edited(c, {"attempts", 1, "startedAt"}, JSValue("2026-03-01T10:00:01.000Z"));
         },
         Store::changedMessage},
        {"changes its recovery fingerprint",
         [](const JSValue& c) {
             // Recovery data may grow while an attempt is processing, but its configuration value
             // may not be replaced, not even by null.
             return edited(c, {"attempts", 1, "recovery", "configurationSha256"}, JSValue(nullptr));
         },
         Store::changedMessage},
        {"adds a second processing attempt", appending(attempt(speakerUUID(12), "processing")),
         Store::invalidDataMessage},
        {"adds empty corrections",
         [](const JSValue& c) { return edited(c, {"corrections"}, JSValue(JSValue::Array{})); },
         Store::labelsChangedMessage},
        {"raises labelVersion", [](const JSValue& c) { return edited(c, {"labelVersion"}, JSValue(2)); },
         Store::labelsChangedMessage},
    };
    for (const Case& c : refused) {
        const std::string before = readFile(side());
        EXPECT_EQ(speakersMessage([&] { store.update(id, std::nullopt, c.body); }), c.message) << c.name;
        // The rows share one stored record. Since none of them may write, each starts from the
        // same two attempts.
        EXPECT_EQ(readFile(side()), before) << c.name;
    }
    // Labels are edited only through their own operation.
    store.updateLabel(id, JSValue(0), JSValue(a), JSValue(speakerKey()), JSValue("Ana"), "2026-03-01T11:00:00.000Z");
    for (const Case& c : std::vector<Case>{
             {"touches labels",
              [](const JSValue& c) {
                  return edited(c, {"labels", 0, "label"}, JSValue("Bo"));
              },
              Store::labelsChangedMessage},
             {"drops labels", [](const JSValue& c) { return edited(c, {"labels"}, JSValue(JSValue::Array{})); },
              Store::labelsChangedMessage},
         }) {
        EXPECT_EQ(speakersMessage([&] { store.update(id, std::nullopt, c.body); }), c.message) << c.name;
    }
    // The same attempt whose provider and start were protected may still gain results and progress
    // while its status is "processing".
    EXPECT_EQ(speakersMessage([&] { store.update(id, std::nullopt, advanced); }), "");
    // Its earlier result may not change once written.
    EXPECT_EQ(speakersMessage([&] {
                  store.update(id, std::nullopt, [](const JSValue& c) {
                      return edited(c, {"attempts", 1, "results", 0, "warnings", 0}, JSValue("Quiet."));
                  });
              }),
              Store::changedMessage);
    // Finishes the attempt in one write: the second result goes behind the first, the failure is
    // noted, no source stays active, and status, end time and message are set together. The first
    // result is left as it was, as the check above demands.
    const JSValue done = store.update(id, std::nullopt, [&](const JSValue& c) {
        JSValue next = edited(c, {"attempts", 1, "results", 1}, result("r-sys", systemTrack(), "incomplete"));
        next = edited(next, {"attempts", 1, "recovery", "sourceFailures", 0}, sourceFailure("system-audio"));
        next = edited(next, {"attempts", 1, "status"}, JSValue("incomplete"));
        next = edited(next, {"attempts", 1, "progress", "activeSource"}, JSValue(nullptr));
        next = edited(next, {"attempts", 1, "finishedAt"}, JSValue("2026-03-01T10:06:00.000Z"));
        return edited(next, {"attempts", 1, "message"}, JSValue("One source stayed incomplete."));
    });
    EXPECT_EQ(*(*done["attempts"]->array())[1]["status"]->string(), "incomplete");
    // Finished now: no further change.
    EXPECT_EQ(speakersMessage([&] {
                  store.update(id, std::nullopt, [](const JSValue& c) {
                      return edited(c, {"attempts", 1, "message"}, JSValue("Other."));
                  });
              }),
              Store::changedMessage);
}

TEST_F(SpeakerStoreTest, Labels) {
    // The microphone result can be labelled, while the "r-sys" result has failed. A case below
    // uses the latter to show that its speakers are refused.
    store.update(id, std::nullopt,
                 appending(attempt(a, "incomplete", {result(), result("r-sys", systemTrack(), "failed")},
                                   {track(), systemTrack()})));
    // Fixes the attempt and the time, so a row varies the speaker, the name and the expected label
    // version.
    const auto labelOf = [&](const JSValue& speakerId, const JSValue& name, double expected) {
        return store.updateLabel(id, JSValue(expected), JSValue(a), speakerId, name, "2026-03-01T11:00:00.000Z");
    };
    labelOf(JSValue(speakerKey()), JSValue("  Ana  "), 0);
    labelOf(JSValue(speakerKey("r-mic", "mic", "S1")), JSValue("Bo"), 1);
    // Labelling the same speaker again removes the old entry and adds the new one at the end. The
    // order therefore becomes "Bo", "Ana Lima", still with two entries.
    const JSValue relabelled = labelOf(JSValue(speakerKey()), JSValue("Ana Lima"), 2);
    const JSValue::Array& labels = *relabelled["labels"]->array();
    ASSERT_EQ(labels.size(), 2u);
    EXPECT_EQ(*labels[0]["label"]->string(), "Bo");
    EXPECT_EQ(*labels[1]["label"]->string(), "Ana Lima");
    // One appended attempt and three labels make version 4, while the three labels alone make
    // labelVersion 3.
    EXPECT_EQ((*relabelled["version"]).number(), 4.0);
    EXPECT_EQ((*relabelled["labelVersion"]).number(), 3.0);
    EXPECT_EQ(*(*store.get(id)["labels"]->array())[0]["label"]->string(), "Bo");

    struct Case {
        const char* name;
        JSValue speakerId;
        JSValue label;
        double expected;
        std::string message;
    };
    // The expected label version follows the accepted rows: the trimmed name moves 3 to 4 and the
    // 80-unit name moves 4 to 5, so later rows name 5 unless the version itself is tested. Length
    // is measured after trimming: 80 letters between two spaces pass although the text has 82
    // characters. A no-break space is trimmed like a plain one, which leaves the "spaces" row
    // empty.
    const std::vector<Case> cases = {
        {"trimmed name", JSValue(speakerKey()), JSValue("  Ana  "), 3, ""},
        {"spaces", JSValue(speakerKey()), JSValue(" \u00A0 "), 4, Store::invalidLabelMessage},
        {"81 units after trimming", JSValue(speakerKey()), JSValue(" " + std::string(81, 'x') + " "), 4,
         Store::invalidLabelMessage},
        {"80 units after trimming", JSValue(speakerKey()), JSValue(" " + std::string(80, 'x') + " "), 4, ""},
        {"a number", JSValue(speakerKey()), JSValue(7), 5, Store::invalidLabelMessage},
        {"a line feed inside", JSValue(speakerKey()), JSValue("A\nB"), 5, Store::invalidLabelMessage},
        {"the runtime's plain speaker id", JSValue("S0"), JSValue("Ana"), 5, Store::invalidDataMessage},
        {"a speaker of a failed result", JSValue(speakerKey("r-sys", "sys")), JSValue("Ana"), 5,
         Store::invalidDataMessage},
        {"a speaker id that is no text", JSValue(1), JSValue("Ana"), 5, Store::invalidDataMessage},
        {"an older label version", JSValue(speakerKey()), JSValue("Ana"), 4, Store::changedMessage},
        {"a fractional label version", JSValue(speakerKey()), JSValue("Ana"), 4.5, Store::invalidDataMessage},
    };
    for (const Case& c : cases) {
        const std::string before = readFile(side());
        EXPECT_EQ(speakersMessage([&] { labelOf(c.speakerId, c.label, c.expected); }), c.message) << c.name;
        if (!c.message.empty()) {
            EXPECT_EQ(readFile(side()), before) << c.name;
        }
    }
    // The 80-letter name was the last one accepted, and relabelling moved it to the end. The
    // refused rows after it left no trace.
    EXPECT_EQ(*(*store.get(id)["labels"]->array()).back()["label"]->string(), std::string(80, 'x'));
    EXPECT_EQ(speakersMessage([&] {
                  // Label version 5 is the current one, so the refusal comes from the attempt id
                  // and not from an outdated version.
                  store.updateLabel(id, JSValue(5), JSValue("not-a-uuid"), JSValue(speakerKey()), JSValue("Ana"),
                                    "2026-03-01T11:00:00.000Z");
              }),
              Store::invalidDataMessage);
}

TEST_F(SpeakerStoreTest, Corrections) {
    store.update(id, std::nullopt, appending(attempt(a)));  // version 1, labelVersion 0
    // Takes the expected version before the expected label version. Each accepted call raises both
    // by one, so the pairs below run 1/0, 2/1, 3/2, 4/3 and 5/4.
    const auto correct = [&](const JSValue& value, bool reset, double version, double labelVersion) {
        return store.updateCorrection(id, JSValue(version), JSValue(labelVersion), value, reset);
    };
    // A reset with nothing to reset still writes the list and raises both counters.
    const JSValue reset = correct(correction(a), true, 1, 0);
    EXPECT_EQ(reset["corrections"]->compact(), "[]");
    EXPECT_EQ((*reset["labelVersion"]).number(), 1.0);
    EXPECT_EQ((*reset["version"]).number(), 2.0);

    // The revision id is part of what identifies a correction, so this one is kept beside the
    // plain correction instead of replacing it.
    const JSValue withRevision = edited(correction(a), {"transcriptRevisionId"}, JSValue(speakerUUID(5)));
    correct(correction(a), false, 2, 1);
    const JSValue both = correct(withRevision, false, 3, 2);
    ASSERT_EQ(both["corrections"]->array()->size(), 2u);
    // The same identity again replaces the first and moves to the end.
    const JSValue replaced = correct(correction(a, "seg-1", std::nullopt), false, 4, 3);
    const JSValue::Array& list = *replaced["corrections"]->array();
    ASSERT_EQ(list.size(), 2u);
    EXPECT_TRUE(list[0].object()->has("transcriptRevisionId"));
    EXPECT_TRUE(list[1]["speakerId"]->isNull());
    // The reset names the correction without a revision id. It takes out that entry and leaves the
    // other one.
    const JSValue removed = correct(correction(a), true, 5, 4);
    EXPECT_EQ(removed["corrections"]->array()->size(), 1u);

    struct Case {
        const char* name;
        JSValue value;
        JSValue version;
        JSValue labelVersion;
        std::string message;
    };
    // The stored record is now at version 6 and labelVersion 5, so rows that name 6 and 5 fail
    // because of their value. In the last row the version is outdated and the label version is
    // text: invalid data wins, which means the form of both numbers is checked before either is
    // compared.
    const std::vector<Case> cases = {
        {"malformed", edited(correction(a), {"endMs"}, JSValue(-5)), JSValue(6), JSValue(5),
         Store::invalidCorrectionMessage},
        {"not an object", JSValue("seg-1"), JSValue(6), JSValue(5), Store::invalidCorrectionMessage},
        {"of an unknown attempt", correction(b), JSValue(6), JSValue(5), Store::invalidDataMessage},
        {"of a source without a result", correction(a, "seg-2", std::nullopt, "system-audio"), JSValue(6), JSValue(5),
         Store::invalidDataMessage},
        {"an older version", correction(a), JSValue(5), JSValue(5), Store::changedMessage},
        {"an older label version", correction(a), JSValue(6), JSValue(4), Store::changedMessage},
        {"a malformed label version before an older version", correction(a), JSValue(5), JSValue("5"),
         Store::invalidDataMessage},
    };
    for (const Case& c : cases) {
        const std::string before = readFile(side());
        EXPECT_EQ(speakersMessage([&] { store.updateCorrection(id, c.version, c.labelVersion, c.value, false); }),
                  c.message)
            << c.name;
        EXPECT_EQ(readFile(side()), before) << c.name;
    }
}

TEST_F(SpeakerStoreTest, StoredRecordsThatAreRefused) {
    // This version is 2^53 - 1, the largest integer that is still accepted. The record can be
    // read, but the next write would need 2^53.
    const JSValue oldest = record({attempt(a)}, {}, std::nullopt, 9'007'199'254'740'991.0, 0);
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string readMessage;
    };
    // The arguments 1 and 2 are version and labelVersion. That record breaks a rule because each
    // label change raises both counters, so labelVersion can never run ahead of version.
    const std::vector<Case> cases = {
        {"the largest version", [&] { place(oldest); }, ""},
        {"not JSON", [&] { writeFile(side(), "{\"schemaVersion\": 1,"); }, Store::storageMessage},
        {"against a rule", [&] { place(record({}, {}, std::nullopt, 1, 2)); }, Store::invalidDataMessage},
        {"of another meeting", [&] { place(record({}, {}, std::nullopt, 1, 0, speakerUUID(2))); },
         Store::invalidDataMessage},
        {"two processing attempts",
         [&] {
             place(record({attempt(a, "processing"), attempt(b, "processing")}));
         },
         Store::invalidDataMessage},
    };
    for (const Case& c : cases) {
        c.arrange();
        const std::string before = readFile(side());
        EXPECT_EQ(speakersMessage([&] { store.get(id); }), c.readMessage) << c.name;
        // A record that cannot be read fails a write with the same message. The readable one at
        // the largest version fails just when written, as invalid data.
        const std::string writeMessage = c.readMessage.empty() ? Store::invalidDataMessage : c.readMessage;
        EXPECT_EQ(speakersMessage([&] { store.update(id, std::nullopt, same); }), writeMessage) << c.name;
        EXPECT_EQ(speakersMessage([&] {
                      store.updateLabel(id, JSValue(0), JSValue(a), JSValue(speakerKey()), JSValue("Ana"),
                                        "2026-03-01T11:00:00.000Z");
                  }),
                  writeMessage)
            << c.name;
        // In the first row the expected version 1 also differs from the stored one, yet
        // invalidDataMessage is expected and not changedMessage. The exhausted counter is
        // therefore reported first.
        EXPECT_EQ(speakersMessage([&] { store.updateCorrection(id, JSValue(1), JSValue(0), correction(a), false); }),
                  writeMessage)
            << c.name;
        EXPECT_EQ(readFile(side()), before) << c.name;
    }
}

TEST_F(SpeakerStoreTest, MeetingIdsAreCheckedBeforeAnyFileAccess) {
    std::vector<std::string> touched;
    // Notes each operation that reaches the file system object, so an empty list proves that the
    // id was refused before any path was used.
    files.hook = [&](const std::string& operation, const std::string&) { touched.push_back(operation); };
    // The third id is one digit short in its last group, and the fourth has an underscore where a
    // hyphen belongs.
    for (const std::string bad :
         {"", "../etc", "00000000-0000-4000-8000-00000000001", "00000000_0000-4000-8000-000000000001"}) {
        EXPECT_EQ(speakersMessage([&] { store.get(bad); }), Store::invalidDataMessage) << bad;
        EXPECT_EQ(speakersMessage([&] { store.update(bad, std::nullopt, same); }), Store::invalidDataMessage) << bad;
    }
    EXPECT_TRUE(touched.empty());
    // The next call is meant to reach the disk, so the recording ends here. Its id has a valid
    // shape but names no folder, which gives a storage failure and not invalid data.
    files.hook = nullptr;
    // The shape is enough for the meeting id itself; upper case names another folder.
    EXPECT_EQ(speakersMessage([&] { store.get("00000000-0000-4000-8000-00000000000A"); }), Store::storageMessage);
}

TEST_F(SpeakerStoreTest, SizeLimitOfThePrintedRecord) {
    store.update(id, std::nullopt, appending(attempt(a)));
    const std::int64_t size = static_cast<std::int64_t>(readFile(side()).size());
    // The next write prints the same length: only "version" changes, 1 to 2.
    Store exact{root, files, library, {}, size};
    // The limit is inclusive: a printed record of exactly this many bytes is written.
    EXPECT_EQ(speakersMessage([&] { exact.update(id, std::nullopt, same); }), "");
    // One byte less than the stored file. The same store now meets the limit twice, first while
    // reading and then, once the file is shortened, while writing.
    Store smaller{root, files, library, {}, size - 1};
    const std::string before = readFile(side());
    EXPECT_EQ(speakersMessage([&] { smaller.update(id, std::nullopt, same); }), Store::unboundedFileMessage)
        << "a stored file over the limit is not read";
    // Cuts the closing brace and the newline and puts the brace back. The file now fits the limit
    // and can be read, but printing adds the newline again and exceeds it by one byte.
    writeFile(side(), before.substr(0, before.size() - 2) + "}");  // one byte shorter, still JSON
    EXPECT_EQ(speakersMessage([&] { smaller.update(id, std::nullopt, same); }), Store::tooLargeMessage);
    EXPECT_EQ(readFile(side()), before.substr(0, before.size() - 2) + "}");
    EXPECT_TRUE(temporaries().empty());
}

// --- The side file under the speaker store ---

TEST_F(SpeakerStoreTest, SideFileRefusals) {
    store.update(id, std::nullopt, appending(attempt(a)));
    const std::string saved = readFile(side());
    // Holds the targets of links and moved files outside the library. It has to be a separate
    // folder so that restoring the meeting does not remove it.
    test::TempFolder elsewhere{"orvane-speakers-elsewhere"};
    struct Case {
        const char* name;
        std::function<void()> arrange;
        std::string message;
    };
    const fs::path manifest = folder.path() / id / "manifest.json";
    // Each row spoils one thing in an otherwise valid meeting. The manifest rows show that a wrong
    // schema version, id, status or JSON type blocks access to the speaker record too.
    const std::vector<Case> cases = {
        {"manifest schema version 2",
         [&] { writeFile(manifest, JSValue(manifestOf(id).setting("schemaVersion", JSValue(2))).pretty()); },
         Store::invalidManifestMessage},
        {"manifest of another meeting",
         [&] { writeFile(manifest, JSValue(manifestOf(id).setting("id", JSValue(speakerUUID(2)))).pretty()); },
         Store::invalidManifestMessage},
        {"manifest still processing",
         [&] { writeFile(manifest, JSValue(manifestOf(id).setting("status", JSValue("processing"))).pretty()); },
         Store::invalidManifestMessage},
        {"manifest that is an array", [&] { writeFile(manifest, "[]"); }, Store::invalidManifestMessage},
        {"record that is a link",
         [&] {
             // The link leads to the valid record itself, so the refusal can come only from its
             // being a link.
             fs::rename(side(), elsewhere / "record.json");
             fs::create_symlink(elsewhere / "record.json", side());
         },
         Store::unboundedFileMessage},
        {"record with a second link", [&] { fs::create_hard_link(side(), elsewhere / "second.json"); },
         Store::unboundedFileMessage},
        {"record that is a folder",
         [&] {
             fs::remove(side());
             fs::create_directory(side());
         },
         Store::unboundedFileMessage},
        {"meeting folder that is a link",
         [&] {
             // The linked folder has a valid manifest and record, which again leaves the link as
             // the one reason to refuse.
             fs::rename(folder.path() / id, elsewhere / id);
             fs::create_directory_symlink(elsewhere / id, folder.path() / id);
         },
         Store::linkedFolderMessage},
    };
    for (const Case& c : cases) {
        c.arrange();
        EXPECT_EQ(speakersMessage([&] { store.get(id); }), c.message) << c.name;
        EXPECT_EQ(speakersMessage([&] { store.update(id, std::nullopt, same); }), c.message) << c.name;
        // Put the meeting back as it was.
        std::error_code ignored;
        // After the last row this path is a link, and this call removes the link alone. A real
        // folder with files in it makes the call fail, and the error code keeps that from
        // throwing. The next line then clears the folder.
        fs::remove(folder.path() / id, ignored);
        fs::remove_all(folder.path() / id);
        fs::remove_all(elsewhere.path() / id);
        fs::remove(elsewhere / "second.json");
        writeMeetingFolder(folder.path(), id);
        writeFile(side(), saved);
    }

    // A root reached through a link.
    fs::create_directory_symlink(folder.path(), elsewhere / "library");
    // The link here is the library root, not the meeting folder, and it is refused with the same
    // message.
    Store linked{(elsewhere / "library").string(), files, library};
    EXPECT_EQ(speakersMessage([&] { linked.get(id); }), Store::linkedFolderMessage);

    // A leading byte-order mark is read.
    writeFile(side(), "\xEF\xBB\xBF" + saved);
    EXPECT_EQ(speakersMessage([&] { store.get(id); }), "");
    // The record with the mark can be updated as well as read, so the mark does not count as a
    // change between the store's reads.
    EXPECT_EQ(speakersMessage([&] { store.update(id, std::nullopt, same); }), "");
}

TEST_F(SpeakerStoreTest, ChangesDuringReadsAndWrites) {
    const std::string sidePath = side().string();
    struct Case {
        const char* name;
        bool withFile;
        std::function<void(const std::string&, const std::string&)> hook;
    };
    // Makes a hook act once: it starts at 1, the first matching call sees 1 and lowers it, and
    // later calls see 0 or less. The counter stands last in each condition, so calls that do not
    // match leave it alone.
    int armed = 0;
    const std::vector<Case> cases = {
        {"growth while reading", true,
         [&](const std::string& operation, const std::string& target) {
             // The path check keeps opens of other files from using up the single shot. The two
             // added spaces leave the JSON valid, so growth alone is what gets noticed.
             if (operation == "openRead" && target == sidePath && armed-- == 1)
                 writeFile(side(), readFile(side()) + "  ");
         }},
        {"a file where none was read", false,
         [&](const std::string& operation, const std::string& target) {
             // The update began without a record. One that appears while the temporary file is
             // being created must not be overwritten.
             if (operation == "createExclusive" && armed-- == 1) writeFile(side(), record().pretty());
             (void)target;
         }},
        {"another writer before the rename", true,
         [&](const std::string& operation, const std::string&) {
             // Fires when new data is being synced, after the old record was read and before the
             // rename, which is the last chance to notice another writer.
             if (operation == "sync" && armed-- == 1) writeFile(side(), readFile(side()) + " ");
         }},
        {"the manifest rewritten", true,
         [&](const std::string& operation, const std::string&) {
             // The manifest keeps its meaning and gains a newline. The write is still refused, so
             // equal JSON is not enough to count as unchanged.
             if (operation == "createExclusive" && armed-- == 1) {
                 writeFile(folder.path() / id / "manifest.json", JSValue(manifestOf(id)).pretty() + "\n\n");
             }
         }},
    };
    for (const Case& c : cases) {
        fs::remove(side());
        // Runs while no hook is set, so the row's starting record is stored undisturbed. The
        // counter is armed afterwards.
        if (c.withFile) store.update(id, std::nullopt, appending(attempt(a)));
        armed = 1;
        files.hook = c.hook;
        EXPECT_EQ(speakersMessage([&] { store.update(id, std::nullopt, same); }), Store::changedMessage) << c.name;
        files.hook = nullptr;
        EXPECT_TRUE(temporaries().empty()) << c.name;
        // Restores the manifest that the last hook rewrites, so a row added after it would start
        // from the usual one.
        writeMeetingFolder(folder.path(), id);
    }
}

TEST_F(SpeakerStoreTest, CleanUpRemovesOnlyItsOwnTemporaryFile) {
    store.update(id, std::nullopt, appending(attempt(a)));
    const std::string saved = readFile(side());
    // Another file takes the temporary name between writing and read-back.
    std::string temporary;
    // Learns the temporary path when the file is created. When that path is opened for reading, it
    // puts a different file under the same name.
    files.hook = [&](const std::string& operation, const std::string& target) {
        if (operation == "createExclusive") temporary = target;
        if (operation == "openRead" && !temporary.empty() && target == temporary) {
            fs::remove(temporary);
            writeFile(temporary, "{\"theirs\":true}");
        }
    };
    EXPECT_EQ(speakersMessage([&] { store.update(id, std::nullopt, same); }), Store::changedMessage);
    files.hook = nullptr;
    // The name alone does not make the file the store's own. Cleaning up by name would delete the
    // other writer's data.
    EXPECT_EQ(readFile(temporary), "{\"theirs\":true}");
    EXPECT_EQ(readFile(side()), saved);
}

TEST_F(SpeakerStoreTest, MeetingFolderMovedAfterTheRename) {
    store.update(id, std::nullopt, appending(attempt(a)));
    const fs::path moved = folder.path() / "moved";
    bool renamed = false;
    // Waits for the rename onto the record, then acts when the meeting folder itself is next
    // opened. At that point the folder is moved away and a new one with the same manifest takes
    // its path.
    files.hook = [&](const std::string& operation, const std::string& target) {
        if (operation == "rename" && target == side().string()) renamed = true;
        if (operation == "openRead" && renamed && target == (folder.path() / id).string()) {
            renamed = false;
            fs::rename(folder.path() / id, moved);
            writeMeetingFolder(folder.path(), id);
        }
    };
    // The caller is told the record changed although the rename succeeded, since the path now
    // leads to another folder.
    EXPECT_EQ(speakersMessage([&] { store.update(id, std::nullopt, same); }), Store::changedMessage);
    files.hook = nullptr;
    // The failure stands although the new record is in place.
    EXPECT_EQ((*JSValue::parse(readFile(moved / "meeting-speakers.json"))["version"]).number(), 2.0);
}

TEST_F(SpeakerStoreTest, PayloadThatIsNotJSONFailsItsReadBack) {
    // Works one level below the store, which prints records itself and so cannot be given broken
    // text. The names, limit and messages are the store's own.
    MeetingMetadataFile<MeetingSpeakersError> file{
        root,
        files,
        Store::filename,
        Store::temporaryPrefix,
        Store::defaultMaximumBytes,
        MeetingFileMessages{Store::changedMessage, Store::invalidManifestMessage, Store::linkedFolderMessage,
                            Store::unboundedFileMessage},
        [] { return std::string("x"); }};
    const auto snapshot = file.readMeeting(id);
    // The missing record is read first and passed as the expected state, so the write gets as far
    // as its read-back. The parser's own error comes through, not a MeetingSpeakersError.
    EXPECT_THROW(file.writeAtomic(snapshot, "{not json", file.readOptional(file.path(snapshot))), JSONParseError);
    EXPECT_TRUE(temporaries().empty());
    // The read-back comes before the rename, so the broken text never reaches the record's path.
    EXPECT_FALSE(fs::exists(side()));
}

}  // namespace
}  // namespace orvane
