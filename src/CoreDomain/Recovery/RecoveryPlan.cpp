#include "CoreDomain/Recovery/RecoveryPlan.hpp"

#include <cerrno>
#include <string_view>

#include "CoreDomain/Ports/CoreDurableFile.hpp"
#include "CoreDomain/Ports/CoreFileError.hpp"
#include "CoreDomain/Recovery/RecoveredTrack.hpp"
#include "CoreDomain/Recovery/RecoveredTranscript.hpp"
#include "CoreDomain/Recovery/RecoveryFailure.hpp"
#include "CoreDomain/Recovery/RecoveryFolder.hpp"
#include "CoreDomain/Transcripts/LiveTranscriptLines.hpp"

namespace orvane {

namespace {

// The refusal of a disk that cannot rename without replacing: a port
// without the call, or the system's EINVAL or ENOSYS. Anything else may
// pass, or says something of this file, and fails the try.
bool recoveryCannotRenameExclusively(const CoreFileError& error) {
    if (error.code() != CoreFileError::unavailable) return false;
    const int number = error.errorNumber();
    return number == 0 || number == EINVAL || number == ENOSYS;
}

// Moves what was judged at the transcript's name to the first free name of
// its own: a name taken meanwhile is never replaced, the next is tried.
// False where every name is taken.
bool recoveryKeepAside(const RecoveryFolder& folder, const CoreFileMetadata& judged) {
    const std::string name(RecoveredTranscript::name);
    // The rename acts on whatever the name holds now: it must be what was judged.
    const auto now = folder.look(name);
    if (!now || !now->sameFile(judged) || (now->mode & 0xF000u) != (judged.mode & 0xF000u))
        throw RecoveryFailure{"the transcript changed while it was read", true};
    for (int number = 1; number <= RecoveredTranscript::keptAsideNames; ++number) {
        const std::string kept = RecoveredTranscript::keptAsideName(number);
        if (folder.look(kept)) continue;
        try {
            folder.renameExclusive(name, kept);
            return true;
        } catch (const CoreFileError& error) {
            if (error.code() != CoreFileError::exists) throw;
        }
    }
    return false;
}

void recoveryDropRecord(const RecoveryFolder& folder) {
    try {
        const std::string name(LiveTranscriptLines::fileName);
        if (folder.look(name)) folder.remove(name);
    } catch (...) {
        // Its lines are in the transcript placed: a later open drops it.
    }
}

}  // namespace

void RecoveryPlan::carryOut(const RecoveryFolder& folder, std::vector<RecoveredTrack>& tracks,
                            const ManifestReader& reader) const {
    std::optional<CoreDurableFile::Prepared> settledTranscript;
    std::optional<CoreDurableFile::Prepared> settledManifest;
    bool carried = false;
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
                        if (track.listed) track.repair(folder.fileSystem());
                    }
                    for (auto& track : tracks) track.close(folder.fileSystem());
                    break;
                case Write::keepAside:
                    if (!keepAside) break;
                    try {
                        if (!recoveryKeepAside(folder, *keepAside)) {
                            if (!tracksCarry)
                                throw RecoveryFailure{"every name for the transcript kept aside is taken"};
                            carried = true;
                        }
                    } catch (const CoreFileError& error) {
                        if (!tracksCarry || !recoveryCannotRenameExclusively(error)) throw;
                        carried = true;
                    }
                    if (carried) settledTranscript.reset();
                    break;
                case Write::placeTranscript:
                    if (settledTranscript) settledTranscript->place();
                    break;
                case Write::placeManifest:
                    if (settledManifest) settledManifest->place();
                    break;
                case Write::dropRecord:
                    if (dropRecord && !carried) recoveryDropRecord(folder);
                    break;
            }
        }
    } catch (...) {
        for (auto& track : tracks) track.close(folder.fileSystem());
        throw;
    }
}

}  // namespace orvane
