/*
 * Confirms that a finished recording can be reprocessed and returns, beside the normal playback
 * answer, a SHA-256, size and timeline for each track. inspect first obtains the playback answer,
 * then pairs its tracks with the manifest's, opens each file, settles a duration and hashes the
 * content. The whole call fails on the first track that does not qualify, so a caller gets a full
 * result or none. Cancellation is polled between tracks, between pieces and during the dry run,
 * and travels as a MeetingAudioError.
 */
#include <cmath>

#include "CoreDomain/Ports/CoreFileReread.hpp"
#include "CoreDomain/Ports/CoreReadAhead.hpp"
#include "CoreDomain/Log/CoreBoundaryLog.hpp"
#include "CoreDomain/Shared/CoreSHA256.hpp"
#include "CoreDomain/Playback/MeetingAudioStore.hpp"
#include "CoreDomain/Playback/MeetingAudioStoreDetail.hpp"
#include "CoreDomain/Playback/WebMRemux.hpp"
#include "CoreJS/JSText.hpp"

namespace orvane {

using namespace meeting_audio_detail;

namespace {

const char* const inspectionIncomplete =
    "Reprocessing requires a completed recording with all saved audio tracks available. Original files have not "
    "been changed.";
const char* const inspectionTimeline =
    "This recording does not have a supported saved timeline for every track. Reprocessing currently requires known "
    "start offsets and audio duration, up to eight hours. Original files have not been changed.";
// Eight hours in milliseconds (8 * 3,600,000), measured against a track's offset plus its
// duration, not the duration alone.
constexpr double inspectionMaximumEndMs = 28'800'000;
// Pieces read ahead of the hash at a time: 4 MiB.
constexpr std::int64_t hashChunksPerTurn = 4;
// The first bytes hashed that are read again where the track's looks moved
// while it was hashed.
constexpr std::size_t hashedStartBytes = 65'536;

}  // namespace

// Runs the remux with a null output, so packets are walked and timed but nothing is written; the
// result is in milliseconds.
std::optional<double> MeetingAudioStore::dryRunDuration(std::int32_t descriptor, const CoreFileMetadata& metadata,
                                                        const std::function<void()>& check) const {
    // What a seekable copy of the track would report, without writing one; a
    // source the cache would refuse has no duration either.
    const MeetingAudioRemuxLimits limits;
    if (metadata.size < 4 || metadata.size > limits.maximumInputBytes) return std::nullopt;
    try {
        return WebMRemux::write(metadata.size, trackReader(descriptor), nullptr, limits, check);
    } catch (const MeetingAudioError&) {
        // A cancellation thrown by check arrives here as a MeetingAudioError and has to reach the
        // caller; swallowed below, it would look like a track with no duration.
        throw;
    } catch (...) {
        return std::nullopt;
    }
}

JSValue MeetingAudioStore::inspect(const std::string& meetingId, const JSValue* audioVersionId,
                                   const std::optional<MeetingAudioCleanupChoice>& cleanup,
                                   const std::function<bool()>& cancelled) {
    const auto cancelTest = [&] {
        if (cancelled && cancelled()) throw MeetingAudioError("Checking the saved audio was cancelled.");
    };
    cancelTest();
    if (!JSText::isUUID(meetingId)) throw MeetingAudioError(notAMeeting);
    // Runs outside the try, so a failure in get reaches the caller as thrown, without the logging
    // and generic error used at the end.
    const JSValue playback = get(meetingId, audioVersionId, cleanup, PlaybackContainer::webm);
    try {
        const SavedAudioManifest manifest = readManifest(meetingId);
        const JSValue* tracksValue = playback["tracks"];
        // An absent or non-array tracks member is treated as an empty list, which the next test
        // refuses. Static, because tracks keeps a reference to it.
        static const JSValue::Array noTracks;
        const JSValue::Array& tracks = tracksValue && tracksValue->array() ? *tracksValue->array() : noTracks;
        // Counts have to agree: a manifest of two tracks with one playable track is refused rather
        // than inspected in part.
        if (manifest.interrupted || tracks.size() != manifest.tracks.size() || tracks.empty()) {
            throw MeetingAudioError(inspectionIncomplete);
        }
        JSValue::Array audio;
        // Durations the dry run found, shown in the inspection's tracks as a
        // cached copy would show them.
        std::vector<std::pair<std::string, double>> measured;
        for (const SavedAudioTrack& track : manifest.tracks) {
            cancelTest();
            const JSValue* granted = nullptr;
            for (const JSValue& candidate : tracks) {
                const JSValue* source = candidate["source"];
                if (candidate.object() && source && source->string() && *source->string() == track.source) {
                    granted = &candidate;
                    break;
                }
            }
            SavedAudioTrack checked = track;
            const JSValue* revision = granted ? (*granted)["audioRevisionId"] : nullptr;
            const std::string* revisionId = JSValue::stringOf(revision);

            const auto offset = granted ? granted->numberMember("offsetMs") : std::nullopt;
            const JSValue* timingValue = granted ? (*granted)["timing"] : nullptr;
            const std::string* timing = JSValue::stringOf(timingValue);
            std::optional<double> duration = granted ? granted->numberMember("durationMs") : std::nullopt;
            // Both descriptions of the track must agree exactly: a manifest offset of 250 against
            // a playback offset of 251 is refused. A track with no match in playback also ends
            // here, which is why offset and timing can be dereferenced below.
            const bool timingKnown = granted && offset && timing && *timing != "unknown" && track.offsetMs &&
                                     *track.offsetMs == *offset && track.timing == *timing;
            if (!timingKnown) throw MeetingAudioError(inspectionTimeline);
            // A revision id means playback offers the cleaned audio, so the caller's cleanup
            // choice must name that same revision. From here checked describes the cleaned file to
            // open and hash, while track still supplies the source name.
            if (revisionId) {
                if (!cleanup || !cleanup->completed || cleanup->completed->id != *revisionId) {
                    throw MeetingAudioError(cleanedIncomplete);
                }
                checked = cleanedTrack(track, *cleanup->completed);
            }

            OpenedAudio opened = openTrack(manifest, checked);
            // Closes the descriptor at the end of each pass through the loop, and also when
            // something after this point throws.
            struct OpenedClose {
                const MeetingAudioStore& store;
                std::int32_t descriptor;
                ~OpenedClose() { store.closeQuietly(descriptor); }
            } closeOpened{*this, opened.descriptor};

            // A store without a cache grants WebM tracks without a duration;
            // the packet pass of a copy gives the same duration without writing one.
            if (!duration && !cache_ && checked.mimeType.rfind("audio/webm", 0) == 0) {
                duration = dryRunDuration(opened.descriptor, opened.metadata, cancelTest);
                if (duration) measured.emplace_back(track.source, *duration);
            }
            // An offset of 1,000 with a duration of 28,799,000 lands exactly on the limit and
            // passes; one millisecond more is refused.
            if (!duration || !std::isfinite(*duration) || *duration <= 0 ||
                *offset + *duration > inspectionMaximumEndMs) {
                throw MeetingAudioError(inspectionTimeline);
            }

            // The next pieces are read while these are hashed. A short piece
            // means the file changed, which the check below would find too.
            CoreSHA256 hash;
            std::vector<std::uint8_t> start;
            const std::int64_t size = opened.metadata.size;
            // Pieces are full except perhaps the last. With 1 MiB pieces, 2,621,440 bytes make
            // three: two of 1,048,576 and one of 524,288. An empty file makes none.
            const auto pieceBytes = [&](std::int64_t index) {
                return std::min(size - index * hashChunkBytes, hashChunkBytes);
            };
            CoreReadAhead::each(
                (size + hashChunkBytes - 1) / hashChunkBytes, hashChunksPerTurn,
                [&](std::int64_t index) {
                    return fileSystem_.read(opened.descriptor, pieceBytes(index), index * hashChunkBytes);
                },
                [&](std::int64_t index, const std::vector<std::uint8_t>& bytes) {
                    // The digest depends on order, so pieces must come here by ascending index.
                    cancelTest();
                    if (static_cast<std::int64_t>(bytes.size()) != pieceBytes(index)) {
                        throw MeetingAudioError(changedWhileChecking);
                    }
                    hash.update(bytes);
                    if (index == 0)
                        start.assign(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(
                                                                        std::min(bytes.size(), hashedStartBytes)));
                });
            // Looks that moved while hashing (rclone moves a file's times at
            // each close, and numbers a renamed one anew): the one rule for
            // a track, its kind, size and first bytes read again.
            const CoreFileMetadata hashed = fileSystem_.metadata(opened.descriptor);
            // A different kind or size fails at once. If only the other looks moved, the file is
            // opened again by its path and its start compared with the bytes that were hashed.
            if (!hashed.sameKindAndSize(opened.metadata) ||
                (!sameFile(hashed, opened.metadata) &&
                 !CoreFileReread::sameStart(
                     fileSystem_, [&] { return openRegularFile(join(manifest.directory, checked.file)); },
                     opened.metadata, start))) {
                throw MeetingAudioError(changedWhileChecking);
            }
            JSObject entry;
            entry.set("source", JSValue(track.source));
            entry.set("sha256", JSValue(hash.hexDigest()));
            entry.set("bytes", JSValue(opened.metadata.size));
            entry.set("offsetMs", JSValue(*offset));
            // A timing of "unknown" was refused above, so anything other than native-timeline
            // counts as approximate.
            entry.set("timingQuality", JSValue(*timing == "native-timeline" ? "recording-timeline" : "approximate"));
            if (revisionId) entry.set("audioRevisionId", JSValue(*revisionId));
            audio.emplace_back(std::move(entry));
        }
        // Catches a cancel that came in after the last piece was hashed.
        cancelTest();
        // tracks points into playback, so the durations go into a copy and the list is then
        // replaced whole.
        JSValue shown = playback;
        if (!measured.empty() && shown.object()) {
            JSValue::Array withDurations = tracks;
            for (JSValue& entry : withDurations) {
                const JSValue* source = entry.object() ? entry["source"] : nullptr;
                if (!source || !source->string()) continue;
                const std::string name = *source->string();
                for (const auto& [measuredSource, duration] : measured) {
                    if (measuredSource == name) entry.object()->set("durationMs", JSValue(duration));
                }
            }
            shown.object()->set("tracks", JSValue(std::move(withDurations)));
        }
        return JSValue::obj({{"playback", std::move(shown)}, {"audio", JSValue(std::move(audio))}});
    } catch (const MeetingAudioError&) {
        throw;
    } catch (...) {
        CoreBoundaryLog::caught("playback_storage_failed", "inspecting a meeting's saved audio");
        throw MeetingAudioError::generic();
    }
}

}  // namespace orvane
