#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "CoreDomain/Ports/CoreFileMetadata.hpp"
#include "CoreDomain/Ports/CoreFileSystem.hpp"
#include "CoreDomain/Recovery/RecoveredAudio.hpp"
#include "CoreJS/JSValue.hpp"

namespace orvane {

class RecoveryFolder;

// One track of a recording left open: what its manifest says of it, how its
// file looks, what of its audio it keeps, and the cut and the header that
// make its file tell the truth. A track the manifest does not describe, or
// whose file does not read, is left out with its bytes as they are.
struct RecoveredTrack {
    enum class Kind { unknown, microphone, computer };

    // The one name a track of `kind` may have once a stop sealed it, and its
    // name while recording; empty for `unknown`.
    static std::pair<std::string, std::string> names(Kind kind);
    // Every name a track may have, both kinds under either name.
    static std::vector<std::string> allNames();

    // What a settled transcript's message adds for each track left out: its
    // audio could not be recovered, its file kept as it is or missing. The
    // meeting page shows these as notes.
    static constexpr std::string_view lostMicrophoneNote =
        "The microphone audio could not be recovered; its file was kept as it is.";
    static constexpr std::string_view lostComputerNote =
        "The computer audio could not be recovered; its file was kept as it is.";
    static constexpr std::string_view missingMicrophoneNote =
        "The microphone audio could not be recovered; its file is missing.";
    static constexpr std::string_view missingComputerNote =
        "The computer audio could not be recovered; its file is missing.";
    static constexpr std::string_view lostAudioNote(bool computer, bool missing) {
        if (missing) return computer ? missingComputerNote : missingMicrophoneNote;
        return computer ? lostComputerNote : lostMicrophoneNote;
    }

    // Which audio the manifest's element means, as far as any of its
    // members tells: its sentence names that audio even where the rest does
    // not describe it.
    static Kind kindOf(const JSValue& element);
    // The track the manifest's `element` describes, looked at under both of
    // its names; `duplicate` where an earlier element described its kind.
    // Only a look: nothing is opened.
    static RecoveredTrack described(const RecoveryFolder& folder, const JSValue& element, bool duplicate);
    // A track of `kind` that no element describes, where an entry is at
    // either of its names: left out, its file as it is, its sentence told.
    static std::optional<RecoveredTrack> unlisted(const RecoveryFolder& folder, Kind kind);
    // Opens a described regular file with one name for writing and reads what
    // it keeps; any other is left out, never opened for writing.
    void measure(const RecoveryFolder& folder);
    // Cuts the torn end and writes the true header, once the settled manifest
    // is written aside; first looks again that the file has no other name.
    void repair(const CoreFileSystem& fileSystem);
    // That look alone, which fails the try as `repair` would: for a plan
    // that writes elsewhere first. How the file looks.
    CoreFileMetadata checkOneName(const CoreFileSystem& fileSystem) const;
    void close(const CoreFileSystem& fileSystem) noexcept;

    // Sealed by a stop and readable, left out only for holding no audio
    // beside one that does: nothing of it was lost.
    bool wholeWithoutAudio() const { return !listed && sealed && refusal.empty(); }

    // A track holds audio once it keeps some time of it. Those that do are
    // listed; where none does, those whose headers read. False when none reads.
    static bool choose(std::vector<RecoveredTrack>& tracks);
    // What the settled transcript adds for the audio left out, a sentence for
    // each kind of track no listed one recovered; none when no track is.
    static std::vector<std::string_view> leftNotes(const std::vector<RecoveredTrack>& tracks);

    Kind kind = Kind::unknown;
    std::string name;
    std::string path;
    bool wave = false;
    int channels = 0;
    int sampleRate = 0;
    double offsetMs = 0;
    // How its file looked, where one is at either name.
    std::optional<CoreFileMetadata> metadata;
    std::int32_t descriptor = -1;
    RecoveredAudio kept;
    // Why its audio cannot be kept, when it cannot: its bytes are then left as they are.
    std::string refusal;
    // Not described by the manifest: nothing of it is opened.
    bool undescribed = false;
    // A second element of a kind already described: nothing of it is looked
    // at, and the first element's track stands for the kind.
    bool secondDescription = false;
    // Nothing at all under either name.
    bool missing = false;
    // Under its final name: a stop finished it.
    bool sealed = false;
    // In the settled manifest, and cut and repaired to what it keeps.
    bool listed = false;
};

}  // namespace orvane
