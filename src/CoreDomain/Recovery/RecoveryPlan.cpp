#include "CoreDomain/Recovery/RecoveryPlan.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "CoreDomain/Ports/CoreDurableFile.hpp"
#include "CoreDomain/Ports/CoreFileReread.hpp"
#include "CoreDomain/Recovery/RecoveredTrack.hpp"
#include "CoreDomain/Recovery/RecoveredTranscript.hpp"
#include "CoreDomain/Recovery/RecoveryFailure.hpp"
#include "CoreDomain/Recovery/RecoveryFolder.hpp"
#include "CoreDomain/Recovery/RecoveryKeepAside.hpp"
#include "CoreDomain/Transcripts/LiveTranscriptLines.hpp"

namespace orvane {

namespace {

// Removes the record only while it is the file that was read, no longer
// than it was: lines appended since the read are in no transcript. Where
// the disk numbers it anew (rclone), it is that file where it is of the
// size read and, read again, holds the very bytes read.
void recoveryDropRecord(const RecoveryFolder& folder, const RecoveryKeepAside::Judged& read) {
    try {
        const std::string name(LiveTranscriptLines::fileName);
        const auto now = folder.look(name);
        if (!now || !now->isRegular()) return;
        if (now->device == read.look.device && now->inode == read.look.inode) {
            if (now->size > read.look.size) return;
        } else {
            if (!read.whole() || !now->sameKindAndSize(read.look)) return;
            const auto& bytes = *read.bytes;
            const bool same = CoreFileReread::sameBytes(
                folder.fileSystem(), [&] { return folder.openRead(name); }, read.look,
                std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
            if (!same) return;
        }
        folder.remove(name);
    } catch (...) {
        // Its lines are in the transcript placed: a later open drops it.
    }
}

}  // namespace

void RecoveryPlan::carryOut(const RecoveryFolder& folder, std::vector<RecoveredTrack>& tracks,
                            const ManifestReader& reader, bool& changed) const {
    std::optional<CoreDurableFile::Prepared> settledTranscript;
    std::optional<CoreDurableFile::Prepared> settledManifest;
    try {
        for (const Write write : order) {
            switch (write) {
                case Write::transcriptAside:
                    if (transcript) settledTranscript.emplace(folder.aside(RecoveredTranscript::name, *transcript));
                    break;
                case Write::manifestAside:
                    if (manifest) settledManifest.emplace(folder.aside("manifest.json", *manifest));
                    break;
                case Write::manifestReadBack:
                    try {
                        if (settledManifest && reader) reader(settledManifest->temporaryPath());
                    } catch (...) {
                        throw RecoveryFailure{"the library would not read the settled manifest"};
                    }
                    break;
                case Write::repairTracks:
                    for (auto& track : tracks) {
                        if (!track.listed) continue;
                        changed = true;
                        track.repair(folder.fileSystem());
                    }
                    for (auto& track : tracks) track.close(folder.fileSystem());
                    break;
                case Write::keepAside: {
                    if (!keepAside) break;
                    // A track that cannot be cut fails the try before anything moved.
                    for (const auto& track : tracks) {
                        if (track.listed) track.checkOneName(folder.fileSystem());
                    }
                    const RecoveryKeepAside::Outcome kept = RecoveryKeepAside::keep(folder, *keepAside, changed);
                    // Kept aside, by this try or an earlier one: the folder is not as the recording left it.
                    if (kept == RecoveryKeepAside::Outcome::kept) {
                        changed = true;
                        break;
                    }
                    // Nothing is written while it is in the way: the folder waits.
                    throw RecoveryFailure{kept == RecoveryKeepAside::Outcome::everyNameTaken
                                              ? "every name for the transcript kept aside is taken"
                                              : "the transcript cannot be kept aside on this disk",
                                          false, true};
                }
                case Write::placeTranscript:
                    if (!settledTranscript) break;
                    changed = true;
                    settledTranscript->place();
                    break;
                case Write::placeManifest:
                    if (!settledManifest) break;
                    changed = true;
                    settledManifest->place();
                    break;
                case Write::dropRecord:
                    if (dropRecord) recoveryDropRecord(folder, *dropRecord);
                    break;
            }
        }
    } catch (...) {
        for (auto& track : tracks) track.close(folder.fileSystem());
        throw;
    }
}

}  // namespace orvane
