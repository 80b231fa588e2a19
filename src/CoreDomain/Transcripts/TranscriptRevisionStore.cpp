#include "CoreDomain/Transcripts/TranscriptRevisionStore.hpp"

#include <algorithm>

#include "CoreDomain/CoreFileError.hpp"
#include "CoreDomain/CoreSHA256.hpp"
#include "CoreDomain/Transcripts/SavedTranscript.hpp"
#include "CoreDomain/Transcripts/TranscriptCorrections.hpp"
#include "CoreDomain/Transcripts/TranscriptDataError.hpp"
#include "CoreDomain/Transcripts/TranscriptEcho.hpp"
#include "CoreDomain/Transcripts/TranscriptRevisions.hpp"
#include "CoreDomain/Transcripts/TranscriptValues.hpp"
#include "CoreJS/JSText.hpp"

namespace orvane {
namespace revision_store_detail {

using Error = TranscriptRevisionStoreError;

constexpr const char* kBoundedFile = "The transcript revision file must be a bounded regular file, not a link.";
constexpr const char* kManifestInvalid = "The saved meeting manifest is invalid.";
constexpr const char* kUnavailable = "This transcript revision is unavailable.";
constexpr const char* kDirectoryLimit = "This meeting exceeds the supported transcript revision directory limit.";
constexpr int kMaximumDepth = 32;

// The same file: device, inode, size and both times.
bool sameFile(const CoreFileMetadata& a, const CoreFileMetadata& b) {
    return a.device == b.device && a.inode == b.inode && a.size == b.size && a.modifiedMs == b.modifiedMs &&
           a.changedMs == b.changedMs;
}

bool isRevisionName(std::string_view name) {
    constexpr std::string_view suffix = ".json";
    return name.size() > suffix.size() && name.substr(name.size() - suffix.size()) == suffix &&
           JSText::isUUID(name.substr(0, name.size() - suffix.size()));
}

std::span<const std::uint8_t> bytesOf(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

const std::string* textMember(const JSValue& value, std::string_view key) {
    const JSValue* member = value[key];
    return member ? member->string() : nullptr;
}

}  // namespace revision_store_detail

using revision_store_detail::Error;

TranscriptRevisionStore::TranscriptRevisionStore(std::string rootDirectory, const CoreDirectoryFileSystem& fileSystem,
                                                 Clock now, MakeID makeID)
    : rootDirectory_(std::move(rootDirectory)), fileSystem_(fileSystem), now_(std::move(now)), makeID_(std::move(makeID)) {
    if (rootDirectory_.empty() || rootDirectory_[0] != '/') {
        throw Error("The transcript revision directory must be absolute.");
    }
}

template <typename Body>
auto TranscriptRevisionStore::guarded(Body&& body) -> decltype(body()) {
    std::lock_guard hold(lock_);
    try {
        return body();
    } catch (const TranscriptRevisionStoreError&) {
        throw;
    } catch (...) {
        throw Error::generic();
    }
}

// --- static helpers ---

std::string TranscriptRevisionStore::join(const std::vector<std::string>& parts) {
    std::string joined;
    for (const auto& part : parts) {
        if (part.empty()) continue;
        if (!joined.empty()) joined.push_back('/');
        joined += part;
    }
    const bool absolute = !joined.empty() && joined[0] == '/';
    std::vector<std::string_view> stack;
    std::string_view rest(joined);
    while (!rest.empty()) {
        const auto slash = rest.find('/');
        const std::string_view piece = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        if (piece.empty() || piece == ".") continue;
        if (piece == "..") {
            if (!stack.empty() && stack.back() != "..") {
                stack.pop_back();
            } else if (!absolute) {
                stack.push_back(piece);
            }
            continue;
        }
        stack.push_back(piece);
    }
    std::string out = absolute ? "/" : "";
    for (std::size_t i = 0; i < stack.size(); ++i) {
        if (i) out.push_back('/');
        out.append(stack[i]);
    }
    return out.empty() ? "." : out;
}

std::string TranscriptRevisionStore::join(std::initializer_list<std::string_view> parts) {
    std::vector<std::string> list;
    list.reserve(parts.size());
    for (auto part : parts) list.emplace_back(part);
    return join(list);
}

void TranscriptRevisionStore::requireCompleted(const JSValue& manifest) {
    if (!manifest.object()) throw Error(revision_store_detail::kManifestInvalid);
    if (!transcript_detail::isString(manifest["status"], "completed") || !JSText::isISODate(manifest["endedAt"])) {
        throw Error("Only a completed recording can create a transcript version. Stop and save the recording first.");
    }
}

std::string TranscriptRevisionStore::printed(const JSValue& value) {
    std::string out = value.pretty();
    out.push_back('\n');
    return out;
}

std::string TranscriptRevisionStore::sha256(std::string_view bytes) { return CoreSHA256::hex(bytes); }

// --- private readers ---

TranscriptRevisionStore::DirectorySnapshot TranscriptRevisionStore::readDirectory(const std::string& path) const {
    const CoreFileMetadata first = fileSystem_.metadata(path);
    if (!first.isDirectory()) throw Error("Transcript revisions require regular local directories, not links.");
    std::string canonical = fileSystem_.canonicalPath(path);
    const CoreFileMetadata second = fileSystem_.metadata(path);
    if (!second.isDirectory() || second.device != first.device || second.inode != first.inode) throw Error::changed();
    return DirectorySnapshot{path, std::move(canonical), second};
}

TranscriptRevisionStore::FileSnapshot TranscriptRevisionStore::readJSON(const std::string& path,
                                                                       std::int64_t maximumBytes) const {
    using revision_store_detail::sameFile;
    const CoreFileMetadata seen = fileSystem_.metadata(path);
    if (!seen.isRegular() || seen.links != 1 || seen.size > maximumBytes) throw Error(revision_store_detail::kBoundedFile);
    const std::int32_t descriptor = fileSystem_.openRead(path);
    std::vector<std::uint8_t> bytes;
    CoreFileMetadata after;
    try {
        const CoreFileMetadata opened = fileSystem_.metadata(descriptor);
        if (!opened.isRegular() || opened.links != 1 || !sameFile(opened, seen)) throw Error::changed();
        bytes = fileSystem_.read(descriptor, std::min(maximumBytes + 1, seen.size + 1));
        after = fileSystem_.metadata(descriptor);
        if (static_cast<std::int64_t>(bytes.size()) != seen.size || !sameFile(after, seen) || after.links != 1) {
            throw Error::changed();
        }
    } catch (...) {
        try {
            fileSystem_.close(descriptor);
        } catch (...) {
        }
        throw;
    }
    fileSystem_.close(descriptor);
    std::string raw(bytes.begin(), bytes.end());
    JSValue value = JSValue::parse(raw);
    if (raw.size() >= 3 && raw.compare(0, 3, "\xEF\xBB\xBF") == 0) raw.erase(0, 3);
    return FileSnapshot{std::move(raw), std::move(value), after};
}

TranscriptRevisionStore::MeetingSnapshot TranscriptRevisionStore::readMeeting(std::string_view meetingId) const {
    if (!JSText::isUUID(meetingId)) throw Error::generic();
    DirectorySnapshot root = readDirectory(rootDirectory_);
    DirectorySnapshot meeting = readDirectory(join({root.path, meetingId}));
    if (meeting.canonical != join({root.canonical, meetingId})) throw Error("Choose a meeting inside the Orvane library.");
    FileSnapshot manifest = readJSON(join({meeting.path, "manifest.json"}), maximumManifestBytes);
    const JSValue* version = manifest.value["schemaVersion"];
    const std::string* id = revision_store_detail::textMember(manifest.value, "id");
    const std::string* status = revision_store_detail::textMember(manifest.value, "status");
    if (!manifest.value.object() || !version || version->number() != 1.0 || !id || *id != meetingId || !status ||
        (*status != "completed" && *status != "recording" && *status != "interrupted")) {
        throw Error(revision_store_detail::kManifestInvalid);
    }
    return MeetingSnapshot{std::string(meetingId), std::move(root), std::move(meeting), std::move(manifest)};
}

std::optional<TranscriptRevisionStore::DirectorySnapshot> TranscriptRevisionStore::revisionDirectory(
    const MeetingSnapshot& meeting, bool create) const {
    const std::string path = join({meeting.meeting.path, "transcript-revisions"});
    if (create) {
        try {
            fileSystem_.createDirectory(path);
        } catch (const CoreFileError& error) {
            if (error.code() != CoreFileError::exists) throw;
        }
    }
    std::optional<DirectorySnapshot> folder;
    try {
        folder = readDirectory(path);
    } catch (const CoreFileError& error) {
        if (error.code() == CoreFileError::notFound && !create) return std::nullopt;
        throw;
    }
    if (folder->canonical != join({meeting.meeting.canonical, "transcript-revisions"})) {
        throw Error("Transcript revisions must be inside their meeting directory.");
    }
    assertMeetingUnchanged(meeting, false);
    return folder;
}

void TranscriptRevisionStore::assertDirectoryUnchanged(const DirectorySnapshot& folder) const {
    const DirectorySnapshot now = readDirectory(folder.path);
    if (now.canonical != folder.canonical || now.metadata.device != folder.metadata.device ||
        now.metadata.inode != folder.metadata.inode) {
        throw Error::changed();
    }
}

void TranscriptRevisionStore::assertMeetingUnchanged(const MeetingSnapshot& meeting, bool compareManifest) const {
    assertDirectoryUnchanged(meeting.root);
    assertDirectoryUnchanged(meeting.meeting);
    if (!compareManifest) return;
    const FileSnapshot manifest = readJSON(join({meeting.meeting.path, "manifest.json"}), maximumManifestBytes);
    if (manifest.raw != meeting.manifest.raw || !revision_store_detail::sameFile(manifest.metadata, meeting.manifest.metadata)) {
        throw Error::changed();
    }
    requireCompleted(manifest.value);
}

std::pair<JSValue, TranscriptRevisionStore::FileSnapshot> TranscriptRevisionStore::readRevision(
    const DirectorySnapshot& folder, std::string_view meetingId, std::string_view revisionId, int depth) const {
    if (depth > revision_store_detail::kMaximumDepth) throw Error::changed();
    if (!JSText::isUUID(revisionId)) throw Error::generic();
    FileSnapshot file = readJSON(join({folder.path, std::string(revisionId) + ".json"}), maximumFileBytes);
    JSValue revision = TranscriptRevisions::parse(file.value);
    const std::string* id = revision_store_detail::textMember(revision, "id");
    const std::string* meeting = revision_store_detail::textMember(revision, "meetingId");
    if (!id || *id != revisionId || !meeting || *meeting != meetingId) {
        throw Error("The transcript revision belongs to another meeting or revision.");
    }
    if (revision["schemaVersion"]->number() == 3.0) {
        const MeetingSnapshot again = readMeeting(meetingId);
        const JSValue& base = *revision["base"];
        std::optional<std::string> baseId;
        if (const std::string* text = revision_store_detail::textMember(base, "transcriptRevisionId")) baseId = *text;
        const CorrectionBase correctionBase = readCorrectionBase(again, baseId, depth + 1);
        const JSValue* audio = revision["audio"];
        TranscriptEcho::validateLineage(revision, correctionBase.transcript, baseId, correctionBase.transcriptSha256,
                                        audio ? *audio : JSValue(nullptr));
        assertCorrectionBaseUnchanged(correctionBase);
    }
    return {std::move(revision), std::move(file)};
}

TranscriptRevisionStore::CorrectionBase TranscriptRevisionStore::readCorrectionBase(
    const MeetingSnapshot& meeting, const std::optional<std::string>& revisionId, int depth) const {
    if (!revisionId) {
        std::string path = join({meeting.meeting.path, "transcript.json"});
        FileSnapshot file = readJSON(path, maximumFileBytes);
        JSValue transcript = SavedTranscript::parse(file.value);
        const std::string* session = revision_store_detail::textMember(transcript, "sessionId");
        if (!session || *session != meeting.id) throw Error("The saved transcript belongs to another meeting.");
        std::string digest = sha256(file.raw);
        return CorrectionBase{std::move(transcript), std::move(digest), std::move(file), std::move(path),
                              std::nullopt, std::nullopt, std::nullopt};
    }
    std::optional<DirectorySnapshot> folder = revisionDirectory(meeting, false);
    if (!folder) throw Error(revision_store_detail::kUnavailable);
    auto [revision, file] = readRevision(*folder, meeting.id, *revisionId, depth);
    const JSValue* transcript = revision["transcript"];
    if (!transcript_detail::isString(revision["status"], "completed") || !transcript || transcript->isNull()) {
        throw Error("Choose a completed transcript revision to correct.");
    }
    std::optional<std::string> createdAt;
    if (const std::string* text = revision_store_detail::textMember(revision, "createdAt")) createdAt = *text;
    std::string digest = sha256(transcript->compact());
    std::string path = join({folder->path, *revisionId + ".json"});
    return CorrectionBase{*transcript, std::move(digest), std::move(file), std::move(path), revisionId, std::move(createdAt),
                          std::move(folder)};
}

void TranscriptRevisionStore::assertCorrectionBaseUnchanged(const CorrectionBase& base) const {
    const FileSnapshot now = readJSON(base.path, maximumFileBytes);
    if (now.raw != base.file.raw || !revision_store_detail::sameFile(now.metadata, base.file.metadata)) {
        throw Error::changed();
    }
}

void TranscriptRevisionStore::checkCapacity(const DirectorySnapshot& folder,
                                            const std::optional<std::string>& directoryLimitMessage) const {
    const std::vector<std::string> names = fileSystem_.entries(folder.path);
    std::size_t revisions = 0;
    for (std::size_t index = 0; index < names.size(); ++index) {
        if (index == 2'000) {
            if (directoryLimitMessage) throw Error(*directoryLimitMessage);
            throw Error::changed();
        }
        if (revision_store_detail::isRevisionName(names[index]) && ++revisions > 999) {
            throw Error("This meeting has reached the supported transcript revision limit.");
        }
    }
}

std::string TranscriptRevisionStore::writeTemporary(const DirectorySnapshot& folder, const JSValue& revision) const {
    const std::string bytes = printed(revision);
    if (static_cast<std::int64_t>(bytes.size()) > maximumFileBytes) {
        throw Error("The transcript revision exceeds its storage limit.");
    }
    const std::string path = join({folder.path, ".revision-" + makeID_() + ".tmp"});
    assertDirectoryUnchanged(folder);
    const std::int32_t descriptor = fileSystem_.createExclusive(path);
    bool open = true;
    try {
        fileSystem_.write(descriptor, revision_store_detail::bytesOf(bytes));
        fileSystem_.sync(descriptor);
        open = false;
        fileSystem_.close(descriptor);
        assertDirectoryUnchanged(folder);
    } catch (...) {
        if (open) {
            try {
                fileSystem_.close(descriptor);
            } catch (...) {
            }
        }
        try {
            fileSystem_.remove(path);
        } catch (...) {
        }
        throw;
    }
    return path;
}

// --- public operations ---

TranscriptRevisionStore::Listing TranscriptRevisionStore::list(std::string_view meetingId) {
    return guarded([&] {
        const MeetingSnapshot meeting = readMeeting(meetingId);
        const std::optional<DirectorySnapshot> folder = revisionDirectory(meeting, false);
        Listing listing;
        if (!folder) return listing;
        const std::vector<std::string> names = fileSystem_.entries(folder->path);
        std::int64_t files = 0;
        for (std::size_t index = 0; index < names.size(); ++index) {
            if (index == 2'000) throw Error(revision_store_detail::kDirectoryLimit);
            const std::string& name = names[index];
            if (!revision_store_detail::isRevisionName(name)) continue;
            try {
                if (!fileSystem_.metadata(join({folder->path, name})).isRegular()) {
                    ++listing.unreadable;
                    continue;
                }
            } catch (...) {
                ++listing.unreadable;
                continue;
            }
            if (++files == 1'001) throw Error("This meeting exceeds the supported transcript revision limit.");
            try {
                auto [revision, file] = readRevision(*folder, meetingId, name.substr(0, name.size() - 5), 0);
                listing.revisions.push_back(TranscriptRevisions::summarize(TranscriptRevisions::recoverInterrupted(revision)));
            } catch (...) {
                ++listing.unreadable;
            }
        }
        assertMeetingUnchanged(meeting, false);
        assertDirectoryUnchanged(*folder);
        const auto text = [](const JSValue& summary, std::string_view key) -> std::string_view {
            const std::string* value = revision_store_detail::textMember(summary, key);
            return value ? std::string_view(*value) : std::string_view();
        };
        std::stable_sort(listing.revisions.begin(), listing.revisions.end(), [&](const JSValue& a, const JSValue& b) {
            const int byTime = JSText::localeCompare(text(b, "createdAt"), text(a, "createdAt"));
            if (byTime != 0) return byTime < 0;
            return JSText::localeCompare(text(a, "id"), text(b, "id")) < 0;
        });
        return listing;
    });
}

JSValue TranscriptRevisionStore::get(std::string_view meetingId, std::string_view revisionId) {
    return guarded([&] {
        if (!JSText::isUUID(revisionId)) throw Error::generic();
        const MeetingSnapshot meeting = readMeeting(meetingId);
        const std::optional<DirectorySnapshot> folder = revisionDirectory(meeting, false);
        if (!folder) throw Error(revision_store_detail::kUnavailable);
        auto [revision, file] = readRevision(*folder, meetingId, revisionId, 0);
        assertMeetingUnchanged(meeting, false);
        assertDirectoryUnchanged(*folder);
        return TranscriptRevisions::recoverInterrupted(revision);
    });
}

JSValue TranscriptRevisionStore::correct(std::string_view meetingId, const std::optional<std::string>& transcriptRevisionId,
                                         std::string_view transcriptSha256, const JSValue& corrections) {
    return guarded([&] {
        const MeetingSnapshot meeting = readMeeting(meetingId);
        requireCompleted(meeting.manifest.value);
        if (!JSText::isSHA256(transcriptSha256)) throw Error("Reload the meeting before correcting its transcript.");
        if (transcriptRevisionId && !JSText::isUUID(*transcriptRevisionId)) throw Error::generic();
        JSValue::Array records;
        try {
            records = TranscriptCorrections::parse(corrections);
        } catch (const TranscriptDataError& error) {
            throw Error(error.message());
        }
        const CorrectionBase base = readCorrectionBase(meeting, transcriptRevisionId, 0);
        if (base.transcriptSha256 != transcriptSha256) throw Error::changed();
        JSValue corrected;
        try {
            corrected = TranscriptCorrections::apply(base.transcript, JSValue(records));
        } catch (const TranscriptDataError& error) {
            throw Error(error.message());
        }

        std::int64_t createdAt = now_();
        if (base.revisionCreatedAt) {
            if (const auto baseMs = JSText::epochMs(*base.revisionCreatedAt)) createdAt = std::max(createdAt, *baseMs + 1);
        }
        JSObject baseObject;
        if (transcriptRevisionId) baseObject.set("transcriptRevisionId", JSValue(*transcriptRevisionId));
        baseObject.set("transcriptSha256", JSValue(transcriptSha256));
        const std::size_t spoken = SavedTranscript::spokenSegmentCount(&corrected);
        const JSValue* providerId = corrected["providerId"];
        const JSValue* locale = corrected["locale"];
        const JSValue built(JSObject{{"schemaVersion", JSValue(2)},
                                     {"kind", JSValue("manual-correction")},
                                     {"id", JSValue(makeID_())},
                                     {"meetingId", JSValue(meetingId)},
                                     {"createdAt", JSValue(JSText::iso(createdAt))},
                                     {"providerId", *providerId},
                                     {"locale", *locale},
                                     {"status", JSValue("completed")},
                                     {"segmentCount", JSValue(spoken)},
                                     {"correctionCount", JSValue(records.size())},
                                     {"base", JSValue(std::move(baseObject))},
                                     {"transcript", std::move(corrected)}});
        const JSValue revision = TranscriptRevisions::parse(built);
        if (revision["schemaVersion"]->number() != 2.0) throw Error::changed();

        const DirectorySnapshot folder = base.directory ? *base.directory : *revisionDirectory(meeting, true);
        checkCapacity(folder, std::string(revision_store_detail::kDirectoryLimit));
        const std::string path = join({folder.path, *revision["id"]->string() + ".json"});
        const std::string temporary = writeTemporary(folder, revision);
        try {
            assertMeetingUnchanged(meeting, true);
            assertCorrectionBaseUnchanged(base);
            fileSystem_.link(temporary, path);
        } catch (...) {
            try {
                fileSystem_.remove(temporary);
            } catch (...) {
            }
            throw;
        }
        try {
            fileSystem_.remove(temporary);
        } catch (...) {
        }
        try {
            const FileSnapshot published = readJSON(path, maximumFileBytes);
            if (published.raw != printed(revision)) throw Error::changed();
            assertDirectoryUnchanged(folder);
            assertMeetingUnchanged(meeting, true);
        } catch (...) {
            throw Error::changed();
        }
        return revision;
    });
}

}  // namespace orvane
