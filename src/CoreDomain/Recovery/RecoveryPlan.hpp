#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "CoreDomain/Ports/CoreFileMetadata.hpp"
#include "CoreDomain/Recovery/RecoveryKeepAside.hpp"

namespace orvane {

class RecoveryFolder;
struct RecoveredTrack;

// The writes that settle a folder, decided from one read of it, and the one
// order they are carried out in.
//
// Everything that needs space is written aside before anything changes: the
// settled transcript and manifest as temporaries, the manifest read back
// through the library's own reader. Only then is what is at the
// transcript's name and is not the meeting's transcript moved to a free
// name of its own, which a try that cannot keep it fails at before any
// file changed; then the listed tracks are cut and their headers made true,
// the transcript put in place, and the manifest last: until it ends, a
// later open settles the folder again and comes to the same. The record of final lines goes after
// all of them, only where the transcript placed holds every one of its
// lines, and only while it is the file that was read, no longer than it was
// read: lines a late writer appended since stay with it. A kill at any write
// leaves the folder as it was or as the next try would leave it; a kill
// after the manifest, a record the next open drops.
struct RecoveryPlan {
    enum class Write {
        transcriptAside,
        manifestAside,
        manifestReadBack,
        repairTracks,
        keepAside,
        placeTranscript,
        placeManifest,
        dropRecord,
    };
    // Reads the manifest at `path` as the library reads one; throws for one
    // it would refuse.
    using ManifestReader = std::function<void(const std::string& path)>;

    static constexpr std::array order{Write::transcriptAside, Write::manifestAside, Write::manifestReadBack,
                                      Write::keepAside,       Write::repairTracks,  Write::placeTranscript,
                                      Write::placeManifest,   Write::dropRecord};

    // The settled documents; nothing where one stays as it is.
    std::optional<std::string> transcript;
    std::optional<std::string> manifest;
    // What was judged at the transcript's name and goes to a name of its own
    // (RecoveryKeepAside) before the settled transcript takes its place.
    std::optional<RecoveryKeepAside::Judged> keepAside;
    // The record of final lines as it was read, with its bytes, which goes last.
    std::optional<RecoveryKeepAside::Judged> dropRecord;

    // Whether anything is to be written.
    bool empty() const { return !transcript && !manifest && !keepAside && !dropRecord; }
    // Throws what the first failing write throws: the writes before it stay,
    // the temporaries go. `changed` is set once a write changed a file of
    // the folder, before it is tried.
    void carryOut(const RecoveryFolder& folder, std::vector<RecoveredTrack>& tracks, const ManifestReader& reader,
                  bool& changed) const;
};

}  // namespace orvane
