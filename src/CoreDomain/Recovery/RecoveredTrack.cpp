#include "CoreDomain/Recovery/RecoveredTrack.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <utility>

#include "CoreDomain/AudioFormats/PcmWaveFormat.hpp"
#include "CoreDomain/Ports/CoreFileClosing.hpp"
#include "CoreDomain/Ports/CoreFileError.hpp"
#include "CoreDomain/Recovery/RecoveryFailure.hpp"
#include "CoreDomain/Recovery/RecoveryFolder.hpp"

namespace orvane {

namespace {

// The longest start offset the writer gives a track, as it bounds it.
constexpr double recoveryLongestOffsetMs = 604'800'000;

constexpr const char* notDescribed = "a track is not described";
constexpr const char* describedTwice = "a track is described twice";
constexpr const char* namedTwice = "a track has more than one name";

std::pair<std::string, std::string> recoveryNames(bool wave) {
    return RecoveredTrack::names(wave ? RecoveredTrack::Kind::computer : RecoveredTrack::Kind::microphone);
}

RecoveredTrack::Kind recoveryKind(const std::string* source, const std::string* mime, const std::string* file) {
    using Kind = RecoveredTrack::Kind;
    if (source && *source == "microphone") return Kind::microphone;
    if (source && *source == "system-audio") return Kind::computer;
    if (mime && *mime == "audio/wav") return Kind::computer;
    if (mime && mime->starts_with("audio/webm")) return Kind::microphone;
    for (const bool wave : {false, true}) {
        const auto [plain, partial] = recoveryNames(wave);
        if (file && (*file == plain || *file == partial)) return wave ? Kind::computer : Kind::microphone;
    }
    return Kind::unknown;
}

// Why the manifest's element does not describe a track of `kind`, empty when it does.
std::string recoveryDescription(const JSObject* object, RecoveredTrack& track) {
    const std::string* source = object ? object->stringMember("source") : nullptr;
    const std::string* mime = object ? object->stringMember("mimeType") : nullptr;
    const std::string* file = object ? object->stringMember("file") : nullptr;
    if (!source || !mime || !file || (*source != "microphone" && *source != "system-audio")) return notDescribed;
    if ((*mime == "audio/wav") != (*source == "system-audio")) return notDescribed;
    const auto [plain, partial] = recoveryNames(track.wave);
    if (*file != plain && *file != partial) return notDescribed;
    if (track.wave) {
        const JSObject* format = object->objectMember("pcmFormat");
        const auto channels = format ? format->numberMember("channels") : std::nullopt;
        const auto rate = format ? format->numberMember("sampleRate") : std::nullopt;
        if (!channels || !rate || *channels < 1 || *channels > 32767 || *rate < 1 || *rate > 1e9 ||
            std::trunc(*channels) != *channels || std::trunc(*rate) != *rate) {
            return "a track's format is not described";
        }
        track.channels = static_cast<int>(*channels);
        track.sampleRate = static_cast<int>(*rate);
    }
    if (const JSValue* offset = object->get("startOffsetMs")) {
        const auto value = offset->number();
        if (!value || !(*value >= 0 && *value <= recoveryLongestOffsetMs)) return "a track's start is not described";
        track.offsetMs = *value;
    }
    return {};
}

}  // namespace

std::pair<std::string, std::string> RecoveredTrack::names(Kind kind) {
    if (kind == Kind::unknown) return {};
    const std::string plain = kind == Kind::computer ? "system-audio.wav" : "microphone.webm";
    return {plain, plain + ".partial"};
}

std::vector<std::string> RecoveredTrack::allNames() {
    std::vector<std::string> all;
    for (const Kind kind : {Kind::microphone, Kind::computer}) {
        auto [plain, partial] = names(kind);
        all.push_back(std::move(plain));
        all.push_back(std::move(partial));
    }
    return all;
}

RecoveredTrack::Kind RecoveredTrack::kindOf(const JSValue& element) {
    const JSObject* object = element.object();
    if (!object) return Kind::unknown;
    return recoveryKind(object->stringMember("source"), object->stringMember("mimeType"), object->stringMember("file"));
}

RecoveredTrack RecoveredTrack::described(const RecoveryFolder& folder, const JSValue& element, bool duplicate) {
    RecoveredTrack track;
    const JSObject* object = element.object();
    const std::string* file = object ? object->stringMember("file") : nullptr;
    track.kind = kindOf(element);
    track.wave = track.kind == Kind::computer;
    track.refusal = duplicate ? describedTwice : recoveryDescription(object, track);
    track.undescribed = !track.refusal.empty();
    track.secondDescription = duplicate;
    // Nothing of a second track of a kind, or of one of no kind, is looked
    // at: its names are another track's, or none.
    if (duplicate || track.kind == Kind::unknown) return track;
    const auto [plain, partial] = recoveryNames(track.wave);
    const std::string& named = file && *file == plain ? plain : partial;
    // A stop that crashed while it renamed the tracks left some under their
    // final names: the track is wherever it is.
    // Nothing else there is opened: a FIFO would block, a link lead out.
    std::optional<CoreFileMetadata> other;
    for (const std::string& name : {named, named == plain ? partial : plain}) {
        const auto found = folder.look(name);
        if (found && found->isRegular()) {
            track.name = name;
            track.path = folder.path(name);
            track.metadata = *found;
            track.sealed = name == plain;
            return track;
        }
        if (found && !other) other = found;
    }
    // Left out as a damaged track is, whatever is at its name kept as it is.
    track.name = named;
    track.path = folder.path(named);
    track.metadata = other;
    track.missing = !other;
    if (track.refusal.empty()) track.refusal = other ? "a track is not a file" : "a track is missing";
    return track;
}

std::optional<RecoveredTrack> RecoveredTrack::unlisted(const RecoveryFolder& folder, Kind kind) {
    RecoveredTrack track;
    track.kind = kind;
    track.wave = kind == Kind::computer;
    track.refusal = notDescribed;
    track.undescribed = true;
    const auto [plain, partial] = recoveryNames(track.wave);
    for (const std::string& name : {partial, plain}) {
        if (auto found = folder.look(name)) {
            track.name = name;
            track.path = folder.path(name);
            track.metadata = std::move(found);
            return track;
        }
    }
    return std::nullopt;
}

void RecoveredTrack::measure(const RecoveryFolder& folder) {
    if (!refusal.empty()) return;
    // Another name may lie outside the library, and the cut would reach it:
    // such a track is left out as a damaged one is, never opened for writing.
    if (metadata->links != 1) {
        refusal = namedTwice;
        return;
    }
    const CoreFileSystem& fileSystem = folder.fileSystem();
    try {
        descriptor = folder.openReadWrite(name);
    } catch (const CoreFileError& error) {
        // Swapped for a link since its look, which the open does not follow.
        if (error.errorNumber() != ELOOP) throw;
        refusal = "a track is not a file";
        return;
    }
    metadata = fileSystem.metadata(descriptor);
    if (!metadata->isRegular()) {
        // Swapped since its look: left out as if seen so.
        close(fileSystem);
        refusal = "a track is not a file";
        return;
    }
    if (metadata->links != 1) {
        // Given another name since its look: nothing was written through it.
        close(fileSystem);
        refusal = namedTwice;
        return;
    }
    const std::int64_t size = metadata->size;
    std::optional<RecoveredAudio> found;
    if (wave) {
        const std::vector<std::uint8_t> header = fileSystem.read(descriptor, PcmWaveFormat::headerBytes);
        found = RecoveredAudio::ofWave(header, size, channels, sampleRate);
    } else {
        const RecoveredAudio::Read read = [&](std::int64_t maximum) { return fileSystem.read(descriptor, maximum); };
        found = RecoveredAudio::ofWebM(size, read, &refusal);
    }
    if (!found) {
        if (refusal.empty()) refusal = "a track's header cannot be read";
        return;
    }
    kept = *found;
}

CoreFileMetadata RecoveredTrack::checkOneName(const CoreFileSystem& fileSystem) const {
    // A name gained since the open: the cut would reach it. The try fails,
    // and the next leaves the track out.
    const CoreFileMetadata now = fileSystem.metadata(descriptor);
    if (!now.isRegular() || now.links != 1) throw RecoveryFailure{namedTwice, true};
    return now;
}

void RecoveredTrack::repair(const CoreFileSystem& fileSystem) {
    const CoreFileMetadata now = checkOneName(fileSystem);
    if (kept.bytes < now.size) fileSystem.truncate(descriptor, kept.bytes);
    if (wave) {
        const PcmWaveFormat format(channels, sampleRate);
        const auto header = format.header(kept.bytes - PcmWaveFormat::headerBytes);
        fileSystem.write(descriptor, header, 0);
    }
    fileSystem.sync(descriptor);
}

void RecoveredTrack::close(const CoreFileSystem& fileSystem) noexcept {
    if (descriptor >= 0) closeQuietly(fileSystem, std::exchange(descriptor, -1));
}

bool RecoveredTrack::choose(std::vector<RecoveredTrack>& tracks) {
    const auto readable = [](const RecoveredTrack& track) { return track.refusal.empty(); };
    const auto audible = [&](const RecoveredTrack& track) { return readable(track) && track.kept.endMs > 0; };
    const bool anyAudible = std::any_of(tracks.begin(), tracks.end(), audible);
    for (auto& track : tracks) track.listed = anyAudible ? audible(track) : readable(track);
    return std::any_of(tracks.begin(), tracks.end(), [](const RecoveredTrack& track) { return track.listed; });
}

std::vector<std::string_view> RecoveredTrack::leftNotes(const std::vector<RecoveredTrack>& tracks) {
    std::vector<std::string_view> notes;
    for (std::size_t at = 0; at < tracks.size(); ++at) {
        const RecoveredTrack& track = tracks[at];
        if (track.kind == Kind::unknown) continue;
        const auto ofKind = [&](const RecoveredTrack& each) { return each.kind == track.kind; };
        // Told once for its kind, by the first track of it.
        if (std::find_if(tracks.begin(), tracks.end(), ofKind) != tracks.begin() + static_cast<std::ptrdiff_t>(at))
            continue;
        const bool kept = std::any_of(tracks.begin(), tracks.end(), [&](const RecoveredTrack& each) {
            return ofKind(each) && (each.listed || each.wholeWithoutAudio());
        });
        if (!kept) notes.push_back(lostAudioNote(track.wave, track.missing));
    }
    return notes;
}

}  // namespace orvane
