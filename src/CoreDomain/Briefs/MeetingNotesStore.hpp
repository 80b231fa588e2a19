#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <type_traits>

#include "CoreDomain/Briefs/MeetingNotesError.hpp"
#include "CoreDomain/CoreFileSystem.hpp"
#include "CoreDomain/CoreRPCFailure.hpp"
#include "CoreJS/JSValue.hpp"

namespace orvane {

class MeetingLibraryStore;
class TranscriptRevisionStore;

// The saved summaries of the meetings of one library root: one JSON file per
// summary in the meeting folder's "notes" folder. New files are created
// exclusively; an existing one is replaced through a temporary file and a
// rename; every read is bounded and refused when the file changes under it.
// Several store objects for one root share no lock: that file protocol keeps
// them consistent.
class MeetingNotesStore {
public:
    using Clock = std::function<std::int64_t()>;
    using MakeID = std::function<std::string()>;

    static constexpr std::int64_t maximumFileBytes = 16'777'216;
    static constexpr const char* genericFailure =
        "Could not read or update the saved meeting notes. Check storage permissions and free space, then try again.";

    // No check and no file access; an empty clock is the wall clock and an
    // empty id maker gives random lower-case UUIDs.
    MeetingNotesStore(std::string rootDirectory, const CoreDirectoryFileSystem& fileSystem,
                      std::shared_ptr<TranscriptRevisionStore> revisions, std::shared_ptr<MeetingLibraryStore> library,
                      Clock now = {}, MakeID makeID = {});

    const std::string& rootDirectory() const noexcept { return rootDirectory_; }

    struct ReadResult {
        JSValue value;
        std::string raw;  // the bytes read, without a leading byte-order mark
    };

private:
    friend struct MeetingNotesStoreAccess;

    std::string meetingDirectory(std::string_view meetingId) const;
    // Without `create`, a missing "notes" folder fails with CoreFileError notFound.
    std::string notesDirectory(std::string_view meetingId, bool create) const;
    ReadResult readJSON(const std::string& path, std::int64_t maximumBytes) const;
    void writeExclusive(const std::string& path, const JSValue& record) const;
    void createNew(const std::string& path, const JSValue& record) const;
    void writeAtomic(const std::string& path, const JSValue& record, const std::function<void()>& requireActive) const;
    void syncFolderOf(const std::string& path) const;
    static std::string join(std::initializer_list<std::string_view> parts);

    // Runs one record operation under the store's lock; a failure without an
    // RPC code, file-system failures included, becomes the generic message.
    template <typename Body>
    auto locked(Body&& body) -> std::invoke_result_t<Body&> {
        std::lock_guard guard(lock_);
        try {
            return body();
        } catch (const CoreRPCFailure&) {
            throw;
        } catch (...) {
            throw MeetingNotesError(genericFailure);
        }
    }

    std::string rootDirectory_;
    const CoreDirectoryFileSystem& fileSystem_;
    std::shared_ptr<TranscriptRevisionStore> revisions_;
    std::shared_ptr<MeetingLibraryStore> library_;
    Clock now_;
    MakeID makeID_;
    std::mutex lock_;
};

}  // namespace orvane
