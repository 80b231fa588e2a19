/*
 * Vets and writes the files around a helper run, then turns the helper's output into a checked
 * result. The folder functions make and vet the places to write in; writeWave streams a track into
 * a file block by block and patches the header at the end. Segments stay in seconds from
 * parseOutput until result converts them to milliseconds on the source's timeline. Nothing is kept
 * between calls, and file system and parser failures surface as ManifestError or
 * SpeakerRuntimeError.
 */
#include "CoreDomain/Speakers/SpeakerHelperFiles.hpp"

#include <cmath>
#include <initializer_list>
#include <unordered_map>

#include "CoreDomain/Ports/CoreFileClosing.hpp"
#include "CoreDomain/Ports/CoreFileError.hpp"
#include "CoreDomain/Ports/CoreFileSystem.hpp"
#include "CoreDomain/AudioFormats/PcmWaveFormat.hpp"
#include "CoreDomain/Speakers/InstalledAsset.hpp"
#include "CoreDomain/Speakers/SpeakerCancellation.hpp"
#include "CoreDomain/Speakers/SpeakerFiles.hpp"
#include "CoreDomain/SpeakerRecords/SpeakerSchemas.hpp"
#include "CoreJS/UnicodeText.hpp"

namespace orvane::SpeakerHelperFiles {

namespace {

constexpr std::int64_t maximumManifestBytes = 65'536;
// Ten seconds of sound: 160,000 samples of two bytes at 16 kHz.
constexpr std::size_t maximumBlockBytes = 320'000;
constexpr double largestWholeNumber = 9'007'199'254'740'991.0;

// A file swapped in under the same path differs in device or inode, one rewritten in place in its
// size or times.
bool sameContent(const CoreFileMetadata& a, const CoreFileMetadata& b) {
    return a.device == b.device && a.inode == b.inode && a.size == b.size && a.modifiedMs == b.modifiedMs &&
           a.changedMs == b.changedMs;
}

// Equal counts plus the presence of each key rule out extra members too, provided the keys passed
// are distinct. Callers may then dereference get() for those keys without a null check.
bool hasExactly(const JSObject& object, std::initializer_list<std::string_view> keys) {
    if (object.count() != keys.size()) return false;
    for (std::string_view key : keys) {
        if (!object.has(key)) return false;
    }
    return true;
}

[[noreturn]] void invalidManifest() { throw ManifestError(ManifestError::Kind::invalid); }

}  // namespace

void prepareScratch(const std::string& path, const CoreMediaFileSystem& fileSystem) {
    try {
        // Only probes: whatever is found, even a plain file, is accepted here, and privateScratch
        // is the one that judges kind and permissions. A failure of any kind, not just absence,
        // leads on to creating the folder.
        fileSystem.metadata(path);
        return;
    } catch (...) {
    }
    try {
        fileSystem.makeDirectory(path);
    } catch (...) {
        invalidManifest();
    }
}

void privateScratch(const std::string& path, const CoreMediaFileSystem& fileSystem) {
    bool isPrivate = false;
    if (InstalledAsset::isCanonicalAbsolutePath(path)) {
        try {
            if (fileSystem.canonicalPath(path) == path) {
                const CoreFileMetadata metadata = fileSystem.metadata(path);
                // Mode 0700 masked with 077 gives 0 and passes; 0750 leaves 050 and fails.
                isPrivate =
                    metadata.isDirectory() && (metadata.mode & 077u) == 0 && metadata.owner == fileSystem.userID();
            }
        } catch (...) {
            isPrivate = false;
        }
    }
    if (!isPrivate) throw SpeakerRuntimeError("The local speaker-analysis workspace is not private.");
}

JSValue manifest(const std::string& path, const CoreMediaFileSystem& fileSystem) {
    if (!InstalledAsset::isCanonicalAbsolutePath(path)) invalidManifest();
    std::int32_t descriptor = -1;
    try {
        descriptor = fileSystem.openRead(path);
    } catch (const CoreFileError& error) {
        throw ManifestError(error.code() == CoreFileError::notFound ? ManifestError::Kind::missing
                                                                    : ManifestError::Kind::invalid);
    } catch (...) {
        invalidManifest();
    }
    std::vector<std::uint8_t> bytes;
    try {
        // Taken from the open descriptor, so the checks concern the very file that is read,
        // whatever happens to the path meanwhile.
        const CoreFileMetadata before = fileSystem.metadata(descriptor);
        if (!before.isRegular() || before.links != 1 || (before.mode & 077u) != 0 || before.size < 2 ||
            before.size > maximumManifestBytes || before.owner != fileSystem.userID())
            invalidManifest();
        // Asks for one byte more than the size, so growth shows: a 100-byte file that gained data
        // yields 101 bytes and fails the length test.
        bytes = fileSystem.read(descriptor, before.size + 1);
        // The descriptor is looked at again for changes during the read, the path for another file
        // having taken its place.
        if (static_cast<std::int64_t>(bytes.size()) != before.size ||
            !sameContent(fileSystem.metadata(descriptor), before) || !sameContent(fileSystem.metadata(path), before))
            invalidManifest();
    } catch (...) {
        // The refusals thrown inside the try land here as well, so the descriptor is closed on the
        // failing paths too.
        closeQuietly(fileSystem, descriptor);
        invalidManifest();
    }
    closeQuietly(fileSystem, descriptor);
    try {
        return JSValue::parse(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    } catch (...) {
        invalidManifest();
    }
}

std::string makeAttemptDirectory(const std::string& scratch, const std::string& prefix,
                                 const CoreMediaFileSystem& fileSystem, const std::function<std::string()>& makeID) {
    // Only a name already taken is worth another try; a failing makeID or any other file system
    // error ends the loop at once, and eight collisions end it too.
    for (int attempt = 0; attempt < 8; ++attempt) {
        std::string identifier;
        try {
            identifier = makeID();
        } catch (...) {
            break;
        }
        std::erase(identifier, '-');
        // The dashes go first so that all 12 characters count: 1b4e28ba-2fa1-11d2 gives
        // 1b4e28ba2fa1.
        const std::string candidate = scratch + "/" + prefix + "-" + identifier.substr(0, 12);
        try {
            fileSystem.createDirectory(candidate);
            return candidate;
        } catch (const CoreFileError& error) {
            if (error.code() != CoreFileError::exists) break;
        } catch (...) {
            break;
        }
    }
    throw SpeakerRuntimeError("The local speaker-analysis workspace is invalid.");
}

void writeWave(const std::string& path, const JSValue& track, double maximumDurationMs,
               SpeakerCancellation& cancellation, const CoreMediaFileSystem& fileSystem,
               const SpeakerAudioWriter& writeAudio) {
    const JSValue* duration = track["durationMs"];
    const double durationMs = duration && duration->number() ? *duration->number() : NAN;
    // 16 kHz is 16 frames a millisecond. Rounding down and up allows for a fractional frame:
    // 1000.03 ms is 16,000.48 frames, so 16,000 or 16,001 are accepted.
    const double minimum = std::floor(durationMs * 16);
    const double maximum = std::ceil(durationMs * 16);
    // Written as negations so that NaN, which stands for a missing or non-numeric duration, fails.
    // This must precede the casts, as converting NaN or an oversized double to an integer is
    // undefined. A track under one whole frame, such as 0.05 ms, is refused.
    if (!(minimum >= 1) || !(maximum <= maximumDurationMs * 16))
        throw SpeakerRuntimeError("Local speaker-analysis audio duration is invalid.");
    const auto minimumFrames = static_cast<std::int64_t>(minimum);
    const auto maximumFrames = static_cast<std::int64_t>(maximum);

    std::int32_t descriptor = -1;
    try {
        descriptor = fileSystem.createExclusive(path);
    } catch (...) {
        throw SpeakerRuntimeError("Local speaker-analysis audio could not be written.");
    }
    const PcmWaveFormat format(1, 16'000);
    try {
        fileSystem.write(descriptor, format.header(0));
        std::int64_t count = 0;
        // The writeback starts while the audio arrives, so the closing sync has little left.
        std::int64_t writtenBack = 0;
        const SpeakerChunkSink sink = [&](std::span<const std::uint8_t> block) {
            if (cancellation.isCancelled()) throw SpeakerRuntimeError::cancellation();
            // A block holds whole 16-bit samples; an odd byte count would shift all later ones.
            if (block.size() < 2 || block.size() > maximumBlockBytes || block.size() % 2 != 0)
                throw SpeakerRuntimeError("Local speaker-analysis PCM is invalid.");
            count += static_cast<std::int64_t>(block.size() / 2);
            // Tested before the write, so the file never holds more than maximumFrames.
            if (count > maximumFrames)
                throw SpeakerRuntimeError("Local speaker-analysis audio exceeds its declared duration.");
            fileSystem.write(descriptor, block);
            SpeakerFiles::writeBack(fileSystem, descriptor, writtenBack, PcmWaveFormat::headerBytes + count * 2);
        };
        const std::int64_t delivered = writeAudio(sink);
        // Comes before the length test, or a track cut short by cancellation would be reported as
        // too short.
        if (cancellation.isCancelled()) throw SpeakerRuntimeError::cancellation();
        if (delivered != count || count < minimumFrames)
            throw SpeakerRuntimeError("Local speaker-analysis audio is shorter than declared.");
        // Overwrites the zero-length header written at the start, now that the count is known, at
        // two bytes per mono frame. The sync follows so that it covers the final header as well.
        fileSystem.write(descriptor, format.header(count * 2), 0);
        fileSystem.sync(descriptor);
    } catch (const SpeakerRuntimeError&) {
        // Cancellation and the specific refusals keep their message; the handler after this one
        // gives other failures a general one. The partial file is left to the caller.
        closeQuietly(fileSystem, descriptor);
        throw;
    } catch (...) {
        closeQuietly(fileSystem, descriptor);
        throw SpeakerRuntimeError("Local speaker-analysis audio could not be written.");
    }
    closeQuietly(fileSystem, descriptor);
}

Output parseOutput(std::string_view bytes, std::string_view requestedCompute, std::size_t maximumIntervals,
                   const SpeakerRuntimeError& invalid, const SpeakerRuntimeError& invalidIntervals) {
    if (!isValidUTF8(bytes)) throw invalid;
    JSValue document;
    try {
        document = JSValue::parse(bytes);
    } catch (...) {
        throw invalid;
    }
    const JSObject* top = document.object();
    if (top == nullptr || !hasExactly(*top, {"schemaVersion", "segments", "processingMs", "peakMemoryBytes",
                                             "requestedCompute", "actualCompute"}))
        throw invalid;
    const auto schema = top->get("schemaVersion")->number();
    const JSValue::Array* segments = top->get("segments")->array();
    const auto processing = top->get("processingMs")->number();
    const std::string* requested = top->get("requestedCompute")->string();
    const JSValue& peak = *top->get("peakMemoryBytes");
    // The helper must echo the requested compute and report actualCompute as null; an empty
    // segment list is accepted.
    if (!schema || *schema != 1 || segments == nullptr || segments->size() > maximumIntervals || !processing ||
        !std::isfinite(*processing) || *processing < 0 || requested == nullptr || *requested != requestedCompute ||
        !top->get("actualCompute")->isNull())
        throw invalid;
    Output output;
    output.processingMs = *processing;
    if (!peak.isNull()) {
        const auto value = peak.number();
        // A null peak stays unset; otherwise it must be a whole number, so 1.5 or -1 is refused.
        if (!value || !(*value >= 0) || *value > largestWholeNumber || std::round(*value) != *value) throw invalid;
        output.peakMemoryBytes = *value;
    }
    output.segments.reserve(segments->size());
    for (const JSValue& element : *segments) {
        const JSObject* segment = element.object();
        if (segment == nullptr || !hasExactly(*segment, {"startSeconds", "endSeconds", "speakerId"}))
            throw invalidIntervals;
        const auto start = segment->get("startSeconds")->number();
        const auto end = segment->get("endSeconds")->number();
        const JSValue& speaker = *segment->get("speakerId");
        if (!start || !end || !std::isfinite(*start) || !std::isfinite(*end) || !SpeakerSchemas::isId(&speaker))
            throw invalidIntervals;
        // Order and range are not checked here: a segment ending before it starts passes and is
        // left to SpeakerHelperRun::normalised.
        output.segments.push_back({*start, *end, *speaker.string()});
    }
    return output;
}

JSValue result(const std::string& id, const JSValue& input, const std::vector<Segment>& segments,
               const JSValue& provider, const std::vector<JSValue>& warnings, double processingMs,
               std::optional<double> peakMemoryBytes) {
    const SpeakerRuntimeError mismatch(
        "The diarization result did not match this run and its source audio. The original recording and transcript are "
        "unchanged.");
    const JSValue::Array* list = input.arrayMember("tracks");
    if (list == nullptr || list->empty()) throw mismatch;
    const JSValue* offset = list->front()["offsetMs"];
    const JSValue* trackId = list->front()["id"];
    if (offset == nullptr || !offset->number() || trackId == nullptr || trackId->string() == nullptr) throw mismatch;
    const double offsetMs = *offset->number();

    JSValue::Array speakers;
    std::unordered_map<std::string, std::size_t> numbers;
    JSValue::Array intervals;
    intervals.reserve(segments.size());
    for (const Segment& segment : segments) {
        // Numbers follow first appearance: speakers b, a, b give b "Speaker 1" and a "Speaker 2".
        // The label reads the size after the insertion, so it equals the new speaker's number.
        if (numbers.emplace(segment.speaker, numbers.size() + 1).second)
            speakers.push_back(JSValue::obj(
                {{"id", JSValue(segment.speaker)}, {"label", JSValue("Speaker " + std::to_string(numbers.size()))}}));
        // A rounded product, then a rounded sum: this file is built without
        // contraction into a fused multiply-add.
        const double startProduct = segment.start * 1000;
        const double endProduct = segment.end * 1000;
        // With an offset of 500 ms, a segment from 1.25 to 2 seconds becomes 1750 to 2500.
        intervals.push_back(JSValue::obj({{"id", JSValue("interval-" + std::to_string(intervals.size() + 1))},
                                          {"trackId", *trackId},
                                          {"startMs", JSValue(startProduct + offsetMs)},
                                          {"endMs", JSValue(endProduct + offsetMs)},
                                          {"speakerId", JSValue(segment.speaker)},
                                          {"confidence", JSValue(nullptr)}}));
    }
    JSValue::Array allWarnings{
        JSValue("Speaker labels are anonymous and apply only to this analysis of one audio source."),
        JSValue("Speakers are not linked across saved audio sources.")};
    allWarnings.insert(allWarnings.end(), warnings.begin(), warnings.end());
    const JSValue built = JSValue::obj({
        {"schemaVersion", JSValue(1)},
        {"id", JSValue(id)},
        {"input", input},
        {"provider", provider},
        {"status", JSValue("completed")},
        {"speakers", JSValue(std::move(speakers))},
        {"intervals", JSValue(std::move(intervals))},
        {"warnings", JSValue(std::move(allWarnings))},
        {"metrics",
         JSValue::obj({{"processingMs", JSValue(processingMs)},
                       {"peakMemoryBytes", peakMemoryBytes ? JSValue(*peakMemoryBytes) : JSValue(nullptr)}})},
    });
    try {
        // The validator's output is returned rather than the object built above; its refusal
        // becomes the mismatch error.
        return SpeakerSchemas::result(&built);
    } catch (...) {
        throw mismatch;
    }
}

}  // namespace orvane::SpeakerHelperFiles
