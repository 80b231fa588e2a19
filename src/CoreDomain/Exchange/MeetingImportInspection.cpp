#include <algorithm>
#include <cmath>
#include <optional>
#include <set>
#include <string_view>

#include "CoreDomain/Cleanup/AudioCleanupStore.hpp"
#include "CoreDomain/Ports/CoreFileSystem.hpp"
#include "CoreDomain/Ports/CoreTemporaryFile.hpp"
#include "CoreDomain/Shared/CoreSHA256.hpp"
#include "CoreDomain/Exchange/ExchangePaths.hpp"
#include "CoreDomain/Exchange/MeetingExport.hpp"
#include "CoreDomain/Exchange/MeetingImport.hpp"
#include "CoreDomain/Exchange/MeetingImportError.hpp"
#include "CoreDomain/Recovery/RecordingRecovery.hpp"
#include "CoreDomain/Transcripts/LiveTranscriptLines.hpp"
#include "CoreDomain/Transcripts/SavedTranscript.hpp"
#include "CoreDomain/Transcripts/TranscriptRevisions.hpp"
#include "CoreJS/JSText.hpp"

namespace orvane {

namespace {

constexpr std::int64_t kManifestLimit = 1'048'576;
constexpr std::int64_t kTranscriptLimit = SavedTranscript::maximumBytes;
constexpr std::int64_t kRecordLimit = 16'777'216;
constexpr std::int64_t kSnapshotLimit = 67'108'864;
constexpr std::int64_t kTrackLimit = 8'589'934'592;
constexpr std::int64_t kDSStoreLimit = 1'048'576;
constexpr std::int64_t kMetadataTotalLimit = 67'108'864;
// The names a meeting folder may hold: the manifest, two tracks, the
// transcript, four side files, four folders and a .DS_Store. The transcripts
// the recovery kept aside, which the import leaves out, are not counted.
constexpr std::size_t kSourceEntryLimit = 13;
constexpr std::int64_t kVersionRecordLimit = AudioCleanupStore::maximumJSONBytes;
constexpr std::int64_t kCleanedAudioLimit = 4'294'967'295;  // the largest WAV the cleanup writes
constexpr std::size_t kSubfolderEntryLimit = 1'000;

// Beyond a folder's own limit, the dead writers' temporaries it may hold.
constexpr std::size_t kLeftTemporaryLimit = 64;

// The sum of the metadata files the copy will carry.
class RunningTotal {
public:
    void add(std::int64_t bytes) {
        total_ += bytes;
        if (total_ > kMetadataTotalLimit) throw MeetingImportError::metadataTooLarge();
    }

private:
    std::int64_t total_ = 0;
};

using Plan = MeetingImport::Plan;
using FileSnapshot = MeetingImport::FileSnapshot;
using DirectorySnapshot = MeetingImport::DirectorySnapshot;
using Snapshot = MeetingImport::Snapshot;

// A folder's names without the temporaries of writers that are gone
// (CoreTemporaryFile's rule): no part of the meeting, they are not copied,
// and the library they came from removes them on its next look. A live
// writer's temporary is still refused, as is any other name. At most
// `limit` names count; those `uncounted` names (at most `mostUncounted` of
// them, as a rule of names allows) do not. The folder is read only as far
// as a folder within those bounds goes, so one of very many names costs no
// more.
std::vector<std::string> withoutDeadTemporaries(const MeetingImport& import, const DirectorySnapshot& folder,
                                                std::size_t limit, bool (*uncounted)(std::string_view) = nullptr,
                                                std::size_t mostUncounted = 0) {
    std::optional<std::vector<std::string>> listed =
        import.fileSystem->entriesUpTo(folder.path, limit + kLeftTemporaryLimit + mostUncounted);
    if (!listed) throw MeetingImportError::folderFormat();
    std::vector<std::string> names = std::move(*listed);
    const auto counted = [&] {
        return static_cast<std::size_t>(std::count_if(
            names.begin(), names.end(), [&](const std::string& name) { return !uncounted || !uncounted(name); }));
    };
    if (counted() > limit + kLeftTemporaryLimit) throw MeetingImportError::folderFormat();
    std::erase_if(names, [&](const std::string& name) {
        const auto writer = CoreTemporaryFile::writerOf(name);
        if (!writer || CoreTemporaryFile::running(*writer)) return false;
        const CoreFileMetadata metadata = import.fileSystem->metadata(MeetingImport::join(folder.path, name));
        return metadata.isRegular() || metadata.isDirectory();
    });
    if (counted() > limit) throw MeetingImportError::folderFormat();
    return names;
}

// The audio the manifest promises: each track file's size, and the files in
// the manifest's order.
struct ManifestTracks {
    std::map<std::string, std::int64_t, std::less<>> bytes;
    std::vector<std::string> files;
    // The names a recording gives the track of a source an interrupted
    // manifest leaves out: its recovery could not read it and kept its
    // bytes, which are copied as they are and never played; whatever there
    // is no regular file is left behind.
    std::set<std::string, std::less<>> left;
};

// Only a finished or interrupted recording of this meeting is imported;
// answers whether it was interrupted.
bool checkManifestStatus(const JSValue& manifest, const std::string& meetingID) {
    if (!manifest.object()) throw MeetingImportError::folderFormat();
    const JSValue* status = manifest["status"];
    if (JSValue::numberOf(manifest["schemaVersion"]) != 1 || !JSValue::isText(manifest["id"], meetingID) ||
        !(JSValue::isText(status, "completed") || JSValue::isText(status, "interrupted")))
        throw MeetingImportError::notFinished();
    return JSValue::isText(status, "interrupted");
}

// One or two tracks of distinct sources, each in a format the library plays,
// named after its source and with a plausible size. An interrupted recording
// whose recovery could keep no audio lists none: its lines are the meeting.
ManifestTracks readManifestTracks(const JSValue& manifest, bool interrupted) {
    const JSValue* tracks = manifest["tracks"];
    if (!tracks || !tracks->array() || (tracks->array()->empty() && !interrupted) || tracks->array()->size() > 2)
        throw MeetingImportError::folderFormat();
    ManifestTracks result;
    std::set<std::string, std::less<>> sources;
    for (const JSValue& track : *tracks->array()) {
        if (!track.object()) throw MeetingImportError::folderFormat();
        const JSValue* mimeType = track["mimeType"];
        const JSValue* trackSource = track["source"];
        const bool wav = JSValue::isText(mimeType, "audio/wav") && JSValue::isText(trackSource, "system-audio");
        const bool webm =
            JSValue::isText(mimeType, "audio/webm") || JSValue::isText(mimeType, "audio/webm;codecs=opus");
        if (!trackSource || !trackSource->string()) throw MeetingImportError::unsupportedAudio();
        const std::string& sourceName = *trackSource->string();
        const std::string expected = sourceName + (wav ? ".wav" : ".webm");
        if ((sourceName != "microphone" && sourceName != "system-audio") || sources.count(sourceName) || !(wav || webm))
            throw MeetingImportError::unsupportedAudio();
        const JSValue* file = track["file"];
        if (!(JSValue::isText(file, expected) || (interrupted && JSValue::isText(file, expected + ".partial"))))
            throw MeetingImportError::unsupportedAudio();
        const std::optional<double> count = track.numberMember("bytes");
        if (!count || !std::isfinite(*count) || std::trunc(*count) != *count || *count < 4 ||
            *count > static_cast<double>(kTrackLimit))
            throw MeetingImportError::unsupportedAudio();
        sources.insert(sourceName);
        const std::string& fileName = *file->string();
        if (std::find(result.files.begin(), result.files.end(), fileName) == result.files.end())
            result.files.push_back(fileName);
        result.bytes[fileName] = static_cast<std::int64_t>(*count);
    }
    if (interrupted) {
        for (const char* name : {"microphone.webm", "system-audio.wav"}) {
            const std::string plain(name);
            if (sources.contains(plain.substr(0, plain.find('.')))) continue;
            result.left.insert(plain);
            result.left.insert(plain + ".partial");
        }
    }
    return result;
}

// The plan's start: the source folder, and the manifest as the copy will
// carry it, with its title marked as imported.
Plan startPlan(const DirectorySnapshot& source, const std::string& meetingID, JSValue& manifest,
               std::int64_t trackCount) {
    manifest.object()->set("titleOrigin", JSValue(std::string("imported")));
    Plan plan;
    plan.id = meetingID;
    plan.directories.push_back(source);
    plan.trackCount = trackCount;
    plan.importedManifest = manifest.pretty() + "\n";
    if (static_cast<std::int64_t>(plan.importedManifest.size()) > kManifestLimit)
        throw MeetingImportError::manifestTooLarge();
    return plan;
}

// One record of a notes, revisions or snapshots folder belongs to this
// meeting, is named after itself and is no longer being made; a snapshot
// also joins the plan's list of snapshots.
void checkFolderRecord(const std::string& folderName, const std::string& stem, const JSValue& value,
                       const std::string& meetingID, Plan& plan) {
    if (!value.object()) throw MeetingImportError::folderFormat();
    if (folderName == "transcript-snapshots") {
        const JSValue* revision = value["transcriptRevisionId"];
        const JSValue* digest = value["transcriptSha256"];
        if (JSValue::numberOf(value["schemaVersion"]) != 1 || !JSValue::isText(value["meetingId"], meetingID) ||
            !digest || !digest->string() || !MeetingExport::isLowerSHA256(*digest->string()) ||
            (revision && !(revision->string() && JSText::isUUID(*revision->string()))))
            throw MeetingImportError::folderFormat();
        plan.snapshots.push_back(Snapshot{
            stem, revision ? std::optional<std::string>(*revision->string()) : std::nullopt, *digest->string()});
    } else if (folderName == "transcript-revisions") {
        const JSValue record = TranscriptRevisions::parse(value);
        if (!JSValue::isText(record["meetingId"], meetingID) || !JSValue::isText(record["id"], stem))
            throw MeetingImportError::folderFormat();
        if (JSValue::isText(record["status"], "processing")) throw MeetingImportError::unfinishedProcessing();
    } else {
        if (!JSValue::isText(value["meetingId"], meetingID) || !JSValue::isText(value["id"], stem))
            throw MeetingImportError::folderFormat();
        if (JSValue::isText(value["status"], "pending")) throw MeetingImportError::unfinishedProcessing();
    }
}

// A notes, revisions or snapshots folder: each of its records is named by a
// UUID, or a snapshot by its own digest, and is checked before it is planned.
void inspectRecordFolder(const MeetingImport& import, const DirectorySnapshot& source, const std::string& folderName,
                         Plan& plan, RunningTotal& total) {
    const DirectorySnapshot folder = import.readDirectory(MeetingImport::join(source.path, folderName));
    if (folder.canonical != MeetingImport::join(source.canonical, folderName)) throw MeetingImportError::changed();
    plan.directories.push_back(folder);
    plan.artifactDirectories.push_back(folderName);
    const std::vector<std::string> entries = withoutDeadTemporaries(import, folder, kSubfolderEntryLimit);
    const bool snapshots = folderName == "transcript-snapshots";
    for (const std::string& name : entries) {
        if (name.size() < 5 || name.compare(name.size() - 5, 5, ".json") != 0)
            throw MeetingImportError::folderFormat(folderName + "/" + name);
        const std::string stem = name.substr(0, name.size() - 5);
        if (snapshots ? !MeetingExport::isLowerSHA256(stem) : !JSText::isUUID(stem))
            throw MeetingImportError::folderFormat(folderName + "/" + name);
        const FileSnapshot file = import.readFileSnapshot(folder, name, snapshots ? kSnapshotLimit : kRecordLimit);
        total.add(file.stats.size);
        const JSValue value = import.readJson(file, snapshots ? std::optional<std::string>(stem) : std::nullopt);
        checkFolderRecord(folderName, stem, value, plan.id, plan);
        plan.files.push_back(file);
    }
    if (folderName == "notes") plan.summaryCount = static_cast<std::int64_t>(entries.size());
    if (folderName == "transcript-revisions") plan.revisionCount = static_cast<std::int64_t>(entries.size());
}

// The audio versions the cleanup made: each version folder and its files
// are copied as the library wrote them; validation reads every version
// back through the cleanup store, which re-proves its digests.
void inspectAudioVersions(const MeetingImport& import, const DirectorySnapshot& source, Plan& plan,
                          RunningTotal& total) {
    const std::string folderName = "audio-revisions";
    const DirectorySnapshot versions = import.readDirectory(MeetingImport::join(source.path, folderName));
    if (versions.canonical != MeetingImport::join(source.canonical, folderName)) throw MeetingImportError::changed();
    plan.directories.push_back(versions);
    plan.artifactDirectories.push_back(folderName);
    const std::vector<std::string> ids = withoutDeadTemporaries(import, versions, AudioCleanupStore::maximumVersions);
    for (const std::string& id : ids) {
        const std::string entry = folderName + "/" + id;
        if (!JSText::isUUID(id) || !import.fileSystem->metadata(MeetingImport::join(versions.path, id)).isDirectory())
            throw MeetingImportError::folderFormat(entry);
        const DirectorySnapshot version = import.readDirectory(MeetingImport::join(versions.path, id));
        if (version.canonical != MeetingImport::join(versions.canonical, id)) throw MeetingImportError::changed();
        plan.directories.push_back(version);
        plan.artifactDirectories.push_back(entry);
        plan.audioRevisions.push_back(id);
        for (const std::string& name : withoutDeadTemporaries(import, version, kSourceEntryLimit)) {
            const bool record = name == "result.json" || name == "transcript-reference.json";
            if (!record && name != "microphone.wav") throw MeetingImportError::folderFormat(entry + "/" + name);
            const FileSnapshot file =
                import.readFileSnapshot(version, name, record ? kVersionRecordLimit : kCleanedAudioLimit);
            if (record) total.add(file.stats.size);
            plan.files.push_back(file);
        }
    }
}

// The meeting's transcript, read through the library's reader, is this meeting's.
void inspectTranscript(const MeetingImport& import, const DirectorySnapshot& source, const std::string& name,
                       Plan& plan, RunningTotal& total) {
    const FileSnapshot file = import.readFileSnapshot(source, name, kTranscriptLimit);
    total.add(file.stats.size);
    const JSValue transcript = SavedTranscript::parse(import.readJson(file, std::nullopt));
    if (!JSValue::isText(transcript["sessionId"], plan.id)) throw MeetingImportError::folderFormat();
    plan.hasTranscript = true;
    plan.hasLines = SavedTranscript::spokenSegmentCount(&transcript) > 0;
    plan.files.push_back(file);
}

// The manifest and every track it lists were found in the source folder.
void requireManifestAndTracks(const Plan& plan, const DirectorySnapshot& source, const ManifestTracks& tracks) {
    const auto planned = [&](const std::string& name) {
        return std::any_of(plan.files.begin(), plan.files.end(), [&](const FileSnapshot& file) {
            return file.name == name && file.directory.path == source.path;
        });
    };
    if (!planned("manifest.json") ||
        !std::all_of(tracks.files.begin(), tracks.files.end(), [&](const std::string& name) { return planned(name); }))
        throw MeetingImportError::audioMissing();
}

}  // namespace

const std::map<std::string, std::int64_t, std::less<>>& MeetingImport::annotationMetadataLimits() {
    static const std::map<std::string, std::int64_t, std::less<>> limits{
        {"meeting-speakers.json", 33'554'432},
        {"meeting-chapters.json", 8'388'608},
        {"meeting-topics.json", 8'388'608},
        {"meeting-categories.json", 8'388'608},
    };
    return limits;
}

MeetingImport::FileSnapshot MeetingImport::readFileSnapshot(const DirectorySnapshot& directory, const std::string& name,
                                                            std::int64_t maximumBytes) const {
    checkDirectory(directory);
    const CoreFileMetadata stats = fileSystem->metadata(join(directory.path, name));
    if (!stats.isRegular() || stats.links != 1 || stats.size > maximumBytes) throw MeetingImportError::irregularFile();
    return FileSnapshot{name, directory, stats, maximumBytes};
}

JSValue MeetingImport::readJson(const FileSnapshot& file, const std::optional<std::string>& expectedSha256) const {
    const std::int32_t descriptor = openSource(file);
    try {
        const std::int64_t wanted = file.stats.size + 1;
        std::string bytes;
        bytes.reserve(static_cast<std::size_t>(file.stats.size));
        while (static_cast<std::int64_t>(bytes.size()) < wanted) {
            const std::int64_t have = static_cast<std::int64_t>(bytes.size());
            const std::vector<std::uint8_t> chunk = fileSystem->read(descriptor, wanted - have, have);
            if (chunk.empty()) break;
            bytes.append(chunk.begin(), chunk.end());
        }
        if (static_cast<std::int64_t>(bytes.size()) != file.stats.size) throw MeetingImportError::changed();
        const CoreFileMetadata after = fileSystem->metadata(descriptor);
        if (after.device != file.stats.device || after.inode != file.stats.inode || after.size != file.stats.size ||
            after.modifiedMs != file.stats.modifiedMs || after.changedMs != file.stats.changedMs)
            throw MeetingImportError::changed();
        if (expectedSha256 && CoreSHA256::hex(std::string_view(bytes)) != *expectedSha256)
            throw MeetingImportError::folderFormat();
        JSValue value = JSValue::parse(bytes);
        try {
            fileSystem->close(descriptor);
        } catch (...) {
        }
        return value;
    } catch (...) {
        try {
            fileSystem->close(descriptor);
        } catch (...) {
        }
        throw;
    }
}

MeetingImport::Plan MeetingImport::inspectSource(const DirectorySnapshot& source) const {
    const std::string meetingID = ExchangePaths::basename(source.path);
    const FileSnapshot manifestFile = readFileSnapshot(source, "manifest.json", kManifestLimit);
    JSValue manifest = readJson(manifestFile, std::nullopt);
    const bool interrupted = checkManifestStatus(manifest, meetingID);
    const ManifestTracks tracks = readManifestTracks(manifest, interrupted);
    Plan plan = startPlan(source, meetingID, manifest, static_cast<std::int64_t>(tracks.bytes.size()));

    const std::vector<std::string> names = withoutDeadTemporaries(
        *this, source, kSourceEntryLimit, RecordingRecovery::isKeptAsideName, RecordingRecovery::keptAsideNames);
    RunningTotal total;
    const auto& annotations = annotationMetadataLimits();
    for (const std::string& name : names) {
        if (name == "notes" || name == "transcript-revisions" || name == "transcript-snapshots") {
            inspectRecordFolder(*this, source, name, plan, total);
        } else if (name == "audio-revisions") {
            inspectAudioVersions(*this, source, plan, total);
        } else if (name == "manifest.json") {
            plan.files.push_back(manifestFile);
            total.add(std::max(manifestFile.stats.size, static_cast<std::int64_t>(plan.importedManifest.size())));
        } else if (name == "transcript.json") {
            inspectTranscript(*this, source, name, plan, total);
        } else if (const auto limit = annotations.find(name); limit != annotations.end()) {
            const FileSnapshot file = readFileSnapshot(source, name, limit->second);
            total.add(file.stats.size);
            plan.annotationFiles.push_back(name);
            plan.files.push_back(file);
        } else if (const auto track = tracks.bytes.find(name); track != tracks.bytes.end()) {
            const FileSnapshot file = readFileSnapshot(source, name, kTrackLimit);
            if (file.stats.size != track->second) throw MeetingImportError::audioMismatch();
            plan.files.push_back(file);
        } else if (tracks.left.contains(name)) {
            // What the recovery left at a lost track's name and is no file
            // (a folder, a FIFO, a link), or a file with another name, is no
            // part of the meeting: it is neither opened, followed nor copied.
            const CoreFileMetadata left = fileSystem->metadata(join(source.path, name));
            if (left.isRegular() && left.links == 1) plan.files.push_back(readFileSnapshot(source, name, kTrackLimit));
        } else if (name == ".DS_Store") {
            readFileSnapshot(source, name, kDSStoreLimit);
        } else if (name == LiveTranscriptLines::fileName) {
            // The record of final lines outlives a settled meeting only where
            // its removal failed; the transcript holds its lines, so it stays.
        } else if (RecordingRecovery::isKeptAsideName(name)) {
            // A transcript the recovery could not read, kept beside the one
            // rebuilt in its place: no part of the meeting, and not looked at.
        } else {
            throw MeetingImportError::folderFormat(name);
        }
    }
    requireManifestAndTracks(plan, source, tracks);
    // With no audio, a meeting is its lines.
    if (tracks.files.empty() && !plan.hasLines) throw MeetingImportError::folderFormat();
    return plan;
}

}  // namespace orvane
