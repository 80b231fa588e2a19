#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "CoreDomain/Ports/CoreFileSystem.hpp"
#include "CoreDomain/Library/MeetingLibraryStore.hpp"
#include "CoreDomain/Library/MeetingMetadataFile.hpp"
#include "CoreDomain/Speakers/MeetingSpeakersError.hpp"
#include "CoreJS/JSValue.hpp"

namespace orvane {

// The only reader and writer of "meeting-speakers.json" in the meetings of one
// library root. Every read validates the whole record; every write reads,
// changes, validates and replaces it atomically, all under the library store's
// metadata lock, which is not re-entrant: a body given to `update` must not
// call this store or the library store's locked operations. Every failure is
// a MeetingSpeakersError.
class MeetingSpeakersStore {
public:
    using MakeID = std::function<std::string()>;
    // Turns the current record into the next one; runs under the lock.
    using Body = std::function<JSValue(const JSValue& current)>;

    static constexpr std::int64_t defaultMaximumBytes = 33'554'432;
    static constexpr const char* filename = "meeting-speakers.json";
    static constexpr const char* temporaryPrefix = ".meeting-speakers-";

    static constexpr const char* invalidDataMessage =
        "The speaker analysis data is invalid. Existing results were kept.";
    static constexpr const char* changedMessage =
        "Speaker analyses or their folder changed while saving. Reload the meeting and try again.";
    static constexpr const char* labelsChangedMessage = "Use an explicit speaker label edit to change saved labels.";
    static constexpr const char* tooLargeMessage =
        "Speaker analyses exceed the storage limit. Existing results were kept.";
    static constexpr const char* storageMessage =
        "Could not read or save speaker analyses. Check storage permissions and free space, then try again.";
    static constexpr const char* invalidManifestMessage =
        "The saved meeting manifest is invalid. Speaker analyses were not changed.";
    static constexpr const char* linkedFolderMessage = "Speaker analyses require local folders, not linked folders.";
    static constexpr const char* unboundedFileMessage =
        "Speaker analysis files must be bounded regular files, not links.";
    static constexpr const char* invalidLabelMessage = "The speaker label is invalid.";
    static constexpr const char* invalidCorrectionMessage = "The passage speaker correction is invalid.";

    // makeID names temporary files; by default a random lower-case UUID.
    MeetingSpeakersStore(std::string rootDirectory, const CoreDirectoryFileSystem& fileSystem,
                         std::shared_ptr<MeetingLibraryStore> library, MakeID makeID = {},
                         std::int64_t maximumBytes = defaultMaximumBytes);

    const std::string& rootDirectory() const noexcept { return rootDirectory_; }
    const MeetingLibraryStore& library() const noexcept { return *library_; }

    // The stored record, or the empty record when the meeting has none.
    JSValue get(std::string_view meetingId) const;
    // The speaker job's write: attempts may be appended and the one processing
    // attempt advanced; labels, corrections and labelVersion stay.
    JSValue update(std::string_view meetingId, const std::optional<JSValue>& expectedVersion, const Body& body) const;
    // One user label edit, checked against labelVersion.
    JSValue updateLabel(std::string_view meetingId, const JSValue& expectedLabelVersion, const JSValue& attemptId,
                        const JSValue& speakerId, const JSValue& label, std::string_view updatedAt) const;
    // One passage correction or its reset, checked against both counters.
    JSValue updateCorrection(std::string_view meetingId, const JSValue& expectedVersion,
                             const JSValue& expectedLabelVersion, const JSValue& correction, bool reset) const;

    // The validated record of that meeting in the file's order.
    static JSValue parseRecord(JSValue value, std::string_view meetingId);
    // The record of a meeting without a file.
    static JSValue empty(std::string_view meetingId);
    // Refuses an attempt list that is not the previous one, unchanged, with
    // its processing attempt advanced and new attempts at the end.
    static void assertAttemptHistory(const JSValue& previous, const JSValue& next);
    // What a processing attempt may not change: its compact text without the
    // six members it may, its recovery kept without the source failures.
    static std::string attemptIdentity(const JSValue& attempt);

private:
    // The one writing path: the body's record with "version" raised.
    JSValue save(std::string_view meetingId, const Body& body) const;

    std::string rootDirectory_;
    std::shared_ptr<MeetingLibraryStore> library_;
    std::int64_t maximumBytes_;
    MeetingMetadataFile<MeetingSpeakersError> file_;
};

}  // namespace orvane
