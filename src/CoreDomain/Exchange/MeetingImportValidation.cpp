/*
 * Proves a staged copy of a meeting by reading it back through the library's own stores and
 * throwing when their answers disagree with the plan that inspection built. The stores share one
 * root, and the speaker, chapter and topic stores also feed the composition, whose first answer is
 * kept to the end. That answer supplies the revision ids that summaries and audio versions are
 * checked against, so it has to be read before them. It is also the source of the entry returned.
 */
#include <algorithm>
#include <exception>
#include <memory>
#include <optional>

#include "CoreDomain/Analysis/MeetingAnalysisStore.hpp"
#include "CoreDomain/Analysis/MeetingCategoriesRecords.hpp"
#include "CoreDomain/Analysis/MeetingChaptersRecords.hpp"
#include "CoreDomain/Analysis/MeetingTopicsRecords.hpp"
#include "CoreDomain/Briefs/MeetingNotesStore.hpp"
#include "CoreDomain/Cleanup/AudioCleanupStore.hpp"
#include "CoreDomain/Ports/CoreFileSystem.hpp"
#include "CoreDomain/Shared/CoreIdentifier.hpp"
#include "CoreDomain/Exchange/ExchangePaths.hpp"
#include "CoreDomain/Exchange/MeetingExport.hpp"
#include "CoreDomain/Exchange/MeetingImport.hpp"
#include "CoreDomain/Exchange/MeetingImportError.hpp"
#include "CoreDomain/Library/MeetingLibraryError.hpp"
#include "CoreDomain/Library/MeetingLibraryStore.hpp"
#include "CoreDomain/Playback/MeetingAudioStore.hpp"
#include "CoreDomain/Speakers/MeetingSpeakersStore.hpp"
#include "CoreDomain/TranscriptComposition/TranscriptComposition.hpp"
#include "CoreDomain/TranscriptDocument/TranscriptSnapshotStore.hpp"
#include "CoreDomain/Transcripts/TranscriptRevisionStore.hpp"

namespace orvane {

namespace {

// These match the limits annotationMetadataLimits sets at inspection: the first for speakers, the
// second for chapters, topics and categories. Change them together, or a file inspection admits
// may be too large for the store that reads it here.
constexpr std::int64_t kSpeakerRecordBytes = 33'554'432;
constexpr std::int64_t kAnalysisRecordBytes = 8'388'608;

// One attempt still marked "processing" is enough, even beside finished ones. A record with no
// attempts array counts as settled.
bool hasProcessingAttempt(const JSValue& record) {
    const JSValue* attempts = record["attempts"];
    if (!attempts || !attempts->array()) return false;
    return std::any_of(attempts->array()->begin(), attempts->array()->end(), [](const JSValue& attempt) {
        const JSValue* status = attempt["status"];
        return status && status->string() && *status->string() == "processing";
    });
}

using Plan = MeetingImport::Plan;
using Snapshot = MeetingImport::Snapshot;
using FileSnapshot = MeetingImport::FileSnapshot;

// Each snapshot is answered as the composition's get answers it: the
// library's read of its transcript version, then the snapshot proven
// against that read. The staged folder is private to this import, so the
// manifest and the original transcript are read once for all snapshots,
// not once each; the read leaves out the revision list, which no proof uses.
void checkSnapshots(const Plan& plan, MeetingLibraryStore& library, TranscriptRevisionStore& revisions,
                    const TranscriptSnapshotStore& snapshotStore) {
    // The lock is held across the whole loop. The manifest and original detail are filled by the
    // first snapshot that needs them: of three snapshots, one naming a revision, the manifest is
    // read once, the original once and the revision once.
    library.withMetadataLock([&] {
        std::optional<MeetingLibraryStore::ManifestSnapshot> saved;
        std::optional<JSObject> original;
        const auto versionRead = [&](const Snapshot& snapshot) {
            try {
                if (!saved) saved = library.readManifest(plan.id);
                if (snapshot.transcriptRevisionId)
                    return library.detail(revisions.get(plan.id, *snapshot.transcriptRevisionId), *saved, std::nullopt);
                if (!original) original = library.readDetail(*saved);
                // This returns a copy. The caller moves the detail into the snapshot store, which
                // would otherwise empty the cached original for the next snapshot.
                return *original;
            } catch (...) {
                // A failed read of the transcript version surfaces as a storage error with its
                // cause kept, whereas a snapshot that fails to load below is reported as a bad
                // folder.
                throw MeetingLibraryError::storage(std::current_exception());
            }
        };
        for (const Snapshot& snapshot : plan.snapshots) {
            JSObject detail = versionRead(snapshot);
            // Tested before the load, because the detail is moved from there.
            if (!MeetingExport::truthy(detail.get("transcript")) ||
                !MeetingExport::truthy(detail.get("transcriptSha256")))
                throw MeetingImportError::folderFormat();
            JSObject answer;
            try {
                answer = snapshotStore.load(std::move(detail), snapshot.id);
            } catch (...) {
                throw MeetingImportError::folderFormat();
            }
            // The digest proven by the store must equal the one inspection took from the
            // snapshot's own file, which ties the snapshot to the transcript version just read.
            const JSValue* digest = answer.get("transcriptSha256");
            if (!MeetingExport::truthy(answer.get("transcriptDocument")) || !digest || !digest->string() ||
                *digest->string() != snapshot.transcriptSha256)
                throw MeetingImportError::folderFormat();
        }
    });
}

// A summary names a revision that came along, and a snapshot that came along
// with the same revision and digest.
bool summaryMatches(const JSValue& summary, const std::vector<JSValue>& revisionIDs, const Plan& plan) {
    // A summary that is no object passes here, but it still counts towards the total the caller
    // compares.
    if (!summary.object()) return true;
    const JSValue* revision = summary["transcriptRevisionId"];
    if (MeetingExport::truthy(revision) &&
        std::find(revisionIDs.begin(), revisionIDs.end(), *revision) == revisionIDs.end())
        return false;
    const JSValue* snapshotID = summary["transcriptSnapshotId"];
    // With no snapshot named, the revision check above is all that applies.
    if (!MeetingExport::truthy(snapshotID)) return true;
    const JSValue* digest = summary["transcriptSha256"];
    if (!snapshotID->string() || !digest || !digest->string()) return false;
    return std::any_of(plan.snapshots.begin(), plan.snapshots.end(), [&](const Snapshot& snapshot) {
        // A snapshot without a revision matches only a summary where the lookup finds no revision
        // member. If the snapshot names revision A and the summary names B, they differ even when
        // id and digest agree.
        const bool sameRevision =
            snapshot.transcriptRevisionId
                ? (revision && revision->string() && *revision->string() == *snapshot.transcriptRevisionId)
                : revision == nullptr;
        return snapshot.id == *snapshotID->string() && sameRevision && snapshot.transcriptSha256 == *digest->string();
    });
}

// Every audio version came along: the cleanup store re-proves each one
// against the copied originals, and a transcript reference must name a
// revision that came along too.
void checkAudioVersions(const Plan& plan, AudioCleanupStore& versions, const std::vector<JSValue>& revisionIDs) {
    for (const std::string& id : plan.audioRevisions) {
        const AudioCleanupResult version = versions.get(plan.id, id);
        // Planned files carry bare names, so the last part of the folder's path tells which
        // version an audio file belongs to. A version that did not complete may not bring cleaned
        // audio.
        const bool cleanedAudio = std::any_of(plan.files.begin(), plan.files.end(), [&](const FileSnapshot& file) {
            return file.name == "microphone.wav" && ExchangePaths::basename(file.directory.path) == id;
        });
        if (!version.completed() && cleanedAudio)
            throw MeetingImportError::folderFormat("audio-revisions/" + id + "/microphone.wav");
        const std::optional<std::string> reference = versions.transcriptReference(plan.id, id);
        // A version with no transcript reference passes; only a named revision has to be among
        // those listed.
        if (reference && std::find(revisionIDs.begin(), revisionIDs.end(), JSValue(*reference)) == revisionIDs.end())
            throw MeetingImportError::invalidNotes();
    }
}

// The library entry's members the import answers with.
JSValue importedEntry(const JSObject& entry) {
    JSObject result;
    for (const char* key : {"id", "title", "titleOrigin", "startedAt", "endedAt", "durationMs", "recordingStatus",
                            "transcriptStatus", "segmentCount"}) {
        const JSValue* member = entry.get(key);
        // The title's origin is the one member always present in the result, as "unknown" when
        // absent or null. Other absent members are left out.
        if (std::string_view(key) == "titleOrigin") {
            result.set(key, member && !member->isNull() ? *member : JSValue(std::string("unknown")));
        } else if (member) {
            result.set(key, *member);
        }
    }
    return JSValue(std::move(result));
}

}  // namespace

// Expects the plan inspectSource made for this meeting, with the copy already under root. Failures
// leave as exceptions, so a returned entry means each check passed.
JSValue MeetingImport::validateStagedMeeting(const std::string& root, const Plan& plan) const {
    const CoreMediaFileSystem& files = *fileSystem;
    auto revisions = std::make_shared<TranscriptRevisionStore>(root, files, now, makeUUID);
    auto library = std::make_shared<MeetingLibraryStore>(root, files, revisions, now);
    const std::string recordRoot = TranscriptRevisionStore::join({root});
    // The annotation stores get an empty MakeID: this function only calls get on them, which has
    // no new record to name.
    auto speakers = std::make_shared<MeetingSpeakersStore>(recordRoot, files, library, MeetingSpeakersStore::MakeID{},
                                                           kSpeakerRecordBytes);
    auto chapters = std::make_shared<MeetingAnalysisStore<MeetingChaptersRecords>>(
        recordRoot, files, library, MeetingAnalysisStore<MeetingChaptersRecords>::MakeID{}, kAnalysisRecordBytes);
    auto topics = std::make_shared<MeetingAnalysisStore<MeetingTopicsRecords>>(
        recordRoot, files, library, MeetingAnalysisStore<MeetingTopicsRecords>::MakeID{}, kAnalysisRecordBytes);

    // The composition reads no categories; their store proves them here.
    const MeetingAnalysisStore<MeetingCategoriesRecords> categories(
        recordRoot, files, library, MeetingAnalysisStore<MeetingCategoriesRecords>::MakeID{}, kAnalysisRecordBytes);

    // The last branch takes whatever name remains. That works because inspection adds only the
    // four names in annotationMetadataLimits; a fifth would be read as categories until given its
    // own branch.
    for (const std::string& name : plan.annotationFiles) {
        const JSValue record = name == "meeting-speakers.json"   ? speakers->get(plan.id)
                               : name == "meeting-chapters.json" ? chapters->get(plan.id)
                               : name == "meeting-topics.json"   ? topics->get(plan.id)
                                                                 : categories.get(plan.id);
        if (hasProcessingAttempt(record)) throw MeetingImportError::unfinishedProcessing();
    }

    // The root is captured by value and the file system by reference, so the callback must not
    // outlive that file system.
    const auto inspectAudio = [&files, root](const std::string& meetingId) {
        MeetingAudioStore audio(root, files);
        const JSValue original(std::string("original"));
        return audio.inspect(meetingId, &original, std::nullopt);
    };
    const TranscriptComposition composition(root, files, library, revisions, speakers, chapters, topics, inspectAudio,
                                            now);
    const JSValue meetingID(plan.id);
    const JSObject entry = composition.get(JSObject{{"meetingId", meetingID}});

    if (plan.hasTranscript && !MeetingExport::truthy(entry.get("transcript"))) throw MeetingImportError::folderFormat();

    std::vector<JSValue> revisionIDs;
    if (const JSValue* listed = entry.get("transcriptRevisions"); listed && listed->array()) {
        for (const JSValue& revision : *listed->array()) {
            if (const JSValue* id = revision["id"]) revisionIDs.push_back(*id);
        }
    }
    // A missing list gives zero ids, which agrees only with a plan of zero revisions. A listed
    // revision without an id also falls short: three planned and two ids is refused.
    if (static_cast<std::int64_t>(revisionIDs.size()) != plan.revisionCount) throw MeetingImportError::folderFormat();

    const TranscriptSnapshotStore snapshotStore(root, files);
    checkSnapshots(plan, *library, *revisions, snapshotStore);

    // The second read prefers the current transcript version, so a copy whose original reads well
    // is still refused if its current version or snapshot is unavailable.
    const JSObject current = composition.get(JSObject{{"meetingId", meetingID}, {"preferCurrent", JSValue(true)}});
    if (MeetingExport::truthy(current.get("currentTranscriptUnavailable")) ||
        MeetingExport::truthy(current.get("transcriptSnapshotUnavailable")))
        throw MeetingImportError::folderFormat();

    MeetingNotesStore notes(root, files, revisions, library);
    const JSValue::Array summaries = notes.listSummaries(plan.id, {}, false);
    // The count is needed besides the match, since an empty list would satisfy the match alone
    // even when the plan holds summaries.
    if (static_cast<std::int64_t>(summaries.size()) != plan.summaryCount ||
        !std::all_of(summaries.begin(), summaries.end(),
                     [&](const JSValue& summary) { return summaryMatches(summary, revisionIDs, plan); }))
        throw MeetingImportError::invalidNotes();

    if (!plan.audioRevisions.empty()) {
        AudioCleanupStore versions(root, files, makeID);
        checkAudioVersions(plan, versions, revisionIDs);
    }

    // A meeting whose recovery kept no audio has none to play: its lines,
    // which inspection found, are what it moves with.
    if (plan.trackCount > 0) {
        MeetingAudioStore audio(root, files);
        const JSValue played = audio.get(plan.id, nullptr, std::nullopt, PlaybackContainer::webm);
        const JSValue* tracks = played["tracks"];
        // The playable tracks must equal the distinct track files in the manifest: if it lists two
        // and one is answered, the import is refused.
        if (!tracks || !tracks->array() || static_cast<std::int64_t>(tracks->array()->size()) != plan.trackCount)
            throw MeetingImportError::damagedAudio();
    }
    // The entry comes from the first read, not from the one that preferred the current version.
    return importedEntry(entry);
}

}  // namespace orvane
