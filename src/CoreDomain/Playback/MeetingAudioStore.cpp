/*
 * Turns a meeting id into a checked manifest and then into open descriptors on its tracks.
 * `readManifest` records the canonical folders and their metadata; `openTrack` looks at those
 * folders again after opening a file, so it must be given the manifest that was just read.
 * `openForDecoding` joins the two and passes the descriptor on as a read function and a closing
 * closure. Where a file's metadata moves between two looks but its kind and size hold, the bytes
 * are read again to decide. A helper that opens a descriptor closes it on failure and otherwise
 * leaves it to its caller.
 */
#include "CoreDomain/Playback/MeetingAudioStore.hpp"

#include "CoreDomain/Ports/CoreFileClosing.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "CoreDomain/Playback/MeetingAudioRemuxCache.hpp"
#include "CoreDomain/Playback/MeetingAudioStoreDetail.hpp"
#include "CoreDomain/Ports/CoreFileReread.hpp"
#include "CoreDomain/Ports/CorePath.hpp"
#include "CoreDomain/Transcripts/TranscriptRevisionStore.hpp"
#include "CoreJS/JSText.hpp"
#include "CoreJS/MutexLock.hpp"

namespace orvane {

namespace meeting_audio_detail {

// Compares times as well as identity, so a rewrite that keeps the size but moves a time counts as
// another file. Of the mode only the type bits (0xF000) matter, and of those only whether they say
// symbolic link (0xA000); a change of permissions alone does not show here, though it may through
// `changedMs`.
bool sameFile(const CoreFileMetadata& a, const CoreFileMetadata& b) noexcept {
    const bool linkA = (a.mode & 0xF000u) == 0xA000u;
    const bool linkB = (b.mode & 0xF000u) == 0xA000u;
    return a.device == b.device && a.inode == b.inode && a.size == b.size && a.modifiedMs == b.modifiedMs &&
           a.changedMs == b.changedMs && linkA == linkB;
}

// The second way covers a disk whose times or inode numbers move by themselves. An empty header
// proves nothing, so two empty ones do not count as equal.
bool sameTrack(const CoreFileMetadata& now, const std::vector<std::uint8_t>& nowHeader, const CoreFileMetadata& granted,
               const std::vector<std::uint8_t>& grantedHeader) noexcept {
    return sameFile(now, granted) ||
           (now.isRegular() && now.sameKindAndSize(granted) && !nowHeader.empty() && nowHeader == grantedHeader);
}

std::string join(const std::string& directory, const std::string& name) {
    return TranscriptRevisionStore::join({directory, name});
}

// Source, offset and timing stay those of the original, so the cleaned copy keeps its place on the
// meeting's timeline. The path is relative to the meeting folder, and `openTrack` holds the file's
// size to the byte count given here.
SavedAudioTrack cleanedTrack(const SavedAudioTrack& original, const MeetingAudioCleanupChoice::Completed& completed) {
    return SavedAudioTrack{original.source,   "audio-revisions/" + completed.id + "/microphone.wav",
                           "audio/wav",       completed.bytes,
                           original.offsetMs, original.timing};
}

}  // namespace meeting_audio_detail

using namespace meeting_audio_detail;

namespace {

bool meetingAudioIsLink(const CoreFileMetadata& m) noexcept { return (m.mode & 0xF000u) == 0xA000u; }

// Leaves out size and times, which `sameFile` compares: adding a file to a folder moves them while
// the folder stays the same one.
bool meetingAudioSameFolder(const CoreFileMetadata& a, const CoreFileMetadata& b) noexcept {
    return a.device == b.device && a.inode == b.inode && meetingAudioIsLink(a) == meetingAudioIsLink(b);
}

// 2^53 - 1: up to here a double holds whole numbers without two of them falling together.
constexpr double meetingAudioSafeInteger = 9007199254740991.0;
// 7 * 24 * 3600 * 1000 ms; bounds both a track's start offset and the length of a meeting.
constexpr std::int64_t meetingAudioSevenDaysMs = 604'800'000;

// The caller must know that `at + 3` is inside the vector, as nothing is checked here. Bytes 44 AC
// 00 00 give 0xAC44, or 44100. Each byte is widened before its shift so that the top one does not
// reach the sign bit of an int.
std::uint32_t meetingAudioLE32(const std::vector<std::uint8_t>& b, std::size_t at) {
    return std::uint32_t(b[at]) | std::uint32_t(b[at + 1]) << 8 | std::uint32_t(b[at + 2]) << 16 |
           std::uint32_t(b[at + 3]) << 24;
}
std::uint16_t meetingAudioLE16(const std::vector<std::uint8_t>& b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] | b[at + 1] << 8);
}

// The track rules of one "tracks" element.
SavedAudioTrack meetingAudioReadTrack(const JSValue& element, bool interrupted, std::vector<std::string>& seen) {
    const JSObject* object = element.object();
    if (!object) throw MeetingAudioError("Invalid meeting audio request or metadata.");
    const std::string* sourceText = object->stringMember("source");
    if (object->empty() || !sourceText || (*sourceText != "microphone" && *sourceText != "system-audio")) {
        throw MeetingAudioError("The saved audio sources are invalid.");
    }
    // One track per source: a second "microphone" is refused even if its file entry would be
    // valid.
    for (const auto& previous : seen) {
        if (previous == *sourceText) throw MeetingAudioError("The saved audio sources are invalid.");
    }
    seen.push_back(*sourceText);

    const MeetingAudioError badFile("The saved audio file metadata is invalid.");
    const std::string* mimeText = object->stringMember("mimeType");
    if (!mimeText) throw badFile;
    bool wav = false;
    // WAV is taken for system audio only. A microphone entry with "audio/wav" falls through to the
    // refusal below; the cleaned microphone WAV is made by `cleanedTrack` and does not pass
    // through here.
    if (*mimeText == "audio/wav" && *sourceText == "system-audio") {
        wav = true;
    } else if (*mimeText != "audio/webm" && *mimeText != "audio/webm;codecs=opus") {
        throw badFile;
    }
    // The name is fixed by source and type, so a manifest cannot name a path of its own. System
    // audio in WAV must be "system-audio.wav", or also "system-audio.wav.partial" when the
    // recording was interrupted.
    const std::string expected = *sourceText + (wav ? ".wav" : ".webm");
    const std::string* fileText = object->stringMember("file");
    if (!fileText || !(*fileText == expected || (interrupted && *fileText == expected + ".partial"))) throw badFile;
    const auto byteCount = object->numberMember("bytes");
    // Must stand before the cast to an integer below, which is undefined for NaN or a double out
    // of range. Zero passes here, but `openTrack` refuses a file under 4 bytes.
    if (!byteCount || !std::isfinite(*byteCount) || std::trunc(*byteCount) != *byteCount ||
        std::fabs(*byteCount) > meetingAudioSafeInteger || *byteCount < 0 ||
        *byteCount > static_cast<double>(MeetingAudioStore::maximumTrackBytes)) {
        throw badFile;
    }

    // Without timing members the offset stays empty, and `openForDecoding` refuses such a track.
    SavedAudioTrack track{*sourceText,  *fileText, *mimeText, static_cast<std::int64_t>(*byteCount),
                          std::nullopt, "unknown"};
    const JSValue* offset = object->get("startOffsetMs");
    const JSValue* timing = object->get("timing");
    // Either member alone makes both required: a "startOffsetMs" of 0 without "timing" is refused.
    if (offset || timing) {
        const MeetingAudioError badTiming("The saved audio timing metadata is invalid.");
        const auto offsetValue = object->numberMember("startOffsetMs");
        const std::string* timingText = object->stringMember("timing");
        if (!offsetValue || !std::isfinite(*offsetValue) || *offsetValue < 0 ||
            *offsetValue > static_cast<double>(meetingAudioSevenDaysMs) || !timingText) {
            throw badTiming;
        }
        // A native timeline belongs to system audio and starts at exactly 0; an estimated start
        // may be any offset up to seven days, for either source.
        if (*timingText == "native-timeline") {
            if (*sourceText != "system-audio" || *offsetValue != 0) throw badTiming;
        } else if (*timingText != "estimated-start") {
            throw badTiming;
        }
        track.offsetMs = *offsetValue;
        track.timing = *timingText;
    }
    return track;
}

}  // namespace

// A key that is absent or holds no text is not refused here. The root is checked first, so its
// refusal is the one given when both folders are wrong.
const char* MeetingAudioStore::strayFolder(const JSValue& params) {
    const auto refusal = [&](const char* key, const char* notAbsolute) -> const char* {
        const std::string* folder = params.stringMember(key);
        return folder != nullptr ? CorePath::folderRefusal(*folder, notAbsolute) : nullptr;
    };
    if (const char* root = refusal("root", rootNotAbsolute)) return root;
    return refusal("cacheDirectory", MeetingAudioRemuxCache::notAbsolute);
}

MeetingAudioStore::MeetingAudioStore(std::string rootDirectory, const CoreMediaFileSystem& fileSystem,
                                     std::shared_ptr<WebmPlaybackCache> cache)
    : rootDirectory_(std::move(rootDirectory)), fileSystem_(fileSystem), cache_(std::move(cache)) {
    // Checks the member, since the parameter has already been moved from.
    if (rootDirectory_.empty() || rootDirectory_[0] != '/') {
        throw MeetingAudioError(rootNotAbsolute);
    }
}

MeetingAudioStore::~MeetingAudioStore() {
    // Streams still open hold descriptors; nothing else outlives the store.
    for (auto& entry : streams_) entry.second->close(fileSystem_);
}

// While a clear is running its message comes first, even if the store is disposed as well.
void MeetingAudioStore::assertAvailableLocked() const {
    if (clearing_) throw MeetingAudioError("Meeting playback is being cleared.");
    if (disposed_) throw MeetingAudioError("Meeting playback is closed.");
}

// The lock is let go on return, so the answer holds for that moment only; a clear or dispose may
// begin right after.
void MeetingAudioStore::assertAvailable() const {
    MutexLock guard(state_);
    assertAvailableLocked();
}

void MeetingAudioStore::closeQuietly(std::int32_t descriptor) const noexcept {
    // Qualified because the plain name would find this member and hide the free function.
    orvane::closeQuietly(fileSystem_, descriptor);
}

// The descriptor returned belongs to the caller, who must close it.
std::int32_t MeetingAudioStore::openRegularFile(const std::string& path) const {
    const CoreFileMetadata seen = fileSystem_.metadata(path);
    if (!seen.isRegular()) throw AudioFileChanged();
    const std::int32_t descriptor = fileSystem_.openRead(path);
    try {
        // What is read comes through the descriptor, checked there: the look
        // by path keeps the open from a file of another kind, and on a disk
        // that numbers a renamed file anew under its descriptor only its kind
        // and size can agree with the look at the descriptor.
        const CoreFileMetadata opened = fileSystem_.metadata(descriptor);
        if (!opened.isRegular() || !opened.sameKindAndSize(seen)) throw AudioFileChanged();
    } catch (...) {
        closeQuietly(descriptor);
        throw;
    }
    return descriptor;
}

SavedAudioManifest MeetingAudioStore::readManifest(const std::string& meetingId) const {
    // The id becomes a path part: only a UUID can name a meeting folder.
    if (!JSText::isUUID(meetingId)) throw MeetingAudioError(notAMeeting);
    SavedAudioManifest manifest;
    // Taken of the root as given, before it is made canonical; `openTrack` looks at the same path
    // when it compares.
    manifest.rootMetadata = fileSystem_.metadata(rootDirectory_);
    if (!manifest.rootMetadata.isDirectory()) {
        throw MeetingAudioError("The meeting library must be a regular local directory.");
    }
    manifest.root = fileSystem_.canonicalPath(rootDirectory_);
    manifest.directory = join(manifest.root, meetingId);
    manifest.directoryMetadata = fileSystem_.metadata(manifest.directory);
    // A meeting folder that is a link resolves to another path than the one joined, and is
    // refused.
    if (!manifest.directoryMetadata.isDirectory() ||
        fileSystem_.canonicalPath(manifest.directory) != manifest.directory) {
        throw MeetingAudioError("Choose a meeting inside the Orvane library.");
    }

    std::vector<std::uint8_t> bytes;
    const std::string manifestPath = join(manifest.directory, "manifest.json");
    const std::int32_t descriptor = openRegularFile(manifestPath);
    CoreFileMetadata after;
    bool steady = false;
    try {
        const CoreFileMetadata before = fileSystem_.metadata(descriptor);
        if (before.size < 1 || before.size > maximumManifestBytes) throw AudioFileChanged();
        // Asks for one byte more than the size so that growth shows: for 500 bytes it asks for
        // 501, and getting 501 or 499 is refused.
        bytes = fileSystem_.read(descriptor, before.size + 1);
        if (static_cast<std::int64_t>(bytes.size()) != before.size) throw AudioFileChanged();
        after = fileSystem_.metadata(descriptor);
        // Another kind or size fails at once; moved times or numbers only clear `steady` and leave
        // the verdict to the second reading.
        if (!after.sameKindAndSize(before)) throw AudioFileChanged();
        steady = sameFile(before, after);
    } catch (...) {
        closeQuietly(descriptor);
        throw;
    }
    closeQuietly(descriptor);
    // Looks that moved: the bytes read again tell, as for every file.
    if (!steady && !CoreFileReread::sameBytes(
                       fileSystem_, [&] { return openRegularFile(manifestPath); }, after, bytes)) {
        throw AudioFileChanged();
    }

    const JSValue value = JSValue::parse(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    const JSObject* object = value.object();
    if (!object) throw MeetingAudioError("Invalid meeting audio request or metadata.");

    const MeetingAudioError notStopped("Audio playback is available after a valid recording has stopped.");
    const JSValue* schemaVersion = object->get("schemaVersion");
    if (!schemaVersion || schemaVersion->number() != 1.0) throw notStopped;
    // The id inside must equal the folder's name exactly, so a manifest copied into another
    // meeting's folder is refused.
    const JSValue* id = object->get("id");
    if (!id || !id->string() || *id->string() != meetingId) throw notStopped;
    const JSValue* startedAt = object->get("startedAt");
    if (!JSText::isISODate(startedAt)) throw notStopped;
    const JSValue* endedAt = object->get("endedAt");
    // A null "endedAt" counts as absent, and the duration then stays empty.
    const bool hasEnd = endedAt && !endedAt->isNull();
    if (hasEnd && !JSText::isISODate(endedAt)) throw notStopped;
    const std::string* statusText = object->stringMember("status");
    if (!statusText || (*statusText != "completed" && *statusText != "interrupted")) throw notStopped;
    const JSValue::Array* trackList = object->arrayMember("tracks");
    if (!trackList || trackList->empty() || trackList->size() > 2) throw notStopped;

    if (hasEnd) {
        // The dereferences rely on the date checks above. 10:00:00 to 10:30:00 gives 1800000;
        // equal times give 0, and an end before the start is refused.
        const std::int64_t duration = *JSText::epochMs(*endedAt->string()) - *JSText::epochMs(*startedAt->string());
        if (duration < 0 || duration > meetingAudioSevenDaysMs) {
            throw MeetingAudioError("The saved meeting timeline is invalid.");
        }
        manifest.durationMs = duration;
    }
    // Must be set before the tracks are read, since it decides whether ".partial" names are
    // allowed.
    manifest.interrupted = *statusText == "interrupted";
    std::vector<std::string> seen;
    for (const JSValue& element : *trackList) {
        manifest.tracks.push_back(meetingAudioReadTrack(element, manifest.interrupted, seen));
    }
    return manifest;
}

MeetingAudioStore::OpenedAudio MeetingAudioStore::openTrack(const SavedAudioManifest& manifest,
                                                            const SavedAudioTrack& track) const {
    const std::string path = join(manifest.directory, track.file);
    // Only files inside the checked meeting folder are ever opened.
    if (path.size() <= manifest.directory.size() + 1 ||
        path.compare(0, manifest.directory.size(), manifest.directory) != 0 || path[manifest.directory.size()] != '/') {
        throw AudioFileChanged();
    }
    const std::int32_t descriptor = openRegularFile(path);
    try {
        const CoreFileMetadata m = fileSystem_.metadata(descriptor);
        // The size must be exactly what the manifest states, and 4 bytes are the least that can
        // hold the WebM mark tested below.
        if (m.size != track.bytes || m.size < 4 || m.size > maximumTrackBytes) throw AudioFileChanged();
        // The folders are looked at after the open, so one replaced since the manifest was read is
        // noticed. The last comparison also refuses a link anywhere in the track's path.
        if (!meetingAudioSameFolder(fileSystem_.metadata(rootDirectory_), manifest.rootMetadata)) {
            throw AudioFileChanged();
        }
        if (!meetingAudioSameFolder(fileSystem_.metadata(manifest.directory), manifest.directoryMetadata)) {
            throw AudioFileChanged();
        }
        if (fileSystem_.canonicalPath(rootDirectory_) != manifest.root) throw AudioFileChanged();
        if (fileSystem_.canonicalPath(path) != path) throw AudioFileChanged();
        // 44 bytes are the whole header of a plain PCM WAV file. A shorter WebM file gives fewer,
        // so both branches test the length before they index.
        const std::vector<std::uint8_t> header = fileSystem_.read(descriptor, 44, 0);
        std::optional<double> durationMs;
        if (track.mimeType == "audio/wav") {
            // The RIFF size leaves out its own first 8 bytes: a file of 96044 must say 96036. The
            // format chunk must be 16 bytes long with tag 1, which is PCM, and the data chunk must
            // follow directly.
            if (header.size() != 44 || std::memcmp(header.data(), "RIFF", 4) != 0 ||
                meetingAudioLE32(header, 4) != static_cast<std::uint64_t>(m.size - 8) ||
                std::memcmp(header.data() + 8, "WAVEfmt ", 8) != 0 || meetingAudioLE32(header, 16) != 16 ||
                meetingAudioLE16(header, 20) != 1 || std::memcmp(header.data() + 36, "data", 4) != 0) {
                throw AudioFileChanged();
            }
            // Held in 64 bits so that rate * channels * 2 cannot wrap.
            const std::uint64_t channels = meetingAudioLE16(header, 22);
            const std::uint64_t rate = meetingAudioLE32(header, 24);
            const std::uint64_t byteRate = meetingAudioLE32(header, 28);
            const std::uint64_t align = meetingAudioLE16(header, 32);
            const std::uint64_t dataSize = meetingAudioLE32(header, 40);
            // For 48000 Hz mono the byte rate must be 96000 and the alignment 2. The data must be
            // whole 16-bit frames and fill the file to its end, so 96000 bytes of data need a file
            // of 96044.
            if (channels < 1 || rate < 1 || byteRate != rate * channels * 2 || align != channels * 2 ||
                meetingAudioLE16(header, 34) != 16 || dataSize < 2 || dataSize % align != 0 ||
                dataSize != static_cast<std::uint64_t>(m.size - 44)) {
                throw AudioFileChanged();
            }
            // 96000 bytes at 96000 a second give 1000 ms. The divisor is not zero, as rate and
            // channels are at least 1.
            durationMs = static_cast<double>(dataSize) / static_cast<double>(byteRate) * 1000.0;
        } else if (header.size() < 4 || header[0] != 0x1A || header[1] != 0x45 || header[2] != 0xDF ||
                   header[3] != 0xA3) {
            // A WebM file must open with the EBML id 1A 45 DF A3. Its duration stays empty here.
            throw AudioFileChanged();
        }
        // The header parsed is the file's where its looks moved: read again
        // from a new descriptor, as the one rule reads a file again.
        // The sample a later open is told from this one by where their looks
        // differ: the header and the last audio written.
        std::vector<std::uint8_t> sample = header;
        // Counts only what follows the first 44 bytes, so the tail does not overlap the header: a
        // file of 50 bytes gives at most 6, and one of 44 or fewer none.
        const std::int64_t tail = std::min<std::int64_t>(trackSampleBytes, m.size - std::int64_t{44});
        if (tail > 0) {
            const std::vector<std::uint8_t> end = fileSystem_.read(descriptor, tail, m.size - tail);
            if (static_cast<std::int64_t>(end.size()) != tail) throw AudioFileChanged();
            sample.insert(sample.end(), end.begin(), end.end());
        }
        // Compared after the last read, so the look covers everything taken into the sample. The
        // file is opened again only where the looks moved.
        if (!sameFile(m, fileSystem_.metadata(descriptor)) &&
            !CoreFileReread::sameStart(
                fileSystem_, [&] { return openRegularFile(path); }, m, header)) {
            throw AudioFileChanged();
        }
        // From here the caller owns the descriptor.
        return OpenedAudio{descriptor, m, durationMs, std::move(sample)};
    } catch (...) {
        closeQuietly(descriptor);
        throw;
    }
}

std::pair<SavedAudioFile, std::function<void()>> MeetingAudioStore::openForDecoding(
    const std::string& meetingId, const std::string& source, const std::optional<std::string>& audioRevisionId,
    const std::optional<MeetingAudioCleanupChoice>& cleanup) {
    assertAvailable();
    if (!JSText::isUUID(meetingId)) throw MeetingAudioError(notAMeeting);
    const SavedAudioManifest manifest = readManifest(meetingId);
    const SavedAudioTrack* found = nullptr;
    for (const auto& track : manifest.tracks) {
        if (track.source == source) {
            found = &track;
            break;
        }
    }
    // Tests whether an offset is present, not its value, so a track that starts at 0 is accepted.
    if (manifest.interrupted || !found || !found->offsetMs) throw MeetingAudioError(changedWhileChecking);
    SavedAudioTrack track = *found;
    if (audioRevisionId) {
        // A revision is served only for the microphone, and only if the cleanup has completed
        // under the very id asked for.
        if (!cleanup || !cleanup->completed || cleanup->completed->id != *audioRevisionId || source != "microphone") {
            throw MeetingAudioError(cleanedIncomplete);
        }
        track = cleanedTrack(*found, *cleanup->completed);
    }
    OpenedAudio opened;
    try {
        opened = openTrack(manifest, track);
    } catch (const MeetingAudioError&) {
        // A `MeetingAudioError` keeps its own message; anything else `openTrack` throws becomes
        // the one below. `readManifest` runs outside this block, so its failures pass unchanged.
        throw;
    } catch (...) {
        throw MeetingAudioError(changedWhileChecking);
    }
    // The closures hold the file system and the descriptor, not the store, so they need only the
    // file system to stay alive. The descriptor is not in `streams_`, and the store's destructor
    // does not close it.
    const CoreMediaFileSystem& fileSystem = fileSystem_;
    const std::int32_t descriptor = opened.descriptor;
    SavedAudioFile file;
    file.source = track.source;
    file.isWAV = track.mimeType == "audio/wav";
    file.offsetMs = *track.offsetMs;
    file.bytes = opened.metadata.size;
    file.read = [&fileSystem, descriptor](std::int64_t offset, std::int64_t count) {
        if (count < 1) return std::vector<std::uint8_t>();
        return fileSystem.read(descriptor, count, offset);
    };
    // No read may follow the close, and a second close could hit another file, since the system
    // gives descriptor numbers out again.
    return {std::move(file), [&fileSystem, descriptor] { orvane::closeQuietly(fileSystem, descriptor); }};
}

}  // namespace orvane
