#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "CoreDomain/Speakers/SpeakerRuntime.hpp"
#include "CoreDomain/Speakers/SpeakerRuntimeError.hpp"
#include "CoreJS/JSValue.hpp"

namespace orvane {

class CoreMediaFileSystem;
class SpeakerCancellation;

// The files both diarization runtimes share: the private scratch folder, the
// speaker-runtime manifest, one attempt folder per run, the input WAV the
// helper reads, the helper's output document and the per-source result.
namespace SpeakerHelperFiles {

struct Segment {
    double start = 0;
    double end = 0;
    std::string speaker;

    friend bool operator==(const Segment&, const Segment&) = default;
};

// `missing` only when there is no manifest file; `invalid` for anything else.
struct ManifestError : std::exception {
    enum class Kind { missing, invalid };
    Kind kind;
    explicit ManifestError(Kind which) noexcept : kind(which) {}
    const char* what() const noexcept override {
        return kind == Kind::missing ? "speaker manifest missing" : "speaker manifest invalid";
    }
    friend bool operator==(const ManifestError& a, const ManifestError& b) noexcept { return a.kind == b.kind; }
};

struct Output {
    std::vector<Segment> segments;
    double processingMs = 0;
    std::optional<double> peakMemoryBytes;
};

// Creates the folder (and its parents, 0700) when nothing is at the path.
// Throws ManifestError invalid.
void prepareScratch(const std::string& path, const CoreMediaFileSystem& fileSystem);
// Canonical, no link on the way, a folder of the user with nothing for group
// or others. Throws SpeakerRuntimeError.
void privateScratch(const std::string& path, const CoreMediaFileSystem& fileSystem);
// A private single-link file of the user, 2 to 65,536 bytes, read once and
// unchanged while read, parsed as ordered JSON. Throws ManifestError.
JSValue manifest(const std::string& path, const CoreMediaFileSystem& fileSystem);
// scratch + "/" + prefix + "-" + 12 characters of a fresh identifier.
std::string makeAttemptDirectory(const std::string& scratch, const std::string& prefix,
                                 const CoreMediaFileSystem& fileSystem, const std::function<std::string()>& makeID);
// The mono 16 kHz PCM16 WAV of the track, filled by `writeAudio` through a
// checking chunk sink. Throws SpeakerRuntimeError.
void writeWave(const std::string& path, const JSValue& track, double maximumDurationMs,
               SpeakerCancellation& cancellation, const CoreMediaFileSystem& fileSystem,
               const SpeakerAudioWriter& writeAudio);
// The helper's six-key output document. Throws `invalid` or, for a bad
// segment, `invalidIntervals`.
Output parseOutput(std::string_view bytes, std::string_view requestedCompute, std::size_t maximumIntervals,
                   const SpeakerRuntimeError& invalid, const SpeakerRuntimeError& invalidIntervals);
// The per-source result object, checked by the result validator.
JSValue result(const std::string& id, const JSValue& input, const std::vector<Segment>& segments,
               const JSValue& provider, const std::vector<JSValue>& warnings, double processingMs,
               std::optional<double> peakMemoryBytes);

}  // namespace SpeakerHelperFiles
}  // namespace orvane
