#include "CoreDomain/Recovery/RecordingRecovery.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <exception>
#include <functional>
#include <limits>
#include <new>
#include <set>
#include <string>
#include <utility>

#include "CoreDomain/Log/CoreBoundaryLog.hpp"
#include "CoreDomain/Log/CoreLog.hpp"
#include "CoreDomain/Ports/CoreFolderClaim.hpp"
#include "CoreDomain/Ports/CorePath.hpp"
#include "CoreDomain/Recovery/RecoveredTrack.hpp"
#include "CoreDomain/Recovery/RecoveredTranscript.hpp"
#include "CoreDomain/Recovery/RecoveryFailure.hpp"
#include "CoreDomain/Recovery/RecoveryFolder.hpp"
#include "CoreDomain/Recovery/RecoveryPlan.hpp"
#include "CoreDomain/Shared/OrderedJSON.hpp"
#include "CoreDomain/Transcripts/LiveTranscriptLines.hpp"
#include "CoreJS/Mutex.hpp"
#include "CoreJS/MutexLock.hpp"
#include "CoreJS/JSText.hpp"
#include "CoreJS/JSValue.hpp"

namespace orvane {

namespace {

constexpr std::int64_t recoveryManifestBytes = 4'194'304;
// The largest time a date of the library can hold.
constexpr double recoveryLatestMs = 8.64e15;

// When a file last changed: a copy sets its modification time back, never its
// change time.
double recoveryLastChange(const CoreFileMetadata& metadata) {
    return std::max(metadata.modifiedMs, metadata.changedMs);
}

RecordingRecovery::Result recoveryOutcome(RecordingRecovery::Outcome outcome) {
    RecordingRecovery::Result result;
    result.outcome = outcome;
    return result;
}

// How the folder and the files a failed try read look after it.
RecordingRecovery::Looks recoveryLooks(const CoreFileSystem& fileSystem, const std::string& directory,
                                       const std::vector<RecoveredTrack>& tracks) {
    std::vector<std::string> paths{directory, CorePath::joined(directory, "manifest.json"),
                                   CorePath::joined(directory, RecoveredTranscript::name),
                                   CorePath::joined(directory, LiveTranscriptLines::fileName)};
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

// The manifest as the folder holds it, how the opened file looked and a
// digest of its bytes; nothing where no regular file that may be one is
// there. Throws the port's error or the parser's.
struct RecoveryManifestFile {
    JSValue value;
    CoreFileMetadata look;
    std::size_t digest = 0;
};
std::optional<RecoveryManifestFile> recoveryManifest(const RecoveryFolder& folder) {
    auto file = folder.readRegular("manifest.json", recoveryManifestBytes + 1);
    if (!file || static_cast<std::int64_t>(file->first.size()) > recoveryManifestBytes) return std::nullopt;
    const std::size_t digest = std::hash<std::string_view>{}(file->first);
    return RecoveryManifestFile{JSValue::parse(file->first), file->second, digest};
}

// The tracks the manifest's elements describe, one for each; a second
// element of a kind is left out unlooked at. After them, the file of a kind
// no element names, left out.
std::vector<RecoveredTrack> recoveryTracks(const RecoveryFolder& folder, const JSValue::Array* elements) {
    static const JSValue::Array none;
    std::vector<RecoveredTrack> tracks;
    if (!elements) elements = &none;
    tracks.reserve(elements->size() + 2);
    bool microphone = false;
    bool computer = false;
    for (const JSValue& element : *elements) {
        const RecoveredTrack::Kind kind = RecoveredTrack::kindOf(element);
        bool duplicate = false;
        if (kind != RecoveredTrack::Kind::unknown) {
            bool& seen = kind == RecoveredTrack::Kind::computer ? computer : microphone;
            duplicate = seen;
            seen = true;
        }
        tracks.push_back(RecoveredTrack::described(folder, element, duplicate));
    }
    for (const auto& [seen, kind] : {std::pair(microphone, RecoveredTrack::Kind::microphone),
                                     std::pair(computer, RecoveredTrack::Kind::computer)}) {
        if (seen) continue;
        if (auto track = RecoveredTrack::unlisted(folder, kind)) tracks.push_back(std::move(*track));
    }
    return tracks;
}

// The ends of the listed tracks, as the recording's end reads them.
std::vector<RecordingRecovery::TrackEnd> recoveryTrackEnds(const std::vector<RecoveredTrack>& tracks) {
    std::vector<RecordingRecovery::TrackEnd> ends;
    for (const auto& track : tracks) {
        if (track.listed) ends.push_back({recoveryLastChange(*track.metadata), track.offsetMs, track.kept.endMs});
    }
    return ends;
}

// The start of the recording: the manifest's, where the folder can be timed
// by it; else what the files say, as a manifest cut short leaves the end to
// them: the transcript's own start, else the start the tracks' audio and
// last writes give, else the last write less the lines it holds.
std::int64_t recoveryStart(std::optional<std::int64_t> stated, const std::vector<RecoveredTrack>& tracks,
                           const RecoveredTranscript& transcript, double latestChangeMs) {
    const std::vector<RecordingRecovery::TrackEnd> ends = recoveryTrackEnds(tracks);
    const auto timed = [&](std::optional<std::int64_t> startMs) {
        if (!startMs || !(std::abs(static_cast<double>(*startMs)) <= recoveryLatestMs)) return false;
        if (!ends.empty()) return RecordingRecovery::end(*startMs, ends).refusal.empty();
        return static_cast<double>(*startMs) <= latestChangeMs;
    };
    if (timed(stated)) return *stated;
    if (const auto own = transcript.startedAtMs(); timed(own)) return *own;
    double startMs = std::numeric_limits<double>::infinity();
    for (const auto& end : ends) startMs = std::min(startMs, end.lastChangeMs - end.offsetMs - end.endMs);
    if (ends.empty()) startMs = latestChangeMs - transcript.latestLineEndMs();
    if (!std::isfinite(startMs)) startMs = 0;
    return static_cast<std::int64_t>(std::floor(std::clamp(startMs, -recoveryLatestMs, recoveryLatestMs)));
}

// How the transcript settles: the text to place, whether what is at its
// name goes aside first, and whether the record of final lines then goes.
struct RecoveryTranscriptPlan {
    std::optional<RecoveredTranscript::Settled> settled;
    bool keepAside = false;
    bool dropRecord = false;
};

// Where the transcript that reads is the meeting's, it is settled as its
// status says; where none is (none there, or what is there is not the
// meeting's), the record's lines become it, what was there first going to a
// name of its own. The record goes once the transcript placed holds it.
RecoveryTranscriptPlan recoveryTranscriptPlan(const RecoveredTranscript& transcript,
                                              std::span<const std::string_view> notes, std::string_view meetingId,
                                              const std::string& startedAt) {
    using State = RecoveredTranscript::State;
    using Settling = RecoveredTranscript::Settling;
    RecoveryTranscriptPlan plan;
    switch (transcript.state()) {
        case State::readable:
            if (transcript.says("recording")) {
                plan.settled = transcript.settled(Settling::recording, notes);
            } else if (transcript.says("incomplete")) {
                plan.settled = transcript.settled(Settling::incomplete, notes);
            } else {
                plan.settled = transcript.settled(Settling::completed, notes);
            }
            break;
        case State::missing:
        case State::unreadable:
        case State::other:
            if (!transcript.recordHasLines()) break;
            plan.keepAside = transcript.state() != State::missing;
            plan.settled = transcript.rebuilt(meetingId, startedAt, notes);
            break;
    }
    const bool placed = plan.settled || transcript.state() == State::readable;
    plan.dropRecord =
        transcript.hasRecord() && placed && (plan.settled ? plan.settled->holdsRecord : transcript.holdsRecord());
    return plan;
}

// Whether a folder has been quiet for `quietMs`. A first look goes by when
// its files last changed, as far as the clock can tell: the manifest, the
// transcript and its record, and the tracks under either of their names.
// Later looks that the caller keeps (`RecordingRecovery::Quiet`) go only by
// what another writer at work shows: a name that comes or goes, a file of
// another kind or size (a track that grows), other bytes of the manifest.
// Times alone restart nothing then: some disks move them at every read
// (rclone's file cache moves them at the close of each), and the core's own
// reads would keep such a folder from ever looking quiet.
class RecoveryQuiet {
public:
    RecoveryQuiet(const RecoveryFolder& folder, const CoreFileMetadata& manifestLook, std::size_t manifestDigest,
                  double nowMs)
        : nowMs_(nowMs), latestChangeMs_(recoveryLastChange(manifestLook)) {
        seen_ = std::to_string(manifestDigest);
        see(manifestLook);
        for (const std::string_view name : {RecoveredTranscript::name, LiveTranscriptLines::fileName})
            see(folder.look(std::string(name)));
        for (const std::string& name : RecoveredTrack::allNames()) see(folder.look(name));
    }
    // `live`, with when it will have been quiet, unless the folder has been
    // quiet a quiet period or more. A file dated ahead of the clock is told
    // once: it holds the folder until the clock reaches it. `kept`, where
    // given, is what an earlier look of the caller saw, and becomes this one.
    std::optional<RecordingRecovery::Result> unquiet(const std::string& directory, std::string_view meetingId,
                                                     RecordingRecovery::Quiet* kept) const {
        if (aheadMs_ > aheadNoticeMs) {
            CoreBoundaryLog::once("recording_recovery_file_ahead", directory,
                                  {{"meetingId", JSONValue(std::string(meetingId))},
                                   {"aheadMs", JSONValue(std::ceil(aheadMs_))},
                                   {"counted", JSONValue(aheadMs_ <= RecordingRecovery::maximumAheadMs)}});
        }
        double quietAtMs = lastChangeMs_ + RecordingRecovery::quietMs;
        // A plan further off than any first look makes had the clock set back.
        const bool earlier = kept && !kept->seen.empty() &&
                             kept->quietAtMs - nowMs_ <= RecordingRecovery::quietMs + RecordingRecovery::maximumAheadMs;
        if (earlier && kept->seen == seen_) {
            quietAtMs = kept->quietAtMs;
        } else if (earlier) {
            // Another writer at work since the last look: quiet from then on.
            quietAtMs = std::max(quietAtMs, std::min(kept->lookedAtMs, nowMs_) + RecordingRecovery::quietMs);
        }
        if (kept) *kept = RecordingRecovery::Quiet{seen_, quietAtMs, nowMs_};
        if (nowMs_ >= quietAtMs) return std::nullopt;
        RecordingRecovery::Result live = recoveryOutcome(RecordingRecovery::Outcome::live);
        live.quietAtMs = quietAtMs;
        return live;
    }
    // The folder's last write that may time the recording: one past the
    // clock's bound is no time at all, as for the quiet, and counts as the bound.
    double latestChangeMs() const { return std::min(latestChangeMs_, nowMs_ + RecordingRecovery::maximumAheadMs); }

private:
    void see(const std::optional<CoreFileMetadata>& look) {
        // Each name in a fixed order: present or not, its kind and size.
        if (!look) {
            seen_.append(";-");
            return;
        }
        seen_.append(";").append(std::to_string(look->mode & 0xF000u)).append(",").append(std::to_string(look->size));
        const double changed = recoveryLastChange(*look);
        latestChangeMs_ = std::max(latestChangeMs_, changed);
        aheadMs_ = std::max(aheadMs_, changed - nowMs_);
        // Too far ahead to be a change anyone made: no time at all.
        if (changed - nowMs_ <= RecordingRecovery::maximumAheadMs) lastChangeMs_ = std::max(lastChangeMs_, changed);
    }

    // Below this a time ahead is the clocks' grain, not a wrong date.
    static constexpr double aheadNoticeMs = 1'000;
    double nowMs_;
    double latestChangeMs_;
    double lastChangeMs_ = -std::numeric_limits<double>::infinity();
    double aheadMs_ = 0;
    std::string seen_;
};

// The manifest as the settling leaves it: ended where the audio ends,
// listing the tracks it keeps with their real bytes, its start where it was
// retimed.
void recoverySettleManifest(JSObject& root, const std::vector<RecoveredTrack>& tracks,
                            const std::optional<std::string>& restartedAt, std::int64_t endedAtMs, bool completed) {
    const JSValue::Array* elements = root.arrayMember("tracks");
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
    if (restartedAt) root.set("startedAt", JSValue(*restartedAt));
    root.set("endedAt", JSValue(RecordingTime::iso(endedAtMs)));
    root.set("status", JSValue(completed ? "completed" : "interrupted"));
    root.set("tracks", JSValue(std::move(described)));
}

// What the log tells of a settled recording: its length, and for each kind
// of track the bytes kept or why it was left out; a second element of a kind
// is counted apart, left out beside the first one's track.
JSONValue::Object recoveryDetails(std::string_view meetingId, const std::vector<RecoveredTrack>& tracks,
                                  std::int64_t durationMs) {
    JSONValue::Object details{{"meetingId", JSONValue(std::string(meetingId))},
                              {"durationMs", JSONValue(static_cast<double>(durationMs))}};
    double secondMicrophones = 0;
    double secondComputers = 0;
    for (const auto& track : tracks) {
        if (track.kind == RecoveredTrack::Kind::unknown) continue;
        if (track.secondDescription) {
            ++(track.wave ? secondComputers : secondMicrophones);
        } else if (track.listed) {
            details.emplace(track.wave ? "systemAudioBytes" : "microphoneBytes",
                            JSONValue(static_cast<double>(track.kept.bytes)));
        } else {
            // Left out for a damaged header, or for holding no audio beside one that does.
            details.emplace(track.wave ? "systemAudioLeft" : "microphoneLeft",
                            JSONValue(track.refusal.empty() ? std::string("no audio") : track.refusal));
        }
    }
    if (secondMicrophones > 0) details.emplace("microphoneSecondDescriptionsLeft", JSONValue(secondMicrophones));
    if (secondComputers > 0) details.emplace("systemAudioSecondDescriptionsLeft", JSONValue(secondComputers));
    return details;
}

// The result of a try that failed with what is being handled, told once in
// the log with its real cause. `planned`: the folder as the try would have
// left it, once every write was decided; shown where the disk or a file in
// the way kept it from being written.
RecordingRecovery::Result recoveryFailed(const CoreFileSystem& fileSystem, const std::string& directory,
                                         std::string_view meetingId, const std::vector<RecoveredTrack>& tracks,
                                         bool changed, std::optional<RecordingRecovery::Shown> planned) {
    using Waiting = RecordingRecovery::Waiting;
    std::string reason = "the folder could not be read or written";
    bool passing = false;
    std::optional<Waiting> waiting;
    try {
        std::rethrow_exception(std::current_exception());
    } catch (const RecoveryFailure& failure) {
        reason = failure.reason;
        passing = failure.passing;
        if (failure.inTheWay) waiting = Waiting::fileInTheWay;
    } catch (const CoreFileError& error) {
        reason.append(": ").append(coreFileErrorName(error.code()));
        if (error.errorNumber() != 0) reason.append(" (").append(error.errorNumberName()).append(")");
        passing = error.mayPass();
        // Too many open files or too little memory is this process's, not the
        // folder's: tried again soon, as before.
        if (error.code() == CoreFileError::noSpace || error.code() == CoreFileError::quotaExceeded) {
            waiting = Waiting::fullDisk;
        } else if (error.errorNumber() == EIO) {
            waiting = Waiting::diskFault;
        }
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
    RecordingRecovery::Result result;
    // A full disk or too many open files heals without a change to the
    // folder, and a folder changed under the try is read afresh: it is
    // tried again.
    result.passing = passing;
    result.changedFiles = changed;
    if (planned && waiting) {
        planned->waiting = *waiting;
        result.shown = std::move(planned);
    }
    if (!passing) {
        try {
            result.failedLooks = recoveryLooks(fileSystem, directory, tracks);
        } catch (...) {
        }
    }
    return result;
}

// A folder whose manifest says the recording ended beside a live transcript
// that still says "recording" (a stop killed between the two, or whose last
// save of the transcript came after its limit), or beside a record of final
// lines that a settling killed at its last writes left. Only the transcript
// is settled, by the same rules, and the record goes once it holds its
// lines; the manifest and the tracks stay as they are. Throws where it
// cannot be.
RecordingRecovery::Result recoveryEndedTranscript(const RecoveryFolder& folder, std::string_view meetingId,
                                                  const JSObject& manifest, const CoreFileMetadata& manifestLook,
                                                  std::size_t manifestDigest, double nowMs, bool& changed,
                                                  std::optional<RecordingRecovery::Shown>& planned,
                                                  RecordingRecovery::Quiet* kept) {
    using State = RecoveredTranscript::State;
    using Outcome = RecordingRecovery::Outcome;
    // Always by the quiet: a stop's last save of the transcript may come
    // after its claim went, in this process or in one still running.
    const RecoveredTranscript transcript = RecoveredTranscript::read(folder, meetingId);
    const bool recording = transcript.says("recording");
    if (!recording && !transcript.hasRecord()) {
        if (transcript.leftOpen()) throw RecoveryFailure{"the transcript cannot be read"};
        return recoveryOutcome(Outcome::notOpen);
    }
    if (recording && transcript.look()->links != 1) {
        // As for a track: another name may lie outside the library.
        throw RecoveryFailure{"the transcript has more than one name"};
    }
    const std::string* stated = manifest.stringMember("startedAt");
    const auto statedMs = stated ? JSText::epochMs(*stated) : std::nullopt;
    // Quiet by the same files as a recording left open.
    const RecoveryQuiet quiet(folder, manifestLook, manifestDigest, nowMs);
    if (auto live = quiet.unquiet(folder.path(), meetingId, kept)) return *live;

    const std::int64_t startMs = recoveryStart(statedMs, {}, transcript, quiet.latestChangeMs());
    const std::string startedAt = statedMs && *statedMs == startMs ? *stated : RecordingTime::iso(startMs);
    const RecoveryTranscriptPlan settling = recoveryTranscriptPlan(transcript, {}, meetingId, startedAt);
    if (!settling.settled && !settling.dropRecord) {
        // Nothing to rebuild a transcript cut short from.
        if (transcript.state() != State::readable && transcript.leftOpen())
            throw RecoveryFailure{"the transcript cannot be read"};
        return recoveryOutcome(Outcome::notOpen);
    }
    RecoveryPlan plan;
    if (settling.settled) plan.transcript = settling.settled->text;
    if (settling.keepAside) plan.keepAside = transcript.judged();
    if (settling.dropRecord) plan.dropRecord = transcript.recordRead();
    if (plan.transcript) planned = RecordingRecovery::Shown{std::nullopt, plan.transcript};
    std::vector<RecoveredTrack> none;
    plan.carryOut(folder, none, {}, changed);
    if (plan.transcript)
        CoreLog::log("recording_transcript_recovered", "info", {{"meetingId", JSONValue(std::string(meetingId))}});
    return recoveryOutcome(Outcome::settled);
}

// A folder left open that waits for its quiet with no start or end the
// library lists a meeting by: shown meanwhile as the folder holds it, still
// recording, with the start its files give where the settling would take
// it from them (the transcript's own, else the last write less the lines;
// the tracks are not opened before the quiet) and no end where it has no
// date. Nothing where the library lists it as it is, or where the
// transcript cannot be read now.
std::optional<RecordingRecovery::Shown> recoveryWaitingView(const RecoveryFolder& folder, std::string_view meetingId,
                                                            JSObject root, std::optional<std::int64_t> statedMs,
                                                            const RecoveryQuiet& quiet) {
    const JSValue* startedAt = root.get("startedAt");
    const JSValue* endedAt = root.get("endedAt");
    const bool endTimed = !endedAt || endedAt->isNull() || JSText::isISODate(endedAt);
    if (JSText::isISODate(startedAt) && endTimed) return std::nullopt;
    try {
        const RecoveredTranscript transcript = RecoveredTranscript::read(folder, meetingId);
        if (!JSText::isISODate(startedAt)) {
            const std::int64_t startMs = recoveryStart(statedMs, {}, transcript, quiet.latestChangeMs());
            root.set("startedAt", JSValue(RecordingTime::iso(startMs)));
        }
        if (!endTimed) root.set("endedAt", JSValue(nullptr));
        root.set("status", JSValue("recording"));
        RecordingRecovery::Shown shown{JSValue(std::move(root)).pretty() + "\n", std::nullopt};
        shown.quiet = true;
        return shown;
    } catch (...) {
        return std::nullopt;
    }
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

RecordingRecovery::Result RecordingRecovery::settle(const CoreFileSystem& fileSystem, const std::string& directory,
                                                    std::string_view meetingId, double nowMs,
                                                    const ManifestReader& reader, Quiet* kept) noexcept {
    std::vector<RecoveredTrack> tracks;
    // Set once the plan changed a file.
    bool changed = false;
    // Set once every write is decided.
    std::optional<Shown> planned;
    const auto closeTracks = [&] {
        for (auto& track : tracks) track.close(fileSystem);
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
            if (!claim) {
                // Another process settles it now, or records into it: looked
                // at again until the claim is free. This process's own
                // recording is looked at once it stops.
                RecordingRecovery::Result claimed = recoveryOutcome(Outcome::live);
                claimed.passing = !recordedHere(meetingId);
                return claimed;
            }
        } catch (const CoreFileError& error) {
            // Without locks here, how recently the folder changed decides alone.
            if (error.code() == CoreFileError::notFound) return recoveryOutcome(Outcome::notOpen);
        }
        RecoveryFolder settling(fileSystem, directory);
        settling.hold(claim ? claim->descriptor() : -1, *folder);

        // The folder is read once: the manifest, the tracks it describes,
        // the transcript and its record. All that follows is decided from
        // what was read, then written in the plan's order.
        auto document = recoveryManifest(settling);
        if (!document) return recoveryOutcome(Outcome::notOpen);
        JSValue manifest = std::move(document->value);
        const CoreFileMetadata manifestLook = document->look;
        JSObject* root = manifest.object();
        if (!root) return recoveryOutcome(Outcome::notOpen);
        const std::string* status = root->stringMember("status");
        if (status && (*status == "completed" || *status == "interrupted"))
            return recoveryEndedTranscript(settling, meetingId, *root, manifestLook, document->digest, nowMs, changed,
                                           planned, kept);
        if (!status || (*status != "recording" && *status != "finalizing")) return recoveryOutcome(Outcome::notOpen);
        const std::string* startedAt = root->stringMember("startedAt");
        const auto statedMs = startedAt ? JSText::epochMs(*startedAt) : std::nullopt;
        const JSValue::Array* elements = root->arrayMember("tracks");
        tracks = recoveryTracks(settling, elements);
        const RecoveryQuiet quiet(settling, manifestLook, document->digest, nowMs);
        // A free claim that every writer would have seen: the writer is gone.
        // So it is where this process stopped the recording itself.
        if (!wasStoppedHere(meetingId) && (!claim || !claim->bindsEveryWriter() || recordedHere(meetingId))) {
            if (auto live = quiet.unquiet(directory, meetingId, kept)) {
                live->shown = recoveryWaitingView(settling, meetingId, *root, statedMs, quiet);
                return *live;
            }
        }
        for (auto& track : tracks) track.measure(settling);
        const RecoveredTranscript transcript = RecoveredTranscript::read(settling, meetingId);

        // No track reads: the transcript's lines are kept, with no audio and
        // so no time past the start; without lines there is nothing to keep.
        const bool anyListed = RecoveredTrack::choose(tracks);
        if (!anyListed && !transcript.holdsLines())
            throw RecoveryFailure{tracks.empty() ? std::string("the tracks are not described")
                                                 : tracks.front().refusal};
        const std::int64_t startMs = recoveryStart(statedMs, tracks, transcript, quiet.latestChangeMs());
        const bool restarted = !statedMs || *statedMs != startMs;
        const std::string started = restarted ? RecordingTime::iso(startMs) : *startedAt;
        std::int64_t endedAtMs = startMs;
        if (anyListed) {
            const End end = RecordingRecovery::end(startMs, recoveryTrackEnds(tracks));
            if (!end.refusal.empty()) throw RecoveryFailure{std::string(end.refusal)};
            endedAtMs = end.ms;
        }
        const std::vector<std::string_view> notes = RecoveredTrack::leftNotes(tracks);
        const RecoveryTranscriptPlan settled = recoveryTranscriptPlan(transcript, notes, meetingId, started);
        // Without the rebuilt transcript, no line would be left to keep.
        if (!anyListed && !settled.settled && transcript.state() != RecoveredTranscript::State::readable)
            throw RecoveryFailure{"the transcript cannot be read"};
        // Tracks sealed and the transcript completed: the stop lacked only
        // its manifest, and the meeting is as whole as a completed one.
        const bool completed = anyListed && transcript.says("completed") &&
                               std::all_of(tracks.begin(), tracks.end(), [](const RecoveredTrack& track) {
                                   return (track.sealed && track.listed) || track.wholeWithoutAudio();
                               });
        const std::optional<std::string> restartedAt = restarted ? std::optional(started) : std::nullopt;
        recoverySettleManifest(*root, tracks, restartedAt, endedAtMs, completed);
        RecoveryPlan plan;
        plan.manifest = manifest.pretty() + "\n";
        if (settled.settled) plan.transcript = settled.settled->text;
        if (settled.keepAside) plan.keepAside = transcript.judged();
        if (settled.dropRecord) plan.dropRecord = transcript.recordRead();
        planned = Shown{plan.manifest, plan.transcript};
        plan.carryOut(settling, tracks, reader, changed);

        JSONValue::Object details = recoveryDetails(meetingId, tracks, endedAtMs - startMs);
        CoreLog::log("recording_recovered", "info", std::move(details));
        return recoveryOutcome(Outcome::settled);
    } catch (...) {
        closeTracks();
        return recoveryFailed(fileSystem, directory, meetingId, tracks, changed, std::move(planned));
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
