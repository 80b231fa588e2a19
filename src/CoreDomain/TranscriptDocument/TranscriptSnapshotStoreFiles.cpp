/*
 * Writes and reads the frozen snapshot files. A save projects the document from the compacted
 * enrichment, serialises both, names the file by the digest of that text and returns through load,
 * so a caller only gets back what was read from disk and proved. A load checks the open file, its
 * digest, its source and its schema, then projects the document again and compares. Both reach the
 * folder through directory(), which is asked again just before a name is placed or a view is
 * handed out.
 */
#include <cstdint>
#include "CoreDomain/Ports/LibraryTemporaryFolders.hpp"
#include "CoreDomain/Ports/CorePath.hpp"
#include "CoreDomain/Ports/CoreDurableFile.hpp"
#include "CoreDomain/Ports/CoreTemporaryFile.hpp"
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "CoreDomain/Shared/CoreIdentifier.hpp"
#include "CoreDomain/Shared/CoreSHA256.hpp"
#include "CoreDomain/SpeakerAttribution/SpeakerProvisionalNames.hpp"
#include "CoreDomain/TranscriptDocument/TranscriptDocumentReferences.hpp"
#include "CoreDomain/TranscriptDocument/TranscriptDocumentSchema.hpp"
#include "CoreDomain/TranscriptDocument/TranscriptSnapshotStore.hpp"
#include "CoreJS/JSText.hpp"

namespace orvane {

namespace {

constexpr const char* meetingUnavailable = "The meeting directory is unavailable.";
constexpr const char* changedWhileReading = "Transcript snapshot changed while reading.";

[[noreturn]] void refuse(const char* message) { throw TranscriptSnapshotError(message); }

// Borrows the text's storage without copying, so the text must outlive the span.
std::span<const std::uint8_t> bytesOf(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The mask keeps the file type bits of the mode: 0xA1FF is a symbolic link, 0x41ED (a directory)
// is not.
bool isSymbolicLink(const CoreFileMetadata& metadata) { return (metadata.mode & 0xF000u) == 0xA000u; }

// The id becomes a file name, so this also keeps separators and dots out of the path. Upper-case
// digits are refused because the id is later compared as text with a lower-case digest.
bool isSnapshotId(const std::string& id) {
    if (id.size() != 64) return false;
    for (const char c : id) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

// The reference points into `detail` and lasts only while that object is neither changed nor moved
// from.
const std::string& meetingIdOf(const JSObject& detail) {
    const std::string* text = detail.stringMember("id");
    if (!text) refuse("Invalid meeting identity.");
    return *text;
}

// Both absent, or both present and equal as ordered values.
bool sameSourceMember(const JSValue* a, const JSValue* b) {
    if (!a || !b) return !a && !b;
    return *a == *b;
}

// Every check that the snapshot was made for this detail's transcript.
void requireSource(const JSValue& snapshot, const JSObject& detail, const std::string& meetingId) {
    const JSValue* version = snapshot["schemaVersion"];
    const JSValue* meeting = snapshot["meetingId"];
    const JSValue* revision = detail.get("transcriptRevisionId");
    // save leaves out a revision that is not truthy, so a null one in the detail has to count as
    // absent here. The digest needs no such step: save stores it whenever the member exists.
    if (revision && revision->isNull()) revision = nullptr;
    const bool same = version && version->number() == 1.0 && meeting && meeting->string() &&
                      *meeting->string() == meetingId && sameSourceMember(snapshot["transcriptRevisionId"], revision) &&
                      sameSourceMember(snapshot["transcriptSha256"], detail.get("transcriptSha256")) &&
                      SpeakerProvisionalNames::isTruthy(detail.get("transcript"));
    if (!same) refuse("Transcript snapshot source is unavailable.");
}

}  // namespace

TranscriptSnapshotStore::TranscriptSnapshotStore(std::string root, const CoreDirectoryFileSystem& fileSystem)
    : root_(std::move(root)), fileSystem_(fileSystem) {}

std::string TranscriptSnapshotStore::sha256(std::span<const std::uint8_t> bytes) { return CoreSHA256::hex(bytes); }

// Holds no handle on the folder: the answer describes the moment of the call, which is why callers
// ask again before a step that depends on it.
std::string TranscriptSnapshotStore::directory(const std::string& meetingId, bool create) const {
    // A UUID contains no separator, so the id can be joined as a single path component.
    if (!JSText::isUUID(meetingId)) refuse("Invalid meeting identity.");
    if (root_.empty() || root_.front() != '/') refuse(meetingUnavailable);
    // Tested before canonicalPath, which would resolve the link and hide it. Only the root itself
    // may not be a link; links among its parents are resolved by the next line.
    if (isSymbolicLink(fileSystem_.metadata(root_))) refuse(meetingUnavailable);
    const std::string canonicalRoot = fileSystem_.canonicalPath(root_);
    const std::string meeting = CorePath::joined(canonicalRoot, meetingId);
    // A canonical path resolves to itself. If it no longer does, part of it was replaced by a link
    // since the line above.
    if (!fileSystem_.metadata(canonicalRoot).isDirectory() || fileSystem_.canonicalPath(canonicalRoot) != canonicalRoot)
        refuse(meetingUnavailable);
    // A link in place of the meeting folder is not a directory of its own.
    if (!fileSystem_.metadata(meeting).isDirectory() || fileSystem_.canonicalPath(meeting) != meeting)
        refuse(meetingUnavailable);
    const std::string folder = CorePath::joined(meeting, LibraryTemporaryFolders::transcriptSnapshots);
    if (create) {
        try {
            fileSystem_.createDirectory(folder);
        } catch (const CoreFileError& error) {
            // An existing folder is the normal case after the first save, and two saves may race
            // to make it. The checks below decide whether what is there will do.
            if (error.code() != CoreFileError::exists) throw;
        }
    }
    if (!fileSystem_.metadata(folder).isDirectory() || fileSystem_.canonicalPath(folder) != folder)
        refuse("The transcript snapshot directory is unavailable.");
    // The first use after a crash clears what a killed writer left.
    CoreTemporaryFile::sweepOnce(fileSystem_, folder);
    return folder;
}

// Calls directory() for its last step, the sweep. With `create` false a missing folder ends in an
// exception, which is dropped here to keep the noexcept promise.
void TranscriptSnapshotStore::sweep(const std::string& meetingId) const noexcept {
    try {
        directory(meetingId, false);
    } catch (...) {
        // No folder, or none of ours: nothing to clear.
    }
}

JSObject TranscriptSnapshotStore::save(const JSObject& detail, const JSValue& enrichment) const {
    JSValue compacted = compact(enrichment);
    // Projected from the compacted enrichment and not the full one, because a load has only the
    // compacted one and must arrive at the same document.
    JSValue document = TranscriptDocumentBuilder::project(JSValue(detail), compacted, {}, std::nullopt);
    const std::string& meetingId = meetingIdOf(detail);

    JSObject snapshot{{"schemaVersion", JSValue(1)}, {"meetingId", JSValue(meetingId)}};
    const JSValue* revision = detail.get("transcriptRevisionId");
    if (SpeakerProvisionalNames::isTruthy(revision)) snapshot.set("transcriptRevisionId", *revision);
    if (const JSValue* sha = detail.get("transcriptSha256")) snapshot.set("transcriptSha256", *sha);
    snapshot.set("document", std::move(document));
    snapshot.set("enrichment", std::move(compacted));
    const std::string content = JSValue(std::move(snapshot)).compact();
    // The same bound a load applies, so no file is written that load would refuse for its size.
    // Content of exactly maximumBytes still passes.
    if (content.size() > static_cast<std::size_t>(maximumBytes))
        refuse("Transcript snapshot exceeds the storage limit.");
    const std::string id = sha256(bytesOf(content));

    const std::string folder = directory(meetingId, true);
    CoreDurableFile::Options options;
    // A fresh UUID gives each writer its own temporary file, so two saves of the same content
    // never write into each other's.
    options.temporaryName = CoreTemporaryFile::name(".", makeUUID());
    options.placement = CoreDurableFile::Placement::onlyIfAbsent;
    // On a disk without links, created in place: its name is the digest of
    // its bytes, so a part a kill leaves is refused as changed, never read.
    options.inPlaceWithoutLinks = true;
    // The folder must still be the verified one when the name appears in it.
    options.beforePlacing = [&](const std::string&) { directory(meetingId, false); };
    try {
        CoreDurableFile::write(fileSystem_, folder, id + ".json", bytesOf(content), options);
    } catch (const CoreDurableFile::Failure& failure) {
        // The name is the digest of these bytes: whoever made it wrote the
        // same. Created in place, the name is found taken at its create.
        const bool found =
            failure.step() == CoreDurableFile::Step::place || failure.step() == CoreDurableFile::Step::create;
        // Only "exists" at one of these two steps counts as success; any other error, such as a
        // full disk, passes through.
        if (!found || failure.code() != CoreFileError::exists) throw;
    }
    // This also proves a file that another writer placed first, since its bytes are checked
    // against the id before they are used.
    return load(detail, id);
}

JSObject TranscriptSnapshotStore::load(const JSObject& detail, const std::string& id) const {
    JSObject copy(detail);
    return load(std::move(copy), id);
}

// `detail` is only read until the projection, so the earlier checks can throw with nothing to
// undo. The digest is compared before parsing, so the parser sees only bytes that match the name.
JSObject TranscriptSnapshotStore::load(JSObject&& detail, const std::string& id) const {
    if (!isSnapshotId(id)) refuse("Invalid transcript snapshot identity.");
    // A copy: the detail moves into the view below.
    const std::string meetingId = meetingIdOf(detail);
    const std::string path = CorePath::joined(directory(meetingId, false), id + ".json");

    const std::int32_t descriptor = fileSystem_.openRead(path);
    std::vector<std::uint8_t> bytes;
    try {
        // Asked of the descriptor and not the path, so the answer describes the file being read
        // even if its name goes to another file meanwhile.
        const CoreFileMetadata before = fileSystem_.metadata(descriptor);
        if (!before.isRegular() || before.size > maximumBytes || before.links != 1)
            refuse("Invalid transcript snapshot file.");
        // One byte more than the size, so that a growing file is noticed.
        bytes = fileSystem_.read(descriptor, before.size + 1);
        // With a size of 100, up to 101 bytes are asked for: 101 means the file grew, fewer than
        // 100 that it shrank.
        if (bytes.size() != static_cast<std::size_t>(before.size)) refuse(changedWhileReading);
        const CoreFileMetadata after = fileSystem_.metadata(descriptor);
        // An overwrite in place can keep the size, so both times are compared as well.
        if (after.size != before.size || after.modifiedMs != before.modifiedMs || after.changedMs != before.changedMs)
            refuse(changedWhileReading);
    } catch (...) {
        // An error from closing must not replace the one already on its way out. After a
        // successful read, a failing close does reach the caller.
        try {
            fileSystem_.close(descriptor);
        } catch (...) {
        }
        throw;
    }
    fileSystem_.close(descriptor);
    if (sha256(bytes) != id) refuse("Transcript snapshot has changed.");

    const JSValue snapshot =
        JSValue::parse(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    // Swapping with an empty vector gives the memory back now, so up to 64 MiB are not held
    // through the projection.
    decltype(bytes)().swap(bytes);
    requireSource(snapshot, detail, meetingId);

    const JSValue* stored = snapshot["document"];
    JSValue document = TranscriptDocumentSchema::document()->parse(stored ? *stored : JSValue(nullptr));
    TranscriptDocumentReferences::check(document);
    const JSValue* storedEnrichment = snapshot["enrichment"];
    JSValue frozen = frozenSpeakerProjection(
        detail, document, storedEnrichment ? std::optional<JSValue>(*storedEnrichment) : std::nullopt);
    TranscriptDocumentBuilder::Policy policy = savedSpeakerPolicy(document);
    // Follows the stored document, so one saved without a conversation is compared with a
    // projection made without one.
    policy.conversation = document["conversation"] != nullptr;

    // The detail itself serves the projection and becomes the view; a
    // failure gives it back to the caller.
    JSValue view(std::move(detail));
    try {
        const JSValue projected = TranscriptDocumentBuilder::project(view, frozen, policy, std::nullopt);
        if (!JSValue::printsAlike(projected, document)) refuse("Transcript snapshot content is inconsistent.");
        directory(meetingId, false);
    } catch (...) {
        // The view was made from an object, so there is always one to give back.
        detail = std::move(*view.object());
        throw;
    }

    JSObject result = std::move(*view.object());
    // Set after the last step that can give the detail back, so a failed load never returns a
    // detail carrying these members.
    result.set("transcriptSnapshotId", JSValue(id));
    result.set("transcriptDocument", std::move(document));
    result.set("transcriptEnrichment", std::move(frozen));
    return result;
}

}  // namespace orvane
