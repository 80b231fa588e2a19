#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "CoreDomain/Analysis/AnalysisRecordChecks.hpp"
#include "CoreDomain/Analysis/MeetingAnalysisError.hpp"
#include "CoreDomain/Analysis/MeetingAnalysisRecords.hpp"
#include "CoreDomain/Ports/CoreFileSystem.hpp"
#include "CoreDomain/Shared/CoreIdentifier.hpp"
#include "CoreDomain/Library/MeetingLibraryStore.hpp"
#include "CoreDomain/Library/MeetingMetadataFile.hpp"
#include "CoreDomain/Transcripts/TranscriptRevisionStore.hpp"
#include "CoreJS/JSText.hpp"
#include "CoreJS/JSValue.hpp"

namespace orvane {

// One kind of analysis record for every meeting of one library root, one JSON
// file per meeting folder. Every operation checks the meeting id before the
// library store's metadata lock and holds that lock from reading the meeting
// folder to the end of the write; the lock is not re-entrant, so a change
// function must not call into a store of the same library. Every failure is
// the kind's MeetingAnalysisError, except what a caller's change function
// raises, which comes back unchanged.
template <MeetingAnalysisRecords Records>
class MeetingAnalysisStore {
public:
    using MakeID = std::function<std::string()>;
    // Current record in, proposed record out; runs under the lock.
    using Change = std::function<JSValue(const JSValue& current)>;

    static constexpr std::int64_t defaultMaximumBytes = 8'388'608;

    // Throws the kind's root sentence unless the root is absolute.
    MeetingAnalysisStore(std::string rootDirectory, const CoreDirectoryFileSystem& fileSystem,
                         std::shared_ptr<MeetingLibraryStore> library, MakeID makeID = {},
                         std::int64_t maximumBytes = defaultMaximumBytes)
        : rootDirectory_(normalisedRoot(rootDirectory)),
          library_(std::move(library)),
          maximumBytes_(maximumBytes),
          file_(rootDirectory_, fileSystem, std::string(Records::filename), std::string(Records::temporaryPrefix),
                maximumBytes,
                MeetingFileMessages{messages().changed, messages().invalidManifest, messages().linkedFolder,
                                    messages().unboundedFile},
                makeID ? std::move(makeID) : MakeID(makeUUID)) {}

    const std::string& rootDirectory() const noexcept { return rootDirectory_; }
    const std::shared_ptr<MeetingLibraryStore>& library() const noexcept { return library_; }

    // The stored record, or the kind's empty record; never writes, not even
    // an upgraded legacy record.
    JSValue get(std::string_view meetingId) const {
        return run(meetingId, [&](const Snapshot& snapshot) {
            const std::string path = file_.path(snapshot);
            auto previous = file_.readOptional(path);
            JSValue record = previous ? Records::parseRecord(std::move(previous->value), meetingId, true)
                                      : Records::empty(meetingId);
            file_.assertMeetingUnchanged(snapshot);
            file_.assertFileUnchanged(path, previous);
            return record;
        });
    }

    // The analysis write: the change's record, checked against the current
    // one, saved with the next version.
    JSValue update(std::string_view meetingId, const Change& change) const {
        return checkedWrite(meetingId, [&](const JSValue& current) {
            try {
                return change(current);
            } catch (...) {
                throw ChangeFailure{std::current_exception()};
            }
        });
    }

    // A whole proposed record; with an expected version, only over that version.
    JSValue update(std::string_view meetingId, const JSValue* expectedVersion, const JSValue& proposed) const {
        return checkedWrite(meetingId, [&](const JSValue& current) {
            if (expectedVersion != nullptr) {
                if (!AnalysisRecordChecks::integer(expectedVersion, AnalysisRecordChecks::maximumCounter)) {
                    throw MeetingAnalysisError(messages().invalid);
                }
                if (!(*current["version"] == *expectedVersion)) throw MeetingAnalysisError(messages().changed);
            }
            JSValue next = Records::parseRecord(proposed, meetingId, false);
            Records::checkUpdate(current, next);
            return next;
        });
    }

    // The user's edit of the override, over the override version read.
    JSValue updateOverride(std::string_view meetingId, const JSValue& expectedOverrideVersion,
                           const JSValue& value) const {
        return run(meetingId, [&](const Snapshot& snapshot) {
            return save(snapshot, meetingId, [&](const JSValue& current) {
                if (!AnalysisRecordChecks::integer(&expectedOverrideVersion, AnalysisRecordChecks::maximumCounter)) {
                    throw MeetingAnalysisError(messages().invalid);
                }
                return Records::parseRecord(Records::override(current, expectedOverrideVersion, value), meetingId,
                                            false);
            });
        });
    }

private:
    using File = MeetingMetadataFile<MeetingAnalysisError>;
    using Snapshot = typename File::MeetingSnapshot;

    // A caller's own failure, carried past the failure mapping.
    struct ChangeFailure {
        std::exception_ptr error;
    };

    static const MeetingAnalysisMessages& messages() { return Records::messages(); }

    static std::string normalisedRoot(const std::string& root) {
        if (root.empty() || root.front() != '/') throw MeetingAnalysisError(messages().root);
        return TranscriptRevisionStore::join({root});
    }

    template <typename Body>
    JSValue run(std::string_view meetingId, Body&& body) const {
        if (!JSText::isUUID(meetingId)) throw MeetingAnalysisError(messages().invalid);
        try {
            return library_->withMetadataLock([&] { return body(file_.readMeeting(meetingId)); });
        } catch (const ChangeFailure& failure) {
            std::rethrow_exception(failure.error);
        } catch (const MeetingAnalysisError&) {
            throw;
        } catch (const AnalysisRecordInvalid&) {
            throw MeetingAnalysisError(messages().invalid);
        } catch (...) {
            throw MeetingAnalysisError(messages().storage);
        }
    }

    // Every whole-record write: the change's result must parse as a
    // proposed record and may replace the current one.
    template <typename Proposal>
    JSValue checkedWrite(std::string_view meetingId, Proposal&& proposal) const {
        return run(meetingId, [&](const Snapshot& snapshot) {
            return save(snapshot, meetingId, [&](const JSValue& current) {
                JSValue next = proposal(current);
                // The stored record handed back unchanged passed these rules
                // when it was read, unless the kind reads older forms too.
                if (Records::readsLegacyForms || !AnalysisRecordChecks::same(next, current)) {
                    next = Records::parseRecord(std::move(next), meetingId, false);
                }
                Records::checkUpdate(current, next);
                return next;
            });
        });
    }

    template <typename Next>
    JSValue save(const Snapshot& snapshot, std::string_view meetingId, Next&& change) const {
        auto previous = file_.readOptional(file_.path(snapshot));
        const JSValue current =
            previous ? Records::parseRecord(std::move(previous->value), meetingId, true) : Records::empty(meetingId);
        const double version = *current["version"]->number();
        if (version >= AnalysisRecordChecks::maximumCounter) throw MeetingAnalysisError(messages().invalid);
        JSValue next = change(current);
        if (next.object() == nullptr) throw MeetingAnalysisError(messages().invalid);
        next.object()->set("version", JSValue(version + 1));
        // Room for a record about the size of the stored one up front: growing
        // a text of megabytes step by step copies it again at every step.
        std::string payload;
        if (previous) payload.reserve(std::min<std::size_t>(previous->bytes.size() + 4096, maximumBytes_ + 1));
        next.writePretty(payload);
        payload += '\n';
        if (static_cast<std::int64_t>(payload.size()) > maximumBytes_) throw MeetingAnalysisError(messages().limit);
        file_.writeAtomic(snapshot, payload, previous);
        return next;
    }

    std::string rootDirectory_;
    std::shared_ptr<MeetingLibraryStore> library_;
    std::int64_t maximumBytes_;
    File file_;
};

}  // namespace orvane
