/*
 * Runs stores against a file system whose folder syncs fail, and checks that a write already in
 * place is still answered as done. Each family builds its store in a fresh temporary root and
 * returns the steps to run: a write, a later write into the same folders, and a readback with the
 * text it should give. The test builds these steps while syncs still work, then installs the
 * failing hook, runs both writes, removes the hook and reads back. Last, it holds the
 * folder_sync_failed warnings in the log against the refusals the hook counted for each folder.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "CoreDomain/Account/AccountStorage.hpp"
#include "CoreDomain/Account/SealedAccountEncryption.hpp"
#include "CoreDomain/Briefs/BriefPreferencesStore.hpp"
#include "CoreDomain/Briefs/MeetingNotesStore.hpp"
#include "CoreDomain/Briefs/SummaryRecordFixtures.hpp"
#include "CoreDomain/Calendar/Assistant/MeetingAutomationStore.hpp"
#include "CoreDomain/Errors/CoreRPCFailure.hpp"
#include "CoreDomain/Jobs/AnalysisJobStore.hpp"
#include "CoreDomain/Jobs/AnalysisPreferencesStore.hpp"
#include "CoreDomain/Jobs/JobFixtures.hpp"
#include "CoreDomain/Journals/JournalStore.hpp"
#include "CoreDomain/Library/LibraryFixtures.hpp"
#include "CoreDomain/Library/LibraryStorageSettingsStore.hpp"
#include "CoreDomain/Ports/CoreFileError.hpp"
#include "CoreDomain/Recording/RecordingFiles.hpp"
#include "CoreDomain/Recording/RecordingPreferencesHandler.hpp"
#include "CoreDomain/Setup/AppearanceHandler.hpp"
#include "CoreDomain/Setup/SetupHandler.hpp"
#include "CoreDomain/Shared/CoreIdentifier.hpp"
#include "CoreDomain/Speakers/MeetingSpeakersStore.hpp"
#include "CoreJS/MutexLock.hpp"
#include "CorePlatform/Analysis/AnalysisPlatformEnvironment.hpp"
#include "CorePlatform/Secrets/ProfileStorageKey.hpp"
#include "support/ImmediateCall.hpp"
#include "support/CapturedLog.hpp"
#include "support/DelegatingFileSystem.hpp"
#include "support/SpeakerFixtures.hpp"
#include "support/TempFiles.hpp"

namespace orvane::unsynced_folder_writes_tests {
namespace {

namespace fs = std::filesystem;
using namespace library_fixtures;

// What a call answered: "ok", or the failure's message.
std::string outcome(const std::function<void()>& call) {
    // Turns a throw into text, so the test can go on and compare it. The catch for CoreRPCFailure
    // stands first to return its message bare, while other standard exceptions get the "failed: "
    // prefix.
    try {
        call();
        return "ok";
    } catch (const CoreRPCFailure& failure) {
        return failure.message();
    } catch (const std::exception& error) {
        return std::string("failed: ") + error.what();
    }
}

std::string invoke(CoreDomainHandler& handler, const std::string& method, const std::string& params = "{}") {
    return test::callImmediate(handler, method, params);
}

// Gives the names in a folder as one line, such as "a.json b.json". They are sorted because a
// directory iterator promises no order. An empty folder gives an empty string and a missing one
// throws.
std::string names(const fs::path& folder) {
    std::vector<std::string> found;
    for (const auto& entry : fs::directory_iterator(folder)) found.push_back(entry.path().filename().string());
    std::sort(found.begin(), found.end());
    std::string joined;
    for (const std::string& name : found) joined += (joined.empty() ? "" : " ") + name;
    return joined;
}

// A store under test: the write whose folder sync fails, a later write into
// the same folders, and what then reads back.
struct Steps {
    // Runs with the hook in place, and a second time if the first call reports a failure, so it
    // has to be callable twice.
    std::function<void()> write;
    // Also runs with the hook in place, so it shows whether an earlier unsynced write gets in the
    // way of the next one.
    std::function<void()> next;
    // Runs after the hook is gone. It may throw; the test turns that into a failed check.
    std::function<std::string()> stored;
    // The state after both writes, not after the first alone.
    std::string expected;
};

// One kind of store. Its make runs before the hook is set, so the fixtures are laid out
// undisturbed. It returns before the steps run, so whatever the steps share has to be held by
// them, mostly through a shared_ptr.
struct Family {
    const char* name;
    std::function<Steps(const fs::path& root, test::DelegatingFileSystem& files)> make;
};

// The library of a root with one meeting of two spoken segments.
struct Library {
    // Both stores read this through a captured this. It never advances, so no result depends on
    // the time of the run.
    std::int64_t clock = 1'772'370'000'000;
    // One counter for both stores: the first generated id is uuid(500), the next uuid(501).
    // Starting there keeps them apart from the meeting's own uuid(1).
    int nextId = 500;
    std::shared_ptr<TranscriptRevisionStore> revisions;
    std::shared_ptr<MeetingLibraryStore> store;
    // Must stay declared before meeting, whose initializer uses it. Members are initialized in
    // declaration order, so the other way round would read a string not yet constructed.
    std::string meetingId = uuid(1);
    fs::path meeting;

    // The stores' callbacks capture this, so the object must stay where it was built. The families
    // hold it through a shared_ptr and never copy or move it.
    Library(const fs::path& root, test::DelegatingFileSystem& files) : meeting(root / meetingId) {
        revisions = std::make_shared<TranscriptRevisionStore>(
            root.string(), files, [this] { return clock; }, [this] { return uuid(nextId++); });
        store = std::make_shared<MeetingLibraryStore>(
            root.string(), files, revisions, [this] { return clock; }, [this] { return uuid(nextId++); });
        // The fixture is written directly and not through files, so it is no part of the writes
        // under test.
        fs::create_directories(meeting);
        writeFile(meeting / "manifest.json", JSValue(manifestOf(meetingId)).pretty() + "\n");
        writeFile(meeting / "transcript.json",
                  transcriptOf(meetingId, {segment("1", 0, "Hello"), segment("2", 1000, "there")}).compact());
    }
    // Reads the manifest from disk and does not ask the store, so it shows what was really placed
    // there.
    std::string title() const { return *json(readFile(meeting / "manifest.json"))["title"]->string(); }
};

std::vector<Family> families() {
    return {
        {"meeting rename",
         [](const fs::path& root, test::DelegatingFileSystem& files) {
             // Both renames change the same manifest, so "Plan again" can only be read back if the
             // second was not refused after the first.
             auto library = std::make_shared<Library>(root, files);
             return Steps{[library] { library->store->rename(library->meetingId, JSValue("Plan")); },
                          [library] { library->store->rename(library->meetingId, JSValue("Plan again")); },
                          [library] { return library->title(); }, "Plan again"};
         }},
        {"transcript correction",
         [](const fs::path& root, test::DelegatingFileSystem& files) {
             auto library = std::make_shared<Library>(root, files);
             return Steps{
                 [library] {
                     // A correction takes two calls: one prepares the revision and returns a
                     // ticket, the other commits it. A failure reported after the revision file
                     // was placed would invite a retry of both, and that could leave a second
                     // revision file, which is what the readback looks for.
                     const std::string digest =
                         TranscriptRevisionStore::sha256(readFile(library->meeting / "transcript.json"));
                     const auto corrected = library->store->correctTranscript(
                         library->meetingId, std::nullopt, digest,
                         json(R"([{"source":"microphone","segmentId":"2","text":"you"}])"));
                     // The ticket is optional. Without one there is nothing to commit, and the
                     // throw makes the step answer something other than "ok".
                     if (!corrected.ticket) throw std::runtime_error("nothing to publish");
                     library->store->commitPublication(*corrected.ticket, "s", "2026-03-01T12:00:00.000Z");
                 },
                 [library] { library->store->rename(library->meetingId, JSValue("Plan")); },
                 [library] {
                     // One correction, and it is the current transcript.
                     const fs::path revisions = library->meeting / "transcript-revisions";
                     const JSValue manifest = json(readFile(library->meeting / "manifest.json"));
                     // Every lookup on the way to the id may come back null, so a manifest that
                     // names no current transcript ends up as "none" and not as a crash.
                     const JSValue* source = manifest["currentTranscript"];
                     const JSValue* id = source != nullptr ? (*source)["transcriptRevisionId"] : nullptr;
                     const std::string current = id != nullptr && id->string() != nullptr ? *id->string() : "none";
                     const std::string saved = names(revisions);
                     // With only X.json saved and X current the names match. With X.json and
                     // Y.json the listing is "X.json Y.json", which no single id can match, so the
                     // result spells out both sides.
                     return (saved == current + ".json" ? "the one correction is current, "
                                                        : "corrections " + saved + ", current " + current + ", ") +
                            library->title();
                 },
                 "the one correction is current, Plan"};
         }},
        {"appearance",
         [](const fs::path& root, test::DelegatingFileSystem& files) {
             // The deleter does nothing, as the test owns files and keeps it alive longer than the
             // steps. The other families that pass such a pointer rely on the same.
             auto handler = std::make_shared<AppearanceHandler>(
                 root.string(), std::shared_ptr<const test::DelegatingFileSystem>(&files, [](auto*) {}));
             // Asks for the revision anew on every call. The "light" save, or a retry, thus sends
             // the revision that the save before it left behind, not one remembered from the
             // start.
             const auto save = [handler](const char* mode) {
                 const JSONValue current = JSONValue::parse(invoke(*handler, "appearance.get"));
                 JSONValue::Object appearance = *current["appearance"]->object();
                 appearance["mode"] = JSONValue(mode);
                 const JSONValue params(JSONValue::Object{{"appearance", JSONValue(appearance)},
                                                          {"expectedRevision", *current["revision"]}});
                 invoke(*handler, "appearance.save", params.serialized());
             };
             return Steps{[save] { save("dark"); }, [save] { save("light"); },
                          [handler] {
                              const JSONValue current = JSONValue::parse(invoke(*handler, "appearance.get"));
                              return *(*current["appearance"])["mode"]->string();
                          },
                          "light"};
         }},
        {"update preferences and channel",
         [](const fs::path& root, test::DelegatingFileSystem& files) {
             // Two documents in one folder. This is where once per folder differs from once per
             // write: with EINVAL both saves together may log only one warning for the root.
             auto handler = std::make_shared<SetupHandler>(
                 root.string(), std::shared_ptr<const test::DelegatingFileSystem>(&files, [](auto*) {}),
                 [] { return std::int64_t{0}; });
             return Steps{[handler] { invoke(*handler, "updates.preferences.save", R"({"enabled":false})"); },
                          [handler] { invoke(*handler, "updates.channel.save", R"({"channel":"stable"})"); },
                          [handler] {
                              // The two answers are joined without a separator, so the expected
                              // text is two JSON objects back to back.
                              return invoke(*handler, "updates.preferences.get") +
                                     invoke(*handler, "updates.channel.get");
                          },
                          R"({"schemaVersion":1,"enabled":false}{"channel":"stable"})"};
         }},
        {"recording setup introduction and onboarding",
         [](const fs::path& root, test::DelegatingFileSystem& files) {
             auto handler = std::make_shared<SetupHandler>(
                 root.string(), std::shared_ptr<const test::DelegatingFileSystem>(&files, [](auto*) {}),
                 [] { return std::int64_t{1'700'000'000'000}; });
             return Steps{[handler] { invoke(*handler, "setup.recordingIntroduction.dismiss"); },
                          [handler] {
                              // This step makes two calls, initialize and then skip. The readback
                              // wants the introduction dismissed by the first step as well as the
                              // status "skipped".
                              invoke(*handler, "onboarding.initialize", R"({"returningProfile":false})");
                              invoke(*handler, "onboarding.skip");
                          },
                          [handler] {
                              return invoke(*handler, "setup.recordingIntroduction.get") + " " +
                                     *JSONValue::parse(invoke(*handler, "onboarding.get"))["status"]->string();
                          },
                          R"({"dismissed":true} skipped)"};
         }},
        {"recording preferences",
         [](const fs::path& root, test::DelegatingFileSystem& files) {
             auto handler = std::make_shared<RecordingPreferencesHandler>(
                 root.string(), std::shared_ptr<const test::DelegatingFileSystem>(&files, [](auto*) {}));
             // The two writes set different fields of one document. The expected text holds both,
             // so the second write must build on the first and not on defaults.
             return Steps{[handler] {
                              invoke(
                                  *handler, "recording.preferences.rememberSelection",
                                  R"({"captureMode":"selected-app","application":{"id":"us.zoom.xos","name":"Zoom"}})");
                          },
                          [handler] {
                              invoke(*handler, "recording.preferences.setPreferredMicrophone",
                                     R"({"preferredMicrophoneId":"BuiltIn"})");
                          },
                          [handler] { return invoke(*handler, "recording.preferences.get"); },
                          R"({"captureMode":"selected-app","lastApplication":{"id":"us.zoom.xos","name":"Zoom"},)"
                          R"("preferredMicrophoneId":"BuiltIn","schemaVersion":2})"};
         }},
        {"library storage",
         [](const fs::path& root, test::DelegatingFileSystem& files) {
             // The default given to load differs from both saved folders, so falling back to it
             // would show in the comparison with "/lib/Two".
             auto store = std::make_shared<LibraryStorageSettingsStore>(root.string(), files, "/home/ana");
             return Steps{[store] { store->save(JSValue("/lib/One"), std::nullopt); },
                          [store] { store->save(JSValue("/lib/Two"), std::nullopt); },
                          [store] { return *store->load("/defaults/Recordings/")["directory"]->string(); }, "/lib/Two"};
         }},
        {"journals",
         [](const fs::path& root, test::DelegatingFileSystem& files) {
             auto store = std::make_shared<JournalStore>(
                 root.string(), std::shared_ptr<const test::DelegatingFileSystem>(&files, [](auto*) {}));
             return Steps{[store] { store->create("Team", JournalTheme::orbit, {}, 1'700'000'000'000); },
                          [store] {
                              // The test does not know the new journal's id, so it takes it from
                              // the book. An empty book means the first write was lost, and
                              // throwing keeps front() from being called on it.
                              const JournalBook book = store->book();
                              if (book.journals.empty()) throw std::runtime_error("no journal");
                              store->setTheme(book.journals.front().id, JournalTheme::composition);
                          },
                          [store] {
                              // Lists every journal, so one doubled by a retry would show as a
                              // second "Team" entry after "Team composition;".
                              std::string found;
                              for (const Journal& journal : store->book().journals) {
                                  found += journal.name +
                                           (journal.theme == JournalTheme::composition ? " composition" : " orbit") +
                                           ";";
                              }
                              return found;
                          },
                          "Team composition;"};
         }},
        {"analysis preferences",
         [](const fs::path& root, test::DelegatingFileSystem& files) {
             auto store = std::make_shared<AnalysisPreferencesStore>(root.string(), files, [] { return makeUUID(); });
             return Steps{[store] { store->save(JSValue::parse(R"({"schemaVersion":1,"automaticAnalysis":false})")); },
                          [store] { store->save(JSValue::parse(R"({"schemaVersion":1,"automaticAnalysis":true})")); },
                          [store] { return store->get().compact(); },
                          R"({"schemaVersion":1,"automaticAnalysis":true})"};
         }},
        {"brief preferences",
         [](const fs::path& root, test::DelegatingFileSystem& files) {
             // The two documents differ only in automaticTargetId. Reading back the second in full
             // shows that it replaced the first, and the text comparison depends on the order of
             // the keys too.
             auto store = std::make_shared<BriefPreferencesStore>(root.string(), files, [] { return makeUUID(); });
             const std::string claude =
                 R"({"schemaVersion":4,"automaticTargetId":"claude-cli","processingAuthorizations":{"codex-cli":true,"claude-cli":true}})";
             const std::string codex =
                 R"({"schemaVersion":4,"automaticTargetId":"codex-cli","processingAuthorizations":{"codex-cli":true,"claude-cli":true}})";
             return Steps{[store, claude] { store->save(JSValue::parse(claude)); },
                          [store, codex] { store->save(JSValue::parse(codex)); },
                          [store] { return store->current().compact(); }, codex};
         }},
        {"meeting notes",
         [](const fs::path& root, test::DelegatingFileSystem& files) {
             namespace S = orvane::testing::summaries;
             // Only the meeting's folder is made here. The notes folder below it is left to the
             // store.
             fs::create_directory(root / S::meetingId);
             auto store = std::make_shared<MeetingNotesStore>(
                 root.string(), files, nullptr, nullptr, [] { return std::int64_t{1'800'000'000'000}; },
                 [] { return makeUUID(); });
             // Takes the fixture record and puts it in the state of a note not yet generated:
             // pending, with empty text and no extraction or finish reason. The records differ
             // only in their id, so two creates give two files.
             const auto pending = [](const std::string& id) {
                 JSObject value = S::record();
                 value.set("id", JSValue(id));
                 value.set("status", JSValue("pending"));
                 value.set("text", JSValue(""));
                 value.set("extraction", std::nullopt);
                 value.set("finishReason", std::nullopt);
                 return JSValue(std::move(value));
             };
             // The listing is sorted, so the expected text names earlierId first although it is
             // created second.
             return Steps{[store, pending] { store->create(pending(S::summaryId), "System.", "Prompt."); },
                          [store, pending] { store->create(pending(S::earlierId), "System.", "Prompt."); },
                          [root] { return names(root / S::meetingId / "notes"); },
                          S::earlierId + ".json " + S::summaryId + ".json"};
         }},
        {"analysis job folder",
         [](const fs::path& root, test::DelegatingFileSystem& files) {
             // Only the library folder is made beforehand. The settings folder is handed to the
             // store as a path that does not exist yet.
             fs::create_directories(root / "library");
             auto store =
                 std::make_shared<AnalysisJobStore>((root / "settings").string(), (root / "library").string(), files,
                                                    AnalysisPlatformEnvironment::processes(), [] { return makeUUID(); },
                                                    [] { return std::string("2026-01-01T00:00:10.000Z"); });
             // Reads the library id when a job is built, not when the steps are, so the first job
             // takes it after the lease has been acquired.
             const auto job = [store](unsigned n) {
                 return test::with(test::job(n), "libraryId", JSValue(store->folder().libraryId()));
             };
             return Steps{[store, job] {
                              {
                                  // The lock is held for acquireLease only. The inner block lets
                                  // go of it before create, which is called without the lock both
                                  // here and in the next step.
                                  MutexLock guard(store->folder().lock);
                                  store->folder().acquireLease();
                              }
                              store->create(job(1));
                          },
                          [store, job] { store->create(job(2)); },
                          [store] {
                              // Unlike create, read is called with the folder's lock held. If
                              // nothing is saved, the result is "0 jobs".
                              MutexLock guard(store->folder().lock);
                              const auto saved = store->read();
                              return std::to_string(saved ? saved->jobs.size() : 0) + " jobs";
                          },
                          "2 jobs"};
         }},
        {"meeting automation attempts",
         [](const fs::path& root, test::DelegatingFileSystem& files) {
             auto store = std::make_shared<MeetingAutomationStore>(
                 root.string(), std::shared_ptr<const test::DelegatingFileSystem>(&files, [](auto*) {}));
             const MeetingOccurrenceIdentity identity{"calendar", "series", 1'700'000'000'000};
             return Steps{
                 [store, identity] {
                     // A claim that is not granted is reported through the return value, so it is
                     // turned into a throw to make the step's outcome differ from "ok".
                     if (!store->claim(identity, 1'700'000'000'000)) throw std::runtime_error("not claimed");
                 },
                 [store, identity] {
                     // Changes the attempt that was claimed and adds none, so the list should
                     // still hold exactly one, now in the recording state.
                     store->update(identity, MeetingAutomationAttempt::State::recording, 1'700'000'001'000);
                 },
                 [store] {
                     const auto attempts = store->list();
                     // The size is tested before the first element is touched, so an empty list
                     // reads as "0 attempt in another state" and nothing is read past its end.
                     return std::to_string(attempts.size()) + " attempt " +
                            (attempts.size() == 1 && attempts[0].state == MeetingAutomationAttempt::State::recording
                                 ? "recording"
                                 : "in another state");
                 },
                 "1 attempt recording"};
         }},
        {"meeting speakers",
         [](const fs::path& root, test::DelegatingFileSystem& files) {
             auto library = std::make_shared<Library>(root, files);
             auto store = std::make_shared<MeetingSpeakersStore>(root.string(), files, library->store,
                                                                 [] { return makeUUID(); });
             // Returns the speakers unchanged, so what the two updates leave to check is the
             // version. It goes from 0 to 1 and then to 2, each update passing the version it
             // starts from; a retry of the first would still pass 0 while the document already
             // stands at 1.
             const auto same = [](const JSValue& current) { return current; };
             return Steps{[store, library, same] { store->update(library->meetingId, JSValue(0), same); },
                          [store, library, same] { store->update(library->meetingId, JSValue(1), same); },
                          [store, library] {
                              // The cast keeps the text a whole number, "2" and not "2.000000".
                              return "version " + std::to_string(static_cast<int>(
                                                      *store->get(library->meetingId)["version"]->number()));
                          },
                          "version 2"};
         }},
        {"account session and storage key",
         [](const fs::path& root, test::DelegatingFileSystem& files) {
             // The session and the key that seals it go into two folders, neither of them made
             // here, so each can have its own refusals and warnings.
             const std::shared_ptr<const test::DelegatingFileSystem> port(&files, [](auto*) {});
             const AccountConfig config{"https://id.example.com", "orvane-desktop", {"email", "profile"}};
             const AccountSession session{config, AccountUser{"user-1", "Ada", "ada@example.com"},
                                          AccountTokens{"access", "refresh", 1}};
             auto storage = std::make_shared<AccountStorage>(
                 (root / "account").string(), port,
                 std::make_shared<SealedAccountEncryption>(
                     CoreSealer(std::make_shared<ProfileStorageKey>((root / "keys").string(), port))));
             // A save that did not happen is answered with false and not with an exception, so it
             // is turned into one for outcome to see.
             const auto save = [storage](AccountSession saved) {
                 if (!storage->save(saved, [] { return true; })) throw std::runtime_error("not saved");
             };
             AccountSession renamed = session;
             // The second session differs from the first only in the user's name, which therefore
             // tells which of the two is on disk.
             renamed.user.name = "Ada L.";
             return Steps{[save, session] { save(session); }, [save, renamed] { save(renamed); },
                          [storage, config] {
                              // Keeps three cases apart: no session gives "nothing", a session
                              // without a name gives "no name", otherwise the name itself is
                              // returned.
                              const auto loaded = storage->load(config);
                              return loaded ? loaded->user.name.value_or("no name") : "nothing";
                          },
                          "Ada L."};
         }},
        {"recording files",
         [](const fs::path& root, test::DelegatingFileSystem& files) {
             // Creating the RecordingFiles is itself the write under test, so it has to wait until
             // the step runs. The shared_ptr around the unique_ptr lets both steps reach the
             // object, and std::function needs captures that can be copied, which a bare
             // unique_ptr cannot be.
             auto recording = std::make_shared<std::unique_ptr<RecordingFiles>>();
             RecordingFiles::Metadata metadata;
             metadata.id = uuid(9);
             metadata.startedAtMs = 1'714'554'187'250;
             metadata.title = "Weekly sync";
             metadata.titleOrigin = RecordingArtifactTitleOrigin::placeholder;
             metadata.captureMode = RecordingArtifactCaptureMode::allSystem;
             return Steps{
                 [recording, &files, root, metadata] {
                     *recording = std::make_unique<RecordingFiles>(
                         files, root.string(), metadata, PcmWaveFormat(2, 48000), std::vector<std::uint8_t>(37, 0x1A));
                 },
                 [recording] {
                     // If the constructor threw in the first step, the pointer is still null, and
                     // this check keeps complete from being called through it. The end time passed
                     // to complete lies 100,000 ms after startedAtMs.
                     if (!*recording) throw std::runtime_error("not started");
                     (*recording)->complete(1'714'554'287'250);
                 },
                 [root] { return *json(readFile(root / uuid(9) / "manifest.json"))["status"]->string(); }, "completed"};
         }},
    };
}

// Every folder sync fails with `error`: EINVAL or ENOTSUP from a file system
// that refuses it as a rule (CIFS, some FUSE mounts), EIO from a failing
// disk. Counts the refusals by folder.
void refuseFolderSyncs(test::DelegatingFileSystem& files, int error, std::map<std::string, int>& refused) {
    // The hook gets the descriptor as text and looks it up under /proc/self/fd. is_directory
    // follows that link, so the sync of a document still succeeds and only that of its folder
    // fails. The hook holds refused by reference, so the map must live until the hook is removed.
    files.hook = [error, &refused](const std::string& operation, const std::string& descriptor) {
        std::error_code failed;
        const fs::path open = fs::path("/proc/self/fd") / descriptor;
        if (operation == "sync" && fs::is_directory(open, failed)) {
            // Counted before the throw, under the path the descriptor's link points to. That path
            // is fully resolved, which is why the test works with a canonical root.
            ++refused[fs::read_symlink(open, failed).string()];
            throw CoreFileError::fromErrno(error);
        }
    };
}

// Once a store's document is in place its write has happened: the call
// answers success, the document reads back, and nothing is doubled by a
// retry or refused at the next write. A folder the file system will not sync
// as a rule is told once in the log; a failing disk each time.
TEST(UnsyncedFolderWrites, EveryStoreAnswersAPlacedWriteAsDoneAndLogsARefusingFolderOnceAndAFailingDiskEachTime) {
    const struct {
        int error;
        // Compared with the errno text in the log, so it has to be spelled just as the log spells
        // it.
        const char* name;
        // True if a folder may be warned about only once however often its sync is refused, false
        // if each refusal needs its own warning.
        bool once;
    } refusals[] = {
        {EINVAL, "EINVAL", true},
        // ENOTSUP is EOPNOTSUPP on Linux, and named so.
        {ENOTSUP, "EOPNOTSUPP", true},
        {EIO, "EIO", false},
    };
    // Every error is tried with every family, each pair with a new root, file system, store and
    // log, so a warning already given for one pair's folder cannot hide one that the next pair
    // owes.
    for (const auto& refusal : refusals) {
        for (const Family& family : families()) {
            SCOPED_TRACE(std::string(family.name) + ", " + refusal.name);
            test::TempFolder folder("orvane-unsynced");
            // Resolves symbolic links in the temporary path. Otherwise the paths counted by the
            // hook could differ from those in the log, and neither the prefix test nor the counts
            // below would match.
            const fs::path root = fs::canonical(folder.path());
            test::DelegatingFileSystem files;
            // Declared after files, so the steps and the stores they hold are destroyed first. The
            // stores keep pointers to files that do not own it.
            Steps steps = family.make(root, files);
            orvane::testing::CapturedLog log;
            std::map<std::string, int> refused;
            refuseFolderSyncs(files, refusal.error, refused);
            // Keeps the answer of the first attempt. The retry's answer is dropped, so a write
            // that succeeds only the second time still fails the check below, while a duplicate
            // left by the retry can show up in the readback.
            const std::string written = outcome(steps.write);
            // The retry that a reported failure invites.
            if (written != "ok") outcome(steps.write);
            const std::string next = outcome(steps.next);
            // From here on folder syncs work again, so the readback is not disturbed and refused
            // keeps the counts of the two writes.
            files.hook = nullptr;
            EXPECT_EQ(written, "ok");
            EXPECT_EQ(next, "ok");
            // The inner check compares the text, and the outer one catches a readback that throws.
            // A mere mismatch is recorded by the inner check, and the outer one still gets "ok".
            EXPECT_EQ(outcome([&] { EXPECT_EQ(steps.stored(), steps.expected); }), "ok");

            std::map<std::string, int> warnings;
            for (const JSONValue::Object& line : log.events("folder_sync_failed")) {
                const auto file = orvane::testing::CapturedLog::text(line, "file");
                // Skips lines without a file and files outside this root. The added slash keeps a
                // sibling folder whose name merely starts with the root's name from matching.
                if (!file || !file->starts_with(root.string() + "/")) continue;
                EXPECT_EQ(orvane::testing::CapturedLog::text(line, "level"), "warning");
                EXPECT_EQ(orvane::testing::CapturedLog::text(line, "error"), "unavailable");
                EXPECT_EQ(orvane::testing::CapturedLog::text(line, "errno"), refusal.name);
                // The log names the file that was written, the hook the folder. Taking the parent
                // gives both maps the same key: a warning for /r/a.json counts for /r.
                ++warnings[fs::path(*file).parent_path().string()];
            }
            // Needed because the loop below checks nothing if the map is empty, so a store that
            // never logged would pass.
            EXPECT_FALSE(warnings.empty()) << "no folder was logged";
            for (const auto& [warned, count] : warnings) {
                if (refusal.once) {
                    EXPECT_EQ(count, 1) << warned;
                } else {
                    // Two refused syncs of a folder call for two warnings. A warned folder that
                    // was never refused is looked up as 0 and fails, since its count is at least
                    // 1.
                    EXPECT_EQ(count, refused[warned]) << warned;
                }
            }
        }
    }
}

}  // namespace
}  // namespace orvane::unsynced_folder_writes_tests
