#pragma once

#include <algorithm>
#include <concepts>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "CoreDomain/Ports/CoreDurableFile.hpp"
#include "CoreDomain/Ports/CoreFileClosing.hpp"
#include "CoreDomain/Ports/CoreFileError.hpp"
#include "CoreDomain/Ports/CoreFileMetadata.hpp"
#include "CoreDomain/Ports/CoreFileReread.hpp"
#include "CoreDomain/Ports/CoreFileSystem.hpp"
#include "CoreDomain/Errors/CoreRPCFailure.hpp"
#include "CoreDomain/Ports/CoreTemporaryFile.hpp"
#include "CoreDomain/Transcripts/TranscriptRevisionStore.hpp"
#include "CoreJS/JSValue.hpp"

namespace orvane {

// The failure types of side-file owners: an RPC failure made from a message.
template <typename Failure>
concept MeetingRecordFailure =
    std::derived_from<Failure, CoreRPCFailure> && std::constructible_from<Failure, std::string>;

// The four texts an owner gives for the refusals of its side file.
struct MeetingFileMessages {
    std::string changed;
    std::string invalidManifest;
    std::string linkedFolder;
    std::string unboundedFile;
};

// The checked reader and atomic writer of one JSON side file directly inside a
// meeting folder. Every folder from "/" down to the meeting, the manifest and
// the side file are looked at again around each step, and any change is
// refused; a replacement is a temporary sibling renamed over the target. It
// takes no lock: owners hold the library store's lock around each operation.
// File-system and JSON failures pass unchanged; refusals are `Failure`s.
template <MeetingRecordFailure Failure>
class MeetingMetadataFile {
public:
    struct DirectorySnapshot {
        std::string path;
        std::string canonical;
        CoreFileMetadata metadata;
    };
    struct FileSnapshot {
        std::vector<std::uint8_t> bytes;  // as read: kept, not copied into a text
        JSValue value;
        CoreFileMetadata metadata;

        // Without a leading byte-order mark.
        std::string_view raw() const {
            return JSValue::decodedBytes(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        }
    };
    struct MeetingSnapshot {
        std::vector<DirectorySnapshot> directories;  // "/" first, the meeting folder last
        FileSnapshot manifest;
    };

    static constexpr std::int64_t maximumManifestBytes = 1'048'576;

    MeetingMetadataFile(std::string rootDirectory, const CoreDirectoryFileSystem& fileSystem, std::string filename,
                        std::string temporaryPrefix, std::int64_t maximumBytes, MeetingFileMessages messages,
                        std::function<std::string()> makeID)
        : rootDirectory_(std::move(rootDirectory)),
          fileSystem_(fileSystem),
          filename_(std::move(filename)),
          temporaryPrefix_(std::move(temporaryPrefix)),
          maximumBytes_(maximumBytes),
          messages_(std::move(messages)),
          makeID_(std::move(makeID)) {}

    static std::string join(std::initializer_list<std::string_view> parts) {
        if (parts.size() == 0) return "";
        auto part = parts.begin();
        std::string joined(*part);
        for (++part; part != parts.end(); ++part) joined = TranscriptRevisionStore::join({joined, *part});
        return joined;
    }

    MeetingSnapshot readMeeting(std::string_view meetingId) const {
        const std::string meetingPath = join({rootDirectory_, meetingId});
        std::vector<std::string> chain{meetingPath};
        while (true) {
            const std::string& current = chain.back();
            const std::size_t slash = current.rfind('/');
            const std::string parent = slash == std::string::npos ? "." : slash == 0 ? "/" : current.substr(0, slash);
            if (parent == current) break;
            chain.push_back(parent);
        }
        MeetingSnapshot snapshot;
        for (auto path = chain.rbegin(); path != chain.rend(); ++path)
            snapshot.directories.push_back(readDirectory(*path));
        const std::size_t count = snapshot.directories.size();
        if (count < 2 ||
            snapshot.directories[count - 1].canonical != join({snapshot.directories[count - 2].canonical, meetingId})) {
            fail(messages_.changed);
        }
        snapshot.manifest = readJSON(join({meetingPath, "manifest.json"}), maximumManifestBytes);
        const JSValue& manifest = snapshot.manifest.value;
        const JSValue* version = manifest["schemaVersion"];
        const JSValue* id = manifest["id"];
        const JSValue* status = manifest["status"];
        const bool validStatus = status && status->string() &&
                                 (*status->string() == "recording" || *status->string() == "completed" ||
                                  *status->string() == "interrupted");
        if (!manifest.object() || !version || version->number() != 1.0 || !id || !id->string() ||
            *id->string() != meetingId || !validStatus) {
            fail(messages_.invalidManifest);
        }
        assertMeetingUnchanged(snapshot);
        return snapshot;
    }

    std::string path(const MeetingSnapshot& snapshot) const {
        return join({snapshot.directories.back().path, filename_});
    }

    std::optional<FileSnapshot> readOptional(const std::string& path) const {
        CoreFileMetadata first;
        try {
            first = fileSystem_.metadata(path);
        } catch (const CoreFileError& error) {
            if (error.code() == CoreFileError::notFound) return std::nullopt;
            throw;
        }
        FileSnapshot file = readJSON(path, maximumBytes_);
        // The read confirmed its bytes whenever its looks differed in times.
        if (!file.metadata.sameKindAndSize(first)) fail(messages_.changed);
        return file;
    }

    void assertDirectoriesUnchanged(const MeetingSnapshot& snapshot) const {
        for (const DirectorySnapshot& folder : snapshot.directories) {
            const DirectorySnapshot now = readDirectory(folder.path);
            if (now.canonical != folder.canonical || now.metadata.device != folder.metadata.device ||
                now.metadata.inode != folder.metadata.inode) {
                fail(messages_.changed);
            }
        }
    }

    void assertMeetingUnchanged(const MeetingSnapshot& snapshot) const {
        assertDirectoriesUnchanged(snapshot);
        const RawFile manifest =
            readRaw(join({snapshot.directories.back().path, "manifest.json"}), maximumManifestBytes);
        if (!manifest.metadata.sameKindAndSize(snapshot.manifest.metadata) ||
            manifest.raw() != snapshot.manifest.raw()) {
            fail(messages_.changed);
        }
    }

    // Identical raw bytes parse to the same value, so they are compared
    // unparsed; any other content is a change.
    void assertFileUnchanged(const std::string& path, const std::optional<FileSnapshot>& previous) const {
        CoreFileMetadata first;
        try {
            first = fileSystem_.metadata(path);
        } catch (const CoreFileError& error) {
            if (error.code() != CoreFileError::notFound) throw;
            if (previous) fail(messages_.changed);
            return;
        }
        if (!previous) fail(messages_.changed);
        const ComparedFile now = readCompared(path, maximumBytes_, previous->raw());
        if (!now.metadata.sameKindAndSize(first) || !now.same || !now.metadata.sameKindAndSize(previous->metadata)) {
            fail(messages_.changed);
        }
    }

    void writeAtomic(const MeetingSnapshot& snapshot, std::string_view payload,
                     const std::optional<FileSnapshot>& previous) const {
        const std::string target = path(snapshot);
        const DirectorySnapshot& meeting = snapshot.directories.back();
        CoreTemporaryFile::sweepOnce(fileSystem_, meeting.path);
        const std::string temporary = join({meeting.path, CoreTemporaryFile::name(temporaryPrefix_, makeID_())});
        assertMeetingUnchanged(snapshot);
        const std::int32_t descriptor = fileSystem_.createExclusive(temporary);
        bool open = true;
        std::optional<CoreFileMetadata> created;
        std::optional<CoreFileMetadata> written;
        try {
            created = fileSystem_.metadata(descriptor);
        } catch (...) {
            closeQuietly(fileSystem_, descriptor);
            throw;
        }
        try {
            if (!created->isRegular() || created->links != 1) fail(messages_.changed);
            fileSystem_.write(descriptor, std::span<const std::uint8_t>(
                                              reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()));
            fileSystem_.sync(descriptor);
            written = fileSystem_.metadata(descriptor);
            open = false;
            fileSystem_.close(descriptor);
            assertDirectoriesUnchanged(snapshot);
            // Parsed as well: a payload that is not JSON fails here, before the rename.
            const RawFile readBack = readRaw(temporary, maximumBytes_);
            JSValue::parse(readBack.raw());
            if (!readBack.metadata.sameKindAndSize(*written) || readBack.raw() != payload) fail(messages_.changed);
            assertMeetingUnchanged(snapshot);
            assertFileUnchanged(target, previous);
            assertDirectoriesUnchanged(snapshot);
            fileSystem_.rename(temporary, target);
        } catch (...) {
            if (open) closeQuietly(fileSystem_, descriptor);
            removeOwnTemporary(snapshot, temporary, written ? *written : *created, written.has_value());
            throw;
        }
        syncMeetingFolder(meeting, target);
        assertMeetingUnchanged(snapshot);
        // The payload parsed at its read-back; the rename changed the times,
        // and on some disks the number: the bytes in place tell.
        const ComparedFile placed = readCompared(target, maximumBytes_, payload);
        const bool ours = (placed.metadata.device == written->device && placed.metadata.inode == written->inode) ||
                          placed.metadata.sameKindAndSize(*written);
        if (!placed.same || !ours) fail(messages_.changed);
    }

private:
    [[noreturn]] static void fail(const std::string& message) { throw Failure(message); }

    // The file is in place: a folder the file system does not sync is logged,
    // not failed (CoreDurableFile's rule); another folder under the name fails.
    void syncMeetingFolder(const DirectorySnapshot& meeting, const std::string& target) const {
        std::int32_t folder = -1;
        try {
            folder = fileSystem_.openRead(meeting.path);
        } catch (const CoreFileError& error) {
            CoreDurableFile::folderNotSynced(meeting.path, target, error);
            return;
        }
        try {
            const CoreFileMetadata seen = fileSystem_.metadata(folder);
            if (seen.device != meeting.metadata.device || seen.inode != meeting.metadata.inode) fail(messages_.changed);
            try {
                fileSystem_.sync(folder);
            } catch (const CoreFileError& error) {
                CoreDurableFile::folderNotSynced(meeting.path, target, error);
            }
        } catch (...) {
            closeQuietly(fileSystem_, folder);
            throw;
        }
        closeQuietly(fileSystem_, folder);
    }

    static bool isLink(const CoreFileMetadata& metadata) { return (metadata.mode & 0xF000u) == 0xA000u; }

    // Removes the temporary file only while the folders are unchanged and the
    // name still holds the file this call created. Once written, its whole
    // look must match: a file made after ours was deleted may get our inode.
    void removeOwnTemporary(const MeetingSnapshot& snapshot, const std::string& temporary,
                            const CoreFileMetadata& identity, bool written) const {
        try {
            assertDirectoriesUnchanged(snapshot);
            const CoreFileMetadata now = fileSystem_.metadata(temporary);
            const bool ours =
                written ? now.sameFile(identity) : now.device == identity.device && now.inode == identity.inode;
            if (ours) fileSystem_.remove(temporary);
        } catch (...) {
        }
    }

    // "/var" and "/tmp" may be the links of systems that keep them under
    // "/private"; a real folder there is like any other.
    DirectorySnapshot readDirectory(const std::string& path) const {
        const CoreFileMetadata first = fileSystem_.metadata(path);
        const bool systemLink = (path == "/var" || path == "/tmp") && isLink(first);
        if (!systemLink && !first.isDirectory()) fail(messages_.linkedFolder);
        std::string canonical = fileSystem_.canonicalPath(path);
        if (systemLink && canonical != "/private" + path) fail(messages_.changed);
        const CoreFileMetadata second = fileSystem_.metadata(path);
        if (second.device != first.device || second.inode != first.inode || isLink(second) != isLink(first)) {
            fail(messages_.changed);
        }
        return DirectorySnapshot{path, std::move(canonical), second};
    }

    // The bytes as read: comparisons look at them in place rather than at a copy.
    struct RawFile {
        std::vector<std::uint8_t> bytes;
        CoreFileMetadata metadata;

        // Without a leading byte-order mark.
        std::string_view raw() const {
            return JSValue::decodedBytes(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        }
    };

    // A file compared with known bytes: its look after reading and whether,
    // without a leading byte-order mark, it held exactly those bytes.
    struct ComparedFile {
        CoreFileMetadata metadata;
        bool same = false;
    };
    // The piece a compared file is read in.
    static constexpr std::int64_t comparedPiece = std::int64_t{1} << 20;

    FileSnapshot readJSON(const std::string& path, std::int64_t maximumBytes) const {
        RawFile file = readRaw(path, maximumBytes);
        JSValue value = JSValue::parse(file.raw());
        return FileSnapshot{std::move(file.bytes), std::move(value), file.metadata};
    }

    // The checked reading steps of readJSON, without the parse. Looks that
    // differ in their times only are confirmed by one more read of the bytes.
    RawFile readRaw(const std::string& path, std::int64_t maximumBytes) const {
        const CoreFileMetadata first = fileSystem_.metadata(path);
        if (!first.isRegular() || first.links != 1 || first.size > maximumBytes) fail(messages_.unboundedFile);
        const std::int32_t descriptor = fileSystem_.openRead(path);
        std::vector<std::uint8_t> bytes;
        CoreFileMetadata after;
        bool steady = false;
        try {
            const CoreFileMetadata opened = fileSystem_.metadata(descriptor);
            if (!opened.isRegular() || opened.links != 1 || !opened.sameKindAndSize(first)) fail(messages_.changed);
            bytes = fileSystem_.read(descriptor, first.size + 1);
            after = fileSystem_.metadata(descriptor);
            if (static_cast<std::int64_t>(bytes.size()) != first.size || after.links != 1 ||
                !after.sameKindAndSize(opened)) {
                fail(messages_.changed);
            }
            const CoreFileMetadata last = fileSystem_.metadata(path);
            if (!last.sameKindAndSize(after)) fail(messages_.changed);
            steady = opened.sameFile(first) && after.sameFile(opened) && last.sameFile(after);
        } catch (...) {
            closeQuietly(fileSystem_, descriptor);
            throw;
        }
        closeQuietly(fileSystem_, descriptor);
        if (!steady && !CoreFileReread::sameBytes(
                           fileSystem_, [&] { return fileSystem_.openRead(path); }, after, bytes)) {
            fail(messages_.changed);
        }
        return RawFile{std::move(bytes), after};
    }

    // The checked reading steps of readRaw, the bytes compared piece by piece
    // with `expected` rather than kept: comparing a large file needs no copy.
    // Looks that differ in their times only compare the bytes once more.
    ComparedFile readCompared(const std::string& path, std::int64_t maximumBytes, std::string_view expected) const {
        bool steady = false;
        const ComparedFile compared = comparedPass(path, maximumBytes, expected, nullptr, steady);
        // Other bytes are a change whatever the times say.
        if (steady || !compared.same) return compared;
        return comparedPass(path, maximumBytes, expected, &compared.metadata, steady);
    }

    // One checked comparison; `steady` tells whether its looks agreed in
    // full. A pass after `earlier` must find the same file but for times.
    ComparedFile comparedPass(const std::string& path, std::int64_t maximumBytes, std::string_view expected,
                              const CoreFileMetadata* earlier, bool& steady) const {
        const CoreFileMetadata first = fileSystem_.metadata(path);
        if (!first.isRegular() || first.links != 1 || first.size > maximumBytes) fail(messages_.unboundedFile);
        if (earlier && !first.sameKindAndSize(*earlier)) fail(messages_.changed);
        const std::int32_t descriptor = fileSystem_.openRead(path);
        ComparedFile compared;
        try {
            const CoreFileMetadata opened = fileSystem_.metadata(descriptor);
            if (!opened.isRegular() || opened.links != 1 || !opened.sameKindAndSize(first)) fail(messages_.changed);
            std::int64_t size = 0;
            std::size_t matched = 0;
            bool same = true;
            // At most the size seen plus one byte, as readRaw reads.
            while (size <= first.size) {
                const std::vector<std::uint8_t> piece =
                    fileSystem_.read(descriptor, std::min(first.size + 1 - size, comparedPiece));
                if (piece.empty()) break;
                std::string_view text(reinterpret_cast<const char*>(piece.data()), piece.size());
                // A first piece holds the whole mark whenever the file does.
                if (size == 0) text = JSValue::decodedBytes(text);
                size += static_cast<std::int64_t>(piece.size());
                same =
                    same && text.size() <= expected.size() - matched && text == expected.substr(matched, text.size());
                if (same) matched += text.size();
            }
            compared.same = same && matched == expected.size();
            compared.metadata = fileSystem_.metadata(descriptor);
            if (size != first.size || compared.metadata.links != 1 || !compared.metadata.sameKindAndSize(opened)) {
                fail(messages_.changed);
            }
            const CoreFileMetadata last = fileSystem_.metadata(path);
            if (!last.sameKindAndSize(compared.metadata)) fail(messages_.changed);
            steady = opened.sameFile(first) && compared.metadata.sameFile(opened) && last.sameFile(compared.metadata);
        } catch (...) {
            closeQuietly(fileSystem_, descriptor);
            throw;
        }
        closeQuietly(fileSystem_, descriptor);
        return compared;
    }

    std::string rootDirectory_;
    const CoreDirectoryFileSystem& fileSystem_;
    std::string filename_;
    std::string temporaryPrefix_;
    std::int64_t maximumBytes_;
    MeetingFileMessages messages_;
    std::function<std::string()> makeID_;
};

}  // namespace orvane
