#include "CoreDomain/Recovery/RecordingRecovery.hpp"
#include "CoreDomain/Ports/CorePath.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <exception>
#include <limits>
#include <new>
#include <set>
#include <string>
#include <utility>

#include "CoreDomain/AudioFormats/MeetingAudioRemuxError.hpp"
#include "CoreDomain/AudioFormats/OpusPacketClock.hpp"
#include "CoreDomain/AudioFormats/PcmWaveFormat.hpp"
#include "CoreDomain/AudioFormats/WebMElementIDs.hpp"
#include "CoreDomain/AudioFormats/WebMOpusDemuxer.hpp"
#include "CoreDomain/Log/CoreBoundaryLog.hpp"
#include "CoreDomain/Log/CoreLog.hpp"
#include "CoreDomain/Ports/CoreDurableFile.hpp"
#include "CoreDomain/Ports/CoreFileClosing.hpp"
#include "CoreDomain/Ports/CoreFolderClaim.hpp"
#include "CoreDomain/Shared/OrderedJSON.hpp"
#include "CoreDomain/Transcripts/LiveTranscriptLines.hpp"
#include "CoreDomain/Transcripts/SavedTranscript.hpp"
#include "CoreJS/Mutex.hpp"
#include "CoreJS/MutexLock.hpp"
#include "CoreJS/JSText.hpp"
#include "CoreJS/JSValue.hpp"

namespace orvane {

namespace {

constexpr std::int64_t recoveryManifestBytes = 4'194'304;
constexpr std::int64_t recoveryTranscriptBytes = 16'777'216;
// No element the recording writes comes near this; a larger one is not ours.
constexpr std::uint64_t recoveryElementBytes = 16'777'216;
constexpr std::int64_t recoveryReadBytes = 1'048'576;
// The longest start offset the writer gives a track, as it bounds it.
constexpr double recoveryLongestOffsetMs = 604'800'000;
// Past this a cluster's time is beyond what playback reads.
constexpr std::uint64_t recoveryLargestTimecode = std::uint64_t{1} << 62;
// The largest time a date of the library can hold.
constexpr double recoveryLatestMs = 8.64e15;

// A failure of the recovery, with what the log says of it.
struct RecoveryFailure {
    std::string reason;
};

// The folder being settled. Once it is claimed, every look, open, create,
// rename and removal goes through the claimed folder's descriptor where the port opens
// below a folder: the folder checked is the one written, and one swapped for
// a link meanwhile is not written through. A port that cannot goes by paths.
class RecoveryFolder {
public:
    RecoveryFolder(const CoreFileSystem& fileSystem, std::string path)
        : fileSystem_(fileSystem),
          below_(dynamic_cast<const CoreDirectoryFileSystem*>(&fileSystem)),
          path_(std::move(path)) {}
    RecoveryFolder(const RecoveryFolder&) = delete;
    RecoveryFolder& operator=(const RecoveryFolder&) = delete;
    ~RecoveryFolder() {
        if (owned_) closeQuietly(fileSystem_, descriptor_);
    }

    // From here on through a descriptor of the folder, which must be the
    // folder `seen` described and the one `claimed` (-1 without a claim)
    // holds. Nothing where the port cannot open below a folder.
    void hold(std::int32_t claimed, const CoreFileMetadata& seen) {
        if (below_ == nullptr) return;
        const std::int32_t descriptor = below_->openFolder(path_);
        if (descriptor < 0) return;
        descriptor_ = descriptor;
        owned_ = true;
        const auto same = [&](const CoreFileMetadata& held) {
            return held.isDirectory() && held.device == seen.device && held.inode == seen.inode;
        };
        if (!same(fileSystem_.metadata(descriptor_)) || (claimed >= 0 && !same(fileSystem_.metadata(claimed))))
            throw RecoveryFailure{"the folder changed while it was read"};
    }

    const CoreFileSystem& fileSystem() const { return fileSystem_; }
    const std::string& path() const { return path_; }
    // The folder's descriptor once held, else -1.
    std::int32_t descriptor() const { return descriptor_; }
    std::string path(std::string_view name) const { return CorePath::joined(path_, name); }

    std::optional<CoreFileMetadata> look(const std::string& name) const {
        return held() ? below_->metadataBelowIfPresent(descriptor_, name) : fileSystem_.metadataIfPresent(path(name));
    }
    std::int32_t openRead(const std::string& name) const {
        return held() ? below_->openReadBelow(descriptor_, name) : fileSystem_.openRead(path(name));
    }
    std::int32_t openReadWrite(const std::string& name) const {
        return held() ? below_->openReadWriteBelow(descriptor_, name) : fileSystem_.openReadWrite(path(name));
    }
    // Never replaces what is at `newName`; `unavailable` where the port
    // cannot refuse to.
    void renameExclusive(const std::string& oldName, const std::string& newName) const {
        if (held()) {
            below_->renameExclusiveBelow(descriptor_, oldName, newName);
        } else if (below_ != nullptr) {
            below_->renameExclusive(path(oldName), path(newName));
        } else {
            throw CoreFileError(CoreFileError::unavailable);
        }
    }
    void remove(const std::string& name) const {
        if (held()) {
            below_->removeBelow(descriptor_, name);
        } else {
            fileSystem_.remove(path(name));
        }
    }

private:
    bool held() const { return descriptor_ >= 0; }

    const CoreFileSystem& fileSystem_;
    const CoreDirectoryFileSystem* below_;
    std::string path_;
    std::int32_t descriptor_ = -1;
    bool owned_ = false;
};

// A document written aside in the folder by the durable writer, through the
// folder's descriptor where it is held, to be put in place later under its
// name; removed with its owner unless placed.
CoreDurableFile::Prepared recoveryAside(const RecoveryFolder& folder, std::string_view name, const std::string& text) {
    CoreDurableFile::Options options;
    options.openedFolder = folder.descriptor();
    return CoreDurableFile::prepare(folder.fileSystem(), folder.path(), name,
                                    std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()),
                                    options);
}

// When a file last changed: a copy sets its modification time back, never its
// change time.
double recoveryLastChange(const CoreFileMetadata& metadata) {
    return std::max(metadata.modifiedMs, metadata.changedMs);
}

struct RecoveryTrack {
    std::string name;
    std::string path;
    bool wave = false;
    int channels = 0;
    int sampleRate = 0;
    double offsetMs = 0;
    CoreFileMetadata metadata;
    std::int32_t descriptor = -1;
    RecordingRecovery::Kept kept;
    // Why its audio cannot be kept, when it cannot: its bytes are then left as they are.
    std::string refusal;
    // Not a regular file under either name: never opened, followed or removed.
    bool absent = false;
    // Nothing at all under either name.
    bool missing = false;
    // Under its final name: a stop finished it.
    bool sealed = false;
    // In the settled manifest, and cut and repaired to what it keeps.
    bool listed = false;
};

// The one name a track of this source and kind may have, and its name while recording.
std::pair<std::string, std::string> recoveryNames(const std::string& source, bool wave) {
    const std::string plain = source + (wave ? ".wav" : ".webm");
    return {plain, plain + ".partial"};
}

void recoveryTrack(const RecoveryFolder& folder, const JSValue& element, RecoveryTrack& track) {
    const JSObject* object = element.object();
    if (!object) throw RecoveryFailure{"a track is not described"};
    const std::string* source = object->stringMember("source");
    const std::string* mime = object->stringMember("mimeType");
    const std::string* file = object->stringMember("file");
    if (!source || !mime || !file || (*source != "microphone" && *source != "system-audio")) {
        throw RecoveryFailure{"a track is not described"};
    }
    track.wave = *mime == "audio/wav";
    if (track.wave != (*source == "system-audio")) throw RecoveryFailure{"a track is not described"};
    const auto [plain, partial] = recoveryNames(*source, track.wave);
    if (*file != plain && *file != partial) throw RecoveryFailure{"a track is not described"};
    if (track.wave) {
        const JSObject* format = object->objectMember("pcmFormat");
        const auto channels = format ? format->numberMember("channels") : std::nullopt;
        const auto rate = format ? format->numberMember("sampleRate") : std::nullopt;
        if (!channels || !rate || *channels < 1 || *channels > 32767 || *rate < 1 || *rate > 1e9 ||
            std::trunc(*channels) != *channels || std::trunc(*rate) != *rate) {
            throw RecoveryFailure{"a track's format is not described"};
        }
        track.channels = static_cast<int>(*channels);
        track.sampleRate = static_cast<int>(*rate);
    }
    if (const JSValue* offset = object->get("startOffsetMs")) {
        const auto value = offset->number();
        if (!value || !(*value >= 0 && *value <= recoveryLongestOffsetMs)) {
            throw RecoveryFailure{"a track's start is not described"};
        }
        track.offsetMs = *value;
    }
    // A stop that crashed while it renamed the tracks left some under their
    // final names: the track is wherever it is.
    // Nothing else there is opened: a FIFO would block, a link lead out.
    std::optional<CoreFileMetadata> other;
    for (const std::string& name : {*file, *file == plain ? partial : plain}) {
        const auto found = folder.look(name);
        if (found && found->isRegular()) {
            track.name = name;
            track.path = folder.path(name);
            track.metadata = *found;
            track.sealed = name == plain;
            return;
        }
        if (found && !other) other = found;
    }
    // Left out as a damaged track is, whatever is at its name kept as it is.
    track.name = *file;
    track.path = folder.path(*file);
    if (other) track.metadata = *other;
    track.absent = true;
    track.missing = !other;
    track.refusal = other ? "a track is not a file" : "a track is missing";
}

void recoveryMeasure(const RecoveryFolder& folder, RecoveryTrack& track) {
    if (track.absent) return;
    // Another name may lie outside the library, and the cut would reach it:
    // such a track is left out as a damaged one is, never opened for writing.
    constexpr const char* named = "a track has more than one name";
    if (track.metadata.links != 1) {
        track.refusal = named;
        return;
    }
    const CoreFileSystem& fileSystem = folder.fileSystem();
    try {
        track.descriptor = folder.openReadWrite(track.name);
    } catch (const CoreFileError& error) {
        // Swapped for a link since its look, which the open does not follow.
        if (error.errorNumber() != ELOOP) throw;
        track.absent = true;
        track.refusal = "a track is not a file";
        return;
    }
    track.metadata = fileSystem.metadata(track.descriptor);
    if (!track.metadata.isRegular()) {
        // Swapped since its look: left out as if seen so.
        closeQuietly(fileSystem, std::exchange(track.descriptor, -1));
        track.absent = true;
        track.refusal = "a track is not a file";
        return;
    }
    if (track.metadata.links != 1) {
        // Given another name since its look: nothing was written through it.
        closeQuietly(fileSystem, std::exchange(track.descriptor, -1));
        track.refusal = named;
        return;
    }
    const std::int64_t size = track.metadata.size;
    std::optional<RecordingRecovery::Kept> kept;
    if (track.wave) {
        const std::vector<std::uint8_t> header = fileSystem.read(track.descriptor, PcmWaveFormat::headerBytes);
        kept = RecordingRecovery::keptWave(header, size, track.channels, track.sampleRate);
    } else {
        const RecordingRecovery::Read read = [&](std::int64_t maximum) {
            return fileSystem.read(track.descriptor, maximum);
        };
        kept = RecordingRecovery::keptWebM(size, read, &track.refusal);
    }
    if (!kept) {
        if (track.refusal.empty()) track.refusal = "a track's header cannot be read";
        return;
    }
    track.kept = *kept;
}

// A track holds audio once it keeps some time of it. Those that do are
// listed; where none does, those whose headers read, as before. A track left
// out keeps its bytes. False when none reads.
bool recoveryChooseTracks(std::vector<RecoveryTrack>& tracks) {
    const auto readable = [](const RecoveryTrack& track) { return track.refusal.empty(); };
    const auto audible = [&](const RecoveryTrack& track) { return readable(track) && track.kept.endMs > 0; };
    const bool anyAudible = std::any_of(tracks.begin(), tracks.end(), audible);
    for (auto& track : tracks) track.listed = anyAudible ? audible(track) : readable(track);
    return std::any_of(tracks.begin(), tracks.end(), [](const RecoveryTrack& track) { return track.listed; });
}

// Sealed by a stop and readable, left out only for holding no audio beside
// one that does: nothing of it was lost.
bool recoveryWholeWithoutAudio(const RecoveryTrack& track) {
    return !track.listed && track.sealed && track.refusal.empty();
}

// What the settled transcript adds for the tracks left out, a sentence for
// each; none when no track is.
std::vector<std::string_view> recoveryLeftNotes(const std::vector<RecoveryTrack>& tracks) {
    std::vector<std::string_view> notes;
    for (const auto& track : tracks) {
        if (track.listed || recoveryWholeWithoutAudio(track)) continue;
        notes.push_back(RecordingRecovery::lostAudioNote(track.wave, track.missing));
    }
    return notes;
}

void recoveryRepair(const CoreFileSystem& fileSystem, RecoveryTrack& track) {
    if (track.kept.bytes < track.metadata.size) fileSystem.truncate(track.descriptor, track.kept.bytes);
    if (track.wave) {
        const PcmWaveFormat format(track.channels, track.sampleRate);
        const auto header = format.header(track.kept.bytes - PcmWaveFormat::headerBytes);
        fileSystem.write(track.descriptor, header, 0);
    }
    fileSystem.sync(track.descriptor);
}

// The end of the recording; throws where the numbers make no sense.
std::int64_t recoveryEnd(std::int64_t startMs, const std::vector<RecoveryTrack>& tracks) {
    std::vector<RecordingRecovery::TrackEnd> ends;
    ends.reserve(tracks.size());
    for (const auto& track : tracks) {
        if (track.listed) ends.push_back({recoveryLastChange(track.metadata), track.offsetMs, track.kept.endMs});
    }
    const RecordingRecovery::End end = RecordingRecovery::end(startMs, ends);
    if (!end.refusal.empty()) throw RecoveryFailure{std::string(end.refusal)};
    return end.ms;
}

// The JSON document `name`, and how the opened file looked; nothing when it
// holds more than `maximumBytes`. Throws the port's error or the parser's.
std::optional<std::pair<JSValue, CoreFileMetadata>> recoveryDocument(const RecoveryFolder& folder,
                                                                     const std::string& name,
                                                                     std::int64_t maximumBytes) {
    const CoreFileSystem& fileSystem = folder.fileSystem();
    const std::int32_t descriptor = folder.openRead(name);
    std::vector<std::uint8_t> bytes;
    CoreFileMetadata metadata;
    try {
        metadata = fileSystem.metadata(descriptor);
        bytes = fileSystem.read(descriptor, maximumBytes + 1);
    } catch (...) {
        closeQuietly(fileSystem, descriptor);
        throw;
    }
    closeQuietly(fileSystem, descriptor);
    if (static_cast<std::int64_t>(bytes.size()) > maximumBytes) return std::nullopt;
    return std::pair(JSValue::parse(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())),
                     metadata);
}

// The record of final lines beside the live transcript, as far as it goes;
// empty when there is none or it cannot be read.
std::string recoveryLines(const RecoveryFolder& folder) {
    const std::string name(LiveTranscriptLines::fileName);
    const auto look = folder.look(name);
    if (!look || !look->isRegular()) return {};
    const CoreFileSystem& fileSystem = folder.fileSystem();
    std::vector<std::uint8_t> bytes;
    try {
        const std::int32_t descriptor = folder.openRead(name);
        try {
            if (fileSystem.metadata(descriptor).isRegular())
                bytes = fileSystem.read(descriptor, static_cast<std::int64_t>(LiveTranscriptLines::maximumBytes));
        } catch (...) {
            closeQuietly(fileSystem, descriptor);
            throw;
        }
        closeQuietly(fileSystem, descriptor);
    } catch (...) {
        return {};
    }
    return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// What is at the live transcript's name, as the settling found it.
struct RecoveryLiveTranscript {
    enum class State {
        missing,
        // No regular file, or one the port would not read: never opened,
        // followed, renamed or removed.
        other,
        // A regular file that is no transcript: torn, not JSON, too large,
        // or of another shape.
        unreadable,
        readable,
    };
    State state = State::missing;
    JSValue document;
};

RecoveryLiveTranscript recoveryLiveTranscript(const RecoveryFolder& folder) {
    using State = RecoveryLiveTranscript::State;
    RecoveryLiveTranscript found;
    const std::string name = "transcript.json";
    const auto look = folder.look(name);
    if (!look) return found;
    found.state = State::other;
    if (!look->isRegular()) return found;
    const CoreFileSystem& fileSystem = folder.fileSystem();
    std::vector<std::uint8_t> bytes;
    try {
        const std::int32_t descriptor = folder.openRead(name);
        try {
            // Swapped since its look: as if seen so.
            if (!fileSystem.metadata(descriptor).isRegular()) {
                closeQuietly(fileSystem, descriptor);
                return found;
            }
            bytes = fileSystem.read(descriptor, recoveryTranscriptBytes + 1);
        } catch (...) {
            closeQuietly(fileSystem, descriptor);
            throw;
        }
        closeQuietly(fileSystem, descriptor);
    } catch (const CoreFileError& error) {
        // Tried again later; any other refusal leaves it as it is.
        if (error.mayPass()) throw;
        return found;
    }
    found.state = State::unreadable;
    if (static_cast<std::int64_t>(bytes.size()) > recoveryTranscriptBytes) return found;
    try {
        found.document = JSValue::parse(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    } catch (const std::bad_alloc&) {
        throw;
    } catch (...) {
        return found;
    }
    const JSObject* object = found.document.object();
    const JSValue* version = object ? object->get("schemaVersion") : nullptr;
    if (!object || !version || version->number() != 1.0 || !object->arrayMember("segments")) return found;
    found.state = State::readable;
    return found;
}

// Where nothing that reads is at the live transcript's name, the record's
// lines become the transcript.
bool recoveryRebuilds(const RecoveryLiveTranscript& live) {
    using State = RecoveryLiveTranscript::State;
    return live.state == State::missing || live.state == State::unreadable;
}

// Whether the live transcript, with the record of final lines beside it,
// holds a line: with no track to keep, those lines are the meeting. Where
// the transcript is to be rebuilt, the record alone.
bool recoveryHoldsLines(const RecoveryFolder& folder, const RecoveryLiveTranscript& live) {
    const JSValue::Array none;
    const JSValue::Array* segments = nullptr;
    if (live.state == RecoveryLiveTranscript::State::readable) {
        segments = live.document.object()->arrayMember("segments");
    } else if (recoveryRebuilds(live)) {
        segments = &none;
    }
    if (!segments) return false;
    return !segments->empty() || !LiveTranscriptLines::merged(*segments, recoveryLines(folder)).empty();
}

// Once the transcript in place holds its lines, the record goes.
void recoveryDropLines(const RecoveryFolder& folder) {
    try {
        if (folder.look(std::string(LiveTranscriptLines::fileName)))
            folder.remove(std::string(LiveTranscriptLines::fileName));
    } catch (...) {
        // The next settling reads the same lines in the transcript.
    }
}

// How a transcript that still says "recording" is settled.
enum class RecoveryStatus { recording, rebuilt, incomplete, completed };

// The live transcript as an interrupted stop leaves it: its lines kept, with
// those of the record of final lines that its last save missed, its status
// "incomplete" with the sentence that says why (and, when it was rebuilt
// from the record, that too), and each of `notes` after it. A completed one
// keeps its status, an incomplete one its own message, and each gains the
// notes its message lacks. Nothing when an incomplete or completed one would
// not change: a settling killed after it went into place finds it so.
std::optional<std::string> recoverySettledText(const RecoveryFolder& folder, const JSObject& object,
                                               RecoveryStatus status, std::span<const std::string_view> notes) {
    const std::string record = recoveryLines(folder);
    const JSValue::Array* segments = object.arrayMember("segments");
    std::optional<JSValue> merged;
    if (!record.empty() && segments) {
        merged = JSValue(LiveTranscriptLines::merged(*segments, record));
        if (*merged->array() == *segments) merged.reset();
    }
    const bool completed = status == RecoveryStatus::completed;
    const bool kept = completed || status == RecoveryStatus::incomplete;
    std::string message;
    if (kept) {
        message = JSValue::stringOr(object.get("message"), "");
    } else {
        message = RecordingRecovery::transcriptMessage;
        if (status == RecoveryStatus::rebuilt) message.append(" ").append(RecordingRecovery::rebuiltTranscriptNote);
    }
    bool told = false;
    for (const std::string_view note : notes) {
        if (message.find(note) != std::string::npos) continue;
        message.append(message.empty() ? "" : " ").append(note);
        told = true;
    }
    if (kept && !told && !merged) return std::nullopt;
    JSObject settled;
    settled.reserve(object.count() + 1);
    const bool hasMessage = object.has("message");
    for (const std::string& key : object.keys()) {
        if (key == "status") {
            settled.set("status", JSValue(completed ? "completed" : "incomplete"));
            if (!hasMessage && !message.empty()) settled.set("message", JSValue(message));
        } else if (key == "message") {
            settled.set("message", JSValue(message));
        } else if (key == "segments" && merged) {
            settled.set(key, *merged);
        } else {
            settled.set(key, *object.get(key));
        }
    }
    JSValue document(std::move(settled));
    std::string text = document.pretty() + "\n";
    if (merged && static_cast<std::int64_t>(text.size()) > recoveryTranscriptBytes) {
        // As the live transcript does past its limit; past it still, the
        // record's lines are left out.
        text = SavedTranscript::omittingTextRuns(document).pretty() + "\n";
        if (static_cast<std::int64_t>(text.size()) > recoveryTranscriptBytes) {
            document.object()->set("segments", *segments);
            text = document.pretty() + "\n";
        }
    }
    return text;
}

// The settled transcript of a folder whose manifest ended, written aside.
CoreDurableFile::Prepared recoverySettledTranscript(const RecoveryFolder& folder, const JSObject& object) {
    return recoveryAside(folder, "transcript.json",
                         *recoverySettledText(folder, object, RecoveryStatus::recording, {}));
}

// The transcript of a recording left open, as the settling leaves it.
struct RecoverySettling {
    // Written aside, to go into place.
    std::optional<CoreDurableFile::Prepared> aside;
    // The unreadable transcript goes to `keptName` first.
    bool keepUnreadable = false;
    // Final and "completed": the stop had its last lines.
    bool completed = false;
};

// The live transcript of a recording left open, settled and written aside
// when it still says "recording", when it has a lost track to tell or a line
// of the record to take, or when it is to be rebuilt from the record: then
// a transcript there that does not read is kept under `keptName`. Where that
// name is taken, it stays in place and nothing is rebuilt.
RecoverySettling recoveryTranscript(const RecoveryFolder& folder, const RecoveryLiveTranscript& live,
                                    std::span<const std::string_view> notes, std::string_view meetingId,
                                    const std::string& startedAt) {
    using State = RecoveryLiveTranscript::State;
    RecoverySettling settling;
    const auto aside = [&](const std::optional<std::string>& text) {
        if (text) settling.aside.emplace(recoveryAside(folder, "transcript.json", *text));
    };
    if (recoveryRebuilds(live)) {
        if (!recoveryHoldsLines(folder, live)) return settling;
        if (live.state == State::unreadable) {
            if (folder.look(std::string(RecordingRecovery::unreadableTranscriptName))) return settling;
            settling.keepUnreadable = true;
        }
        // As the live transcript starts, but for what only the recording knew.
        const JSObject rebuilt{{"schemaVersion", JSValue(1)},          {"sessionId", JSValue(std::string(meetingId))},
                               {"providerId", JSValue("unknown")},     {"locale", JSValue("und")},
                               {"startedAt", JSValue(startedAt)},      {"status", JSValue("recording")},
                               {"segments", JSValue(JSValue::Array{})}};
        aside(recoverySettledText(folder, rebuilt, RecoveryStatus::rebuilt, notes));
        return settling;
    }
    if (live.state != State::readable) return settling;
    const JSObject& object = *live.document.object();
    const JSValue* status = object.get("status");
    if (JSValue::isText(status, "recording")) {
        aside(recoverySettledText(folder, object, RecoveryStatus::recording, notes));
    } else if (JSValue::isText(status, "incomplete")) {
        aside(recoverySettledText(folder, object, RecoveryStatus::incomplete, notes));
    } else if (JSValue::isText(status, "completed")) {
        settling.completed = true;
        // Its stop had its last lines: only the tracks lost are told.
        if (!notes.empty()) aside(recoverySettledText(folder, object, RecoveryStatus::completed, notes));
    }
    return settling;
}

// How the folder and the files a failed try read look after it.
RecordingRecovery::Looks recoveryLooks(const CoreFileSystem& fileSystem, const std::string& directory,
                                       const std::vector<RecoveryTrack>& tracks) {
    std::vector<std::string> paths{directory, CorePath::joined(directory, "manifest.json"),
                                   CorePath::joined(directory, "transcript.json")};
    for (const auto& track : tracks) {
        if (!track.path.empty()) paths.push_back(track.path);
    }
    RecordingRecovery::Looks looks;
    looks.reserve(paths.size());
    for (std::string& path : paths) {
        auto metadata = fileSystem.metadataIfPresent(path);
        looks.emplace_back(std::move(path), metadata);
    }
    return looks;
}

RecordingRecovery::Result recoveryOutcome(RecordingRecovery::Outcome outcome) {
    RecordingRecovery::Result result;
    result.outcome = outcome;
    return result;
}

// When a folder's files last changed, as far as the clock can tell.
class RecoveryQuiet {
public:
    explicit RecoveryQuiet(double nowMs) : nowMs_(nowMs) {}
    void see(const CoreFileMetadata& metadata) {
        const double changed = recoveryLastChange(metadata);
        aheadMs_ = std::max(aheadMs_, changed - nowMs_);
        // Too far ahead to be a change anyone made: no time at all.
        if (changed - nowMs_ <= RecordingRecovery::maximumAheadMs) lastChangeMs_ = std::max(lastChangeMs_, changed);
    }
    // `live`, with when it will have been quiet, unless the folder last
    // changed a quiet period or more before now. A file dated ahead of the
    // clock is told once: it holds the folder until the clock reaches it.
    std::optional<RecordingRecovery::Result> unquiet(const std::string& directory, std::string_view meetingId) const {
        if (aheadMs_ > aheadNoticeMs) {
            CoreBoundaryLog::once("recording_recovery_file_ahead", directory,
                                  {{"meetingId", JSONValue(std::string(meetingId))},
                                   {"aheadMs", JSONValue(std::ceil(aheadMs_))},
                                   {"counted", JSONValue(aheadMs_ <= RecordingRecovery::maximumAheadMs)}});
        }
        if (nowMs_ - lastChangeMs_ >= RecordingRecovery::quietMs) return std::nullopt;
        RecordingRecovery::Result live = recoveryOutcome(RecordingRecovery::Outcome::live);
        live.quietAtMs = lastChangeMs_ + RecordingRecovery::quietMs;
        return live;
    }

private:
    // Below this a time ahead is the clocks' grain, not a wrong date.
    static constexpr double aheadNoticeMs = 1'000;
    double nowMs_;
    double lastChangeMs_ = -std::numeric_limits<double>::infinity();
    double aheadMs_ = 0;
};

// A folder whose manifest says the recording ended beside a live transcript
// that still says "recording": a stop killed between the two, or whose last
// save of the transcript came after its limit. Only the transcript is
// settled; the manifest and the tracks stay as they are. Throws where it
// cannot be.
RecordingRecovery::Result recoveryEndedTranscript(const RecoveryFolder& folder, std::string_view meetingId,
                                                  const CoreFileMetadata& manifest, double nowMs) {
    // Always by the quiet: a stop's last save of the transcript may come
    // after its claim went, in this process or in one still running.
    if (!folder.look("transcript.json")) return recoveryOutcome(RecordingRecovery::Outcome::notOpen);
    std::optional<std::pair<JSValue, CoreFileMetadata>> document;
    try {
        document = recoveryDocument(folder, "transcript.json", recoveryTranscriptBytes);
    } catch (const CoreFileError&) {
        throw;
    } catch (...) {
        document.reset();
    }
    if (!document) throw RecoveryFailure{"the transcript cannot be read"};
    const JSObject* transcript = document->first.object();
    if (!transcript || !JSValue::isText(transcript->get("status"), "recording"))
        return recoveryOutcome(RecordingRecovery::Outcome::notOpen);
    const CoreFileMetadata& metadata = document->second;
    if (!metadata.isRegular()) throw RecoveryFailure{"the transcript is not a file"};
    // As for a track: another name may lie outside the library.
    if (metadata.links != 1) throw RecoveryFailure{"the transcript has more than one name"};
    // Quiet by the same files as a recording left open: the manifest, the
    // transcript and the tracks under either of their names.
    RecoveryQuiet quiet(nowMs);
    quiet.see(manifest);
    quiet.see(metadata);
    if (const auto record = folder.look(std::string(LiveTranscriptLines::fileName))) quiet.see(*record);
    for (const auto& [source, wave] : {std::pair("microphone", false), std::pair("system-audio", true)}) {
        const auto [plain, partial] = recoveryNames(source, wave);
        for (const std::string& name : {plain, partial}) {
            if (const auto track = folder.look(name)) quiet.see(*track);
        }
    }
    if (auto live = quiet.unquiet(folder.path(), meetingId)) return *live;
    recoverySettledTranscript(folder, *transcript).place();
    recoveryDropLines(folder);
    CoreLog::log("recording_transcript_recovered", "info", {{"meetingId", JSONValue(std::string(meetingId))}});
    return recoveryOutcome(RecordingRecovery::Outcome::settled);
}

}  // namespace

RecordingRecovery::End RecordingRecovery::end(std::int64_t startMs, std::span<const TrackEnd> tracks) {
    const auto start = static_cast<double>(startMs);
    double endMs = start;
    bool written = false;
    for (const auto& track : tracks) {
        written = written || track.lastChangeMs >= start;
        endMs = std::max(endMs, start + track.offsetMs + track.endMs);
    }
    if (!written) return End{0, "the tracks were last written before the recording started"};
    if (!(endMs <= recoveryLatestMs)) return End{0, "the end is out of range"};
    return End{static_cast<std::int64_t>(std::ceil(endMs)), {}};
}

std::optional<RecordingRecovery::Kept> RecordingRecovery::keptWave(std::span<const std::uint8_t> header,
                                                                   std::int64_t size, int channels, int sampleRate) {
    if (size < PcmWaveFormat::headerBytes || header.size() < PcmWaveFormat::headerBytes) return std::nullopt;
    std::optional<PcmWaveFormat> format;
    try {
        format.emplace(channels, sampleRate);
    } catch (...) {
        return std::nullopt;
    }
    // Everything but the two sizes must be the header the recording wrote.
    const auto expected = format->header(0);
    for (std::size_t at = 0; at < expected.size(); ++at) {
        if ((at >= 4 && at < 8) || at >= 40) continue;
        if (header[at] != expected[at]) return std::nullopt;
    }
    const std::int64_t data = size - PcmWaveFormat::headerBytes;
    const std::int64_t whole = data - data % format->frameBytes();
    if (whole > PcmWaveFormat::maximumDataBytes) return std::nullopt;
    const double frames = static_cast<double>(whole / format->frameBytes());
    return Kept{PcmWaveFormat::headerBytes + whole, frames * 1000.0 / sampleRate};
}

std::optional<RecordingRecovery::Kept> RecordingRecovery::keptWebM(std::int64_t size, const Read& read,
                                                                   std::string* refusal) {
    // The reader asks for the bytes after those it holds, or jumps ahead past
    // an element it skips: the file is read forward once.
    std::int64_t consumed = 0;
    WebMByteReader reader(size, [&](std::int64_t offset, std::int64_t count) {
        while (consumed < offset) {
            const auto skipped = read(std::min(offset - consumed, recoveryReadBytes));
            if (skipped.empty()) return std::vector<std::uint8_t>();
            consumed += static_cast<std::int64_t>(skipped.size());
        }
        if (consumed != offset) return std::vector<std::uint8_t>();
        std::vector<std::uint8_t> piece = read(count);
        consumed += static_cast<std::int64_t>(piece.size());
        return piece;
    });
    // The end of the last whole element: what the file keeps.
    std::int64_t kept = 0;
    bool header = false;
    bool tracks = false;
    bool inSegment = false;
    bool inCluster = false;
    std::optional<std::int64_t> clusterEnd;
    std::optional<std::uint64_t> clusterTimecode;
    // Nanoseconds a tick, as the header says; a millisecond unless it does.
    double scale = 1'000'000;
    // The end of the last block by its time, and the length of every packet.
    double endMs = 0;
    double heldMs = 0;
    try {
        while (reader.position < size) {
            const std::int64_t at = reader.position;
            const auto element = reader.header();
            if (!element) break;
            const std::uint32_t id = element->id;
            if (inCluster && (id == webm::idCluster || id == webm::idTracks || id == webm::idSegment ||
                              id == webm::idEBML || (clusterEnd && at >= *clusterEnd))) {
                inCluster = false;
            }
            if (!header) {
                if (id != webm::idEBML || !element->size) return std::nullopt;
            } else if (!inSegment) {
                if (id != webm::idSegment) return std::nullopt;
                inSegment = true;
                continue;
            } else if (id == webm::idCluster) {
                if (!tracks) return std::nullopt;
                inCluster = true;
                clusterTimecode.reset();
                clusterEnd.reset();
                if (element->size && *element->size <= static_cast<std::uint64_t>(size))
                    clusterEnd = reader.position + static_cast<std::int64_t>(*element->size);
                continue;
            }
            if (!element->size || *element->size > recoveryElementBytes) return std::nullopt;
            const auto length = static_cast<std::int64_t>(*element->size);
            if (length > size - reader.position) break;
            if (header && !inCluster && id == webm::idTracks) tracks = true;
            const bool info = !inCluster && id == webm::idInfo;
            const bool wanted = !header || info || (inCluster && (id == webm::idTimecode || id == webm::idSimpleBlock));
            if (!wanted) {
                reader.position += length;
                kept = reader.position;
                continue;
            }
            const auto taken = reader.take(length);
            if (!taken) break;
            const std::span<const std::uint8_t> data = *taken;
            if (!header) {
                header = true;
            } else if (info) {
                try {
                    for (const auto& [child, value] : EBMLSlice::children(data)) {
                        if (child != webm::idTimecodeScale) continue;
                        const std::uint64_t ticks = EBMLSlice::uint(value);
                        if (ticks == 0 || ticks > 1'000'000'000) return std::nullopt;
                        scale = static_cast<double>(ticks);
                    }
                } catch (const MeetingAudioRemuxError&) {
                    return std::nullopt;
                }
            } else if (id == webm::idTimecode) {
                if (length < 1 || length > 8) return std::nullopt;
                std::uint64_t value = 0;
                for (const std::uint8_t byte : data) value = (value << 8) | byte;
                if (value >= recoveryLargestTimecode) {
                    if (refusal) *refusal = "a cluster's time is past what playback reads";
                    return std::nullopt;
                }
                clusterTimecode = value;
            } else {
                // Track number (a one-byte vint here), 16-bit relative time, flags, packet.
                if (length < 5 || (data[0] & 0x80) == 0) return std::nullopt;
                const auto relative = static_cast<std::int16_t>(static_cast<std::uint16_t>((data[1] << 8) | data[2]));
                int frames = 0;
                try {
                    frames = OpusPacketClock::frames(data.subspan(4));
                } catch (...) {
                    // A packet whose length cannot be read still starts where it says.
                }
                heldMs += frames / 48.0;
                if (clusterTimecode) {
                    const double startMs = scale * (static_cast<double>(*clusterTimecode) + relative) / 1'000'000;
                    endMs = std::max(endMs, startMs + frames / 48.0);
                }
            }
            kept = reader.position;
        }
    } catch (const MeetingAudioRemuxError&) {
        // Bytes that are no element, or a file that ended early: the torn end.
    }
    if (!header || !tracks || size - kept > maximumTornBytes) return std::nullopt;
    // A time far past what the packets last is a damaged one.
    return Kept{kept, std::min(endMs, heldMs)};
}

RecordingRecovery::Result RecordingRecovery::settle(const CoreFileSystem& fileSystem, const std::string& directory,
                                                    std::string_view meetingId, double nowMs,
                                                    const ManifestReader& reader) noexcept {
    std::vector<RecoveryTrack> tracks;
    const auto closeTracks = [&] {
        for (auto& track : tracks) {
            if (track.descriptor >= 0) closeQuietly(fileSystem, std::exchange(track.descriptor, -1));
        }
    };
    try {
        const auto folder = fileSystem.metadataIfPresent(directory);
        if (!folder || !folder->isDirectory()) return recoveryOutcome(Outcome::notOpen);
        // As every store's look: another user's folder is not this process's to change.
        if (folder->owner != fileSystem.userID()) {
            CoreBoundaryLog::once("recording_recovery_not_ours", directory,
                                  {{"meetingId", JSONValue(std::string(meetingId))},
                                   {"owner", JSONValue(static_cast<double>(folder->owner))}});
            return recoveryOutcome(Outcome::notOurs);
        }
        std::optional<CoreFolderClaim> claim;
        try {
            claim = CoreFolderClaim::take(fileSystem, directory);
            if (!claim) return recoveryOutcome(Outcome::live);
        } catch (const CoreFileError& error) {
            // Without locks here, how recently the folder changed decides alone.
            if (error.code() == CoreFileError::notFound) return recoveryOutcome(Outcome::notOpen);
        }
        RecoveryFolder settling(fileSystem, directory);
        settling.hold(claim ? claim->descriptor() : -1, *folder);
        auto document = recoveryDocument(settling, "manifest.json", recoveryManifestBytes);
        if (!document) return recoveryOutcome(Outcome::notOpen);
        JSValue manifest = std::move(document->first);
        const CoreFileMetadata manifestMetadata = document->second;
        JSObject* root = manifest.object();
        if (!root) return recoveryOutcome(Outcome::notOpen);
        const std::string* status = root->stringMember("status");
        if (status && (*status == "completed" || *status == "interrupted"))
            return recoveryEndedTranscript(settling, meetingId, manifestMetadata, nowMs);
        if (!status || (*status != "recording" && *status != "finalizing")) return recoveryOutcome(Outcome::notOpen);
        const std::string* startedAt = root->stringMember("startedAt");
        const auto startMs = startedAt ? JSText::epochMs(*startedAt) : std::nullopt;
        const auto* elements = root->arrayMember("tracks");
        if (!startMs) throw RecoveryFailure{"the start is not described"};
        if (!elements || elements->empty() || elements->size() > 2)
            throw RecoveryFailure{"the tracks are not described"};

        tracks.resize(elements->size());
        for (std::size_t i = 0; i < elements->size(); ++i) recoveryTrack(settling, (*elements)[i], tracks[i]);
        if (tracks.size() == 2 && tracks[0].name == tracks[1].name)
            throw RecoveryFailure{"the tracks are not described"};
        // A free claim that every writer would have seen: the writer is gone.
        // So it is where this process stopped the recording itself.
        if (!wasStoppedHere(meetingId) && (!claim || !claim->bindsEveryWriter() || recordedHere(meetingId))) {
            RecoveryQuiet quiet(nowMs);
            quiet.see(manifestMetadata);
            for (const auto& track : tracks) quiet.see(track.metadata);
            for (const std::string_view name : {std::string_view("transcript.json"), LiveTranscriptLines::fileName})
                if (const auto file = settling.look(std::string(name))) quiet.see(*file);
            if (auto live = quiet.unquiet(directory, meetingId)) return *live;
        }

        // Every track is read and judged, and both documents written aside,
        // before anything changes.
        for (auto& track : tracks) recoveryMeasure(settling, track);
        // No track reads: the transcript's lines are kept, with no audio and
        // so no time past the start; without lines there is nothing to keep.
        const bool anyListed = recoveryChooseTracks(tracks);
        const RecoveryLiveTranscript live = recoveryLiveTranscript(settling);
        if (!anyListed && !recoveryHoldsLines(settling, live)) throw RecoveryFailure{tracks.front().refusal};
        const std::int64_t endedAtMs = anyListed ? recoveryEnd(*startMs, tracks) : *startMs;
        const std::vector<std::string_view> leftNotes = recoveryLeftNotes(tracks);
        RecoverySettling transcriptSettling = recoveryTranscript(settling, live, leftNotes, meetingId, *startedAt);
        std::optional<CoreDurableFile::Prepared>& settledTranscript = transcriptSettling.aside;
        const bool transcriptCompleted = transcriptSettling.completed;
        // Without the rebuilt transcript, no line would be left to keep.
        if (!anyListed && !settledTranscript && live.state != RecoveryLiveTranscript::State::readable)
            throw RecoveryFailure{"the transcript cannot be read"};
        // Tracks sealed and the transcript completed: the stop lacked only
        // its manifest, and the meeting is as whole as a completed one.
        const bool completed =
            transcriptCompleted && std::all_of(tracks.begin(), tracks.end(), [](const RecoveryTrack& track) {
                return (track.sealed && track.listed) || recoveryWholeWithoutAudio(track);
            });
        // Described before the manifest changes: a member it gains (a manifest
        // with no "endedAt") moves the others, `elements` among them.
        JSValue::Array described;
        described.reserve(tracks.size());
        for (std::size_t i = 0; i < tracks.size(); ++i) {
            if (!tracks[i].listed) continue;
            JSObject element = *(*elements)[i].object();
            element.set("bytes", JSValue(static_cast<double>(tracks[i].kept.bytes)));
            element.set("file", JSValue(tracks[i].name));
            described.emplace_back(std::move(element));
        }
        elements = nullptr;
        root->set("endedAt", JSValue(RecordingTime::iso(endedAtMs)));
        root->set("status", JSValue(completed ? "completed" : "interrupted"));
        root->set("tracks", JSValue(std::move(described)));
        CoreDurableFile::Prepared settledManifest = recoveryAside(settling, "manifest.json", manifest.pretty() + "\n");
        try {
            if (reader) reader(settledManifest.temporaryPath());
        } catch (...) {
            throw RecoveryFailure{"the library would not read the settled manifest"};
        }

        for (auto& track : tracks) {
            if (track.listed) recoveryRepair(fileSystem, track);
        }
        closeTracks();
        // The transcript that does not read keeps its bytes under a name of
        // its own; a settling killed after this rebuilds the same from the
        // record, which stays until the end.
        if (transcriptSettling.keepUnreadable) {
            try {
                settling.renameExclusive("transcript.json", std::string(RecordingRecovery::unreadableTranscriptName));
            } catch (const CoreFileError& error) {
                // A disk that cannot refuse to replace a file: the transcript
                // stays in place, and the tracks are the meeting.
                if (error.code() != CoreFileError::unavailable || !anyListed) throw;
                settledTranscript.reset();
            }
        }
        if (settledTranscript) settledTranscript->place();
        settledManifest.place();
        if (settledTranscript || transcriptCompleted ||
            (live.state == RecoveryLiveTranscript::State::readable && recoveryHoldsLines(settling, live)))
            recoveryDropLines(settling);

        JSONValue::Object details{{"meetingId", JSONValue(std::string(meetingId))},
                                  {"durationMs", JSONValue(static_cast<double>(endedAtMs - *startMs))}};
        for (const auto& track : tracks) {
            if (track.listed) {
                details.emplace(track.wave ? "systemAudioBytes" : "microphoneBytes",
                                JSONValue(static_cast<double>(track.kept.bytes)));
            } else {
                // Left out for a damaged header, or for holding no audio beside one that does.
                details.emplace(track.wave ? "systemAudioLeft" : "microphoneLeft",
                                JSONValue(track.refusal.empty() ? std::string("no audio") : track.refusal));
            }
        }
        CoreLog::log("recording_recovered", "info", std::move(details));
        return recoveryOutcome(Outcome::settled);
    } catch (...) {
        closeTracks();
        std::string reason = "the folder could not be read or written";
        bool passing = false;
        try {
            std::rethrow_exception(std::current_exception());
        } catch (const RecoveryFailure& failure) {
            reason = failure.reason;
        } catch (const CoreFileError& error) {
            reason.append(": ").append(coreFileErrorName(error.code()));
            if (error.errorNumber() != 0) reason.append(" (").append(error.errorNumberName()).append(")");
            passing = error.mayPass();
        } catch (const std::bad_alloc&) {
            reason = "too little memory";
            passing = true;
        } catch (...) {
        }
        try {
            CoreBoundaryLog::once("recording_recovery_failed", directory,
                                  {{"meetingId", JSONValue(std::string(meetingId))}, {"reason", JSONValue(reason)}});
        } catch (...) {
        }
        Result result;
        // A full disk or too many open files heals without a change to the
        // folder: it is tried again.
        result.passing = passing;
        if (!passing) {
            try {
                result.failedLooks = recoveryLooks(fileSystem, directory, tracks);
            } catch (...) {
            }
        }
        return result;
    }
}

namespace {

// The meetings this process began recording, and those of them it stopped itself.
struct RecoveryRecordedHere {
    Mutex lock;
    std::set<std::string, std::less<>> ids ORVANE_GUARDED_BY(lock);
    std::set<std::string, std::less<>> stopped ORVANE_GUARDED_BY(lock);
};

RecoveryRecordedHere& recoveryRecordedHere() {
    static RecoveryRecordedHere recorded;
    return recorded;
}

}  // namespace

void RecordingRecovery::recordingHere(std::string meetingId) {
    RecoveryRecordedHere& recorded = recoveryRecordedHere();
    MutexLock hold(recorded.lock);
    recorded.ids.insert(std::move(meetingId));
}

bool RecordingRecovery::recordedHere(std::string_view meetingId) noexcept {
    RecoveryRecordedHere& recorded = recoveryRecordedHere();
    MutexLock hold(recorded.lock);
    return recorded.ids.contains(meetingId);
}

void RecordingRecovery::stoppedHere(std::string meetingId) {
    RecoveryRecordedHere& recorded = recoveryRecordedHere();
    MutexLock hold(recorded.lock);
    recorded.stopped.insert(std::move(meetingId));
}

bool RecordingRecovery::wasStoppedHere(std::string_view meetingId) noexcept {
    RecoveryRecordedHere& recorded = recoveryRecordedHere();
    MutexLock hold(recorded.lock);
    return recorded.stopped.contains(meetingId);
}

bool RecordingRecovery::unchanged(const CoreFileSystem& fileSystem, const Looks& looks) noexcept {
    try {
        for (const auto& [path, seen] : looks) {
            const auto now = fileSystem.metadataIfPresent(path);
            if (now.has_value() != seen.has_value() || (now && !now->sameFile(*seen))) return false;
        }
        return true;
    } catch (...) {
        return false;
    }
}

}  // namespace orvane
