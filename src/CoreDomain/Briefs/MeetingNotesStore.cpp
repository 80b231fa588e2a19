#include "CoreDomain/Briefs/MeetingNotesStore.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <span>

#include "CoreDomain/CoreFileClosing.hpp"
#include "CoreDomain/CoreFileError.hpp"
#include "CoreDomain/CoreIdentifier.hpp"
#include "CoreDomain/Transcripts/TranscriptRevisionStore.hpp"
#include "CoreJS/JSONParseError.hpp"
#include "CoreJS/JSText.hpp"

namespace orvane {

namespace {

constexpr const char* outsideLibrary = "Choose a recording inside the Orvane library.";

[[noreturn]] void refuseNotes(const char* message) { throw MeetingNotesError(message); }

std::int64_t wallClockMs() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    return static_cast<std::int64_t>(std::floor(std::chrono::duration<double>(since).count() * 1000.0));
}

std::span<const std::uint8_t> bytesOf(const std::string& text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

MeetingNotesStore::MeetingNotesStore(std::string rootDirectory, const CoreDirectoryFileSystem& fileSystem,
                                     std::shared_ptr<TranscriptRevisionStore> revisions,
                                     std::shared_ptr<MeetingLibraryStore> library, Clock now, MakeID makeID)
    : rootDirectory_(std::move(rootDirectory)),
      fileSystem_(fileSystem),
      revisions_(std::move(revisions)),
      library_(std::move(library)),
      now_(now ? std::move(now) : Clock(wallClockMs)),
      makeID_(makeID ? std::move(makeID) : MakeID(makeUUID)) {}

std::string MeetingNotesStore::join(std::initializer_list<std::string_view> parts) {
    if (parts.size() == 0) return "";
    auto part = parts.begin();
    std::string joined(*part);
    for (++part; part != parts.end(); ++part) joined = TranscriptRevisionStore::join({joined, *part});
    return joined;
}

std::string MeetingNotesStore::meetingDirectory(std::string_view meetingId) const {
    if (!JSText::isUUID(meetingId)) refuseNotes("Invalid recording or summary identifier.");
    const std::string meetingPath = join({rootDirectory_, meetingId});
    const CoreFileMetadata metadata = fileSystem_.metadata(meetingPath);
    const std::string root = fileSystem_.canonicalPath(rootDirectory_);
    if (!metadata.isDirectory()) refuseNotes(outsideLibrary);
    if (fileSystem_.canonicalPath(meetingPath) != join({root, meetingId})) refuseNotes(outsideLibrary);
    return meetingPath;
}

std::string MeetingNotesStore::notesDirectory(std::string_view meetingId, bool create) const {
    const std::string meetingPath = meetingDirectory(meetingId);
    const std::string notesPath = join({meetingPath, "notes"});
    if (create) {
        try {
            fileSystem_.createDirectory(notesPath);
        } catch (const CoreFileError& error) {
            if (error != CoreFileError(CoreFileError::exists)) throw;
        }
        // The meeting folder's entry for "notes" is durable before any
        // summary is written into it, also when the folder existed.
        const std::int32_t folder = fileSystem_.openRead(meetingPath);
        try {
            fileSystem_.sync(folder);
        } catch (...) {
            closeQuietly(fileSystem_, folder);
            throw;
        }
        closeQuietly(fileSystem_, folder);
    }
    const CoreFileMetadata metadata = fileSystem_.metadata(notesPath);
    if (!metadata.isDirectory() ||
        fileSystem_.canonicalPath(notesPath) != join({fileSystem_.canonicalPath(meetingPath), "notes"})) {
        refuseNotes("The meeting notes directory is not a regular local directory.");
    }
    return notesPath;
}

MeetingNotesStore::ReadResult MeetingNotesStore::readJSON(const std::string& path, std::int64_t maximumBytes) const {
    const CoreFileMetadata before = fileSystem_.metadata(path);
    if (!before.isRegular() || before.size > maximumBytes) refuseNotes("The local meeting file is not a bounded regular file.");
    const std::int32_t descriptor = fileSystem_.openRead(path);
    try {
        const CoreFileMetadata opened = fileSystem_.metadata(descriptor);
        if (!opened.isRegular() || opened.device != before.device || opened.inode != before.inode ||
            opened.size > maximumBytes) {
            refuseNotes("The local meeting file is invalid or too large.");
        }
        const std::vector<std::uint8_t> bytes =
            fileSystem_.read(descriptor, std::min(maximumBytes + 1, opened.size + 1));
        const CoreFileMetadata after = fileSystem_.metadata(descriptor);
        if (static_cast<std::int64_t>(bytes.size()) != opened.size || after.size != opened.size ||
            after.modifiedMs != opened.modifiedMs) {
            refuseNotes("The local meeting file changed while being read.");
        }
        const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        ReadResult result;
        try {
            result.value = JSValue::parse(text);
        } catch (const JSONParseError&) {
            refuseNotes("The local meeting file contains invalid JSON.");
        }
        result.raw = std::string(JSValue::decodedBytes(text));
        closeQuietly(fileSystem_, descriptor);
        return result;
    } catch (...) {
        closeQuietly(fileSystem_, descriptor);
        throw;
    }
}

void MeetingNotesStore::writeExclusive(const std::string& path, const JSValue& record) const {
    std::string text = record.pretty();
    text += '\n';
    if (static_cast<std::int64_t>(text.size()) > maximumFileBytes)
        refuseNotes("The saved summary exceeds the supported file size. Existing files were kept.");
    const std::int32_t descriptor = fileSystem_.createExclusive(path);
    bool closing = false;
    try {
        fileSystem_.write(descriptor, bytesOf(text));
        fileSystem_.sync(descriptor);
        closing = true;
        fileSystem_.close(descriptor);
    } catch (...) {
        // A descriptor whose close failed is released all the same; closing
        // it again could close a descriptor another thread has just opened.
        if (!closing) closeQuietly(fileSystem_, descriptor);
        try {
            fileSystem_.remove(path);
        } catch (...) {
        }
        throw;
    }
}

void MeetingNotesStore::syncFolderOf(const std::string& path) const {
    const std::size_t slash = path.rfind('/');
    const std::string folderPath = slash == 0 ? "/" : path.substr(0, slash);
    const std::int32_t folder = fileSystem_.openRead(folderPath);
    try {
        fileSystem_.sync(folder);
    } catch (...) {
        closeQuietly(fileSystem_, folder);
        throw;
    }
    closeQuietly(fileSystem_, folder);
}

void MeetingNotesStore::createNew(const std::string& path, const JSValue& record) const {
    writeExclusive(path, record);
    syncFolderOf(path);
}

void MeetingNotesStore::writeAtomic(const std::string& path, const JSValue& record,
                                    const std::function<void()>& requireActive) const {
    const std::string temporary = path + "." + makeID_() + ".tmp";
    writeExclusive(temporary, record);
    try {
        if (requireActive) requireActive();
        fileSystem_.rename(temporary, path);
    } catch (...) {
        try {
            fileSystem_.remove(temporary);
        } catch (...) {
        }
        throw;
    }
    syncFolderOf(path);
}

}  // namespace orvane
