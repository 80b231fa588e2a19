// Transcript versions, titles, preparation, publication and deletion tickets.

#include <chrono>

#include "CoreDomain/Ports/CoreFileError.hpp"
#include "CoreDomain/Ports/CoreTemporaryFile.hpp"
#include "CoreJS/JSText.hpp"
#include "CoreDomain/Shared/CoreSHA256.hpp"
#include "LibraryFixtures.hpp"
#include "support/InPlaceRewrite.hpp"
#include "support/KilledWriter.hpp"

namespace orvane {
namespace {

using namespace library_fixtures;

// Whole messages are compared, so rewording one in the stores means changing it here too. This one
// answers failures with no message of their own, such as a meeting that isn't there, a publication
// ticket already used or a commit time without milliseconds.
constexpr const char* kWritesGeneric =
    "Could not read or update the local meeting library. Check storage permissions and free space, then try again.";
// Despite its wording, a publication gives this message too, when the manifest changed after its
// ticket was prepared.
constexpr const char* kRenameChanged = "The meeting changed while renaming. Reload it and try again.";
// One answer covers several causes: a changed manifest, a replaced folder, a ticket already ended
// and a ticket pushed out by newer ones.
constexpr const char* kDeleteChanged = "The meeting changed while deleting. Reload it and try again.";
constexpr const char* kUnverified =
    "The current transcript couldn\u2019t be verified. Showing the original transcript.";

// Each test starts with one finished meeting on disk. The helpers edit its manifest directly, as
// another program would, so a test can set up states the store itself would not write and then see
// how the store takes them.
class LibraryWrites : public LibraryTest {
protected:
    void SetUp() override { writeMeeting(meetingId); }

    // Reads the manifest afresh, changes one key and writes the whole back, so what the store
    // wrote under other keys survives. The object is copied out because the parsed manifest is a
    // temporary that is gone after this statement.
    void setManifest(const std::string& key, const std::optional<JSValue>& value) {
        JSObject manifest = *manifestOnDisk(meetingId).object();
        manifest.set(key, value);
        writeManifest(meetingId, manifest);
    }
    // Parses the file again on each call, so it shows what was saved and not what the store
    // believes. The pointer leads into `disk` and holds only until the next call; it is null when
    // the manifest lacks the key.
    const JSValue* onDisk(const std::string& key) {
        disk = manifestOnDisk(meetingId);
        return disk[key];
    }
    // Goes through the store, so the result includes its choice among pointer, corrections and
    // original. Use `onDisk` to see the stored pointer itself.
    MeetingRead current() { return store.read(meetingId, "current", std::nullopt); }
    // Prepares and commits in one go and returns the error message, empty on success. The check
    // inside is an EXPECT because a fatal assertion can't be used in a function that returns a
    // value.
    std::string publish(const std::string& id, const std::string& snapshot = std::string(64, 'b')) {
        const auto prepared = store.preparePublication(id, std::nullopt);
        EXPECT_TRUE(prepared.ticket.has_value());
        return libraryMessage([&] { store.commitPublication(*prepared.ticket, snapshot, "2026-03-01T12:00:00.000Z"); });
    }
    // Owns the value that the last `onDisk` result points into.
    JSValue disk;
};

// --- versions ---

TEST_F(LibraryWrites, SourcesAreExact) {
    // Source names are matched with their case: "Current" is refused although "current" is what
    // the other tests read.
    EXPECT_EQ(libraryMessage([&] { store.read(meetingId, "Current", std::nullopt); }),
              "Invalid meeting library request.");
    // Asking for a revision without saying which one is a bad request and does not fall back to
    // another transcript.
    EXPECT_EQ(libraryMessage([&] { store.read(meetingId, "revision", std::nullopt); }),
              "Invalid meeting library request.");
    // A malformed identifier is refused for its form. A well-formed one with no meeting behind it
    // gets as far as the disk and ends in the general message below.
    EXPECT_EQ(libraryMessage([&] { store.read("nope", "original", std::nullopt); }), "Invalid meeting identifier.");
    EXPECT_EQ(libraryMessage([&] { store.read(uuid(99), "original", std::nullopt); }), kWritesGeneric);
}

// Whatever the pointer's state, the read falls back to the saved transcript, with its digest and a
// revision list. What differs is whether the fallback is quiet, flagged as unverified, or a proper
// match that also yields the snapshot id.
TEST_F(LibraryWrites, PointerForms) {
    const std::string digest = savedDigest(meetingId);
    struct Case {
        const char* pointer;
        bool unavailable;
        std::optional<std::string> snapshot;
    };
    // The table below keeps only a `const char*` to this text, so the string has to stay alive and
    // unchanged until the loop is over.
    const std::string matching =
        R"({"schemaVersion":1,"transcriptSha256":")" + digest + R"(","transcriptSnapshotId":"snap"})";
    // The first two rows differ only in schema version: version 1 may say that there is no usable
    // transcript, and that is not an error, while the same statement under version 2 can't be
    // understood and is flagged.
    const std::vector<Case> cases = {
        {R"({"schemaVersion":1,"unavailable":true})", false, std::nullopt},
        {R"({"schemaVersion":2,"unavailable":true})", true, std::nullopt},
        {"[]", true, std::nullopt},
        {R"({"schemaVersion":1,"transcriptSha256":"0000000000000000000000000000000000000000000000000000000000000000"})",
         true, std::nullopt},
        {R"({"schemaVersion":1,"transcriptSha256":")"
         "0000000000000000000000000000000000000000000000000000000000000000"
         R"(","transcriptRevisionId":"x"})",
         true, std::nullopt},
        {matching.c_str(), false, "snap"},
    };
    for (const Case& c : cases) {
        setManifest("currentTranscript", json(c.pointer));
        const MeetingRead read = current();
        // The flag is tested by presence: a read with a good pointer leaves the key out and does
        // not set it to false.
        EXPECT_EQ(read.detail.has("currentTranscriptUnavailable"), c.unavailable) << c.pointer;
        const JSValue* message = read.detail.get("transcriptMessage");
        EXPECT_EQ(message ? *message->string() : "", c.unavailable ? kUnverified : "") << c.pointer;
        EXPECT_EQ(read.transcriptSnapshotId, c.snapshot) << c.pointer;
        EXPECT_EQ(*read.detail.get("transcriptSha256")->string(), digest);
        EXPECT_TRUE(read.detail.get("transcriptRevisions")->array()) << c.pointer;
    }
    // The last row's pointer is still in the manifest here. An empty object means that the current
    // source is the original, which has no revision id to name.
    EXPECT_EQ(store.currentSource(meetingId).compact(), "{}");
    // The digest is that of the saved transcript, but the pointer names a revision that doesn't
    // exist. The answer is null, so a caller can tell "can't be verified" from the original's
    // empty object.
    setManifest("currentTranscript",
                json(R"({"schemaVersion":1,"transcriptSha256":")" + digest + R"(","transcriptRevisionId":"x"})"));
    EXPECT_TRUE(store.currentSource(meetingId).isNull());
}

TEST_F(LibraryWrites, WithoutAPointerAManualCorrectionBeatsANewerReprocessing) {
    // No base revision is given, so the correction is made from the original and its base digest
    // must be that of the saved transcript.
    const JSValue correction = revisions->correct(meetingId, std::nullopt, savedDigest(meetingId),
                                                  json(R"([{"source":"microphone","segmentId":"1","text":"Hi"}])"));
    // Dated 2027, later than the correction, so choosing by date alone would pick the reprocessing
    // and fail the next check.
    writeReprocessing(meetingId, uuid(300), "2027-01-01T00:00:00.000Z");
    const MeetingRead read = current();
    EXPECT_EQ(*read.detail.get("transcriptRevisionId")->string(), *correction["id"]->string());
    EXPECT_EQ(read.detail.get("transcriptRevisions")->array()->size(), 2u);
    EXPECT_FALSE(read.detail.has("currentTranscriptUnavailable"));

    // A correction whose base no longer matches the saved transcript is passed over.
    writeTranscript(meetingId, transcriptOf(meetingId, {segment("1", 0, "Changed"), segment("2", 1000, "there")}));
    // The correction still names the digest of the old text, so it can't be shown to come from
    // this transcript. The reprocessing is next in line and is chosen although the saved text
    // changed under it as well.
    EXPECT_EQ(*current().detail.get("transcriptRevisionId")->string(), uuid(300));
}

TEST_F(LibraryWrites, UnreadableHistory) {
    // The folder has to exist, or the history would simply be empty and not unreadable.
    fs::create_directories(meeting(meetingId) / "transcript-revisions");
    // Only the listing of this one folder is denied; manifest and transcript stay readable, so the
    // reads below succeed and report the trouble in their detail.
    files.hook = [](const std::string& operation, const std::string& target) {
        if (operation == "entries" && target.ends_with("transcript-revisions"))
            throw CoreFileError(CoreFileError::denied);
    };
    // Reading the original succeeds without its history: the list is empty and the message says
    // that nothing was lost.
    const JSObject original = store.read(meetingId, "original", std::nullopt).detail;
    EXPECT_EQ(original.get("transcriptRevisions")->compact(), "[]");
    EXPECT_EQ(*original.get("transcriptMessage")->string(),
              "Saved transcript revisions could not be read. The original transcript and recording are unchanged.");
    setManifest(
        "preparation",
        json(R"({"firstUsableTranscriptAt":"2026-03-01T11:00:00.000Z","deadlineAt":"2026-03-01T11:05:00.000Z"})"));
    // The current transcript depends on the history, so this read gets another message and no
    // revision list at all, where the original got an empty one. The preparation is still passed
    // on, since it comes from the manifest.
    const JSObject latest = current().detail;
    EXPECT_EQ(*latest.get("transcriptMessage")->string(),
              "Transcript history couldn\u2019t be loaded. Your original recording is available.");
    EXPECT_TRUE(latest.has("preparation"));
    EXPECT_FALSE(latest.has("transcriptRevisions"));
}

// Stores that keep what they read: their file clock lies well past every
// file written here.
class KeptLibraryWrites : public LibraryWrites {
protected:
    // Takes the fixture's `files`, so hooks see its operations too, and draws ids from the shared
    // `nextId`, so its revisions don't collide with those of other stores in the test.
    std::shared_ptr<TranscriptRevisionStore> kept = std::make_shared<TranscriptRevisionStore>(
        rootText, files, [this] { return clock; }, [this] { return uuid(nextId++); },
        [] { return CoreFileMetadata::realTimeMs() + 10'000; });
    // Must be declared after `kept`: members are initialised in the order of their declaration,
    // and this one is given that pointer.
    MeetingLibraryStore library{rootText, files, kept, [this] { return clock; }, [this] { return uuid(nextId++); }};

    // `count` corrections of the meeting's saved transcript, each made from
    // the one before; their ids, oldest first.
    std::vector<std::string> chain(const std::string& id, int count) {
        // The first round has no base and uses the digest of the saved transcript; each later one
        // uses the id and digest of the revision just made. A count of 3 gives the texts "Hi 0",
        // "Hi 1" and "Hi 2", and a case below looks for "Hi 1" in the second file.
        std::vector<std::string> ids;
        std::optional<std::string> base;
        std::string digest = savedDigest(id);
        for (int n = 0; n < count; ++n) {
            const JSValue revision = kept->correct(
                id, base, digest,
                json(R"([{"source":"microphone","segmentId":"1","text":"Hi )" + std::to_string(n) + R"("}])"));
            ids.push_back(*revision["id"]->string());
            base = ids.back();
            // A correction is accepted against the digest of its base's transcript in compact
            // form, so the digest has to move on together with the id.
            digest = CoreSHA256::hexOfCompact(*revision["transcript"]);
        }
        return ids;
    }
    fs::path revisionFile(const std::string& id, const std::string& revisionId) const {
        return meeting(id) / "transcript-revisions" / (revisionId + ".json");
    }
    // Does for any meeting what `setManifest` does for the fixture's own. Without a pointer the
    // store has to choose among the corrections itself.
    void pointAt(const std::string& id, const std::optional<JSValue>& pointer) {
        JSObject manifest = *manifestOnDisk(id).object();
        manifest.set("currentTranscript", pointer);
        writeManifest(id, manifest);
    }
};

// Each revision of a lineage must prove made from the transcript its base
// names, whether the current transcript points at it, is chosen among the
// corrections or is asked to be published; what the stores kept of the
// files hides no change to any of them.
TEST_F(KeptLibraryWrites, EveryRevisionOfALineageIsChecked) {
    // `outcome` joins three answers: the read with a pointer at the newest revision, the read with
    // no pointer, and the result of asking to publish the newest. "c3 c3 ok" means that the third
    // correction was shown twice and then accepted.
    struct Case {
        const char* name;
        std::function<void(const std::string& id, const std::vector<std::string>& revisions)> change;
        std::string outcome;
    };
    // Prints with the store's own function, so the file keeps its usual layout and a refusal can
    // come only from the changed field. The path stays the same, which is what puts the kept copy
    // to the test.
    const auto edit = [&](const std::string& id, const std::string& revisionId,
                          const std::function<void(JSObject&)>& change) {
        JSObject revision = *json(readFile(revisionFile(id, revisionId))).object();
        change(revision);
        test::rewriteInPlace(revisionFile(id, revisionId), TranscriptRevisionStore::printed(JSValue(revision)));
    };
    // The intact case is the control: it asks the same questions twice without a change, so it
    // would show if asking alone altered the answer.
    const std::vector<Case> cases{
        {"intact", [](const std::string&, const std::vector<std::string>&) {}, "c3 c3 ok"},
        {"the middle one records another base digest",
         [&](const std::string& id, const std::vector<std::string>& revisions) {
             // The second revision no longer proves its base, and the third stands on the second.
             // Only the first, made straight from the original, is left to choose, hence c1.
             edit(id, revisions[1], [](JSObject& revision) {
                 JSObject base = *revision.get("base")->object();
                 base.set("transcriptSha256", JSValue(std::string(64, 'e')));
                 revision.set("base", JSValue(std::move(base)));
             });
         },
         "unavailable c1 This transcript\u2019s saved source has changed."},
        {"the middle one rewritten in place with other text of the same size",
         [&](const std::string& id, const std::vector<std::string>& revisions) {
             // The second revision still names its own base correctly, so it can be chosen, now
             // with the text "Ho 1". The third recorded the digest of the old text and fails. The
             // replacement has four characters like the original, so the file size gives no hint.
             std::string text = readFile(revisionFile(id, revisions[1]));
             text.replace(text.find("Hi 1"), 4, "Ho 1");
             test::rewriteInPlace(revisionFile(id, revisions[1]), text);
         },
         "unavailable c2 This transcript\u2019s saved source has changed."},
        {"the oldest one removed",
         [&](const std::string& id, const std::vector<std::string>& revisions) {
             // Without the first file neither of the later two can be traced back to the original,
             // so the read falls back to it. Publishing meets a missing file and not a mismatch,
             // which is why the message is the general one.
             fs::remove(revisionFile(id, revisions[0]));
         },
         "unavailable original " + std::string(kWritesGeneric)},
        {"the oldest one made from the newest",
         [&](const std::string& id, const std::vector<std::string>& revisions) {
             // This closes a ring: third to second to first and back to third. Following the bases
             // has to end in a refusal and not go round for good. Its message differs from the one
             // for a base digest that doesn't match.
             edit(id, revisions[0], [&](JSObject& revision) {
                 revision.set("base", JSValue(JSObject{{"transcriptRevisionId", JSValue(revisions[2])},
                                                       {"transcriptSha256", JSValue(std::string(64, 'e'))}}));
             });
         },
         "unavailable original This transcript\u2019s saved source could not be verified."},
    };
    // The five cases use meetings 41 to 45, so no damaged file or kept entry is carried from one
    // case into the next.
    int n = 40;
    for (const Case& c : cases) {
        const std::string id = uuid(++n);
        writeMeeting(id);
        const std::vector<std::string> revisions = chain(id, 3);
        // The flag is looked at first, because a read with an unproved pointer still shows a
        // fallback transcript. Ids count from one; an id from outside the chain of three would
        // come out as c4, which no case expects.
        const auto label = [&](const MeetingRead& read) -> std::string {
            if (read.detail.has("currentTranscriptUnavailable")) return "unavailable";
            const std::string* revisionId = read.detail.stringMember("transcriptRevisionId");
            if (!revisionId) return "original";
            const auto found = std::find(revisions.begin(), revisions.end(), *revisionId);
            return "c" + std::to_string(found - revisions.begin() + 1);
        };
        // Taken while the third revision is intact and reused after the change. The pointer
        // therefore stays correct in itself, and what fails is the lineage behind it.
        const std::string lastDigest = CoreSHA256::hexOfCompact(*kept->get(id, revisions[2])["transcript"]);
        // Asks all three questions through the same stores and sets the pointer anew before each,
        // so it can run before and after the change with the same starting point.
        const auto outcome = [&] {
            pointAt(id, json(R"({"schemaVersion":1,"transcriptRevisionId":")" + revisions[2] +
                             R"(","transcriptSha256":")" + lastDigest + "\"}"));
            std::string text = label(library.read(id, "current", std::nullopt));
            pointAt(id, std::nullopt);
            text += " " + label(library.read(id, "current", std::nullopt));
            // The pointer now names the saved transcript, so the outcome depends on the revision
            // asked for and not on a pointer to it.
            pointAt(id, json(R"({"schemaVersion":1,"transcriptSha256":")" + savedDigest(id) + "\"}"));
            const std::string message = libraryMessage([&] {
                const auto prepared = library.preparePublication(id, revisions[2]);
                // Gives the ticket back, since a store holds only a limited number of them.
                if (prepared.ticket) library.discardPublication(*prepared.ticket);
            });
            return text + " " + (message.empty() ? "ok" : message);
        };
        // This first round shows that the chain was good and also lets the stores keep what they
        // read. Without it the second round would read everything fresh and prove nothing about
        // kept files.
        EXPECT_EQ(outcome(), "c3 c3 ok") << c.name;
        c.change(id, revisions);
        EXPECT_EQ(outcome(), c.outcome) << c.name;
    }
}

// A read or a correction of the current transcript opens as many files
// whatever the number of revisions before it, and looks once at each.
TEST_F(KeptLibraryWrites, ReadsAndCorrectionsOpenTheSameFilesWhateverTheHistory) {
    // One line of counts for each history length, compared after the loop.
    std::vector<std::string> seen;
    for (const int count : {1, 40}) {
        const std::string id = uuid(60 + count);
        writeMeeting(id);
        const std::vector<std::string> revisions = chain(id, count);
        const JSValue last = kept->get(id, revisions.back());
        pointAt(id, json(R"({"schemaVersion":1,"transcriptRevisionId":")" + revisions.back() +
                         R"(","transcriptSha256":")" + CoreSHA256::hexOfCompact(*last["transcript"]) + "\"}"));
        // Read once before counting, so that the counts below are those of stores that already
        // know the files.
        const MeetingRead first = library.read(id, "current", std::nullopt);
        ASSERT_EQ(*first.detail.get("transcriptRevisionId")->string(), revisions.back());
        std::map<std::string, int> opens;
        int looks = 0;
        // Revision files are counted under one name, because their ids differ between the two
        // histories and would make the texts unequal. The pattern ends in a slash, so opening the
        // folder itself is not counted as a revision and appears under its own name.
        files.hook = [&](const std::string& operation, const std::string& target) {
            const bool revision = target.find("/transcript-revisions/") != std::string::npos;
            if (operation == "metadata" && revision) ++looks;
            if (operation == "openRead") ++opens[revision ? "revision" : fs::path(target).filename().string()];
        };
        // The map is sorted, so equal counts give equal text. It is emptied afterwards so that the
        // next step starts from zero.
        const auto counted = [&](const char* step) {
            std::string text = step;
            for (const auto& [name, times] : opens) text += " " + name + " " + std::to_string(times);
            opens.clear();
            return text;
        };
        const MeetingRead read = library.read(id, "current", std::nullopt);
        EXPECT_EQ(read.detail.get("transcriptRevisions")->array()->size(), static_cast<std::size_t>(count));
        // Has to be compared before the correction, which looks at files too; `looks` is not
        // reset. With 1 revision it is 2, with 40 it is 41.
        EXPECT_EQ(looks, count + 1) << count;  // each once, the current one once more to read it whole
        std::string text = counted("read");
        const auto corrected =
            library.correctTranscript(id, revisions.back(), *read.detail.get("transcriptSha256")->string(),
                                      json(R"([{"source":"microphone","segmentId":"2","text":"you"}])"));
        // The hook refers to variables of this round of the loop, so it must be gone before they
        // are. Removing it here also keeps the discard out of the counts.
        files.hook = nullptr;
        ASSERT_TRUE(corrected.ticket.has_value());
        library.discardPublication(*corrected.ticket);
        seen.push_back(text + "; " + counted("correction"));
    }
    // Equality shows that the cost doesn't grow with the history. The exact text below also
    // catches an extra open that both lengths would share.
    EXPECT_EQ(seen[0], seen[1]);
    EXPECT_EQ(seen[0],
              "read manifest.json 2 revision 1 transcript.json 1; correction manifest.json 5 revision 4 "
              "transcript-revisions 1 transcript.json 1");
}

// --- titles ---

TEST_F(LibraryWrites, RenameRules) {
    // The first title has 204 characters with its spaces and is accepted, so trimming comes before
    // the length check; 201 letters are one too many, and spaces alone trim to nothing. "Title\n"
    // is refused and not trimmed, so control characters are looked for in the title as given.
    // U+200F, an invisible direction mark, counts among them, and a value that isn't a string gets
    // the same message.
    const std::string name200 = std::string(200, 'n');
    const std::vector<std::pair<JSValue, std::string>> cases = {
        {JSValue("  " + name200 + "  "), ""},
        {JSValue(name200 + "n"), "Meeting titles must contain between 1 and 200 characters."},
        {JSValue("   "), "Meeting titles must contain between 1 and 200 characters."},
        {JSValue("Title\n"), "Meeting titles must not contain control characters or line breaks."},
        {JSValue("Ti\ttle"), "Meeting titles must not contain control characters or line breaks."},
        {JSValue("Title\u200F"), "Meeting titles must not contain control characters or line breaks."},
        {JSValue(5), "Meeting titles must not contain control characters or line breaks."},
    };
    // `title` is a structured binding, which older language rules don't let a lambda capture
    // directly, so it is captured under a new reference of the same name.
    for (const auto& [title, expected] : cases) {
        EXPECT_EQ(libraryMessage([&, &title = title] { store.rename(meetingId, title); }), expected) << title.compact();
    }
    EXPECT_EQ(libraryMessage([&] { store.rename(meetingId, std::nullopt); }),
              "Meeting titles must not contain control characters or line breaks.");
    // Of all these attempts only the first was accepted, so its trimmed title is on disk and the
    // revision has gone up just once.
    EXPECT_EQ(*onDisk("title")->string(), name200);
    EXPECT_EQ(*onDisk("titleRevision")->number(), 1);

    // A fraction, a negative number, a string and 2^53 - 1, the largest safe integer of
    // JavaScript, which has no safe successor, are not usable as counters. Each is taken as 0, so
    // the rename stores 1; the usable 4 below becomes 5.
    for (const char* stored : {"2.5", "-1", "\"3\"", "9007199254740991"}) {
        setManifest("titleRevision", json(stored));
        // Put there to show that a title chosen by the user removes the record of a generated one.
        setManifest("titleGeneration", json("{}"));
        const JSValue entry = store.rename(meetingId, JSValue(" Plan "));
        EXPECT_EQ(*entry["titleRevision"]->number(), 1) << stored;
        EXPECT_EQ(*entry["titleOrigin"]->string(), "user");
        EXPECT_EQ(*onDisk("titleRevision")->number(), 1) << stored;
        EXPECT_EQ(onDisk("titleGeneration"), nullptr);
    }
    setManifest("titleRevision", JSValue(4));
    EXPECT_EQ(*store.rename(meetingId, JSValue("Plan")).object()->get("titleRevision")->number(), 5);
    setManifest("status", JSValue("recording"));
    EXPECT_EQ(libraryMessage([&] { store.rename(meetingId, JSValue("Plan")); }),
              "Stop the recording before renaming this meeting.");
}

TEST_F(LibraryWrites, AnOutsideEditBetweenReadAndWriteWins) {
    const fs::path manifestPath = meeting(meetingId) / "manifest.json";
    const std::string other = JSValue(manifestOf(meetingId)).compact() + "\n";
    // The store creates its temporary manifest after reading the old one and before replacing it,
    // so writing at this moment falls between its read and its write.
    files.hook = [&](const std::string& operation, const std::string& target) {
        if (operation == "createExclusive" && target.find(".manifest-title-") != std::string::npos)
            writeFile(manifestPath, other);
    };
    EXPECT_EQ(libraryMessage([&] { store.rename(meetingId, JSValue("Mine")); }), kRenameChanged);
    EXPECT_EQ(readFile(manifestPath), other);
    // A refused rename must also clear away the temporary file it had already made.
    for (const auto& entry : fs::directory_iterator(meeting(meetingId))) {
        EXPECT_EQ(entry.path().filename().string().find(".manifest-title-"), std::string::npos);
    }
}

TEST_F(LibraryWrites, GeneratedTitles) {
    // Gives the snapshot and digest that a title generator works from. Both go back with the
    // suggestion, so the store can tell whether the title has changed in the meantime.
    const JSObject source = store.titleSource(meetingId);
    const JSValue snapshot = *source.get("titleSnapshot");
    EXPECT_EQ(snapshot.compact(), R"({"origin":"placeholder","title":"Weekly sync","revision":0})");
    const std::string digest = *source.get("transcriptSha256")->string();
    EXPECT_EQ(digest, savedDigest(meetingId));

    int renames = 0;
    // Adds 1 for a rename and 0 for any other operation, which counts how often a file was really
    // replaced.
    files.hook = [&](const std::string& operation, const std::string&) { renames += operation == "rename"; };
    const auto apply = [&](std::string_view title, std::string_view attempt, const JSValue& snap) {
        return store.applyGeneratedTitle(meetingId, title, snap, attempt, digest, std::nullopt).compact();
    };
    EXPECT_EQ(libraryMessage([&] { apply(std::string(121, 't'), uuid(40), snapshot); }),
              "The suggested meeting title is invalid.");
    // With its leading space this has 121 characters and would fit after trimming, but it is
    // refused: a suggestion is not tidied up the way a user's title is.
    EXPECT_EQ(libraryMessage([&] { apply(" " + std::string(120, 't'), uuid(40), snapshot); }),
              "The suggested meeting title is invalid.");
    // The snapshot claims revision 1 while the manifest is at 0. Losing to another title is a
    // normal result here, "preserved", and not an error.
    EXPECT_EQ(apply("Budget review", uuid(40), json(R"({"origin":"placeholder","title":"Weekly sync","revision":1})")),
              R"({"status":"preserved"})");
    EXPECT_EQ(apply("Budget review", uuid(40), snapshot), R"({"status":"applied","title":"Budget review"})");
    // The same attempt again, as after a lost answer. The snapshot is out of date by now, as the
    // title is at revision 1, yet the attempt id matches the recorded one, so the store reports
    // success without writing: one rename in all.
    EXPECT_EQ(apply("Budget review", uuid(40), snapshot), R"({"status":"applied","title":"Budget review"})");
    EXPECT_EQ(renames, 1);
    EXPECT_EQ(onDisk("titleGeneration")->compact(), R"({"attemptId":")" + uuid(40) + R"(","transcriptSha256":")" +
                                                        digest + R"(","appliedAt":"2026-03-01T13:00:00.000Z"})");
    EXPECT_EQ(*onDisk("titleRevision")->number(), 1);

    // The user's title moves the revision on, so a later suggestion made from the old snapshot has
    // to leave the file byte for byte as it was.
    store.rename(meetingId, JSValue("Mine"));
    const std::string before = readFile(meeting(meetingId) / "manifest.json");
    EXPECT_EQ(apply("Other", uuid(41), snapshot), R"({"status":"preserved"})");
    EXPECT_EQ(readFile(meeting(meetingId) / "manifest.json"), before);
}

// An interrupted recording may still be given a title, but its transcript is marked incomplete.
// One still running is refused.
TEST_F(LibraryWrites, TitleSourceOfAnInterruptedRecordingIsIncomplete) {
    setManifest("status", JSValue("interrupted"));
    EXPECT_EQ(*(*store.titleSource(meetingId).get("transcript"))["status"]->string(), "incomplete");
    setManifest("status", JSValue("recording"));
    EXPECT_EQ(libraryMessage([&] { store.titleSource(meetingId); }),
              "Choose a finished recording with a saved transcript.");
}

// --- preparation ---

TEST_F(LibraryWrites, BeginPreparation) {
    const char* first = "2026-03-01T11:00:00.000Z";
    // The deadline lies one millisecond before the first usable time and is refused; further down
    // the two are equal and accepted.
    EXPECT_EQ(libraryMessage([&] { store.beginPreparation(meetingId, first, "2026-03-01T10:59:59.999Z"); }),
              "The transcript preparation deadline is invalid.");
    // Refusal has to come before anything is written, so the manifest must still have no
    // preparation.
    for (const char* status : {"recording", "interrupted"}) {
        setManifest("status", JSValue(status));
        EXPECT_EQ(libraryMessage([&] { store.beginPreparation(meetingId, first, first); }),
                  "Finish recording before preparing its transcript.");
        EXPECT_EQ(onDisk("preparation"), nullptr);
    }
    setManifest("status", JSValue("completed"));
    const MeetingRead read = store.beginPreparation(meetingId, first, first);
    EXPECT_EQ(read.detail.get("preparation")->compact(),
              R"({"firstUsableTranscriptAt":")" + std::string(first) + R"(","deadlineAt":")" + first + R"("})");
    // Beginning a preparation also pins the saved transcript as the current one. Such a pin has a
    // digest and a time but no version and no snapshot id, which come with a publication.
    EXPECT_EQ(onDisk("currentTranscript")->compact(), R"({"schemaVersion":1,"transcriptSha256":")" +
                                                          savedDigest(meetingId) +
                                                          R"(","publishedAt":"2026-03-01T13:00:00.000Z"})");
    // A second start doesn't move the first usable time; otherwise each retry would put off the
    // moment the wait is measured from.
    store.beginPreparation(meetingId, "2026-03-01T12:00:00.000Z", "2026-03-01T12:05:00.000Z");
    EXPECT_EQ(*(*onDisk("preparation"))["firstUsableTranscriptAt"]->string(), first);

    // Reasons come from a fixed set: this one is stored, while "other" is refused as an invalid
    // request.
    store.failPreparation(meetingId, "source-unavailable");
    EXPECT_EQ(*(*onDisk("preparation"))["failure"]->string(), "source-unavailable");
    EXPECT_EQ(libraryMessage([&] { store.failPreparation(meetingId, "other"); }), "Invalid meeting library request.");
}

TEST_F(LibraryWrites, PinOfAnUnusableTranscriptAndRecovery) {
    writeTranscript(meetingId, transcriptOf(meetingId, {segment("1", 0, "Hello", false)}));
    store.ensureCurrentTranscript(meetingId);
    // The pin records that there is nothing usable and gives no digest. This is the form that
    // `PointerForms` shows being read without a warning.
    EXPECT_EQ(onDisk("currentTranscript")->compact(), R"({"schemaVersion":1,"unavailable":true})");
    setManifest(
        "preparation",
        json(
            R"({"firstUsableTranscriptAt":"2026-03-01T11:00:00.000Z","deadlineAt":"2026-03-01T11:05:00.000Z","failure":"odd"})"));
    // A preparation that already carries a failure isn't interrupted, so neither call counts it.
    // Its unknown reason still ends up on disk as "unavailable".
    EXPECT_EQ(store.recoverInterruptedPreparation(std::nullopt), 0);
    EXPECT_EQ(store.recoverInterruptedPreparation(meetingId), 0);
    EXPECT_EQ(*(*onDisk("preparation"))["failure"]->string(), "unavailable");

    // With neither a failure nor a publication time, this preparation was cut off and is due for
    // recovery.
    setManifest(
        "preparation",
        json(R"({"firstUsableTranscriptAt":"2026-03-01T11:00:00.000Z","deadlineAt":"2026-03-01T11:05:00.000Z"})"));
    files.hook = [](const std::string& operation, const std::string&) {
        if (operation == "createExclusive") throw CoreFileError(CoreFileError::readOnly);
    };
    // The recovery counts although no temporary file can be created. The next read shows the
    // failure together with `recoveryNotSaved`, so the meeting doesn't appear to be still in
    // preparation.
    EXPECT_EQ(store.recoverInterruptedPreparation(meetingId), 1);
    files.hook = nullptr;
    const JSValue preparation = *current().detail.get("preparation");
    EXPECT_EQ(*preparation["failure"]->string(), "unavailable");
    EXPECT_TRUE(*preparation["recoveryNotSaved"]->boolean());
}

// --- publication ---

TEST_F(LibraryWrites, VersionsGrowAndCommitsRewriteThePreparation) {
    setManifest(
        "preparation",
        json(
            R"({"firstUsableTranscriptAt":"2026-03-01T11:00:00.000Z","deadlineAt":"2026-03-01T11:05:00.000Z","failure":"unavailable"})"));
    // With no pointer in the manifest the versions start at 1. The commit also rewrites the
    // preparation: the earlier failure goes and the publication time takes its place.
    EXPECT_EQ(publish(meetingId), "");
    EXPECT_EQ(onDisk("currentTranscript")->compact(), R"({"schemaVersion":1,"version":1,"transcriptSha256":")" +
                                                          savedDigest(meetingId) + R"(","transcriptSnapshotId":")" +
                                                          std::string(64, 'b') +
                                                          R"(","publishedAt":"2026-03-01T12:00:00.000Z"})");
    EXPECT_EQ(
        onDisk("preparation")->compact(),
        R"({"firstUsableTranscriptAt":"2026-03-01T11:00:00.000Z","deadlineAt":"2026-03-01T11:05:00.000Z","publishedAt":"2026-03-01T12:00:00.000Z"})");
    // The second commit is dated a day later, but the preparation keeps the time of the first
    // publication; only the version and the snapshot move on.
    const auto prepared = store.preparePublication(meetingId, std::nullopt);
    EXPECT_EQ(
        store.commitPublication(*prepared.ticket, "s2", "2026-03-02T12:00:00.000Z").compact(),
        R"({"preparation":{"firstUsableTranscriptAt":"2026-03-01T11:00:00.000Z","deadlineAt":"2026-03-01T11:05:00.000Z","publishedAt":"2026-03-01T12:00:00.000Z"}})");
    EXPECT_EQ(*(*onDisk("currentTranscript"))["version"]->number(), 2);
    EXPECT_EQ(current().transcriptSnapshotId, "s2");

    // The next version follows JavaScript's rules for adding 1: the string "3" becomes "31", true
    // becomes 2, and false and null become 1.
    for (const auto& [stored, next] : std::vector<std::pair<const char*, const char*>>{
             {"\"3\"", "\"31\""}, {"true", "2"}, {"false", "1"}, {"null", "1"}}) {
        setManifest("currentTranscript", json(R"({"schemaVersion":1,"version":)" + std::string(stored) +
                                              R"(,"transcriptSha256":")" + savedDigest(meetingId) + "\"}"));
        EXPECT_EQ(publish(meetingId), "") << stored;
        EXPECT_EQ((*onDisk("currentTranscript"))["version"]->compact(), next) << stored;
    }
    // An object can't be counted on. Preparing still gives a ticket, the commit is what fails, and
    // the manifest must stay as it was.
    setManifest("currentTranscript",
                json(R"({"schemaVersion":1,"version":{},"transcriptSha256":")" + savedDigest(meetingId) + "\"}"));
    const std::string before = readFile(meeting(meetingId) / "manifest.json");
    const auto ticket = *store.preparePublication(meetingId, std::nullopt).ticket;
    EXPECT_EQ(libraryMessage([&] { store.commitPublication(ticket, "s", "2026-03-01T12:00:00.000Z"); }),
              kWritesGeneric);
    EXPECT_EQ(readFile(meeting(meetingId) / "manifest.json"), before);
}

TEST_F(LibraryWrites, TicketsAreBoundedAndUsedOnce) {
    // Both tickets are made from the same state of the manifest, so whichever is committed first
    // makes the other one stale.
    const auto first = *store.preparePublication(meetingId, std::nullopt).ticket;
    const auto second = *store.preparePublication(meetingId, std::nullopt).ticket;
    // The time lacks its milliseconds. The refusal doesn't use up the ticket, as the next line
    // commits with it.
    EXPECT_EQ(libraryMessage([&] { store.commitPublication(first, "s", "2026-03-01T12:00:00Z"); }), kWritesGeneric);
    EXPECT_EQ(libraryMessage([&] { store.commitPublication(first, "s", "2026-03-01T12:00:00.000Z"); }), "");
    EXPECT_EQ(libraryMessage([&] { store.commitPublication(first, "s", "2026-03-01T12:00:00.000Z"); }), kWritesGeneric);
    EXPECT_EQ(libraryMessage([&] { store.commitPublication(second, "s", "2026-03-01T12:00:00.000Z"); }),
              kRenameChanged);

    // Nine meetings, one ticket each, because commits to a single meeting would make its other
    // tickets stale. The ninth ticket pushes out the first, and the remaining eight all commit.
    std::vector<std::string> tickets;
    for (int n = 0; n < 9; ++n) {
        const std::string id = uuid(10 + n);
        writeMeeting(id);
        tickets.push_back(*store.preparePublication(id, std::nullopt).ticket);
    }
    EXPECT_EQ(libraryMessage([&] { store.commitPublication(tickets[0], "s", "2026-03-01T12:00:00.000Z"); }),
              kWritesGeneric);
    for (int n = 1; n < 9; ++n) {
        EXPECT_EQ(libraryMessage([&] { store.commitPublication(tickets[n], "s", "2026-03-01T12:00:00.000Z"); }), "")
            << n;
    }
    // Discarding a ticket the store doesn't know must pass without an exception.
    store.discardPublication("unknown");
}

TEST_F(LibraryWrites, SelectionKeepsManualCorrectionsAndCompleteTranscripts) {
    const JSValue correction = revisions->correct(meetingId, std::nullopt, savedDigest(meetingId),
                                                  json(R"([{"source":"microphone","segmentId":"1","text":"Hi"}])"));
    const std::string correctionId = *correction["id"]->string();
    // No revision is asked for, and the store picks the correction over the original by itself.
    EXPECT_EQ(publish(meetingId), "");
    EXPECT_EQ(*(*onDisk("currentTranscript"))["transcriptRevisionId"]->string(), correctionId);
    writeReprocessing(meetingId, uuid(301), "2027-01-01T00:00:00.000Z");
    // Even a request that names the newer reprocessing gets the correction, so machine output
    // doesn't replace what a person typed.
    const auto kept = store.preparePublication(meetingId, uuid(301));
    EXPECT_EQ(*kept.read.detail.get("transcriptRevisionId")->string(), correctionId);
    store.discardPublication(*kept.ticket);
    EXPECT_EQ(libraryMessage([&] { store.preparePublication(meetingId, std::string("x")); }),
              "Choose a valid meeting or transcript revision.");

    // Saves a correction made from the current one and prepares its publication in the same call.
    // It becomes the current transcript with the commit below.
    const auto corrected =
        store.correctTranscript(meetingId, correctionId, *current().detail.get("transcriptSha256")->string(),
                                json(R"([{"source":"microphone","segmentId":"2","text":"you"}])"));
    ASSERT_TRUE(corrected.ticket.has_value());
    EXPECT_EQ(*corrected.read.detail.get("transcriptSource")->object()->get("operation")->string(), "text-edit");
    EXPECT_EQ(libraryMessage([&] { store.commitPublication(*corrected.ticket, "s", "2026-03-01T12:00:00.000Z"); }), "");
    // The digest matches no transcript and the list of edits is empty. Only that it is refused
    // matters here, not with which message.
    EXPECT_EQ(libraryMessage(
                  [&] { store.correctTranscript(meetingId, std::nullopt, std::string(64, 'a'), json("[]")); }) != "",
              true);

    // The caller still believes the original to be current while a correction is. That is answered
    // with a missing ticket and not an exception, so a refresh begun too early can simply be
    // dropped.
    const auto stale = store.prepareRefresh(meetingId, std::nullopt, savedDigest(meetingId));
    EXPECT_FALSE(stale.ticket.has_value());
    const MeetingRead now = current();
    const std::string nowId = *now.detail.get("transcriptRevisionId")->string();
    EXPECT_EQ(store.currentSource(meetingId).compact(), R"({"transcriptRevisionId":")" + nowId + "\"}");
    const auto refresh = store.prepareRefresh(meetingId, nowId, *now.detail.get("transcriptSha256")->string());
    ASSERT_TRUE(refresh.ticket.has_value());
    // The manifest still holds the snapshot of the last commit, but a refresh is about to replace
    // it, so the read doesn't hand it out.
    EXPECT_FALSE(refresh.read.transcriptSnapshotId.has_value());
    EXPECT_EQ(libraryMessage([&] { store.commitPublication(*refresh.ticket, "s3", "2026-03-01T12:00:00.000Z"); }), "");
    EXPECT_EQ(current().transcriptSnapshotId, "s3");
}

// --- deletion ---

TEST_F(LibraryWrites, DeletionTickets) {
    const JSValue ticket = store.prepareDeletion(meetingId);
    EXPECT_EQ(*ticket["title"]->string(), "Weekly sync");
    // The ticket gives the resolved path, which can differ from the fixture's if the temporary
    // directory is reached through a link.
    EXPECT_EQ(*ticket["path"]->string(), fs::canonical(meeting(meetingId)).string());
    EXPECT_EQ(ticket.object()->keys(), (std::vector<std::string>{"ticket", "title", "path"}));
    const std::string id = *ticket["ticket"]->string();
    EXPECT_EQ(libraryMessage([&] { store.checkDeletion(id); }), "");

    // The same bytes written again are the meeting confirmed; others of the
    // same size are not.
    std::string bytes = readFile(meeting(meetingId) / "manifest.json");
    ::usleep(20'000);
    // Written after a pause, so the file's time has moved on while its content has not. The check
    // still passes, so it can't rest on the time alone.
    writeFile(meeting(meetingId) / "manifest.json", bytes);
    EXPECT_EQ(libraryMessage([&] { store.checkDeletion(id); }), "");
    // Changes one letter, "W" to "w". The size stays equal, so only the content can give the
    // change away.
    bytes[bytes.find("Weekly sync")] = 'w';
    writeFile(meeting(meetingId) / "manifest.json", bytes);
    EXPECT_EQ(libraryMessage([&] { store.checkDeletion(id); }), kDeleteChanged);
    // Ending a ticket twice is allowed. Afterwards a check treats it like a changed meeting, so
    // nothing can be deleted on an ended ticket.
    store.endDeletion(id);
    store.endDeletion(id);
    EXPECT_EQ(libraryMessage([&] { store.checkDeletion(id); }), kDeleteChanged);

    // Nine tickets for one and the same meeting: the limit drops the oldest even then, and the
    // newest stays good.
    std::vector<std::string> tickets;
    for (int n = 0; n < 9; ++n) tickets.push_back(*store.prepareDeletion(meetingId)["ticket"]->string());
    EXPECT_EQ(libraryMessage([&] { store.checkDeletion(tickets[0]); }), kDeleteChanged);
    EXPECT_EQ(libraryMessage([&] { store.checkDeletion(tickets[8]); }), "");

    setManifest("status", JSValue("recording"));
    EXPECT_EQ(libraryMessage([&] { store.prepareDeletion(meetingId); }),
              "Stop the recording before deleting this meeting.");
    // An interrupted meeting can be deleted, although `BeginPreparation` shows that its transcript
    // can't be prepared.
    setManifest("status", JSValue("interrupted"));
    EXPECT_EQ(libraryMessage([&] { store.prepareDeletion(meetingId); }), "");
}

// A ticket holds the folders it saw: a link, another folder or a recreated
// meeting in their place is refused, at preparation and at every check.
TEST_F(LibraryWrites, DeletionTicketsProveTheFoldersTheySaw) {
    constexpr const char* kNotRegular = "The meeting library and meeting folder must be regular local directories.";
    // The test works on a library folder of its own, with its own stores, because the cases move
    // the root away, replace it and turn it into a link.
    const fs::path root = folder.path() / "library";
    const fs::path moved = folder.path() / "moved";
    const std::string id = uuid(7);
    const fs::path meetingFolder = root / id;
    const fs::path manifest = meetingFolder / "manifest.json";
    const fs::path original = folder.path() / "original";
    const auto revisionStore = std::make_shared<TranscriptRevisionStore>(
        root.string(), files, [this] { return clock; }, [this] { return uuid(nextId++); });
    MeetingLibraryStore library{root.string(), files, revisionStore, [this] { return clock; },
                                [this] { return uuid(nextId++); }};
    // The meeting written anew, as another copy of it would be.
    const auto writeAt = [&](const fs::path& place, std::string_view startedAt = "2026-03-01T10:00:00.000Z") {
        // The fixture writes the meeting in its own library, and the folder is then moved to
        // `place`, which must be free at that point.
        writeMeeting(id, startedAt);
        fs::rename(meeting(id), place);
    };
    // Every path below `place` still opens through the link, so only a look at the folder itself
    // can tell that it is no longer a real one.
    const auto linkInPlace = [&](const fs::path& place) {
        fs::rename(place, moved);
        fs::create_directory_symlink(moved, place);
    };
    // An empty function means no change at that point. Where `prepared` expects a message there is
    // no ticket, and `checked` is not reached.
    struct Case {
        const char* name;
        std::function<void()> before;  // before the ticket is made
        std::function<void()> after;   // between the ticket and its check
        std::string prepared;
        std::string checked;
    };
    const std::vector<Case> cases{
        {"nothing changed", {}, {}, "", ""},
        {"meeting folder a link", [&] { linkInPlace(meetingFolder); }, {}, kNotRegular, ""},
        {"library root a link", [&] { linkInPlace(root); }, {}, kNotRegular, ""},
        {"meeting folder replaced by a link", {}, [&] { linkInPlace(meetingFolder); }, "", kNotRegular},
        {"library root replaced by a link", {}, [&] { linkInPlace(root); }, "", kNotRegular},
        {"meeting folder replaced by another with the same files",
         {},
         [&] {
             // The copy has the same path and the same bytes, so the refusal shows that the ticket
             // also knows which folder it saw.
             fs::rename(meetingFolder, moved);
             fs::copy(moved, meetingFolder, fs::copy_options::recursive);
         },
         "",
         kDeleteChanged},
        {"library root replaced by another holding the same meeting folder",
         {},
         [&] {
             // The meeting folder is the very same one, moved out and back; only the root around
             // it is new. The ticket therefore has to hold both folders.
             fs::rename(root, moved);
             fs::create_directory(root);
             fs::rename(moved / id, meetingFolder);
         },
         "",
         kDeleteChanged},
        {"ticket reused after the meeting was deleted and another written",
         {},
         [&] {
             // The new meeting starts at 11:00 and not at 10:00, so its manifest differs even if
             // the new folder gets the number of the old one.
             fs::remove_all(meetingFolder);
             writeAt(meetingFolder, "2026-03-01T11:00:00.000Z");
         },
         "",
         kDeleteChanged},
        // Its bytes are what the user confirmed: no look proves more on a
        // disk that numbers its files anew. The folder stays, since a folder
        // made anew may or may not get its old number back.
        {"the same manifest written again byte for byte",
         {},
         [&] {
             const std::string bytes = readFile(meetingFolder / "manifest.json");
             fs::remove(meetingFolder / "manifest.json");
             writeFile(meetingFolder / "manifest.json", bytes);
         },
         "",
         ""},
        // Only the first look sees the other folder; the manifest read after
        // it is the original's again.
        {"another meeting folder at the first look",
         {},
         [&] {
             fs::copy(meetingFolder, moved, fs::copy_options::recursive);
             // `step` lives in the hook and makes each swap happen once: the first operation on
             // the folder brings in the copy, the first one on the manifest after that restores
             // the original. The swaps use the file system directly and so don't set off the hook
             // again.
             files.hook = [&, step = 0](const std::string&, const std::string& target) mutable {
                 if (step == 0 && target == meetingFolder.string()) {
                     step = 1;
                     fs::rename(meetingFolder, original);
                     fs::rename(moved, meetingFolder);
                 } else if (step == 1 && target == manifest.string()) {
                     step = 2;
                     fs::rename(meetingFolder, moved);
                     fs::rename(original, meetingFolder);
                 }
             };
         },
         "",
         kDeleteChanged},
        {"another library root at the first look",
         {},
         [&] {
             files.hook = [&, step = 0](const std::string&, const std::string& target) mutable {
                 if (step == 0 && target == root.string()) {
                     step = 1;
                     fs::rename(root, original);
                     fs::create_directory(root);
                     fs::rename(original / id, meetingFolder);
                 } else if (step == 1 && target == manifest.string()) {
                     step = 2;
                     // The meeting folder has to leave first, because `fs::remove` takes away only
                     // an empty directory, and the original root can then return to its place.
                     fs::rename(meetingFolder, original / id);
                     fs::remove(root);
                     fs::rename(original, root);
                 }
             };
         },
         "",
         kDeleteChanged},
        // The manifest was read through the folder the ticket saw; the folder
        // becomes a link just before the last look at the folders.
        {"meeting folder a link after the manifest was read",
         {},
         [&] {
             files.hook = [&, step = 0](const std::string& operation, const std::string& target) mutable {
                 // The root is looked at before the manifest too. Waiting for the manifest's path
                 // to be resolved makes sure that the swap comes at the later look.
                 if (step == 0 && operation == "canonicalPath" && target == manifest.string()) {
                     step = 1;
                 } else if (step == 1 && operation == "metadata" && target == root.string()) {
                     step = 2;
                     linkInPlace(meetingFolder);
                 }
             };
         },
         "",
         kNotRegular},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The hook goes first so that an earlier case can't interfere with the cleaning. Removing
        // a link leaves its target alone, which is why `moved` and `original` are cleared
        // separately from the root.
        files.hook = nullptr;
        fs::remove_all(root);
        fs::remove_all(moved);
        fs::remove_all(original);
        fs::create_directory(root);
        writeAt(meetingFolder);
        if (c.before) c.before();
        std::string ticket;
        EXPECT_EQ(libraryMessage([&] { ticket = *library.prepareDeletion(id)["ticket"]->string(); }), c.prepared);
        // Preparation was refused, as this case expects or as the line above has reported, so
        // there is nothing to check.
        if (ticket.empty()) continue;
        // The ticket has to pass before the change, so that a later refusal can be put down to
        // `after`.
        EXPECT_EQ(libraryMessage([&] { library.checkDeletion(ticket); }), "");
        if (c.after) c.after();
        EXPECT_EQ(libraryMessage([&] { library.checkDeletion(ticket); }), c.checked);
        files.hook = nullptr;
    }
    // Removing the folders made here leaves no link behind for the fixture.
    fs::remove_all(root);
    fs::remove_all(moved);
}

// A title change killed between its temporary manifest and the rename: opening
// the meeting again removes the orphan and the title files crashed cores named
// before the rule (last changed before this process began), and keeps the
// manifest and every other file.
TEST_F(LibraryWrites, AnOrphanOfAKilledRenameGoesWhenTheMeetingOpensAgain) {
    const std::string before = readFile(meeting(meetingId) / "manifest.json");
    // Sets the file's time back by a day, which puts it before this process began, as the clean-up
    // rule for the older names requires.
    const auto old = [&](const std::string& name) {
        writeFile(meeting(meetingId) / name, "old");
        fs::last_write_time(meeting(meetingId) / name, fs::file_time_type::clock::now() - std::chrono::hours(24));
    };
    // The assertion is fatal because the rest means nothing unless a writer really died with its
    // temporary file in place.
    ASSERT_TRUE(test::killedBeforeRename(files, (meeting(meetingId) / "manifest.json").string(),
                                         [&] { store.rename(meetingId, JSValue("Lost")); }));
    // The first two are due to go: an old title file with an id and an old temporary manifest. The
    // draft is as old but has no id in its name, the next file has an id but is new, and
    // `notes.tmp` isn't a title file; these three must stay.
    old(".manifest-title-" + uuid(700) + ".tmp");
    old("manifest.json.tmp");
    old(".manifest-title-draft.tmp");
    writeFile(meeting(meetingId) / (".manifest-title-" + uuid(701) + ".tmp"), "new");
    writeFile(meeting(meetingId) / "notes.tmp", "mine");
    // Sorted because a directory is listed in no particular order, while the comparison below is
    // exact.
    const auto entries = [&] {
        std::vector<std::string> found;
        for (const auto& entry : fs::directory_iterator(meeting(meetingId))) found.push_back(entry.path().filename());
        std::sort(found.begin(), found.end());
        return found;
    };
    // Counts the names that tell which writer made them. The title files made by hand above carry
    // no such mark, so the killed rename accounts for the single one found.
    const auto orphans = [&] {
        const auto all = entries();
        return std::count_if(all.begin(), all.end(),
                             [](const std::string& name) { return CoreTemporaryFile::writerOf(name).has_value(); });
    };
    ASSERT_EQ(orphans(), 1);

    // This read is what opens the meeting and sets off the clean-up. The title is still the old
    // one, as the killed rename never reached the manifest.
    EXPECT_EQ(current().detail.get("title")->string() ? *current().detail.get("title")->string() : "", "Weekly sync");
    EXPECT_EQ(orphans(), 0);
    EXPECT_EQ(readFile(meeting(meetingId) / "manifest.json"), before);
    EXPECT_EQ(entries(), (std::vector<std::string>{".manifest-title-" + uuid(701) + ".tmp", ".manifest-title-draft.tmp",
                                                   "manifest.json", "notes.tmp", "transcript.json"}));
    // The meeting isn't left blocked by the killed writer: a new rename goes through.
    EXPECT_EQ(*store.rename(meetingId, JSValue("Next")).object()->get("title")->string(), "Next");
}

}  // namespace
}  // namespace orvane
