/*
 * Brings a recording folder that was left open to a closed state: each track is cut back to its
 * last whole piece, the transcript is marked incomplete and the manifest becomes "interrupted".
 * The work is driven by one entry point that claims the folder, reads the manifest, finds the
 * tracks, checks that nothing changed lately, measures every track and only then writes. Measuring
 * is kept apart from file access: the WAV and WebM measures see only bytes and a size, and answer
 * how much to keep and when the sound ends. The manifest is written last, because its status marks
 * the folder as still needing this work. Helpers signal trouble by throwing, and the entry point
 * turns that into an outcome and a log entry.
 */
#include "CoreDomain/Recording/RecordingRecovery.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <string>
#include <utility>

#include "CoreDomain/AudioFormats/OpusPacketClock.hpp"
#include "CoreDomain/AudioFormats/PcmWaveFormat.hpp"
#include "CoreDomain/AudioFormats/WebMElementIDs.hpp"
#include "CoreDomain/Log/CoreBoundaryLog.hpp"
#include "CoreDomain/Log/CoreLog.hpp"
#include "CoreDomain/Ports/CoreDurableFile.hpp"
#include "CoreDomain/Ports/CoreFileClosing.hpp"
#include "CoreDomain/Ports/CoreFolderClaim.hpp"
#include "CoreDomain/Ports/CoreTemporaryFile.hpp"
#include "CoreDomain/Recording/OrderedJSON.hpp"
#include "CoreJS/JSText.hpp"
#include "CoreJS/JSValue.hpp"

namespace orvane {

namespace {

// A manifest above its limit makes the folder count as not open; a transcript above its limit is
// left untouched.
constexpr std::int64_t recoveryManifestBytes = 4'194'304;
constexpr std::int64_t recoveryTranscriptBytes = 16'777'216;
// No element the recording writes comes near this; a larger one is not ours.
constexpr std::uint64_t recoveryElementBytes = 16'777'216;
// Serves both as the size of one read and as the distance the cursor may move on before it drops
// bytes behind it.
constexpr std::int64_t recoveryReadBytes = 1'048'576;

constexpr std::uint32_t ebmlHeaderID = webm::idEBML;
constexpr std::uint32_t segmentID = webm::idSegment;
constexpr std::uint32_t clusterID = webm::idCluster;
constexpr std::uint32_t tracksID = webm::idTracks;
constexpr std::uint32_t timecodeID = webm::idTimecode;
constexpr std::uint32_t simpleBlockID = webm::idSimpleBlock;

// A failure of the recovery, with what the log says of it.
struct RecoveryFailure {
    std::string reason;
};

// Adds the slash only where the folder lacks one, so "a" and "a/" give the same path; an empty
// folder gives "/" and the name.
std::string recoveryJoin(const std::string& folder, std::string_view name) {
    std::string path = folder;
    if (path.empty() || path.back() != '/') path.push_back('/');
    path.append(name);
    return path;
}

// The bytes of a file read forward in pieces; only what the scan still needs
// is kept.
class RecoveryCursor {
public:
    // Keeps a reference to `read`, so the callable must outlive the cursor. The size is fixed here
    // and bounds every request.
    RecoveryCursor(std::int64_t size, const RecordingRecovery::Read& read) : size_(size), read_(read) {}

    // The `count` bytes at `at`, or nothing where the file ends first.
    const std::uint8_t* bytes(std::int64_t at, std::int64_t count) {
        // Dropped bytes cannot be read again, so a position before `start_` fails. The returned
        // pointer is good only until the next call, which may move or free the buffer.
        if (at < start_ || count < 0 || at + count > size_) return nullptr;
        // Dropping waits for a full read's distance, so the buffer is not shifted for every small
        // element. If `at` lies beyond the held bytes, all of them go: with 1,048,576 held from 0
        // and `at` 1,500,000, `start_` becomes 1,048,576 and the loop below reads on from there.
        if (at - start_ > recoveryReadBytes) {
            const std::int64_t dropped = std::min<std::int64_t>(at - start_, static_cast<std::int64_t>(held_.size()));
            held_.erase(held_.begin(), held_.begin() + dropped);
            start_ += dropped;
        }
        // Reading only goes forward, so bytes between the buffer and `at` are read as well. An
        // empty piece means the file ended before its stated size, and the request fails instead
        // of looping forever.
        while (start_ + static_cast<std::int64_t>(held_.size()) < at + count) {
            const std::vector<std::uint8_t> piece = read_(recoveryReadBytes);
            if (piece.empty()) return nullptr;
            held_.insert(held_.end(), piece.begin(), piece.end());
        }
        return held_.data() + (at - start_);
    }

private:
    std::int64_t size_;
    const RecordingRecovery::Read& read_;
    std::vector<std::uint8_t> held_;
    // The file position of the first held byte. Adding the held count gives the position of the
    // next byte `read_` delivers, which must stay true whenever bytes are dropped.
    std::int64_t start_ = 0;
};

struct RecoveryElement {
    std::uint32_t id = 0;
    std::optional<std::uint64_t> size;  // absent: open-ended
    // An absolute file position, just behind the size field.
    std::int64_t dataStart = 0;
};

// The WebM scan stops at `end` and `invalid` alike and keeps what came before; the limit on torn
// bytes then decides whether that is acceptable.
enum class RecoveryScan { element, end, invalid };

// The element header at `at`: `end` where the file ends inside it, `invalid`
// where its bytes are no EBML.
RecoveryScan recoveryElement(RecoveryCursor& cursor, std::int64_t at, RecoveryElement& element) {
    const std::uint8_t* first = cursor.bytes(at, 1);
    if (!first) return RecoveryScan::end;
    // The leading zero bits of the first byte give the length: 0x1A has 27 zeros as a 32-bit
    // number, and 27 - 23 = 4 bytes. Zero is handled apart because `__builtin_clz(0)` is
    // undefined; its 9 fails the next check.
    const int idLength = *first == 0 ? 9 : __builtin_clz(static_cast<unsigned>(*first)) - 23;
    if (idLength > 4) return RecoveryScan::invalid;
    const std::uint8_t* id = cursor.bytes(at, idLength);
    if (!id) return RecoveryScan::end;
    element.id = 0;
    // The id keeps its length marker bits, and the constants it is compared with must carry them
    // too. The size below has its marker removed.
    for (int i = 0; i < idLength; ++i) element.id = (element.id << 8) | id[i];
    const std::uint8_t* sizeFirst = cursor.bytes(at + idLength, 1);
    if (!sizeFirst) return RecoveryScan::end;
    // Any nonzero first byte gives a length of 1 to 8 bytes; zero would mean a longer size field.
    if (*sizeFirst == 0) return RecoveryScan::invalid;
    const int sizeLength = __builtin_clz(static_cast<unsigned>(*sizeFirst)) - 23;
    const std::uint8_t* size = cursor.bytes(at + idLength, sizeLength);
    if (!size) return RecoveryScan::end;
    // The mask strips the marker: 0x40 0x02 has length 2 and mask 0x3F, giving the value 2. If
    // every value bit is set, as in a lone 0xFF, the element is open-ended. With length 8 the mask
    // is 0, so the seven bytes that follow decide.
    std::uint64_t value = size[0] & (0xFFu >> sizeLength);
    bool allOnes = value == (0xFFu >> sizeLength);
    for (int i = 1; i < sizeLength; ++i) {
        value = (value << 8) | size[i];
        allOnes = allOnes && size[i] == 0xFF;
    }
    element.size = allOnes ? std::nullopt : std::optional<std::uint64_t>(value);
    element.dataStart = at + idLength + sizeLength;
    return RecoveryScan::element;
}

// The absolute difference also counts a modification time slightly ahead of `nowMs` as fresh. An
// age of exactly `quietMs` is no longer fresh.
bool recoveryFresh(const CoreFileMetadata& metadata, double nowMs) {
    return std::fabs(nowMs - metadata.modifiedMs) < RecordingRecovery::quietMs;
}

// Filled in two stages: `recoveryTrack` sets the description and the path from the manifest, then
// `recoveryMeasure` opens the file and sets `descriptor` and `kept`.
struct RecoveryTrack {
    std::string name;
    std::string path;
    bool wave = false;
    int channels = 0;
    int sampleRate = 0;
    double offsetMs = 0;
    CoreFileMetadata metadata;
    // Negative while nothing is open, which is how the closing step in `settle` knows what to
    // skip.
    std::int32_t descriptor = -1;
    RecordingRecovery::Kept kept;
};

// The one name a track of this source and kind may have, and its name while recording.
std::pair<std::string, std::string> recoveryNames(const std::string& source, bool wave) {
    const std::string plain = source + (wave ? ".wav" : ".webm");
    return {plain, plain + ".partial"};
}

// Checks one manifest entry and finds its file. The file name must equal one of the two names
// built from the source, so text from the manifest cannot lead the repair to another path. Throws
// RecoveryFailure when the entry or the file does not fit.
void recoveryTrack(const CoreFileSystem& fileSystem, const std::string& directory, const JSValue& element,
                   RecoveryTrack& track) {
    const JSObject* object = element.object();
    if (!object) throw RecoveryFailure{"a track is not described"};
    const std::string* source = object->stringMember("source");
    const std::string* mime = object->stringMember("mimeType");
    const std::string* file = object->stringMember("file");
    if (!source || !mime || !file || (*source != "microphone" && *source != "system-audio")) {
        throw RecoveryFailure{"a track is not described"};
    }
    track.wave = *mime == "audio/wav";
    // System audio must be WAV and the microphone must not be; any other MIME type on a microphone
    // track is handled as WebM.
    if (track.wave != (*source == "system-audio")) throw RecoveryFailure{"a track is not described"};
    const auto [plain, partial] = recoveryNames(*source, track.wave);
    if (*file != plain && *file != partial) throw RecoveryFailure{"a track is not described"};
    if (track.wave) {
        const JSObject* format = object->objectMember("pcmFormat");
        const auto channels = format ? format->numberMember("channels") : std::nullopt;
        const auto rate = format ? format->numberMember("sampleRate") : std::nullopt;
        // The range is checked before the casts to int, where a value out of range would be
        // undefined. NaN passes the range comparisons but fails the `trunc` test, since it never
        // equals itself.
        if (!channels || !rate || *channels < 1 || *channels > 32767 || *rate < 1 || *rate > 1e9 ||
            std::trunc(*channels) != *channels || std::trunc(*rate) != *rate) {
            throw RecoveryFailure{"a track's format is not described"};
        }
        track.channels = static_cast<int>(*channels);
        track.sampleRate = static_cast<int>(*rate);
    }
    // A missing, negative or infinite offset is no failure; the track then counts as starting with
    // the recording.
    if (const auto offset = object->numberMember("startOffsetMs"); offset && std::isfinite(*offset) && *offset >= 0) {
        track.offsetMs = *offset;
    }
    // A stop that crashed while it renamed the tracks left some under their
    // final names: the track is wherever it is.
    for (const std::string& name : {*file, *file == plain ? partial : plain}) {
        // The name in the manifest is tried first, so it wins when both files exist. Something
        // that is not a regular file is passed over.
        const auto found = fileSystem.metadataIfPresent(recoveryJoin(directory, name));
        if (found && found->isRegular()) {
            track.name = name;
            track.path = recoveryJoin(directory, name);
            track.metadata = *found;
            return;
        }
    }
    throw RecoveryFailure{"a track is missing"};
}

// Opens the track for writing although it only reads here, because `recoveryRepair` uses the same
// descriptor. The descriptor goes into the track at once, so `settle` can close it if a later step
// throws.
void recoveryMeasure(const CoreFileSystem& fileSystem, RecoveryTrack& track) {
    track.descriptor = fileSystem.openReadWrite(track.path);
    // Read again through the descriptor, so the size belongs to the file that was opened and not
    // to whatever the path showed earlier.
    track.metadata = fileSystem.metadata(track.descriptor);
    if (!track.metadata.isRegular()) throw RecoveryFailure{"a track is not a file"};
    const std::int64_t size = track.metadata.size;
    std::optional<RecordingRecovery::Kept> kept;
    if (track.wave) {
        const std::vector<std::uint8_t> header = fileSystem.read(track.descriptor, PcmWaveFormat::headerBytes);
        kept = RecordingRecovery::keptWave(header, size, track.channels, track.sampleRate);
    } else {
        const RecordingRecovery::Read read = [&](std::int64_t maximum) {
            return fileSystem.read(track.descriptor, maximum);
        };
        kept = RecordingRecovery::keptWebM(size, read);
    }
    if (!kept) throw RecoveryFailure{"a track's header cannot be read"};
    track.kept = *kept;
}

// Must follow `recoveryMeasure`, whose `kept` and descriptor it uses. A WebM track is only cut; a
// WAV track also gets a new header, even when nothing was cut, because the sizes in it must match
// the final length.
void recoveryRepair(const CoreFileSystem& fileSystem, RecoveryTrack& track) {
    if (track.kept.bytes < track.metadata.size) fileSystem.truncate(track.descriptor, track.kept.bytes);
    if (track.wave) {
        const PcmWaveFormat format(track.channels, track.sampleRate);
        // The header takes the length of the sound data alone, so the header's own bytes are
        // subtracted.
        const auto header = format.header(track.kept.bytes - PcmWaveFormat::headerBytes);
        fileSystem.write(track.descriptor, header, 0);
    }
    fileSystem.sync(track.descriptor);
}

// The JSON document at `path`, and how the opened file looked; nothing when it
// holds more than `maximumBytes`. Throws the port's error or the parser's.
std::optional<std::pair<JSValue, CoreFileMetadata>> recoveryDocument(const CoreFileSystem& fileSystem,
                                                                     const std::string& path,
                                                                     std::int64_t maximumBytes) {
    const std::int32_t descriptor = fileSystem.openRead(path);
    std::vector<std::uint8_t> bytes;
    CoreFileMetadata metadata;
    try {
        metadata = fileSystem.metadata(descriptor);
        // One byte more than the limit is requested, so a document of exactly the limit can be
        // told from a longer one.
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

// The live transcript as an interrupted stop leaves it: its lines kept, its
// status "incomplete" with the sentence that says why.
void recoveryTranscript(const CoreFileSystem& fileSystem, const std::string& directory) {
    // A missing, oversized or unreadable transcript is no failure. An error while writing the new
    // one does leave this function, and `settle` then stops before it touches the manifest.
    const std::string path = recoveryJoin(directory, "transcript.json");
    if (!fileSystem.metadataIfPresent(path)) return;
    JSValue transcript;
    try {
        auto document = recoveryDocument(fileSystem, path, recoveryTranscriptBytes);
        if (!document) return;
        transcript = std::move(document->first);
    } catch (...) {
        // The listing says the transcript cannot be read; it stays as it is.
        return;
    }
    const JSObject* object = transcript.object();
    // Any other status is left alone, so a second run after a failed manifest write does not
    // rewrite a transcript that is already settled.
    if (!object || !JSValue::isText(object->get("status"), "recording")) return;
    JSObject settled;
    settled.reserve(object->count() + 1);
    const bool hasMessage = object->has("message");
    // Copies the members in their order. An existing message is replaced in its place; otherwise
    // the new one goes right behind the status, so "status, lines" becomes "status, message,
    // lines".
    for (const std::string& key : object->keys()) {
        if (key == "status") {
            settled.set("status", JSValue("incomplete"));
            if (!hasMessage) settled.set("message", JSValue(std::string(RecordingRecovery::transcriptMessage)));
        } else if (key == "message") {
            settled.set("message", JSValue(std::string(RecordingRecovery::transcriptMessage)));
        } else {
            settled.set(key, *object->get(key));
        }
    }
    CoreDurableFile::Options options;
    options.temporaryName = CoreTemporaryFile::name(".transcript.json.");
    CoreDurableFile::write(fileSystem, directory, "transcript.json", JSValue(std::move(settled)).pretty() + "\n",
                           options);
}

}  // namespace

// Works out the sound data from the file size, not from the sizes in the header, which need not
// match after an interrupted recording. A file with a header and no sound is valid and ends at 0
// ms.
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
        // Bytes 4 to 7 and those from 40 on hold the two sizes; `header(0)` was built for empty
        // data, so they would differ in any track with sound.
        if ((at >= 4 && at < 8) || at >= 40) continue;
        if (header[at] != expected[at]) return std::nullopt;
    }
    const std::int64_t data = size - PcmWaveFormat::headerBytes;
    // Drops a frame that was only partly written. With 4-byte frames, 1,003 data bytes become
    // 1,000, or 250 frames, which last about 5.2 ms at 48,000 Hz.
    const std::int64_t whole = data - data % format->frameBytes();
    if (whole > PcmWaveFormat::maximumDataBytes) return std::nullopt;
    const double frames = static_cast<double>(whole / format->frameBytes());
    return Kept{PcmWaveFormat::headerBytes + whole, frames * 1000.0 / sampleRate};
}

// Walks the elements from the start, entering the segment and its clusters and stepping over
// everything else whole. Gives nothing when the EBML header or the tracks are missing, or when the
// structure is not the expected one.
std::optional<RecordingRecovery::Kept> RecordingRecovery::keptWebM(std::int64_t size, const Read& read) {
    RecoveryCursor cursor(size, read);
    std::int64_t at = 0;
    // The end of the last whole element: what the file keeps.
    std::int64_t kept = 0;
    bool header = false;
    bool tracks = false;
    bool inSegment = false;
    bool inCluster = false;
    // Set only for a cluster with a stated size. An open-ended cluster lasts until an element that
    // cannot lie inside one.
    std::optional<std::int64_t> clusterEnd;
    // The base for the block times of the current cluster, absent until its Timecode element was
    // read.
    std::optional<double> clusterTimecode;
    double endMs = 0;
    while (at < size) {
        RecoveryElement element;
        const RecoveryScan scan = recoveryElement(cursor, at, element);
        // A torn or unreadable header ends the scan without failing it, as this is what an
        // interrupted write leaves at the end.
        if (scan != RecoveryScan::element) break;
        // Leaves the cluster before the element is handled, so a following cluster is entered by
        // the branch below instead of being read as content.
        if (inCluster && (element.id == clusterID || element.id == tracksID || element.id == segmentID ||
                          element.id == ebmlHeaderID || (clusterEnd && at >= *clusterEnd))) {
            inCluster = false;
        }
        if (!header) {
            if (element.id != ebmlHeaderID || !element.size) return std::nullopt;
        } else if (!inSegment) {
            if (element.id != segmentID) return std::nullopt;
            inSegment = true;
            // Moves to the segment's first child instead of past the segment, whose size may be
            // absent.
            at = element.dataStart;
            continue;
        } else if (element.id == clusterID) {
            if (!tracks) return std::nullopt;
            inCluster = true;
            clusterTimecode.reset();
            clusterEnd.reset();
            if (element.size) clusterEnd = element.dataStart + static_cast<std::int64_t>(*element.size);
            // `kept` stays where it was, so a cluster header with no whole element behind it is
            // cut off with the tail.
            at = element.dataStart;
            continue;
        }
        // Without a size there is no way to find the next element. This rejects the whole file
        // instead of cutting it here.
        if (!element.size || *element.size > recoveryElementBytes) return std::nullopt;
        const auto length = static_cast<std::int64_t>(*element.size);
        // The full content must be present; otherwise the scan ends and `kept` remains at the end
        // of the previous element.
        const std::uint8_t* data = cursor.bytes(element.dataStart, length);
        if (!data) break;
        if (!header) {
            header = true;
        } else if (element.id == tracksID && !inCluster) {
            tracks = true;
        } else if (inCluster && element.id == timecodeID) {
            if (length < 1 || length > 8) return std::nullopt;
            std::uint64_t value = 0;
            // Big-endian and unsigned: the bytes 0x01 0xF4 give 500.
            for (std::int64_t i = 0; i < length; ++i) value = (value << 8) | data[i];
            clusterTimecode = static_cast<double>(value);
        } else if (inCluster && element.id == simpleBlockID) {
            // Track number (a one-byte vint here), 16-bit relative time, flags, packet.
            if (length < 5 || (data[0] & 0x80) == 0) return std::nullopt;
            // The relative time is signed, so a block may start before its cluster's timecode:
            // 0xFF 0xF6 is -10.
            const auto relative = static_cast<std::int16_t>(static_cast<std::uint16_t>((data[1] << 8) | data[2]));
            int frames = 0;
            try {
                frames = OpusPacketClock::frames(std::span<const std::uint8_t>(data + 4, length - 4));
            } catch (...) {
                // A packet whose length cannot be read still starts where it says.
            }
            // Takes one timecode unit as a millisecond and 48 frames as another: timecode 500,
            // relative time 40 and 960 frames end at 560 ms. The maximum keeps an earlier block
            // from pulling the end back. A block ahead of its cluster's timecode is kept but does
            // not count towards the end.
            if (clusterTimecode) endMs = std::max(endMs, *clusterTimecode + relative + frames / 48.0);
        }
        at = element.dataStart + length;
        kept = at;
    }
    // A tail longer than the limit is more than one torn write explains, so the track is refused
    // and nothing is cut.
    if (!header || !tracks || size - kept > maximumTornBytes) return std::nullopt;
    return Kept{kept, endMs};
}

// Answers `live` when the folder is claimed elsewhere or changed lately, `notOpen` when there is
// nothing to settle, `failed` when an error stopped it, and `settled` once the new manifest is
// written. It is noexcept, so every error must be caught inside.
RecordingRecovery::Outcome RecordingRecovery::settle(const CoreFileSystem& fileSystem, const std::string& directory,
                                                     std::string_view meetingId, double nowMs) noexcept {
    std::vector<RecoveryTrack> tracks;
    // Can run more than once: each descriptor is swapped for -1 as it is closed, so none is closed
    // twice.
    const auto closeTracks = [&] {
        for (auto& track : tracks) {
            if (track.descriptor >= 0) closeQuietly(fileSystem, std::exchange(track.descriptor, -1));
        }
    };
    try {
        // Declared outside the inner try so that the claim lasts through all reading and writing
        // below.
        std::optional<CoreFolderClaim> claim;
        try {
            claim = CoreFolderClaim::take(fileSystem, directory);
            if (!claim) return Outcome::live;
        } catch (const CoreFileError& error) {
            // Without locks here, how recently the folder changed decides alone.
            if (error.code() == CoreFileError::notFound) return Outcome::notOpen;
        }
        const std::string manifestPath = recoveryJoin(directory, "manifest.json");
        auto document = recoveryDocument(fileSystem, manifestPath, recoveryManifestBytes);
        if (!document) return Outcome::notOpen;
        JSValue manifest = std::move(document->first);
        const CoreFileMetadata manifestMetadata = document->second;
        // Points into `manifest`, so the changes made through it further down are what gets
        // written at the end.
        JSObject* root = manifest.object();
        if (!root) return Outcome::notOpen;
        const std::string* status = root->stringMember("status");
        if (!status || (*status != "recording" && *status != "finalizing")) return Outcome::notOpen;
        const std::string* startedAt = root->stringMember("startedAt");
        const auto startMs = startedAt ? JSText::epochMs(*startedAt) : std::nullopt;
        const auto* elements = root->arrayMember("tracks");
        if (!startMs) throw RecoveryFailure{"the start is not described"};
        if (!elements || elements->empty() || elements->size() > 2)
            throw RecoveryFailure{"the tracks are not described"};

        tracks.resize(elements->size());
        for (std::size_t i = 0; i < elements->size(); ++i)
            recoveryTrack(fileSystem, directory, (*elements)[i], tracks[i]);
        // Two entries for one file would have it repaired through two descriptors.
        if (tracks.size() == 2 && tracks[0].name == tracks[1].name)
            throw RecoveryFailure{"the tracks are not described"};
        // One recently changed file is enough to leave the folder alone, even when the claim was
        // obtained.
        bool fresh = recoveryFresh(manifestMetadata, nowMs);
        for (const auto& track : tracks) fresh = fresh || recoveryFresh(track.metadata, nowMs);
        if (const auto transcript = fileSystem.metadataIfPresent(recoveryJoin(directory, "transcript.json"))) {
            fresh = fresh || recoveryFresh(*transcript, nowMs);
        }
        if (fresh) return Outcome::live;

        // Every track is read and judged before anything changes.
        for (auto& track : tracks) recoveryMeasure(fileSystem, track);
        // The recording ends with its latest track: one ending at 60,000 ms with no offset and one
        // ending at 59,900 ms with an offset of 250 give 60,150.
        double endMs = 0;
        for (auto& track : tracks) {
            recoveryRepair(fileSystem, track);
            endMs = std::max(endMs, track.offsetMs + track.kept.endMs);
        }
        closeTracks();
        // Comes before the manifest: if this write fails, the status still says the recording is
        // open and a later call can try again.
        recoveryTranscript(fileSystem, directory);

        // Rounded up, so a fraction of a millisecond of sound still lies before the stated end.
        const auto endedAtMs = *startMs + static_cast<std::int64_t>(std::ceil(endMs));
        root->set("endedAt", JSValue(RecordingTime::iso(endedAtMs)));
        root->set("status", JSValue("interrupted"));
        JSValue::Array described;
        described.reserve(tracks.size());
        for (std::size_t i = 0; i < tracks.size(); ++i) {
            // Starts from a copy of the entry, so members this code does not know survive. Only
            // the size and the file name change, and the name may still end in ".partial", as no
            // track is renamed here.
            JSObject element = *(*elements)[i].object();
            element.set("bytes", JSValue(static_cast<double>(tracks[i].kept.bytes)));
            element.set("file", JSValue(tracks[i].name));
            described.emplace_back(std::move(element));
        }
        root->set("tracks", JSValue(std::move(described)));
        CoreDurableFile::Options options;
        options.temporaryName = CoreTemporaryFile::name(".manifest.json.");
        // Until this write succeeds the folder counts as open. A later call repeats the whole
        // work, though it may first answer `live` because the repair itself has just changed the
        // files.
        CoreDurableFile::write(fileSystem, directory, "manifest.json", manifest.pretty() + "\n", options);

        JSONValue::Object details{{"meetingId", JSONValue(std::string(meetingId))},
                                  {"durationMs", JSONValue(static_cast<double>(endedAtMs - *startMs))}};
        for (const auto& track : tracks) {
            details.emplace(track.wave ? "systemAudioBytes" : "microphoneBytes",
                            JSONValue(static_cast<double>(track.kept.bytes)));
        }
        CoreLog::log("recording_recovered", "info", std::move(details));
        return Outcome::settled;
    } catch (...) {
        // The track list lives outside the try block, so descriptors opened before the error can
        // still be closed here.
        closeTracks();
        std::string reason = "the folder could not be read or written";
        try {
            // Rethrown only to sort the error by type. One that is neither a RecoveryFailure nor a
            // file error keeps the general sentence.
            std::rethrow_exception(std::current_exception());
        } catch (const RecoveryFailure& failure) {
            reason = failure.reason;
        } catch (const CoreFileError& error) {
            reason.append(": ").append(coreFileErrorName(error.code()));
        } catch (...) {
        }
        // An error in the logging is swallowed, because one leaving this noexcept function would
        // end the process.
        try {
            CoreBoundaryLog::once("recording_recovery_failed", directory,
                                  {{"meetingId", JSONValue(std::string(meetingId))}, {"reason", JSONValue(reason)}});
        } catch (...) {
        }
        return Outcome::failed;
    }
}

}  // namespace orvane
