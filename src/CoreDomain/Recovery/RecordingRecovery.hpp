#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "CoreDomain/Ports/CoreFileMetadata.hpp"
#include "CoreDomain/Ports/CoreFileSystem.hpp"
#include "CoreDomain/Recovery/RecoveredTrack.hpp"
#include "CoreDomain/Recovery/RecoveredTranscript.hpp"
#include "CoreDomain/Recovery/RecoveryPlan.hpp"

namespace orvane {

// Settles a meeting folder whose recording ended without its stop: a crash, a
// kill or a power cut while it said "recording" or "finalizing", or a stop
// whose last manifest could not be written. The folder then ends as an
// interrupted recording does: each track keeps its name and every whole frame
// or block on disk, its header telling the truth; the live transcript keeps
// its lines; the manifest says "interrupted", ends where the audio ends and
// counts the tracks' real bytes. Where a stop had sealed both tracks under
// their final names and the live transcript says "completed", only the
// stop's manifest is missing: it says "completed" instead, the transcript
// left as it is but for the lines it lacks. One member of the manifest does
// not cost the rest: a track it does not describe (a start offset or a
// format out of range, a name not its own), whose header cannot be read, or
// that holds no audio beside one that does, is left out of the manifest with
// its bytes as they are, and the settled transcript's message says which
// audio could not be recovered. So is a track with another name, which may
// lie outside the library: never opened for writing or cut, and looked at
// again just before the cut. So is a track missing, or whatever is at its
// name that is no regular file: never opened, followed or removed. A start
// the folder cannot be timed by (none, no date, or one after the tracks were
// last written) is taken from what the files say, as the end is: the
// transcript's own start, else the tracks' audio and last writes, else the
// last write less the lines. A transcript that is already "incomplete" keeps
// its own message and gains those sentences.
//
// A transcript is the meeting's only where the library's own check would
// take it once settled, for this meeting. Where none is (none, a file the
// check refuses, or an entry that is no regular file), the record of final
// lines (LiveTranscriptLines) becomes it, saying so; what was at its name is
// first moved, by its name alone and never followed, to the first
// free name of `keptAsideName`: `unreadableTranscriptName`, then
// "transcript.unreadable.2.json" and so on up to `keptAsideNames`. A name
// taken, even one taken just before the move, is never replaced. On a disk
// that cannot move a file without replacing one (EINVAL, ENOSYS), a regular
// file's bytes are copied into a synced temporary linked to that name (or,
// without hard links, into a file created there), any other entry is given
// it as a second name, its old one then removed, and a folder is renamed
// onto an empty folder made for it: still nothing replaced, and what an
// earlier try already kept is not kept again. Only a folder whose every
// such name is taken, or on such a disk an entry it has no way to keep,
// leaves it in place and fails the try before any write, with the folder
// shown as it will be settled (`Waiting::fileInTheWay`). The record goes only once the transcript placed
// holds every one of its lines, by source and id with its text; until then
// its lines are folded into the transcript, or it stays. A folder with no
// track to keep is settled with no track, ending where it started, when its
// transcript or the record holds lines; without them it is not settled.
//
// A folder that a recording still claims (CoreFolderClaim) is
// left alone. A recording claims its folder before the manifest first says
// "recording", so where every writer would see the claim (a local file
// system) a free one proves the writer gone, and the folder is settled at
// once; unless this process recorded it, whose transcript may still take its
// last save. Elsewhere a folder is left alone too until it has been quiet for
// `quietMs`: the claim is not seen from another machine, the quiet is. A
// first look goes by when its files last changed; later looks the caller
// keeps (`Quiet`) go only by what shows another writer at work (a name that
// comes or goes, a track that grows, other bytes of the manifest), never by
// times alone, which some disks move at each of the core's own reads.
// Meanwhile one whose manifest has no start or end the library lists a
// meeting by is shown as it is with the start its files give (`Shown::quiet`).
// A recording this process stopped itself (`stoppedHere`) is settled at once
// wherever it lies.
// A file's last change is the later of its modification and change times,
// since a copy can set the first back but not the second; a time ahead of
// the clock is not quiet either, up to `maximumAheadMs`, past which it is no
// time at all.
//
// The folder is read once (the manifest, the tracks with their looks, the
// transcript and its record), everything decided from what was read, and
// the writes carried out in one order (RecoveryPlan): everything is written
// aside before anything changes, the manifest read back through the
// library's own reader; only then is what is at the transcript's name
// moved aside, the torn ends cut and the documents put in place, the
// manifest last. A file moved aside, cut or removed must still be the one that was
// read, and the record removed no longer than it was read. Once the folder is
// claimed, all of it goes through a descriptor of the folder that was
// checked, where the port opens below a folder: one swapped for a link
// meanwhile is not written through.
//
// A folder whose manifest says the recording ended ("completed" or
// "interrupted") while its live transcript still says "recording" lost the
// end of its stop between the two, as a kill or a late last save of the
// transcript leaves it; one that still has the record of final lines lost the
// last writes of a settling. The same rules apply, and only the transcript
// is settled: the record's lines it lacks are folded in, and the record goes
// once it holds them. The manifest and the tracks stay as they are.
class RecordingRecovery {
public:
    static constexpr double quietMs = 10'000;
    // No clock that shares a folder is this far off: a file time further
    // ahead is wrong, and would hold the folder open until the clock caught up.
    static constexpr double maximumAheadMs = 3'600'000;
    // The sentence an interrupted stop leaves in the live transcript, and
    // what a rebuilt one adds after it.
    static constexpr std::string_view transcriptMessage = RecoveredTranscript::transcriptMessage;
    static constexpr std::string_view rebuiltTranscriptNote = RecoveredTranscript::rebuiltTranscriptNote;
    // The names a transcript that could not be read is kept under, in turn.
    static constexpr std::string_view unreadableTranscriptName = RecoveredTranscript::unreadableTranscriptName;
    static constexpr int keptAsideNames = RecoveredTranscript::keptAsideNames;
    static std::string keptAsideName(int number) { return RecoveredTranscript::keptAsideName(number); }
    static bool isKeptAsideName(std::string_view name) noexcept { return RecoveredTranscript::isKeptAsideName(name); }

    // What a settled transcript's message adds for each track left out.
    static constexpr std::string_view lostMicrophoneNote = RecoveredTrack::lostMicrophoneNote;
    static constexpr std::string_view lostComputerNote = RecoveredTrack::lostComputerNote;
    static constexpr std::string_view missingMicrophoneNote = RecoveredTrack::missingMicrophoneNote;
    static constexpr std::string_view missingComputerNote = RecoveredTrack::missingComputerNote;
    static constexpr std::string_view lostAudioNote(bool computer, bool missing) {
        return RecoveredTrack::lostAudioNote(computer, missing);
    }

    enum class Outcome {
        settled,
        // Claimed by a recording, or changed too recently.
        live,
        // Not a recording or a transcript left open: nothing to do.
        notOpen,
        // Another user's folder: left alone, as the stores leave one.
        notOurs,
        // Logged, and left as it was: every write that needs space comes
        // before the first change, a full disk included. Only a failure
        // after the torn ends are cut (while what is at the transcript's name
        // goes to a name of its own, or while the two documents go into
        // place) leaves them cut, and perhaps the transcript kept aside or
        // settled, as the next try would.
        failed,
    };

    // Why a folder that nothing records is not settled yet: what frees it.
    enum class Waiting {
        // Space or quota: once the disk has room again.
        fullDisk,
        // A disk's passing fault (EIO): once it takes the writes.
        diskFault,
        // What is at the transcript's name cannot be kept aside (every kept
        // name taken, or no way on this disk): once it is moved away.
        fileInTheWay,
    };
    // What the page of such a folder says first: why it waits, and what frees it.
    static constexpr std::string_view waitingNote(Waiting waiting) {
        switch (waiting) {
            case Waiting::fullDisk:
                return "Orvane cannot save this recovered recording yet because its disk is full. It is shown as it "
                       "will be saved once the disk has space again.";
            case Waiting::diskFault:
                return "Orvane cannot save this recovered recording yet because its disk reported an error. It is "
                       "shown as it will be saved once the disk works again.";
            case Waiting::fileInTheWay:
                break;
        }
        return "Orvane cannot save this recovered transcript yet because another file is in the way at "
               "transcript.json in the meeting's folder. It is shown as it will be saved once that file is moved "
               "out of the folder.";
    }
    static constexpr Waiting waitings[] = {Waiting::fullDisk, Waiting::diskFault, Waiting::fileInTheWay};
    // The folder as the settling would leave it, from the one read of it and
    // written nowhere: what a read shows until the writes can be made.
    struct Shown {
        // The settled manifest; nothing where the folder's own already ended.
        std::optional<std::string> manifest;
        // The settled transcript; nothing where the folder's own stays as it is.
        std::optional<std::string> transcript;
        Waiting waiting = Waiting::diskFault;
        // Not a failure: a folder left open that waits for its quiet, whose
        // manifest has no start or end to list it by. `manifest` is then its
        // own, still recording, with the start its files give and no end
        // where it had no date; `waiting` says nothing.
        bool quiet = false;
    };

    // How the files of a folder looked, each by its path; nothing for one
    // that was not there.
    using Looks = std::vector<std::pair<std::string, std::optional<CoreFileMetadata>>>;

    struct Result {
        Outcome outcome = Outcome::failed;
        // `live` and claimed by no one: when its files will have been quiet
        // for `quietMs`, on the clock of `nowMs`.
        std::optional<double> quietAtMs;
        // `failed` for a reason that may pass (CoreFileError::mayPass), or
        // for a file that changed under the try; or `live` for a claim that
        // another process holds, which is settling the folder or recording
        // into it: tried again later, whether a file changes or not.
        bool passing = false;
        // `failed` for another reason: the folder as the try left it. A try
        // before one of these files changes fails the same way.
        std::optional<Looks> failedLooks;
        // `failed` after the try changed a file (what was at the
        // transcript's name moved aside, a track cut, a document placed).
        bool changedFiles = false;
        // `failed` on a full disk, a disk's fault or a file in the way once
        // every write was decided; or `live` waiting for the quiet with no
        // start or end to list the folder by (`Shown::quiet`).
        std::optional<Shown> shown;
    };

    // Reads the manifest at `path` as the library reads one; throws for one
    // it would refuse.
    using ManifestReader = RecoveryPlan::ManifestReader;

    // What the last look at a folder's quiet saw, kept by the caller from one
    // try to the next: the folder's names with their kinds and sizes and its
    // manifest's bytes, in short; when it will have been quiet; and when it
    // was looked at, on the clock of `nowMs`. Empty before a first look.
    struct Quiet {
        std::string seen;
        double quietAtMs = 0;
        double lookedAtMs = 0;
    };

    // `nowMs`: the real time, in milliseconds since the epoch, that file
    // times are compared with. `quiet`, where given, is what the last try at
    // this folder saw, and becomes what this one saw. Lets out nothing: a
    // failure is `failed`.
    static Result settle(const CoreFileSystem& fileSystem, const std::string& directory, std::string_view meetingId,
                         double nowMs, const ManifestReader& reader, Quiet* quiet = nullptr) noexcept;

    // The meetings this process began recording, told by the recording as it
    // makes the folder: their writers may still save the live transcript
    // after the folder's claim is given back, so the quiet rule keeps them.
    static void recordingHere(std::string meetingId);
    static bool recordedHere(std::string_view meetingId) noexcept;
    // The meetings whose recording this process stopped itself, its files
    // and its transcript's saves done, though the stop's manifest was
    // refused: no one else writes there, so the quiet rule keeps them no
    // longer, on any disk, and they settle as soon as the disk takes the writes.
    static void stoppedHere(std::string meetingId);
    static bool wasStoppedHere(std::string_view meetingId) noexcept;

    // Whether every file still looks as it did; false when a look fails.
    static bool unchanged(const CoreFileSystem& fileSystem, const Looks& looks) noexcept;

    // A track as the end of the recording reads it: when its file last
    // changed (the later of its two times), its start from the recording's
    // start and the end of its kept audio from its own start.
    struct TrackEnd {
        double lastChangeMs = 0;
        double offsetMs = 0;
        double endMs = 0;
    };
    // The end of a recording started at `startMs`: the latest end of a
    // track's audio, in whole milliseconds rounded up. Where the numbers make
    // no sense (no track written since the start, an end past the latest date
    // the library holds) `refusal` says why.
    struct End {
        std::int64_t ms = 0;
        std::string_view refusal;
    };
    static End end(std::int64_t startMs, std::span<const TrackEnd> tracks);
};

}  // namespace orvane
