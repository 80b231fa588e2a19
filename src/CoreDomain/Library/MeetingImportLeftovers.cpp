#include "CoreDomain/Library/MeetingImportLeftovers.hpp"
#include "CoreDomain/Ports/CorePath.hpp"

#include "CoreDomain/Ports/CoreFileError.hpp"
#include "CoreDomain/Ports/CoreFileSystem.hpp"
#include "CoreDomain/Ports/CoreTemporaryFile.hpp"
#include "CoreJS/JSText.hpp"

#include <optional>
#include <set>
#include <string_view>

namespace orvane {

namespace {

// Deeper than a meeting folder in a staging folder goes (a staged audio
// version's files sit four levels down), and more entries than a meeting
// folder may hold.
constexpr int mostLevels = 5;
constexpr std::size_t mostEntries = 20'000;

// The names an import writes directly in a meeting folder.
bool importedName(std::string_view name) {
    static const std::set<std::string_view> names{"manifest.json",
                                                  "transcript.json",
                                                  "microphone.webm",
                                                  "microphone.webm.partial",
                                                  "system-audio.wav",
                                                  "system-audio.wav.partial",
                                                  "system-audio.webm",
                                                  "system-audio.webm.partial",
                                                  "meeting-speakers.json",
                                                  "meeting-chapters.json",
                                                  "meeting-topics.json",
                                                  "meeting-categories.json",
                                                  "notes",
                                                  "transcript-revisions",
                                                  "transcript-snapshots",
                                                  "audio-revisions"};
    return names.contains(name);
}

class Tree {
public:
    Tree(const CoreMediaFileSystem& fileSystem, const CoreTemporaryFile::Judge& judge)
        : fileSystem_(fileSystem), judge_(judge) {}

    // Whether the folder holds only regular files and folders of this user,
    // within the bounds, each left by its writer as the judge sees it; with
    // `older`, also that each was last changed before this process started.
    bool plain(const std::string& path, bool older, int level = 0) {
        const CoreFileMetadata folder = fileSystem_.metadata(path);
        if (!folder.isDirectory() || folder.owner != fileSystem_.userID() || level > mostLevels) return false;
        if (!judge_.left(folder)) return false;
        if (older && !CoreTemporaryFile::beforeThisProcess(folder.modifiedMs)) return false;
        for (const std::string& name : fileSystem_.entries(path)) {
            if (++seen_ > mostEntries) return false;
            const std::string entry = CorePath::joined(path, name);
            const CoreFileMetadata metadata = fileSystem_.metadata(entry);
            if (metadata.isDirectory()) {
                if (!plain(entry, older, level + 1)) return false;
            } else if (!metadata.isRegular() || metadata.owner != fileSystem_.userID() || !judge_.left(metadata) ||
                       (older && !CoreTemporaryFile::beforeThisProcess(metadata.modifiedMs))) {
                return false;
            }
        }
        return true;
    }

    // Files first, then each emptied folder; what changed meanwhile stays.
    void remove(const std::string& path, int level = 0) {
        if (level > mostLevels) return;
        for (const std::string& name : fileSystem_.entries(path)) {
            const std::string entry = CorePath::joined(path, name);
            const CoreFileMetadata metadata = fileSystem_.metadata(entry);
            if (metadata.isDirectory()) {
                remove(entry, level + 1);
            } else if (metadata.isRegular()) {
                fileSystem_.removeFreeingLater(entry);
            }
        }
        fileSystem_.removeDirectory(path);
    }

private:
    const CoreMediaFileSystem& fileSystem_;
    const CoreTemporaryFile::Judge& judge_;
    std::size_t seen_ = 0;
};

bool legacyStaging(std::string_view name) {
    const std::string_view prefix = MeetingImportLeftovers::stagingPrefix;
    return name.size() == prefix.size() + 36 && name.starts_with(prefix) &&
           CoreTemporaryFile::isLegacyName(std::string(name) + ".tmp", prefix);
}

bool settleLegacy(const CoreMediaFileSystem& fileSystem, const std::string& root, const std::string& staging,
                  const CoreTemporaryFile::Judge& judge) {
    if (!Tree(fileSystem, judge).plain(staging, true)) return false;
    // The meeting folder the import was filling: hidden without its
    // manifest, it would refuse the import for good.
    for (const std::string& id : fileSystem.entries(staging)) {
        if (!JSText::isUUID(id)) continue;
        const std::string meeting = CorePath::joined(root, id);
        const std::optional<CoreFileMetadata> found = fileSystem.metadataIfPresent(meeting);
        if (!found || !found->isDirectory()) continue;
        const std::vector<std::string> names = fileSystem.entries(meeting);
        bool imported = true;
        for (const std::string& name : names) imported = imported && importedName(name) && name != "manifest.json";
        if (imported && Tree(fileSystem, judge).plain(meeting, true)) Tree(fileSystem, judge).remove(meeting);
    }
    Tree(fileSystem, judge).remove(staging);
    return true;
}

}  // namespace

bool MeetingImportLeftovers::settle(const CoreFileSystem& fileSystem, const std::string& root,
                                    const std::vector<std::string>& names) noexcept {
    const auto* media = dynamic_cast<const CoreMediaFileSystem*>(&fileSystem);
    if (media == nullptr) return false;
    bool removed = false;
    std::optional<CoreTemporaryFile::Judge> judge;
    for (const std::string& name : names) {
        if (!name.starts_with(stagingPrefix)) continue;
        try {
            const std::string path = CorePath::joined(root, name);
            const auto writer = CoreTemporaryFile::writerOf(name);
            if (writer && CoreTemporaryFile::running(*writer)) continue;
            if (!writer && !legacyStaging(name)) continue;
            // Asked once, and only when a staging folder is there to judge.
            if (!judge) judge.emplace(fileSystem, root);
            if (writer) {
                if (!Tree(*media, *judge).plain(path, false)) continue;
                removed = true;
                Tree(*media, *judge).remove(path);
            } else {
                removed = settleLegacy(*media, root, path, *judge) || removed;
            }
        } catch (...) {
            // Gone meanwhile, or not ours to remove: the next look tries again.
        }
    }
    return removed;
}

}  // namespace orvane
