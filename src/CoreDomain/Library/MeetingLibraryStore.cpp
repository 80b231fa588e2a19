#include "CoreDomain/Library/MeetingLibraryStore.hpp"
#include "CoreDomain/Library/MeetingImportLeftovers.hpp"
#include "CoreDomain/Recovery/RecordingRecovery.hpp"
#include "CoreDomain/Ports/CoreFileReread.hpp"
#include "CoreDomain/Ports/CoreTemporaryFile.hpp"

#include "CoreDomain/Ports/CoreFileClosing.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <thread>
#include <unordered_set>

#include "CoreDomain/Ports/CoreFileError.hpp"
#include "CoreDomain/Shared/CoreIdentifier.hpp"
#include "CoreDomain/Shared/CoreSHA256.hpp"
#include "CoreDomain/Library/MeetingLibraryStoreDetail.hpp"
#include "CoreDomain/Transcripts/LiveTranscriptLines.hpp"
#include "CoreDomain/Transcripts/SavedTranscript.hpp"
#include "CoreDomain/Transcripts/SavedTranscriptSummary.hpp"
#include "CoreJS/JSText.hpp"

namespace orvane {

using namespace library_store_detail;

namespace library_store_detail {

// Called inside a catch: marks the detail as having no transcript and says
// whether the file was missing rather than unreadable.
bool markTranscriptUnavailable(JSObject& detail) {
    bool missing = false;
    try {
        throw;
    } catch (const CoreFileError& error) {
        missing = error.code() == CoreFileError::notFound;
    } catch (...) {
    }
    detail.set("transcriptStatus", JSValue("unavailable"));
    detail.set("segmentCount", JSValue(0));
    return missing;
}

// Thrown when the caller of a listing gives up; maps to the generic text.
struct ListingCancelled : std::exception {
    const char* what() const noexcept override { return "listing cancelled"; }
};

bool isOrigin(const std::string* origin) {
    return origin && (*origin == "user" || *origin == "placeholder" || *origin == "imported" || *origin == "detected" ||
                      *origin == "generated");
}

bool isCaptureTargetId(std::string_view id) {
    if (id.empty() || id.size() > 300) return false;
    const auto alnum = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    };
    if (!alnum(id[0])) return false;
    return std::all_of(id.begin() + 1, id.end(), [&](char c) { return alnum(c) || c == '.' || c == '_' || c == '-'; });
}

}  // namespace library_store_detail

MeetingLibraryStore::MeetingLibraryStore(std::string rootDirectory, const CoreDirectoryFileSystem& fileSystem,
                                         std::shared_ptr<TranscriptRevisionStore> revisions, Clock now, MakeID makeID,
                                         FileClock fileClock, Watch watch)
    : rootDirectory_(std::move(rootDirectory)),
      fileSystem_(fileSystem),
      revisions_(std::move(revisions)),
      now_(std::move(now)),
      makeID_(makeID ? std::move(makeID) : MakeID(makeUUID)),
      fileClock_(fileClock ? std::move(fileClock) : FileClock(CoreFileMetadata::realTimeMs)),
      watch_(std::move(watch)) {
    if (rootDirectory_.empty() || rootDirectory_[0] != '/') fail("The meeting library directory must be absolute.");
}

// --- static values ---

std::string MeetingLibraryStore::join(std::initializer_list<std::string_view> parts) {
    if (parts.size() == 0) return "";
    auto part = parts.begin();
    std::string joined(*part);
    for (++part; part != parts.end(); ++part) joined = TranscriptRevisionStore::join({joined, *part});
    return joined;
}

std::optional<JSValue> MeetingLibraryStore::nonEmpty(const std::optional<std::string>& text) {
    if (!text || text->empty()) return std::nullopt;
    return JSValue(*text);
}

bool MeetingLibraryStore::isCaptureTarget(const JSValue* value) {
    if (!value || !value->object()) return false;
    const std::string* id = value->stringMember("id");
    const std::string* name = value->stringMember("name");
    return id && isCaptureTargetId(*id) && name && !JSText::trimView(*name).empty() && JSText::length(*name) <= 200;
}

const std::set<std::string, std::less<>>& MeetingLibraryStore::detailKeys() {
    static const std::set<std::string, std::less<>> keys{"transcriptSource",
                                                         "transcriptDocument",
                                                         "transcriptSnapshotId",
                                                         "transcriptEnrichment",
                                                         "transcriptSnapshotUnavailable",
                                                         "preparation",
                                                         "currentTranscriptUnavailable",
                                                         "transcript",
                                                         "transcriptMessage",
                                                         "transcriptRevisionId",
                                                         "transcriptSha256",
                                                         "transcriptRevisions",
                                                         "transcriptReconciliation"};
    return keys;
}

JSObject MeetingLibraryStore::listEntry(const JSObject& detail) {
    JSObject entry;
    for (const auto [key, value] : detail.entries()) {
        if (!detailKeys().contains(key)) entry.set(key, value);
    }
    return entry;
}

std::optional<double> MeetingLibraryStore::titleRevision(const JSValue* value) {
    if (!value) return 0.0;
    const auto number = value->number();
    if (!number || !std::isfinite(*number) || *number < 0 || *number != std::floor(*number) ||
        *number >= 9007199254740991.0) {
        return std::nullopt;
    }
    return *number;
}

std::optional<JSObject> MeetingLibraryStore::readPreparation(const JSValue* value) {
    if (!value || !value->object()) return std::nullopt;
    const std::string* first = value->stringMember("firstUsableTranscriptAt");
    const std::string* deadline = value->stringMember("deadlineAt");
    if (!first || !deadline) return std::nullopt;
    const auto firstMs = JSText::epochMs(*first);
    const auto deadlineMs = JSText::epochMs(*deadline);
    if (!firstMs || !deadlineMs || *deadlineMs < *firstMs) return std::nullopt;
    const JSValue* published = (*value)["publishedAt"];
    if (published && (!published->string() || !JSText::epochMs(*published->string()))) return std::nullopt;
    JSObject out{{"firstUsableTranscriptAt", JSValue(*first)}, {"deadlineAt", JSValue(*deadline)}};
    const JSValue* failure = (*value)["failure"];
    if (JSValue::isText(failure, "source-unavailable") || JSValue::isText(failure, "unavailable"))
        out.set("failure", *failure);
    if (published) out.set("publishedAt", *published);
    return out;
}

bool MeetingLibraryStore::hasControlFormatOrSeparator(std::string_view text) {
    return JSText::hasControlFormatOrBreak(text);
}

JSObject MeetingLibraryStore::merging(const JSObject& base, const JSObject& overlay) {
    JSObject out = base;
    for (const auto [key, value] : overlay.entries()) out.set(key, value);
    return out;
}

// --- root, guarded read and listing ---

std::string MeetingLibraryStore::validateRoot() const {
    const CoreFileMetadata metadata = fileSystem_.metadata(rootDirectory_);
    if (!metadata.isDirectory()) fail("The meeting library must be a regular local directory.");
    return fileSystem_.canonicalPath(rootDirectory_);
}

MeetingLibraryStore::FileSnapshot MeetingLibraryStore::readJSON(const std::string& path,
                                                                std::int64_t maximumBytes) const {
    return parsed(readPathBytes(path, maximumBytes));
}

MeetingLibraryStore::FileBytes MeetingLibraryStore::readPathBytes(const std::string& path,
                                                                  std::int64_t maximumBytes) const {
    const CoreFileMetadata first = fileSystem_.metadata(path);
    if (!first.isRegular() || first.size > maximumBytes)
        fail("The meeting file must be a bounded regular file, not a link.");
    return readOpenedBytes(-1, path, &first, maximumBytes);
}

MeetingLibraryStore::FileSnapshot MeetingLibraryStore::readMeetingJSON(const std::string& directory,
                                                                       std::string_view meetingId,
                                                                       std::string_view name, std::int64_t maximumBytes,
                                                                       std::int32_t rootFolder) const {
    return parsed(readMeetingBytes(directory, meetingId, name, maximumBytes, rootFolder));
}

MeetingLibraryStore::FileBytes MeetingLibraryStore::readMeetingBytes(const std::string& directory,
                                                                     std::string_view meetingId, std::string_view name,
                                                                     std::int64_t maximumBytes,
                                                                     std::int32_t rootFolder) const {
    if (rootFolder < 0) return readPathBytes(join({directory, name}), maximumBytes);
    std::string relative(meetingId);
    relative.push_back('/');
    relative.append(name);
    return readOpenedBytes(rootFolder, relative, nullptr, maximumBytes);
}

MeetingLibraryStore::FileSnapshot MeetingLibraryStore::parsed(const FileBytes& file) {
    const std::string_view text = JSValue::decodedBytes(file.text());
    JSValue value = JSValue::parse(text);
    return FileSnapshot{std::string(text), std::move(value), file.metadata};
}

MeetingLibraryStore::FileBytes MeetingLibraryStore::readOpenedBytes(std::int32_t rootFolder, const std::string& name,
                                                                    const CoreFileMetadata* first,
                                                                    std::int64_t maximumBytes) const {
    const auto open = [&] {
        return rootFolder >= 0 ? fileSystem_.openReadBelow(rootFolder, name) : fileSystem_.openRead(name);
    };
    FileBytes file;
    const std::int32_t descriptor = open();
    bool steady = true;
    try {
        const CoreFileMetadata opened = fileSystem_.metadata(descriptor);
        if (first) {
            if (!opened.isRegular() || !opened.sameKindAndSize(*first)) fail("The meeting file changed while opening.");
            steady = opened.sameFile(*first);
        } else if (!opened.isRegular() || opened.size > maximumBytes) {
            // Opened without following a link: the look at the descriptor is
            // the only one, and no other file can stand between two looks.
            fail("The meeting file must be a bounded regular file, not a link.");
        }
        // Exactly the size seen: a file that grew or shrank meanwhile shows a
        // new size in the look after reading, so the one more byte that would
        // prove the end needs no further read call.
        file.bytes =
            fileSystem_.readExpecting(descriptor, opened.size > 0 ? opened.size : std::int64_t{1}, opened.size);
        file.metadata = fileSystem_.metadata(descriptor);
        if (static_cast<std::int64_t>(file.bytes.size()) != opened.size || !file.metadata.sameKindAndSize(opened)) {
            fail("The meeting file changed while reading.");
        }
        steady = steady && file.metadata.sameFile(opened);
    } catch (...) {
        closeQuietly(fileSystem_, descriptor);
        throw;
    }
    closeQuietly(fileSystem_, descriptor);
    if (!steady && !CoreFileReread::sameBytes(fileSystem_, open, file.metadata, file.bytes))
        fail("The meeting file changed while reading.");
    return file;
}

MeetingLibraryStore::Listing MeetingLibraryStore::list(const std::function<bool()>& cancelled) {
    return guarded([&]() ORVANE_REQUIRES(lock_) {
        Listing listing;
        std::string canonicalRoot;
        try {
            canonicalRoot = validateRoot();
        } catch (const CoreFileError& error) {
            if (error.code() == CoreFileError::notFound) return listing;
            throw;
        }
        // The root is checked once per listing; each meeting is then read
        // against its canonical path.
        std::vector<std::string> names = fileSystem_.entries(rootDirectory_);
        // What a killed import left would hide its meeting and refuse it again.
        if (MeetingImportLeftovers::settle(fileSystem_, rootDirectory_, names))
            names = fileSystem_.entries(rootDirectory_);
        // Held open for the listing, the root lets each meeting's files be
        // opened by their names below it: no link at the folder or the file,
        // and no look at the path before the look at the opened file.
        const std::int32_t rootFolder = fileSystem_.openFolder(rootDirectory_);
        struct Closing {
            const CoreDirectoryFileSystem& files;
            std::int32_t descriptor;
            ~Closing() {
                if (descriptor >= 0) closeQuietly(files, descriptor);
            }
        } closing{fileSystem_, rootFolder};
        // Taken before any file of the listing is read.
        const double listingMs = fileClock_();
        std::vector<std::optional<JSValue>> unchanged = unchangedEntries(names, rootFolder);
        std::unordered_map<std::string, Listed> listed;
        listed.reserve(names.size());
        for (std::size_t at = 0; at < names.size(); ++at) {
            const std::string& name = names[at];
            if (!JSText::isUUID(name)) continue;
            if (cancelled && cancelled()) throw ListingCancelled();
            // A recording left open is looked at again each time: it may
            // have ended since without its stop, and then it is settled. One
            // whose settling failed is tried again only once a file changed.
            if (unchanged[at] &&
                (!JSValue::isText((*unchanged[at])["recordingStatus"], "recording") || stillFailed(name))) {
                listing.entries.push_back(std::move(*unchanged[at]));
                listed.insert(listed_.extract(name));
                continue;
            }
            bool shown = false;
            std::optional<ManifestSnapshot> snapshot =
                readListed(name, canonicalRoot, rootFolder, nullptr, false, &shown);
            if (!snapshot) {
                ++listing.skipped;
                continue;
            }
            // As it will be settled, read afresh each time: the next try may write it.
            if (const RecordingRecovery::Shown* view = shown ? shownView(name, true) : nullptr) {
                listing.entries.emplace_back(shownDetail(*snapshot, std::move(snapshot->entry), *view, false));
                continue;
            }
            TranscriptLook look;
            listing.entries.emplace_back(readDetailOf(*snapshot, std::move(snapshot->entry), false, &look, rootFolder));
            // A stop that lost its end after the manifest leaves the
            // transcript saying "recording": it is settled too, and one that
            // cannot be is answered from this entry until a file changes.
            bool remembered = false;
            // One still to settle (not yet quiet, or failing for a reason that may pass) is looked at again.
            bool settling = false;
            const bool ended = JSValue::isText(listing.entries.back()["recordingStatus"], "completed") ||
                               JSValue::isText(listing.entries.back()["recordingStatus"], "interrupted");
            if (ended && (look.leftOpen || recordLeft(snapshot->directory))) {
                bool settled = false;
                auto again = readListed(name, canonicalRoot, rootFolder, &settled, true);
                if (again && settled) {
                    look = {};
                    listing.entries.back() =
                        JSValue(readDetailOf(*again, std::move(again->entry), false, &look, rootFolder));
                    snapshot = std::move(again);
                } else {
                    remembered = stillFailed(name);
                    settling = !remembered;
                    const RecordingRecovery::Shown* view = shownView(name, false);
                    if (view && again && !look.read) {
                        listing.entries.back() = JSValue(shownDetail(*again, std::move(again->entry), *view, false));
                        continue;
                    }
                }
            }
            const bool transcriptSeen = look.read || remembered;
            if (!settling && (transcriptSeen || look.missing) && snapshot->file.metadata.settled(listingMs) &&
                (!transcriptSeen || look.metadata.settled(listingMs))) {
                listed.insert_or_assign(
                    name, Listed{snapshot->file.metadata, transcriptSeen ? std::optional(look.metadata) : std::nullopt,
                                 listing.entries.back()});
            }
        }
        listed_ = std::move(listed);
        if (!failedRecoveries_.empty() || !recoveryNotes_.empty() || !passingRetries_.empty() ||
            !recoveryViews_.empty() || !recoveryQuiet_.empty()) {
            const std::unordered_set<std::string_view> seen(names.begin(), names.end());
            std::erase_if(failedRecoveries_, [&](const auto& failed) { return !seen.contains(failed.first); });
            std::erase_if(recoveryNotes_, [&](const auto& note) { return !seen.contains(note.first); });
            std::erase_if(passingRetries_, [&](const auto& retry) { return !seen.contains(retry.first); });
            std::erase_if(recoveryViews_, [&](const auto& view) { return !seen.contains(view.first); });
            std::erase_if(recoveryQuiet_, [&](const auto& quiet) { return !seen.contains(quiet.first); });
        }
        // The sort keys are looked up and folded once per entry, not once per
        // comparison; the folded texts share one buffer.
        struct Keyed {
            std::string_view startedAt;
            std::string_view id;
            std::string_view foldedStartedAt;
            std::string_view foldedId;
            std::size_t at;
        };
        std::vector<Keyed> order;
        order.reserve(listing.entries.size());
        std::size_t foldedSize = 0;
        for (std::size_t at = 0; at < listing.entries.size(); ++at) {
            order.push_back({(listing.entries[at]).stringMemberOr("startedAt", ""),
                             (listing.entries[at]).stringMemberOr("id", ""),
                             {},
                             {},
                             at});
            foldedSize += order.back().startedAt.size() + order.back().id.size();
        }
        std::string folded;
        folded.reserve(foldedSize);  // never moves while the views below are taken
        const auto fold = [&folded](std::string_view text) {
            const std::size_t from = folded.size();
            JSText::appendLocaleFolded(folded, text);
            return std::string_view(folded).substr(from);
        };
        for (Keyed& keyed : order) {
            keyed.foldedStartedAt = fold(keyed.startedAt);
            keyed.foldedId = fold(keyed.id);
        }
        std::stable_sort(order.begin(), order.end(), [](const Keyed& a, const Keyed& b) {
            const int byStart =
                JSText::localeCompareFolded(a.startedAt, a.foldedStartedAt, b.startedAt, b.foldedStartedAt);
            if (byStart != 0) return byStart > 0;
            return JSText::localeCompareFolded(a.id, a.foldedId, b.id, b.foldedId) < 0;
        });
        std::vector<JSValue> sorted;
        sorted.reserve(order.size());
        for (const Keyed& each : order) sorted.push_back(std::move(listing.entries[each.at]));
        listing.entries = std::move(sorted);
        return listing;
    });
}

bool MeetingLibraryStore::settleRecording(std::string_view meetingId) noexcept {
    try {
        return guarded([&]() ORVANE_REQUIRES(lock_) {
            if (!JSText::isUUID(meetingId)) return false;
            bool settled = false;
            // The timer looks only at a folder found left open, of either kind.
            readListed(std::string(meetingId), validateRoot(), -1, &settled, true);
            return settled;
        });
    } catch (...) {
        return false;
    }
}

std::optional<MeetingLibraryStore::ManifestSnapshot> MeetingLibraryStore::readListed(
    const std::string& meetingId, const std::string& canonicalRoot, std::int32_t rootFolder, bool* settled,
    bool transcriptLeftOpen, bool* shown) {
    try {
        bool untimed = false;
        ManifestSnapshot snapshot =
            readManifestUnder(meetingId, canonicalRoot, false, rootFolder, true, true, &untimed);
        const JSValue* status = snapshot.manifest.get("status");
        const bool open = JSValue::isText(status, "finalizing") || JSValue::isText(status, "recording");
        if (!open && !transcriptLeftOpen) return snapshot;
        // Listed whatever the settling makes of it, so that it can be seen
        // and deleted: one left "finalizing" as one still recording. One
        // with no start to list it by is listed by the recovery's view while
        // it waits for its quiet, else once settled.
        if (stillFailed(meetingId) || recover(meetingId) != RecordingRecovery::Outcome::settled) {
            if (const RecordingRecovery::Shown* view = open ? shownView(meetingId, true) : nullptr) {
                try {
                    ManifestSnapshot settling = shownSnapshot(snapshot, *view);
                    if (shown) *shown = true;
                    return settling;
                } catch (...) {
                    // Listed as the folder holds it.
                }
            }
            if (untimed) return std::nullopt;
            return snapshot;
        }
        if (settled) *settled = true;
        return readManifestUnder(meetingId, canonicalRoot, false, rootFolder);
    } catch (...) {
        return std::nullopt;
    }
}

RecordingRecovery::Outcome MeetingLibraryStore::recover(const std::string& meetingId) {
    const std::string directory = join({rootDirectory_, meetingId});
    // The settled manifest goes in place only once the listing would read it.
    const RecordingRecovery::ManifestReader reader = [&](const std::string& path) {
        checkedManifest(meetingId, directory, readJSON(path, maximumManifestBytes), false, false);
    };
    const double nowMs = fileClock_();
    RecordingRecovery::Quiet& quiet = recoveryQuiet_[meetingId];
    RecordingRecovery::Result result =
        RecordingRecovery::settle(fileSystem_, directory, meetingId, nowMs, reader, &quiet);
    using Outcome = RecordingRecovery::Outcome;
    // Kept only while the folder waits for its quiet.
    if (!(result.outcome == Outcome::live && result.quietAtMs)) recoveryQuiet_.erase(meetingId);
    if (result.shown) {
        recoveryViews_.insert_or_assign(meetingId, std::move(*result.shown));
    } else if (const auto view = recoveryViews_.find(meetingId); view != recoveryViews_.end()) {
        // An ended folder whose transcript waits and whose files changed since
        // keeps the transcript shown until they are quiet.
        if (!(result.outcome == Outcome::live && result.quietAtMs && !view->second.manifest))
            recoveryViews_.erase(view);
    }
    if (result.failedLooks) {
        failedRecoveries_.insert_or_assign(meetingId, *result.failedLooks);
    } else {
        failedRecoveries_.erase(meetingId);
    }
    if (result.outcome == Outcome::notOurs) {
        recoveryNotes_.insert_or_assign(meetingId, RecoveryNote::otherUser);
    } else if (result.outcome == Outcome::failed && !result.passing) {
        recoveryNotes_.insert_or_assign(meetingId,
                                        result.changedFiles ? RecoveryNote::notFinished : RecoveryNote::notRecovered);
    } else if (result.quietAtMs || result.passing) {
        recoveryNotes_.insert_or_assign(meetingId, RecoveryNote::recovering);
    } else {
        // Settled, nothing to settle, or claimed by this process's recording.
        recoveryNotes_.erase(meetingId);
    }
    std::optional<double> lookAtMs = result.quietAtMs;
    if (result.passing) {
        // Half a second, doubled at each failure in a row up to a minute. Only
        // a try at or past the planned one counts: listings and reads
        // meanwhile keep the plan, so that they never push the next try out.
        // A plan further off than the longest wait had the clock set back.
        PassingRetry& retry = passingRetries_[meetingId];
        if (retry.failures == 0 || nowMs >= retry.nextTryAtMs || retry.nextTryAtMs - nowMs > passingRetryLongestMs) {
            retry.failures = std::min(retry.failures + 1, 8);
            retry.nextTryAtMs = nowMs + std::min(500.0 * (1 << (retry.failures - 1)), passingRetryLongestMs);
        }
        lookAtMs = retry.nextTryAtMs;
    } else {
        passingRetries_.erase(meetingId);
    }
    if (lookAtMs && watch_) watch_(meetingId, *lookAtMs);
    return result.outcome;
}

bool MeetingLibraryStore::recordLeft(const std::string& directory) const noexcept {
    // A settling cut short at its last writes leaves the record of final
    // lines beside an ended manifest: the recovery drops it once the
    // transcript holds its lines.
    try {
        return fileSystem_.metadataIfPresent(join({directory, LiveTranscriptLines::fileName})).has_value();
    } catch (...) {
        return false;
    }
}

bool MeetingLibraryStore::settledBeforeReading(const ManifestSnapshot& saved) {
    const JSValue* status = saved.manifest.get("status");
    if (!JSValue::isText(status, "recording") && !JSValue::isText(status, "finalizing")) return false;
    return !stillFailed(saved.id) && recover(saved.id) == RecordingRecovery::Outcome::settled;
}

void MeetingLibraryStore::noteRecovery(JSObject& detail, std::string_view meetingId) const {
    if (!JSValue::isText(detail.get("recordingStatus"), "recording")) return;
    const auto note = recoveryNotes_.find(std::string(meetingId));
    if (note == recoveryNotes_.end()) return;
    switch (note->second) {
        case RecoveryNote::recovering:
            detail.set("transcriptMessage", JSValue(std::string(recoveringNote)));
            break;
        case RecoveryNote::otherUser:
            detail.set("transcriptMessage", JSValue(std::string(otherUserNote)));
            break;
        case RecoveryNote::notRecovered:
            detail.set("transcriptMessage", JSValue(std::string(notRecoveredNote)));
            break;
        case RecoveryNote::notFinished:
            detail.set("transcriptMessage", JSValue(std::string(notFinishedNote)));
            break;
    }
}

const RecordingRecovery::Shown* MeetingLibraryStore::shownView(const std::string& meetingId, bool withManifest) const {
    const auto view = recoveryViews_.find(meetingId);
    if (view == recoveryViews_.end() || view->second.manifest.has_value() != withManifest) return nullptr;
    return &view->second;
}

MeetingLibraryStore::ManifestSnapshot MeetingLibraryStore::shownSnapshot(const ManifestSnapshot& saved,
                                                                         const RecordingRecovery::Shown& shown) const {
    JSValue value = JSValue::parse(*shown.manifest);
    return checkedManifest(saved.id, saved.directory,
                           FileSnapshot{*shown.manifest, std::move(value), saved.file.metadata}, true, false);
}

JSObject MeetingLibraryStore::shownDetail(const ManifestSnapshot& saved, JSObject detail,
                                          const RecordingRecovery::Shown& shown, bool whole) const {
    // Without a settled transcript the folder's own stays, and is read.
    std::optional<FileBytes> transcript;
    if (shown.transcript) {
        transcript.emplace();
        transcript->bytes.assign(shown.transcript->begin(), shown.transcript->end());
        transcript->metadata = saved.file.metadata;
    }
    JSObject out = readDetailOf(saved, std::move(detail), whole, nullptr, -1, transcript ? &*transcript : nullptr);
    // One waiting for its quiet says so as every folder that waits does (noteRecovery).
    if (!whole || shown.quiet) return out;
    using Waiting = RecordingRecovery::Waiting;
    std::string message(shown.waiting == Waiting::fullDisk    ? fullDiskNote
                        : shown.waiting == Waiting::diskFault ? diskFaultNote
                                                              : fileInTheWayNote);
    if (const std::string* own = out.stringMember("transcriptMessage"); own && !own->empty())
        message.append(" ").append(*own);
    out.set("transcriptMessage", JSValue(JSText::prefix(message, 4096)));
    return out;
}

bool MeetingLibraryStore::endedWithoutTranscript(const ManifestSnapshot& saved, const JSObject& detail) const {
    const JSValue* status = saved.manifest.get("status");
    if (!JSValue::isText(status, "completed") && !JSValue::isText(status, "interrupted")) return false;
    const JSValue* transcript = detail.get("transcript");
    return (!transcript || transcript->isNull()) && recordLeft(saved.directory);
}

bool MeetingLibraryStore::stillFailed(const std::string& meetingId) const {
    const auto failed = failedRecoveries_.find(meetingId);
    return failed != failedRecoveries_.end() && RecordingRecovery::unchanged(fileSystem_, failed->second);
}

std::vector<std::optional<JSValue>> MeetingLibraryStore::unchangedEntries(const std::vector<std::string>& names,
                                                                          std::int32_t rootFolder) const {
    std::vector<std::optional<JSValue>> found(names.size());
    if (listed_.empty()) return found;
    // Each check is a few looks at files: over a large library they run on
    // a few threads, which claim runs of names from one counter.
    constexpr std::size_t namesPerClaim = 64;
    constexpr std::size_t namesPerThread = 512;
    std::atomic<std::size_t> next{0};
    // The helpers only read, what this thread hands them: it holds the lock
    // until it has joined them.
    const auto check = [&](const std::unordered_map<std::string, Listed>& listed) noexcept {
        try {
            while (true) {
                const std::size_t from = next.fetch_add(namesPerClaim, std::memory_order_relaxed);
                if (from >= names.size()) return;
                const std::size_t to = std::min(names.size(), from + namesPerClaim);
                // The copies are made here too, side by side.
                for (std::size_t at = from; at < to; ++at) {
                    if (!JSText::isUUID(names[at])) continue;
                    const auto seen = listed.find(names[at]);
                    if (seen == listed.end()) continue;
                    if (const JSValue* entry = unchangedEntry(names[at], seen->second, rootFolder)) found[at] = *entry;
                }
            }
        } catch (...) {
            // A name left without its entry is read again by the listing.
        }
    };
    const std::size_t cores = std::clamp<std::size_t>(std::thread::hardware_concurrency(), 1, 16);
    const std::size_t threads = std::min(cores, (names.size() + namesPerThread - 1) / namesPerThread);
    std::vector<std::thread> helpers;
    for (std::size_t k = 1; k < threads; ++k) {
        try {
            helpers.emplace_back(check, std::cref(listed_));
        } catch (...) {
            break;  // fewer threads: this one checks what is left
        }
    }
    check(listed_);
    for (std::thread& helper : helpers) helper.join();
    return found;
}

const JSValue* MeetingLibraryStore::unchangedEntry(const std::string& meetingId, const Listed& listed,
                                                   std::int32_t rootFolder) const {
    // The same looks the guarded reads start with: a folder that is no link,
    // bounded regular files that are no links. Below the root the listing
    // holds open, as its reads go, each look walks only the meeting's names.
    const auto look = [&](std::string_view name) -> std::optional<CoreFileMetadata> {
        std::string relative = meetingId;
        if (!name.empty()) relative.append("/").append(name);
        if (rootFolder >= 0) return fileSystem_.metadataBelowIfPresent(rootFolder, relative);
        return fileSystem_.metadataIfPresent(join({rootDirectory_, relative}));
    };
    const auto sameRegular = [](const std::optional<CoreFileMetadata>& now, const CoreFileMetadata& seen,
                                std::int64_t maximumBytes) {
        return now && now->isRegular() && now->size <= maximumBytes && now->sameFile(seen);
    };
    try {
        const std::optional<CoreFileMetadata> folder = look("");
        if (!folder || !folder->isDirectory()) return nullptr;
        if (!sameRegular(look("manifest.json"), listed.manifest, maximumManifestBytes)) return nullptr;
        const std::optional<CoreFileMetadata> transcript = look("transcript.json");
        if (listed.transcript)
            return sameRegular(transcript, *listed.transcript, maximumTranscriptBytes) ? &listed.entry : nullptr;
        return transcript ? nullptr : &listed.entry;
    } catch (...) {
        return nullptr;
    }
}

// --- manifest and detail ---

MeetingLibraryStore::ManifestSnapshot MeetingLibraryStore::readManifest(std::string_view meetingId, bool open,
                                                                        bool* untimed) const {
    ManifestSnapshot snapshot = readManifestUnder(meetingId, validateRoot(), true, -1, true, open, untimed);
    // Opening one meeting clears what crashed writers left in its folder: the
    // files of the naming rule, and the title and recording manifests named
    // before it.
    CoreTemporaryFile::sweepOnce(fileSystem_, snapshot.directory, [](std::string_view name) {
        return CoreTemporaryFile::isLegacyName(name, ".manifest-title-") || name == "manifest.json.tmp";
    });
    return snapshot;
}

MeetingLibraryStore::ManifestSnapshot MeetingLibraryStore::readManifestUnder(std::string_view meetingId,
                                                                             const std::string& canonicalRoot,
                                                                             bool resolveFolder,
                                                                             std::int32_t rootFolder, bool withEntry,
                                                                             bool open, bool* untimed) const {
    std::string directory = join({rootDirectory_, meetingId});
    if (rootFolder < 0 && !fileSystem_.metadata(directory).isDirectory()) fail(kOutsideLibrary);
    // A folder that is no link, named by a UUID, directly in a root whose
    // canonical path a listing has just taken, resolves to that path and the
    // name; a listing saves resolving each folder again.
    if (resolveFolder) {
        const std::string expected = join({canonicalRoot, meetingId});
        // The same holds when the folder's own path is the canonical root and
        // a UUID, and its look above (not following links) found a directory:
        // no part of it is a link, so it resolves to itself without a walk.
        const bool resolved = rootFolder < 0 && directory == expected && JSText::isUUID(meetingId);
        if (!resolved && fileSystem_.canonicalPath(directory) != expected) fail(kOutsideLibrary);
    }
    FileSnapshot file = readMeetingJSON(directory, meetingId, "manifest.json", maximumManifestBytes, rootFolder);
    return checkedManifest(meetingId, std::move(directory), std::move(file), withEntry, open, untimed);
}

MeetingLibraryStore::ManifestSnapshot MeetingLibraryStore::checkedManifest(std::string_view meetingId,
                                                                           std::string directory, FileSnapshot file,
                                                                           bool withEntry, bool open,
                                                                           bool* untimed) const {
    constexpr std::string_view invalid = "The saved meeting manifest is invalid.";
    const JSObject* manifest = file.value.object();
    if (!manifest) throw MeetingLibraryError::invalidRequest();

    const JSValue* endedAt = manifest->get("endedAt");
    const JSValue* target = manifest->get("captureTarget");
    const bool hasTarget = isCaptureTarget(target);
    const JSValue* storedMode = manifest->get("captureMode");
    std::string mode = hasTarget ? "selected-app" : "unknown";
    if (JSValue::isText(storedMode, "all-system") || JSValue::isText(storedMode, "selected-app"))
        mode = *storedMode->string();

    const std::string* id = manifest->stringMember("id");
    const std::string* title = manifest->stringMember("title");
    const JSValue* startedAt = manifest->get("startedAt");
    if (JSValue::numberOf(manifest->get("schemaVersion")) != 1 || !id || *id != meetingId || !title ||
        JSText::trimView(*title).empty() || JSText::length(*title) > 1000) {
        fail(invalid);
    }
    const bool timed = JSText::isISODate(startedAt) && (!endedAt || endedAt->isNull() || JSText::isISODate(endedAt));
    const std::string* status = manifest->stringMember("status");
    if (!status || (*status != "completed" && *status != "interrupted" && *status != "recording" &&
                    !(open && *status == "finalizing"))) {
        fail(invalid);
    }
    // The recovery times a recording left open by its files and rewrites
    // its start and end: a caller that settles it first takes it untimed.
    const bool leftOpen = *status == "recording" || *status == "finalizing";
    if (!timed && !(untimed && leftOpen)) fail(invalid);
    if (storedMode) {
        if (!JSValue::isText(storedMode, "all-system") && !JSValue::isText(storedMode, "selected-app")) fail(invalid);
        if (JSValue::isText(storedMode, "all-system") && manifest->has("captureTarget")) fail(invalid);
    }
    if (mode == "selected-app" && !hasTarget) fail(invalid);
    if (untimed) *untimed = !timed;

    if (!withEntry || !timed) {
        JSObject manifestObject = std::move(*file.value.object());
        return ManifestSnapshot{
            std::string(meetingId), std::move(directory), std::move(file), std::move(manifestObject), {}};
    }

    JSObject entry{{"id", JSValue(meetingId)}, {"title", JSValue(*title)}, {"captureMode", JSValue(mode)}};
    const std::string* origin = manifest->stringMember("titleOrigin");
    entry.set("titleOrigin", JSValue(isOrigin(origin) ? *origin : std::string("unknown")));
    if (const JSValue* revision = manifest->get("titleRevision")) {
        if (const auto accepted = titleRevision(revision)) entry.set("titleRevision", JSValue(*accepted));
    }
    entry.set("startedAt", *startedAt);
    const std::string* endedText = JSValue::stringOf(endedAt);
    entry.set("endedAt", endedText ? JSValue(*endedText) : JSValue(nullptr));
    JSValue duration(nullptr);
    if (endedText) {
        const auto start = JSText::epochMs(*startedAt->string());
        const auto end = JSText::epochMs(*endedText);
        if (start && end) duration = JSValue(std::max<std::int64_t>(0, *end - *start));
    }
    entry.set("durationMs", std::move(duration));
    // A stop cut short while finalizing left the recording as open as one under way.
    entry.set("recordingStatus", JSValue(*status == "finalizing" ? std::string("recording") : *status));

    // Nothing reads the snapshot's parsed value again: the object moves out of it.
    JSObject manifestObject = std::move(*file.value.object());
    return ManifestSnapshot{std::string(meetingId), std::move(directory), std::move(file), std::move(manifestObject),
                            std::move(entry)};
}

JSObject MeetingLibraryStore::readDetail(const ManifestSnapshot& saved) const {
    return readDetailOf(saved, saved.entry, true);
}

JSObject MeetingLibraryStore::readDetailOf(const ManifestSnapshot& saved, JSObject detail, bool whole,
                                           TranscriptLook* look, std::int32_t rootFolder,
                                           const FileBytes* transcript) const {
    if (whole) {
        std::optional<FileBytes> file;
        std::exception_ptr failure;
        try {
            file = transcript ? *transcript
                              : readMeetingBytes(saved.directory, saved.id, "transcript.json", maximumTranscriptBytes,
                                                 rootFolder);
        } catch (...) {
            failure = std::current_exception();
        }
        return wholeDetail(saved, std::move(detail), file ? &*file : nullptr, failure, look);
    }
    std::optional<SavedTranscriptSummary> summary;
    std::optional<CoreFileMetadata> readLook;
    bool leftOpen = false;
    try {
        // A list entry needs only the summary: read in place where the
        // reader can decide, else from the whole value.
        const FileBytes file = transcript ? *transcript
                                          : readMeetingBytes(saved.directory, saved.id, "transcript.json",
                                                             maximumTranscriptBytes, rootFolder);
        readLook = file.metadata;
        summary = SavedTranscriptSummary::scan(file.text());
        if (!summary) {
            // What the reader in place refuses is parsed whole anyway; a
            // transcript that still says "recording", or that does not
            // parse, may be one a stop left open.
            leftOpen = true;
            JSValue value = JSValue::parse(file.text());
            leftOpen = JSValue::isText(value["status"], "recording");
            summary = SavedTranscriptSummary::of(SavedTranscript::parse(std::move(value)));
        }
        if (summary->sessionId != saved.id) throw MeetingLibraryError::generic();
        if (look) *look = TranscriptLook{true, false, false, file.metadata};
    } catch (...) {
        const bool missing = markTranscriptUnavailable(detail);
        if (look) {
            look->missing = missing;
            look->leftOpen = leftOpen;
            if (readLook) look->metadata = *readLook;
        }
        return detail;
    }
    // A list entry: the detail less its detail-only members.
    const bool recorded = JSValue::isText(detail.get("recordingStatus"), "completed");
    const bool completed = recorded && !summary->incomplete && summary->allFinal;
    detail.set("transcriptStatus", JSValue(completed ? "completed" : "incomplete"));
    detail.set("segmentCount", JSValue(summary->spokenSegments));
    return detail;
}

JSObject MeetingLibraryStore::wholeDetail(const ManifestSnapshot& saved, JSObject detail, const FileBytes* file,
                                          std::exception_ptr failure, TranscriptLook* look, bool withDigest) const {
    std::string digest;
    JSValue transcript;
    try {
        if (failure) std::rethrow_exception(failure);
        const std::string_view text = JSValue::decodedBytes(file->text());
        transcript = SavedTranscript::parse(JSValue::parse(text));
        const std::string* session = transcript.stringMember("sessionId");
        if (!transcript.object() || !session || *session != saved.id) throw MeetingLibraryError::generic();
        if (withDigest) digest = CoreSHA256::hex(text);
        if (look) *look = TranscriptLook{true, false, false, file->metadata};
    } catch (...) {
        const bool missing = markTranscriptUnavailable(detail);
        if (look) look->missing = missing;
        detail.set("transcript", JSValue(nullptr));
        // The record of final lines beside an ended manifest: a settling
        // changed the folder and left the transcript, so it says nothing of
        // the files.
        const bool settled =
            !missing && JSValue::isText(detail.get("recordingStatus"), "interrupted") && recordLeft(saved.directory);
        detail.set("transcriptMessage",
                   JSValue(missing   ? "No saved transcript is available for this recording."
                           : settled ? "The saved transcript could not be read or validated. The recording is "
                                       "still available."
                                     : "The saved transcript could not be read or validated. The recording is still "
                                       "available; its files were not changed."));
        return detail;
    }
    const bool recorded = JSValue::isText(detail.get("recordingStatus"), "completed");
    const bool completed =
        recorded && !JSValue::isText(transcript["status"], "incomplete") && allSegmentsFinal(&transcript);
    const std::string status = completed ? "completed" : "incomplete";
    const std::size_t spoken = SavedTranscript::spokenSegmentCount(&transcript);
    std::string notes;
    const auto note = [&](std::string_view text) {
        if (!notes.empty()) notes.push_back(' ');
        notes.append(text);
    };
    const bool hasMessage = !JSValue::stringOr(transcript["message"], "").empty();
    if (hasMessage) note(*transcript["message"]->string());
    if (spoken == 0) note("No finalized transcript text is available for a meeting brief.");
    if (!hasMessage && !completed) note("This transcript is incomplete; only finalized text can be used for a brief.");
    transcript.object()->set("status", JSValue(status));
    if (withDigest) detail.set("transcriptSha256", JSValue(std::move(digest)));
    detail.set("transcriptStatus", JSValue(status));
    detail.set("segmentCount", JSValue(spoken));
    detail.set("transcript", std::move(transcript));
    if (!notes.empty()) detail.set("transcriptMessage", JSValue(JSText::prefix(notes, 4096)));
    return detail;
}

JSObject MeetingLibraryStore::detail(JSValue revision, const ManifestSnapshot& saved,
                                     const std::optional<JSValue::Array>& revisions,
                                     const std::optional<std::string>& transcriptSha256) const {
    const bool complete = JSValue::isText(revision["status"], "completed") &&
                          JSValue::isText(saved.entry.get("recordingStatus"), "completed");
    const JSValue* kind = revision["kind"];
    std::string operation = "retranscription";
    if (JSValue::isText(kind, "manual-correction")) operation = "text-edit";
    if (JSValue::isText(kind, "echo-reconciliation")) operation = "deduplication";
    const JSValue* base = revision["base"];
    JSValue::Array parents;
    if (kind && !(kind->string() && kind->string()->empty())) {
        const std::string* baseId = base ? base->stringMember("transcriptRevisionId") : nullptr;
        JSObject link{{"kind", JSValue("text")}, {"id", JSValue(baseId ? *baseId : "original:" + saved.id)}};
        if (const JSValue* sha = base ? (*base)["transcriptSha256"] : nullptr) link.set("sha256", *sha);
        parents.emplace_back(std::move(link));
    }
    JSObject out = saved.entry;
    if (const JSValue* id = revision["id"]) out.set("transcriptRevisionId", *id);
    JSObject source;
    if (const JSValue* createdAt = revision["createdAt"]) source.set("createdAt", *createdAt);
    source.set("operation", JSValue(operation));
    source.set("parents", JSValue(std::move(parents)));
    out.set("transcriptSource", JSValue(std::move(source)));
    JSObject* members = revision.object();
    JSValue* transcript = members ? members->get("transcript") : nullptr;
    const bool hasTranscript = transcript && transcript->object();
    if (hasTranscript) {
        out.set("transcriptSha256",
                JSValue(transcriptSha256 ? *transcriptSha256 : CoreSHA256::hexOfCompact(*transcript)));
    }
    if (revisions) out.set("transcriptRevisions", JSValue(*revisions));
    if (JSValue::numberOf(revision["schemaVersion"]) == 3) {
        const JSValue* links = revision["links"];
        JSObject reconciliation{
            {"suppressedSegments", JSValue(links && links->array() ? links->array()->size() : std::size_t{0})}};
        const JSValue* baseId = base ? (*base)["transcriptRevisionId"] : nullptr;
        if (!JSValue::stringOr(baseId, "").empty()) reconciliation.set("baseTranscriptRevisionId", *baseId);
        out.set("transcriptReconciliation", JSValue(std::move(reconciliation)));
    }
    const std::string status = !hasTranscript ? "unavailable" : complete ? "completed" : "incomplete";
    out.set("transcriptStatus", JSValue(status));
    if (const JSValue* count = revision["segmentCount"]) out.set("segmentCount", *count);
    // Read before the transcript moves into the detail.
    std::optional<JSValue> transcriptMessage;
    if (hasTranscript && !JSValue::stringOr((*transcript)["message"], "").empty())
        transcriptMessage = *(*transcript)["message"];
    if (hasTranscript) {
        // Taken over, not copied: a copy of shared members would copy the
        // list of segments to change the status.
        JSObject taken = std::move(*transcript->object());
        taken.set("status", JSValue(status));
        out.set("transcript", JSValue(std::move(taken)));
    } else {
        out.set("transcript", JSValue(nullptr));
    }
    if (!JSValue::stringOr(revision["message"], "").empty()) {
        out.set("transcriptMessage", *revision["message"]);
    } else if (transcriptMessage) {
        out.set("transcriptMessage", std::move(*transcriptMessage));
    } else if (JSValue::numberOf(revision["segmentCount"]) == 0) {
        out.set("transcriptMessage", JSValue("No finalized transcript text is available in this revision. The original "
                                             "transcript and recording are unchanged."));
    }
    return out;
}

}  // namespace orvane
