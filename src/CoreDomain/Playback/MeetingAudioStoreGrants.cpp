/*
 * Grants playback of a saved meeting's tracks through URLs that carry a random token, then answers
 * requests for those URLs with byte streams. A grant remembers how each track's file looked when
 * it was checked; serving opens the file again and refuses it if the look has changed. Grants,
 * streams, the epoch and the pending count are shared under `state_`, while each stream has its
 * own lock for its descriptor and position. Revoking raises the epoch, so a request that began
 * earlier fails at its next check instead of publishing its result. Clearing refuses new requests,
 * revokes, waits for the pending count to reach zero and only then empties the cache.
 */
#include <algorithm>
#include <charconv>
#include <cmath>
#include <ostream>

#include "CoreDomain/AudioFormats/MeetingAudioRemuxError.hpp"
#include "CoreDomain/Shared/CoreIdentifier.hpp"
#include "CoreDomain/Log/CoreBoundaryLog.hpp"
#include "CoreDomain/Log/CoreReleaseGuard.hpp"
#include "CoreDomain/Playback/MeetingAudioStore.hpp"
#include "CoreDomain/Playback/MeetingAudioStoreDetail.hpp"
#include "CoreJS/JSText.hpp"
#include "CoreJS/MutexLock.hpp"

namespace orvane {

using namespace meeting_audio_detail;

namespace {

constexpr const char* meetingAudioURLPrefix = "orvane-audio://meeting/";
constexpr std::int64_t meetingAudioMaximumPosition = 9007199254740991;

// Token texts are compared without an early exit, so answer times do not
// tell how much of a guessed token was right.
bool meetingAudioTokensEqual(const std::string& a, const std::string& b) noexcept {
    // Leaving early on length tells nothing about the content: `capability` has let through only
    // tokens of 64 characters, the length `token` makes.
    if (a.size() != b.size()) return false;
    unsigned char difference = 0;
    // Equal characters XOR to 0, and OR keeps a difference once it is found: 'a' (0x61) against
    // 'b' (0x62) gives 3, and `difference` can never return to 0.
    for (std::size_t i = 0; i < a.size(); ++i) difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    return difference == 0;
}

bool meetingAudioIsLowerHex(char c) noexcept { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

// The caller must have checked that the text is digits only. Empty text gives 0, so
// `parseByteRange` tells an absent number apart before calling.
std::optional<std::int64_t> meetingAudioDecimal(std::string_view digits) {
    std::int64_t value = 0;
    for (char c : digits) {
        value = value * 10 + (c - '0');
        // Checked after each digit, so the multiplication cannot overflow: a value within the
        // limit, times ten plus nine, stays near 9.0e16, far below the 64-bit maximum of about
        // 9.2e18.
        if (value > meetingAudioMaximumPosition) return std::nullopt;
    }
    return value;
}

std::string meetingAudioLabel(const std::string& source) {
    return source == "microphone" ? "Microphone" : "Selected application";
}

std::string meetingAudioUnavailable(const std::string& source) {
    return meetingAudioLabel(source) +
           " audio is missing, empty, damaged, or changed. Other available tracks can still play.";
}

// What the request's cleanup choice says before any track is opened.
JSValue::Array cleanupWarnings(const std::optional<MeetingAudioCleanupChoice>& cleanup) {
    JSValue::Array warnings;
    if (cleanup && cleanup->warning == MeetingAudioCleanupChoice::Warning::unavailable) {
        warnings.emplace_back("Cleaned audio is unavailable. Playing the original recording.");
    } else if (cleanup && cleanup->warning == MeetingAudioCleanupChoice::Warning::fallback) {
        warnings.emplace_back("Audio cleanup did not finish. Playing the original recording.");
    }
    return warnings;
}

// How much the track's timing can be trusted, when not fully.
void addTimingWarning(const std::string& label, const std::string& timing, JSValue::Array& warnings) {
    // Any other timing value adds no warning.
    if (timing == "unknown") {
        warnings.emplace_back(label + " timing was not saved. Its alignment with the transcript is approximate.");
    } else if (timing == "estimated-start") {
        warnings.emplace_back(label + " alignment uses an estimated recording start, not measured device latency.");
    }
}

}  // namespace

JSValue MeetingAudioResponse::json() const {
    // Fields that are not set are left out of the object, not written as null; only `status` is
    // always there.
    JSObject object;
    object.set("status", JSValue(status));
    if (mimeType) object.set("mimeType", JSValue(*mimeType));
    if (contentLength) object.set("contentLength", JSValue(*contentLength));
    if (contentRange) object.set("contentRange", JSValue(*contentRange));
    if (acceptRanges) object.set("acceptRanges", JSValue(true));
    if (allow) object.set("allow", JSValue(*allow));
    if (stream) object.set("stream", JSValue(*stream));
    return JSValue(std::move(object));
}

void PrintTo(const MeetingAudioResponse& response, std::ostream* out) { *out << response.json().compact(); }

std::string MeetingAudioStore::token() {
    std::array<std::uint8_t, 32> bytes{};
    fillSecureRandom(bytes);
    static constexpr char hex[] = "0123456789abcdef";
    std::string text;
    text.reserve(64);
    for (std::uint8_t byte : bytes) {
        // High half first, so 0xA7 becomes "a7" and 32 bytes become 64 characters. The digits are
        // lower case because `capability` refuses upper case.
        text.push_back(hex[byte >> 4]);
        text.push_back(hex[byte & 0x0F]);
    }
    return text;
}

// Accepts one exact shape, prefix + meeting id + "/" + source + "?token=" + 64 hex digits, and
// gives nothing for all else. It checks form only; `serveCounted` decides whether the token was
// granted and belongs to that meeting.
std::optional<MeetingAudioStore::Capability> MeetingAudioStore::capability(const std::string& url) {
    const std::string_view prefix(meetingAudioURLPrefix);
    if (url.compare(0, prefix.size(), prefix) != 0 || url.find('#') != std::string::npos) return std::nullopt;
    const std::string_view rest = std::string_view(url).substr(prefix.size());
    const auto question = rest.find('?');
    if (question == std::string_view::npos) return std::nullopt;
    const std::string_view path = rest.substr(0, question);
    const std::string_view query = rest.substr(question + 1);
    const auto slash = path.find('/');
    // Exactly one slash may stand in the path: "id/microphone" passes, "id/microphone/" and "id"
    // do not.
    if (slash == std::string_view::npos || path.find('/', slash + 1) != std::string_view::npos) return std::nullopt;
    const std::string_view meetingId = path.substr(0, slash);
    const std::string_view source = path.substr(slash + 1);
    if (meetingId.empty()) return std::nullopt;
    for (char c : meetingId) {
        if (!(c == '-' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) {
            return std::nullopt;
        }
    }
    if (source != "microphone" && source != "system-audio") return std::nullopt;
    if (query.substr(0, 6) != "token=") return std::nullopt;
    // All text after "token=" counts as the token, so a further parameter such as "&x=1" makes it
    // too long and the URL is refused.
    const std::string_view token = query.substr(6);
    if (token.size() != 64) return std::nullopt;
    for (char c : token) {
        if (!meetingAudioIsLowerHex(c)) return std::nullopt;
    }
    return Capability{std::string(meetingId), std::string(source), std::string(token)};
}

std::optional<MeetingAudioStore::ByteRange> MeetingAudioStore::parseByteRange(const std::optional<std::string>& range,
                                                                              std::int64_t size) {
    // An empty file has no valid range even when none was asked for, so `serveCounted` answers 416
    // for it.
    if (size < 1 || size > meetingAudioMaximumPosition) return std::nullopt;
    // `end` is the last byte included, not one past it: a size of 1000 gives 0 to 999.
    if (!range) return ByteRange{0, size - 1, false};
    if (JSText::length(*range) > 100 || range->compare(0, 6, "bytes=") != 0) return std::nullopt;
    const std::string_view rest = std::string_view(*range).substr(6);
    const auto dash = rest.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    const std::string_view first = rest.substr(0, dash);
    const std::string_view second = rest.substr(dash + 1);
    // Digits only on both sides of the first dash. This also refuses lists of ranges: in "0-1,5-6"
    // the second part is "1,5-6", which holds a comma.
    for (char c : first) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    for (char c : second) {
        if (c < '0' || c > '9') return std::nullopt;
    }
    const auto start = first.empty() ? std::optional<std::int64_t>() : meetingAudioDecimal(first);
    const auto last = second.empty() ? std::optional<std::int64_t>() : meetingAudioDecimal(second);
    // An absent number is allowed, but one that was given and exceeded the limit refuses the whole
    // range; without this check it would pass for absent.
    if ((!first.empty() && !start) || (!second.empty() && !last)) return std::nullopt;
    if (start) {
        if (*start >= size) return std::nullopt;
        if (!last) return ByteRange{*start, size - 1, true};
        if (*last < *start) return std::nullopt;
        // An end past the file is cut to the last byte: "bytes=900-5000" of 1000 bytes gives 900
        // to 999. A start past the file was refused above.
        return ByteRange{*start, std::min(*last, size - 1), true};
    }
    // No start means the last N bytes are wanted. "bytes=-" has no N and "bytes=-0" asks for
    // nothing, so both are refused.
    if (!last || *last < 1) return std::nullopt;
    // "bytes=-200" of 1000 bytes gives 800 to 999. Asking for more than the file holds gives all
    // of it, still marked partial.
    return ByteRange{std::max<std::int64_t>(0, size - *last), size - 1, true};
}

JSValue MeetingAudioStore::get(const std::string& meetingId, const JSValue* audioVersionId,
                               const std::optional<MeetingAudioCleanupChoice>& cleanup, PlaybackContainer container) {
    {
        MutexLock guard(state_);
        // This check must come before the count is raised: if it throws, no guard exists yet to
        // lower the count again, and `clearPlayback` would wait forever.
        assertAvailableLocked();
        ++pending_;
    }
    CoreReleaseGuard end("playback_pending_release_failed", "ending a saved audio request", [this] { endPending(); });
    return getOwned(meetingId, audioVersionId, cleanup, container);
}

void MeetingAudioStore::endPending() noexcept {
    {
        MutexLock guard(state_);
        --pending_;
    }
    // Wakes `clearPlayback`, which waits on this condition for the count to reach zero.
    changed_.notify_all();
}

JSValue MeetingAudioStore::getOwned(const std::string& meetingId, const JSValue* audioVersionId,
                                    const std::optional<MeetingAudioCleanupChoice>& cleanup,
                                    PlaybackContainer container) {
    if (!JSText::isUUID(meetingId)) throw MeetingAudioError(notAMeeting);
    std::uint64_t e0 = 0;
    {
        MutexLock guard(state_);
        // Checked again because `get` released the lock in between. The epoch read here is handed
        // to `holdGrant`, which refuses the grant if `revoke` ran while the files were being
        // opened.
        assertAvailableLocked();
        e0 = epoch_;
    }
    try {
        const SavedAudioManifest manifest = readManifest(meetingId);
        // The version id is only checked for form here: absent, "original" or a UUID. Which audio
        // plays depends on `cleanup`.
        if (audioVersionId) {
            const std::string* text = audioVersionId->string();
            if (!text || !(*text == "original" || JSText::isUUID(*text))) {
                throw MeetingAudioError("Choose a saved audio version.");
            }
        }
        JSValue::Array warnings = cleanupWarnings(cleanup);
        const std::string grantToken = token();
        if (manifest.interrupted) {
            warnings.emplace_back("This recording was interrupted. Available audio may be incomplete.");
        }
        const bool useCleaned = cleanup && cleanup->completed && cleanup->completed->selected;

        // Built without the lock, as no other thread can reach the grant until `holdGrant` lists
        // it.
        auto grant = std::make_shared<Grant>();
        grant->meetingId = meetingId;
        JSValue::Array entries;
        // A recording always makes both tracks: one an interrupted manifest
        // leaves out could not be recovered, and is told as a damaged one is.
        const auto warnUnlisted = [&](const std::string& source) {
            const bool listed = std::any_of(manifest.tracks.begin(), manifest.tracks.end(),
                                            [&](const SavedAudioTrack& track) { return track.source == source; });
            if (manifest.interrupted && !listed) warnings.emplace_back(meetingAudioUnavailable(source));
        };
        // The microphone's warning is added before the loop and the system audio's after it, so
        // warnings for unlisted tracks keep the same microphone-first order.
        warnUnlisted("microphone");
        for (const SavedAudioTrack& track : manifest.tracks) {
            const std::string label = meetingAudioLabel(track.source);
            // Each track fails on its own: an exception here becomes a warning and the loop goes
            // on, so one damaged file does not keep the other track from playing.
            try {
                OpenedAudio opened = openTrack(manifest, track);
                struct OpenedClose {
                    const MeetingAudioStore& store;
                    std::int32_t descriptor;
                    // Closes the descriptor on every way out of this block, including a throw from
                    // `serveTrack`, which borrows it and does not close it.
                    ~OpenedClose() { store.closeQuietly(descriptor); }
                } closeOpened{*this, opened.descriptor};

                const ServedTrack served = serveTrack(
                    manifest, track, opened, useCleaned ? &*cleanup->completed : nullptr, container, label, warnings);
                // `serveTrack` replaces the track only when it chose the cleaned microphone, so
                // any difference from the manifest's entry means cleaned audio.
                const bool cleanedServed = !(served.track == track);
                GrantedTrack granted{
                    served.track, served.metadata, served.header, served.copy, std::nullopt, std::nullopt, {}};
                // The look of the original is kept beside that of the cleaned file, since
                // `serveCounted` serves the cleaned one only while the original is unchanged too.
                if (cleanedServed) {
                    granted.original = track;
                    granted.originalMetadata = opened.metadata;
                    granted.originalHeader = opened.header;
                }
                // Reached only once `serveTrack` has succeeded, so a track that failed gets
                // neither a place in the grant nor a URL in the answer.
                grant->tracks[track.source] = granted;
                entries.emplace_back(
                    grantedEntry(meetingId, grantToken, served, cleanedServed ? &cleanup->completed->id : nullptr));
                addTimingWarning(label, served.track.timing, warnings);
            } catch (const NoPlayableCopy&) {
                warnings.emplace_back(
                    label + " audio could not be prepared for playback. Other available tracks can still play.");
            } catch (...) {
                // Also covers a WebM with no audio and a cleaned file that failed to open; the
                // latter does not fall back to the original.
                warnings.emplace_back(meetingAudioUnavailable(track.source));
            }
        }
        warnUnlisted("system-audio");
        // Must come before the answer is built: it throws if playback was reset meanwhile, so no
        // URL is handed out for a grant that was not kept.
        holdGrant(e0, grantToken, std::move(grant));
        return grantAnswer(meetingId, manifest, std::move(entries), std::move(warnings), cleanup);
    } catch (const MeetingAudioError&) {
        // These errors already carry a message for the user. Others are logged and replaced by the
        // generic one below.
        throw;
    } catch (...) {
        CoreBoundaryLog::caught("playback_storage_failed", "granting playback of saved audio");
        throw MeetingAudioError::generic();
    }
}

// The reader borrows the descriptor, which must stay open for as long as the reader is used.
WebMReadFunction MeetingAudioStore::trackReader(std::int32_t descriptor) const {
    return [this, descriptor](std::int64_t offset, std::int64_t count) {
        if (count < 1) return std::vector<std::uint8_t>();
        return fileSystem_.read(descriptor, count, offset);
    };
}

// Runs the demuxer until it delivers a block, and throws `Found` from the callback to stop it
// there. Only a run that reaches its end without a block counts as holding no audio.
bool MeetingAudioStore::holdsNoAudio(const OpenedAudio& opened) const {
    // The first block ends the read.
    struct Found {};
    try {
        WebMOpusDemuxer demuxer(opened.metadata.size, trackReader(opened.descriptor));
        demuxer.run([](const WebMOpusTrack&) {}, [](std::span<const std::uint8_t>, double) { throw Found{}; }, [] {});
    } catch (const Found&) {
        return false;
    } catch (const MeetingAudioRemuxError&) {
        // A file the demuxer cannot parse is not called empty; `serveTrack` goes on and may still
        // serve the original. Other errors, such as a failed read, pass to the caller.
        return false;
    }
    return true;
}

// What plays for one opened track: the cleaned microphone when chosen, a
// prepared copy of a WebM recording when one can be made, or the original;
// nothing for a WebM that holds no audio.
MeetingAudioStore::ServedTrack MeetingAudioStore::serveTrack(const SavedAudioManifest& manifest,
                                                             const SavedAudioTrack& track, const OpenedAudio& opened,
                                                             const MeetingAudioCleanupChoice::Completed* cleaned,
                                                             PlaybackContainer container, const std::string& label,
                                                             JSValue::Array& warnings) const {
    // Starts as the original track with no known duration; the branches below replace only what
    // differs.
    ServedTrack served{track, opened.metadata, std::nullopt, std::nullopt, opened.header};
    // Tests the beginning only, so a type with parameters such as "audio/webm;codecs=opus" counts
    // as WebM.
    const bool isWebM = track.mimeType.rfind("audio/webm", 0) == 0;
    if (cleaned && track.source == "microphone") {
        served.track = cleanedTrack(track, *cleaned);
        OpenedAudio cleanedAudio = openTrack(manifest, served.track);
        // The file was opened only to check it and record its look; `serveCounted` opens it anew
        // for each request.
        closeQuietly(cleanedAudio.descriptor);
        served.metadata = cleanedAudio.metadata;
        served.header = cleanedAudio.header;
        served.durationMs = cleanedAudio.durationMs;
    } else if (isWebM && holdsNoAudio(opened)) {
        throw NoAudioInTrack();
    } else if (isWebM && cache_) {
        std::optional<PreparedPlaybackAudio> prepared;
        try {
            prepared = cache_->prepare(opened.descriptor, opened.metadata, container, opened.header);
        } catch (...) {
            // A request for CAF cannot be met with the WebM original, so the track is dropped. For
            // the other container the original is served, with a warning about seeking.
            if (container == PlaybackContainer::caf) throw NoPlayableCopy();
            warnings.emplace_back(label +
                                  " audio is available, but a seekable playback copy could not "
                                  "be prepared. Seeking may be unavailable for this track.");
        }
        if (prepared) {
            // Only the container and duration are kept from the copy. `metadata` and `header`
            // still describe the original, because `serveCounted` checks the original first and
            // then asks the cache for the copy again.
            closeQuietly(prepared->descriptor);
            served.copy = container;
            served.durationMs = prepared->durationMs;
        }
    } else if (isWebM) {
        if (container == PlaybackContainer::caf) throw NoPlayableCopy();
        warnings.emplace_back(label +
                              " uses the original WebM recording. Seeking depends on the "
                              "metadata available in this file.");
    } else {
        served.durationMs = opened.durationMs;
    }
    return served;
}

// The answer's entry for one granted track.
JSObject MeetingAudioStore::grantedEntry(const std::string& meetingId, const std::string& grantToken,
                                         const ServedTrack& served, const std::string* audioRevisionId) {
    JSObject entry;
    entry.set("source", JSValue(served.track.source));
    // Must keep the shape that `capability` parses: prefix, meeting id, "/", source, "?token=" and
    // the token.
    entry.set("url", JSValue(std::string(meetingAudioURLPrefix) + meetingId + "/" + served.track.source +
                             "?token=" + grantToken));
    // Only a CAF copy changes the type; a WebM copy keeps the track's own.
    entry.set("mimeType",
              JSValue(served.copy == PlaybackContainer::caf ? std::string("audio/x-caf") : served.track.mimeType));
    entry.set("offsetMs", served.track.offsetMs ? JSValue(*served.track.offsetMs) : JSValue(nullptr));
    entry.set("timing", JSValue(served.track.timing));
    entry.set("durationMs", served.durationMs ? JSValue(*served.durationMs) : JSValue(nullptr));
    if (audioRevisionId) entry.set("audioRevisionId", JSValue(*audioRevisionId));
    return entry;
}

// Keeps a grant with a track to serve, unless playback changed since `epoch`.
void MeetingAudioStore::holdGrant(std::uint64_t epoch, const std::string& grantToken, std::shared_ptr<Grant> grant) {
    // The checks and the insertion share one lock. A `revoke` therefore comes either before, and
    // the epoch differs, or after, and it removes this grant with the rest.
    MutexLock guard(state_);
    if (clearing_) throw MeetingAudioError("Meeting playback is being cleared.");
    if (disposed_) throw MeetingAudioError("Meeting playback is closed.");
    if (epoch_ != epoch) throw MeetingAudioError("Meeting playback was reset. Open the meeting again.");
    // A grant without tracks is not stored, so it does not push out an older one. New grants go to
    // the back, which makes the first entry the oldest and the one dropped at the limit.
    if (!grant->tracks.empty()) {
        while (grants_.size() >= maximumGrants) grants_.erase(grants_.begin());
        grants_.emplace_back(grantToken, std::move(grant));
    }
}

JSValue MeetingAudioStore::grantAnswer(const std::string& meetingId, const SavedAudioManifest& manifest,
                                       JSValue::Array entries, JSValue::Array warnings,
                                       const std::optional<MeetingAudioCleanupChoice>& cleanup) {
    JSObject result;
    result.set("meetingId", JSValue(meetingId));
    result.set("durationMs", manifest.durationMs ? JSValue(*manifest.durationMs) : JSValue(nullptr));
    result.set("tracks", JSValue(std::move(entries)));
    result.set("warnings", JSValue(std::move(warnings)));
    // Told even when the cleanup is not selected, so the caller can see that a cleaned version
    // exists.
    if (cleanup && cleanup->completed) {
        result.set("audioCleanup", JSValue::obj({{"revisionId", JSValue(cleanup->completed->id)},
                                                 {"selected", JSValue(cleanup->completed->selected)}}));
    }
    return JSValue(std::move(result));
}

// Turns any failure into "not found", so the caller gets a response and not an exception, and
// cannot tell a wrong token from a changed file.
MeetingAudioResponse MeetingAudioStore::serve(const std::string& url, const std::string& method,
                                              const std::optional<std::string>& range) {
    {
        MutexLock guard(state_);
        // Returns before the count is raised, so a refused request needs no `endPending`.
        if (clearing_ || disposed_) return MeetingAudioResponse::notFound();
        ++pending_;
    }
    CoreReleaseGuard end("playback_pending_release_failed", "ending a saved audio request", [this] { endPending(); });
    try {
        return serveCounted(url, method, range);
    } catch (...) {
        return MeetingAudioResponse::notFound();
    }
}

MeetingAudioResponse MeetingAudioStore::serveCounted(const std::string& url, const std::string& method,
                                                     const std::optional<std::string>& range) {
    if (method != "GET" && method != "HEAD") {
        MeetingAudioResponse response(405);
        response.allow = "GET, HEAD";
        return response;
    }
    const auto found = capability(url);
    if (!found) return MeetingAudioResponse::notFound();
    std::shared_ptr<Grant> grant;
    std::uint64_t e1 = 0;
    {
        MutexLock guard(state_);
        for (const auto& [grantToken, candidate] : grants_) {
            // The comparison stands before `!grant` and the loop has no break, so each token is
            // compared even after a match.
            if (meetingAudioTokensEqual(grantToken, found->token) && !grant) grant = candidate;
        }
        // Taken under the same lock as the lookup, so the epoch belongs to the grant found. The
        // later checks against it notice a `revoke` at any point after this.
        e1 = epoch_;
    }
    if (!grant || grant->meetingId != found->meetingId) return MeetingAudioResponse::notFound();
    const auto trackEntry = grant->tracks.find(found->source);
    if (trackEntry == grant->tracks.end()) return MeetingAudioResponse::notFound();
    const GrantedTrack& granted = trackEntry->second;

    const SavedAudioManifest manifest = readManifest(grant->meetingId);
    const SavedAudioTrack* current = nullptr;
    for (const auto& track : manifest.tracks) {
        if (track.source == found->source) current = &track;
    }
    // The manifest is read again for each request and lists the original track, so cleaned audio
    // is compared through `original`, not through `saved`.
    if (!current || !(*current == (granted.original ? *granted.original : granted.saved))) {
        return MeetingAudioResponse::notFound();
    }
    // Cleaned audio is served only while the recording it was made from still looks as it did when
    // granted.
    if (granted.original) {
        const OpenedAudio original = openTrack(manifest, *current);
        closeQuietly(original.descriptor);
        if (!sameTrack(original.metadata, original.header, *granted.originalMetadata, granted.originalHeader))
            return MeetingAudioResponse::notFound();
    }
    OpenedAudio opened = openTrack(manifest, granted.saved);
    // Whatever descriptor is current is closed on every path that does not hand it to a stream.
    struct DescriptorClose {
        const MeetingAudioStore& store;
        std::optional<std::int32_t> descriptor;
        ~DescriptorClose() {
            if (descriptor) store.closeQuietly(*descriptor);
        }
    } owned{*this, opened.descriptor};

    {
        MutexLock guard(state_);
        if (disposed_ || epoch_ != e1) return MeetingAudioResponse::notFound();
    }
    // Must come before the cache is asked, so that a copy is prepared only from the file that was
    // granted.
    if (!sameTrack(opened.metadata, opened.header, granted.metadata, granted.header))
        return MeetingAudioResponse::notFound();
    std::int64_t size = opened.metadata.size;
    if (granted.copy) {
        if (!cache_) return MeetingAudioResponse::notFound();
        // If this throws, `owned` still holds the track's descriptor and closes it.
        const PreparedPlaybackAudio prepared =
            cache_->prepare(opened.descriptor, opened.metadata, *granted.copy, opened.header);
        closeQuietly(opened.descriptor);
        // From here the copy's descriptor is the one to close or stream, and ranges count bytes in
        // the copy, not in the original.
        owned.descriptor = prepared.descriptor;
        size = prepared.metadata.size;
    }
    {
        // Checked again because preparing a copy may take long enough for playback to be revoked
        // meanwhile.
        MutexLock guard(state_);
        if (disposed_ || epoch_ != e1) return MeetingAudioResponse::notFound();
    }
    const auto byteRange = parseByteRange(range, size);
    if (!byteRange) {
        MeetingAudioResponse response(416);
        response.contentRange = "bytes */" + std::to_string(size);
        response.acceptRanges = true;
        return response;
    }
    MeetingAudioResponse response(byteRange->partial ? 206 : 200);
    response.mimeType = granted.copy == PlaybackContainer::caf ? std::string("audio/x-caf") : granted.saved.mimeType;
    // Both ends are included, hence the 1: bytes 800 to 999 are 200 bytes.
    response.contentLength = byteRange->end - byteRange->start + 1;
    if (byteRange->partial) {
        response.contentRange = "bytes " + std::to_string(byteRange->start) + "-" + std::to_string(byteRange->end) +
                                "/" + std::to_string(size);
    }
    response.acceptRanges = true;
    // HEAD gets the same fields as GET but no stream; `owned` closes the descriptor and no open
    // stream is pushed out.
    if (method == "HEAD") return response;

    auto stream = std::make_shared<AudioStream>(*owned.descriptor, byteRange->start, byteRange->end);
    // The stream now owns the descriptor. `AudioStream` has no destructor that closes it, so each
    // path that drops a stream must call `close` or `closeLocked`.
    owned.descriptor.reset();
    const std::string id = makeUUID();
    std::shared_ptr<AudioStream> evicted;
    {
        MutexLock guard(state_);
        if (disposed_ || epoch_ != e1) {
            // Taking the stream's lock while holding `state_` cannot deadlock here: the stream is
            // not listed yet, so no other thread can hold its lock.
            stream->close(fileSystem_);
            return MeetingAudioResponse::notFound();
        }
        if (streams_.size() >= maximumStreams) {
            // The oldest stream makes room for the new one. It is only unlisted here and closed
            // after `state_` is released, because `read` takes `state_` while holding a stream's
            // lock, and the opposite order could deadlock.
            evicted = streams_.front().second;
            streams_.erase(streams_.begin());
        }
        streams_.emplace_back(id, stream);
    }
    if (evicted) evicted->close(fileSystem_);
    response.stream = id;
    return response;
}

// Does nothing if the id is already gone, as when `close` or `revoke` removed it during a read.
void MeetingAudioStore::forgetStream(const std::string& id) noexcept {
    MutexLock guard(state_);
    std::erase_if(streams_, [&](const auto& entry) { return entry.first == id; });
}

MeetingAudioStore::ReadChunk MeetingAudioStore::read(const std::string& id) {
    std::shared_ptr<AudioStream> stream;
    {
        MutexLock guard(state_);
        for (const auto& entry : streams_) {
            if (entry.first == id) {
                // The shared pointer keeps the stream alive even if another thread unlists it once
                // `state_` is released.
                stream = entry.second;
                break;
            }
        }
    }
    if (!stream) throw MeetingAudioError("Audio playback was cancelled.");
    // Held through the whole read, so reads of one stream run one after another and the descriptor
    // cannot be closed under them.
    MutexLock streamGuard(stream->lock);
    // The stream may have been closed between the lookup and this lock.
    if (!stream->descriptor) throw MeetingAudioError("Audio playback was cancelled.");
    // With position 800 and end 999 at most 200 bytes remain; longer ranges are read in pieces of
    // up to `maximumReadBytes`.
    const std::int64_t count = std::min(stream->end - stream->position + 1, maximumReadBytes);
    ReadChunk chunk;
    try {
        chunk.bytes = fileSystem_.read(*stream->descriptor, count, stream->position);
    } catch (...) {
        // `closeLocked` and not `close`, as this thread already holds the stream's lock.
        stream->closeLocked(fileSystem_);
        forgetStream(id);
        throw MeetingAudioError("The saved audio could not be read.");
    }
    // Bytes are still due at this point, so an empty read means the file is shorter than when the
    // range was worked out.
    if (chunk.bytes.empty()) {
        stream->closeLocked(fileSystem_);
        forgetStream(id);
        throw MeetingAudioError("The saved audio ended unexpectedly.");
    }
    // Moves by what was really read, so a short read simply continues from there next time.
    stream->position += static_cast<std::int64_t>(chunk.bytes.size());
    chunk.done = stream->position > stream->end;
    if (chunk.done) {
        // The last chunk closes and forgets the stream; another `read` with the same id throws as
        // cancelled.
        stream->closeLocked(fileSystem_);
        forgetStream(id);
    }
    return chunk;
}

void MeetingAudioStore::close(const std::string& id) noexcept {
    std::shared_ptr<AudioStream> stream;
    {
        MutexLock guard(state_);
        for (auto it = streams_.begin(); it != streams_.end(); ++it) {
            if (it->first == id) {
                stream = it->second;
                streams_.erase(it);
                break;
            }
        }
    }
    // Waits for a read in progress, since both take the stream's lock; `state_` is already
    // released, so that read can still finish.
    if (stream) stream->close(fileSystem_);
}

void MeetingAudioStore::revoke() noexcept {
    std::vector<std::pair<std::string, std::shared_ptr<AudioStream>>> closing;
    {
        MutexLock guard(state_);
        // Requests already running compare this with the epoch they noted, and give up instead of
        // adding a grant or stream to the emptied lists.
        ++epoch_;
        grants_.clear();
        // Swapped out so the streams can be closed without holding `state_`, which a running
        // `read` may need before it lets go of its stream.
        closing.swap(streams_);
    }
    for (auto& entry : closing) entry.second->close(fileSystem_);
}

// The order matters: refuse new requests, revoke what was granted, wait for running requests, then
// clear the cache, so that no counted request is using it. A thread must not call this from inside
// a request, or it would wait for its own count.
void MeetingAudioStore::clearPlayback() {
    {
        MutexLock guard(state_);
        // A second caller waits for the clearing under way and returns without starting another.
        // It does not see an error from that one; only the first caller does.
        if (clearing_) {
            while (clearing_) guard.wait(changed_);
            return;
        }
        clearing_ = true;
    }
    revoke();
    {
        MutexLock guard(state_);
        while (pending_ != 0) guard.wait(changed_);
    }
    // Kept and thrown at the end, so that `clearing_` is lowered and waiting threads are woken
    // even when the cache fails; otherwise playback would stay refused.
    std::exception_ptr failure;
    if (cache_) {
        try {
            cache_->clear();
        } catch (...) {
            failure = std::current_exception();
        }
    }
    {
        MutexLock guard(state_);
        clearing_ = false;
    }
    changed_.notify_all();
    if (failure) std::rethrow_exception(failure);
}

void MeetingAudioStore::dispose() {
    {
        MutexLock guard(state_);
        if (disposed_) return;
        // Set before `revoke`, so a request that starts afterwards is refused. Unlike
        // `clearPlayback`, this does not wait for running requests; they find the flag or the new
        // epoch at their next check.
        disposed_ = true;
    }
    revoke();
    if (cache_) cache_->dispose();
}

std::size_t MeetingAudioStore::grantCount() const {
    MutexLock guard(state_);
    return grants_.size();
}

std::size_t MeetingAudioStore::streamCount() const {
    MutexLock guard(state_);
    return streams_.size();
}

}  // namespace orvane
