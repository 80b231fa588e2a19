/*
 * Keeps a meeting's transcript revisions as JSON files in one folder inside the meeting's
 * directory, and lists, reads, corrects, creates and updates them. The reading and writing
 * operations run inside guarded(), which holds the lock; a listing first reads ahead outside it,
 * so parsing does not block other callers. An operation looks at the library, the meeting and the
 * revision folder, does its work, then looks again and throws if a folder was swapped meanwhile.
 * Writers prepare a temporary, repeat their checks and then place it. The lock guards three
 * tables: revisions already read, revisions owned by a running job, and reconciliations waiting
 * for publication. A job must create a revision before it can checkpoint or finish it, and a
 * reconciliation must be prepared before it is published.
 */
#include "CoreDomain/Transcripts/TranscriptRevisionStore.hpp"
#include "CoreDomain/Ports/LibraryTemporaryFolders.hpp"
#include "CoreDomain/Log/CoreBoundaryLog.hpp"
#include "CoreDomain/Ports/CoreFileReread.hpp"
#include "CoreDomain/Ports/CoreTemporaryFile.hpp"

#include "CoreDomain/Ports/CoreFileClosing.hpp"

#include <algorithm>
#include <set>
#include <unordered_map>
#include <utility>

#include "CoreDomain/Ports/CoreFileError.hpp"
#include "CoreDomain/Shared/CoreSHA256.hpp"
#include "CoreDomain/Transcripts/SavedTranscript.hpp"
#include "CoreDomain/Transcripts/SegmentKey.hpp"
#include "CoreDomain/Transcripts/TranscriptCorrections.hpp"
#include "CoreDomain/Transcripts/TranscriptDataError.hpp"
#include "CoreDomain/Transcripts/TranscriptEcho.hpp"
#include "CoreDomain/Transcripts/TranscriptRevisions.hpp"
#include "CoreDomain/Transcripts/TranscriptValues.hpp"
#include "CoreJS/JSText.hpp"
#include "CoreJS/MutexLock.hpp"

namespace orvane {
namespace revision_store_detail {

using Error = TranscriptRevisionStoreError;

constexpr const char* kBoundedFile = "The transcript revision file must be a bounded regular file, not a link.";
constexpr const char* kManifestInvalid = "The saved meeting manifest is invalid.";
constexpr const char* kUnavailable = "This transcript revision is unavailable.";
constexpr const char* kDirectoryLimit = "This meeting exceeds the supported transcript revision directory limit.";
// The deepest chain of bases readRevision follows. Depth starts at 0 and grows by one for a
// reconciliation's base, so a step to depth 33 is refused; this ends the recursion even if files
// name each other in a circle.
constexpr int kMaximumDepth = 32;

// Accepts a UUID followed by ".json", so temporaries and other files in the folder are passed
// over. The strict size test refuses the bare suffix, and callers rely on the shape when they cut
// five characters to get the id.
bool isRevisionName(std::string_view name) {
    constexpr std::string_view suffix = ".json";
    return name.size() > suffix.size() && name.substr(name.size() - suffix.size()) == suffix &&
           JSText::isUUID(name.substr(0, name.size() - suffix.size()));
}

// A view of the same memory, not a copy: the text must outlive the span. writeTemporary keeps its
// printed string alive until the file is prepared.
std::span<const std::uint8_t> bytesOf(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Compares the raw texts, so both snapshots must come from reads that kept them; a read with
// keepRaw off leaves an empty text. updateOwned uses this to tell whether a file is still the one
// this store last wrote.
bool sameSnapshotBytes(const std::string& aRaw, const CoreFileMetadata& a, const std::string& bRaw,
                       const CoreFileMetadata& b) {
    // The bytes read tell, as the one rule does: a disk may move a file's
    // times or number it anew while nothing changes it.
    return aRaw == bRaw && a.isRegular() && a.sameKindAndSize(b);
}

// The digest of a revision's transcript, none when it holds none.
std::optional<std::string> transcriptDigest(const JSValue& revision) {
    // A missing transcript and a null one, as a revision has right after create(), both give no
    // digest rather than the digest of null.
    const JSValue* transcript = revision["transcript"];
    if (!transcript || !transcript->object()) return std::nullopt;
    return CoreSHA256::hexOfCompact(*transcript);
}

// The same digest, the transcript taken out of the revision (null is left)
// and down as it prints: for a revision no one reads whole.
std::optional<std::string> takenTranscriptDigest(JSValue& revision) {
    // This changes the revision it is given: after a digest, its transcript is null. A caller that
    // still needs the text must use transcriptDigest; readAhead picks between the two by comparing
    // the id with keepRead.
    JSObject* members = revision.object();
    JSValue* transcript = members ? members->get("transcript") : nullptr;
    if (!transcript || !transcript->object()) return std::nullopt;
    return CoreSHA256::hexOfCompactReleasing(std::exchange(*transcript, JSValue(nullptr)));
}

}  // namespace revision_store_detail

using revision_store_detail::Error;

// Bounds of 0 are raised to 1. knownMeeting trims from the back until the count fits, and with a
// bound of 0 it would forget the very meeting it is about to return. An empty file clock falls
// back to the real time, while now stays the clock for the creation times written into revisions.
TranscriptRevisionStore::TranscriptRevisionStore(std::string rootDirectory, const CoreDirectoryFileSystem& fileSystem,
                                                 Clock now, MakeID makeID, FileClock fileClock, KeptBounds kept)
    : rootDirectory_(std::move(rootDirectory)),
      fileSystem_(fileSystem),
      now_(std::move(now)),
      makeID_(std::move(makeID)),
      fileClock_(fileClock ? std::move(fileClock) : FileClock(CoreFileMetadata::realTimeMs)),
      bounds_{std::max<std::size_t>(kept.meetings, 1), std::max<std::size_t>(kept.revisions, 1)} {
    // A relative root would mean another folder whenever the process changed its working
    // directory, and the snapshots compared later would no longer speak of one place.
    if (rootDirectory_.empty() || rootDirectory_[0] != '/') {
        throw Error("The transcript revision directory must be absolute.");
    }
}

// Runs the body under the lock and returns what it returns. Bodies call the private helpers and
// none of the operations that lock for themselves, which would ask for the same lock again.
template <typename Body>
auto TranscriptRevisionStore::guarded(Body&& body) -> decltype(body()) {
    MutexLock hold(lock_);
    try {
        return body();
    } catch (const TranscriptRevisionStoreError&) {
        // The store's own errors carry a message meant for the caller, so they pass through as
        // they are.
        throw;
    } catch (...) {
        // A failure of another kind, such as a CoreFileError from the disk, is logged here and
        // replaced by the generic error. Code that wants its message to reach the caller must turn
        // it into an Error before it gets this far.
        CoreBoundaryLog::caught("transcript_revision_storage_failed", "reading or writing transcript revisions");
        throw Error::generic();
    }
}

// --- static helpers ---

namespace {

// The parts joined by single slashes, empty parts left out.
template <typename Parts>
std::string joinedPathParts(const Parts& parts) {
    std::size_t size = 0;
    // One slash is counted for each part, which is one more than needed: "/lib" and "m" reserve 7
    // characters for the 6 of "/lib/m".
    for (const auto& part : parts) size += part.size() + 1;
    std::string joined;
    joined.reserve(size);
    for (const auto& part : parts) {
        if (part.empty()) continue;
        // The test looks at the text so far, not at the part's position, so a skipped empty first
        // part adds no leading slash: "" and "a" give "a". A part that is itself "/" leads to
        // "//a", which resolvedPathPieces turns into "/a".
        if (!joined.empty()) joined.push_back('/');
        joined += part;
    }
    return joined;
}

// `joined` with empty, "." and ".." pieces resolved textually.
std::string resolvedPathPieces(std::string joined) {
    const bool absolute = !joined.empty() && joined[0] == '/';
    // Most paths have no such piece and come back as they are.
    bool plain = !joined.empty();
    // The bound is inclusive so that a trailing slash is noticed: in "a/" the second round starts
    // at 2, the size, finds an empty piece and ends the plain case. After a last piece that is
    // plain, begin is one past the size and the loop stops.
    for (std::size_t begin = absolute ? 1 : 0; plain && begin <= joined.size();) {
        const std::size_t slash = std::min(joined.find('/', begin), joined.size());
        const std::string_view piece = std::string_view(joined).substr(begin, slash - begin);
        plain = !piece.empty() && piece != "." && piece != "..";
        begin = slash + 1;
    }
    if (plain) return joined;
    // The pieces are views into joined, which must stay unchanged until the result is put together
    // below.
    std::vector<std::string_view> stack;
    std::string_view rest(joined);
    while (!rest.empty()) {
        const auto slash = rest.find('/');
        const std::string_view piece = rest.substr(0, slash);
        rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
        if (piece.empty() || piece == ".") continue;
        // A ".." takes back the piece before it. At the root of an absolute path it is dropped,
        // while a relative path has to keep it: "/a/../../b" becomes "/b", and "a/../../b" becomes
        // "../b".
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
    // A relative path whose pieces cancel out, such as "a/..", means the current folder and not an
    // empty name. An absolute one already holds its "/".
    return out.empty() ? "." : out;
}

}  // namespace

// Works on the text alone and asks no disk, so a link in the path stays as it is. That is why
// readers compare a folder's canonical path with the join of its parent's canonical path and its
// expected name: the two differ when a link leads elsewhere.
std::string TranscriptRevisionStore::join(const std::vector<std::string>& parts) {
    return resolvedPathPieces(joinedPathParts(parts));
}

std::string TranscriptRevisionStore::join(std::initializer_list<std::string_view> parts) {
    return resolvedPathPieces(joinedPathParts(parts));
}

// A status of "completed" is not enough: the end time must be a valid date too. Writers call this
// at their start and again through assertMeetingUnchanged, because the manifest can change while a
// revision is being prepared.
void TranscriptRevisionStore::requireCompleted(const JSValue& manifest) {
    if (!manifest.object()) throw Error(revision_store_detail::kManifestInvalid);
    if (!JSValue::isText(manifest["status"], "completed") || !JSText::isISODate(manifest["endedAt"])) {
        throw Error("Only a completed recording can create a transcript version. Stop and save the recording first.");
    }
}

// The exact text that goes to disk. writeTemporary stores it, and correct, create and updateOwned
// print the revision again to compare it with the file they read back, so a change of form belongs
// here and nowhere else.
std::string TranscriptRevisionStore::printed(const JSValue& value) {
    std::string out = value.pretty();
    out.push_back('\n');
    return out;
}

std::string TranscriptRevisionStore::sha256(std::string_view bytes) { return CoreSHA256::hex(bytes); }

// --- private readers ---

TranscriptRevisionStore::DirectorySnapshot TranscriptRevisionStore::readDirectory(const std::string& path) const {
    // The folder is looked at before and after its canonical path is worked out. If another folder
    // took its place in between, device or inode differ and the path could belong to either one,
    // so the snapshot is refused.
    const CoreFileMetadata first = fileSystem_.metadata(path);
    if (!first.isDirectory()) throw Error("Transcript revisions require regular local directories, not links.");
    std::string canonical = fileSystem_.canonicalPath(path);
    const CoreFileMetadata second = fileSystem_.metadata(path);
    if (!second.isDirectory() || second.device != first.device || second.inode != first.inode) throw Error::changed();
    return DirectorySnapshot{path, std::move(canonical), second};
}

// Reads a file so that its bytes, its parsed value and its look belong together: look at the path,
// open, look through the descriptor, read, look again. A caller that has already taken a look
// passes it in, and the read is then held to that one. The look returned is the one taken after
// the read.
TranscriptRevisionStore::FileSnapshot TranscriptRevisionStore::readJSON(const std::string& path,
                                                                        std::int64_t maximumBytes,
                                                                        const CoreFileMetadata* looked,
                                                                        bool keepRaw) const {
    const CoreFileMetadata seen = looked ? *looked : fileSystem_.metadata(path);
    // Size is checked before a byte is read, which bounds the memory used. A link count other than
    // 1 means that another path leads to the same file and could change it from outside this
    // folder.
    if (!seen.isRegular() || seen.links != 1 || seen.size > maximumBytes)
        throw Error(revision_store_detail::kBoundedFile);
    const std::int32_t descriptor = fileSystem_.openRead(path);
    std::vector<std::uint8_t> bytes;
    CoreFileMetadata after;
    bool steady = false;
    try {
        // The path may lead to another file by the time it is opened, so the descriptor's own look
        // is compared with the first one.
        const CoreFileMetadata opened = fileSystem_.metadata(descriptor);
        if (!opened.isRegular() || opened.links != 1 || !opened.sameKindAndSize(seen)) throw Error::changed();
        // One byte more than the expected size is asked for, so growth shows: a file seen with 100
        // bytes is read with a limit of 101, and a result of 101 fails the size test below. A file
        // of exactly the maximum size still has its extra byte, hence maximumBytes + 1.
        bytes = fileSystem_.readExpecting(descriptor, std::min(maximumBytes + 1, seen.size + 1), opened.size);
        after = fileSystem_.metadata(descriptor);
        if (static_cast<std::int64_t>(bytes.size()) != seen.size || !after.sameKindAndSize(seen) || after.links != 1) {
            throw Error::changed();
        }
        // sameFile is stricter than sameKindAndSize. When the strict test fails but the size
        // holds, the file is not refused yet; it is opened and read a second time below and the
        // bytes are compared.
        steady = opened.sameFile(seen) && after.sameFile(seen);
    } catch (...) {
        // The quiet close lets the first error travel on instead of one from closing.
        closeQuietly(fileSystem_, descriptor);
        throw;
    }
    fileSystem_.close(descriptor);
    // Looks that differ in their times only: the bytes tell.
    if (!steady && !CoreFileReread::sameBytes(
                       fileSystem_, [&] { return fileSystem_.openRead(path); }, after, bytes))
        throw Error::changed();
    // A view into bytes, which must stay in place until the value is parsed and the raw text
    // copied.
    const std::string_view read(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    JSValue value = JSValue::parse(read);
    // The bytes after a byte order mark, in one block copy, for the callers that compare them.
    std::string raw = keepRaw ? std::string(JSValue::decodedBytes(read)) : std::string();
    return FileSnapshot{std::move(raw), std::move(value), after};
}

TranscriptRevisionStore::MeetingSnapshot TranscriptRevisionStore::readMeeting(std::string_view meetingId) const {
    // The id becomes a piece of a path. Testing it first keeps slashes and ".." out of join, which
    // would otherwise resolve them to a folder outside the root.
    if (!JSText::isUUID(meetingId)) throw Error::generic();
    DirectorySnapshot root = readDirectory(rootDirectory_);
    DirectorySnapshot meeting = readDirectory(join({root.path, meetingId}));
    // The meeting folder must really lie at its own name directly under the library. With a root
    // at "/lib", a link that leads to "/other" gives the canonical path "/other", which differs
    // from "/lib" followed by the id.
    if (meeting.canonical != join({root.canonical, meetingId}))
        throw Error("Choose a meeting inside the Orvane library.");
    FileSnapshot manifest = readJSON(join({meeting.path, "manifest.json"}), maximumManifestBytes);
    // These point into the manifest's value, so the manifest may be moved into the result only
    // after the tests below.
    const JSValue* version = manifest.value["schemaVersion"];
    const std::string* id = manifest.value.stringMember("id");
    const std::string* status = manifest.value.stringMember("status");
    // The id inside must match the folder's name, and a version that is not a number fails like a
    // wrong one. Recordings still running or interrupted are accepted because their revisions may
    // be read; writers ask for more with requireCompleted.
    if (!manifest.value.object() || !version || version->number() != 1.0 || !id || *id != meetingId || !status ||
        (*status != "completed" && *status != "recording" && *status != "interrupted")) {
        throw Error(revision_store_detail::kManifestInvalid);
    }
    return MeetingSnapshot{std::string(meetingId), std::move(root), std::move(meeting), std::move(manifest)};
}

std::optional<TranscriptRevisionStore::DirectorySnapshot> TranscriptRevisionStore::revisionDirectory(
    const MeetingSnapshot& meeting, bool create) const {
    const std::string path = join({meeting.meeting.path, LibraryTemporaryFolders::transcriptRevisions});
    if (create) {
        try {
            // A folder that exists already is the usual case after the first revision, so that
            // error is passed over. Creating first and asking afterwards leaves no gap in which
            // another process could make the folder and cause a failure.
            fileSystem_.createDirectory(path);
        } catch (const CoreFileError& error) {
            if (error.code() != CoreFileError::exists) throw;
        }
    }
    std::optional<DirectorySnapshot> folder;
    try {
        folder = readDirectory(path);
    } catch (const CoreFileError& error) {
        // A missing folder just means that the meeting has no revisions, but not when it was to be
        // created: then its absence is a failure. So a call with create set gives a folder or
        // throws, and its callers dereference the result directly.
        if (error.code() == CoreFileError::notFound && !create) return std::nullopt;
        throw;
    }
    if (folder->canonical != join({meeting.meeting.canonical, LibraryTemporaryFolders::transcriptRevisions})) {
        throw Error("Transcript revisions must be inside their meeting directory.");
    }
    // The folder's place and the meeting's folders are verified before the sweep below, because
    // the sweep removes files.
    assertMeetingUnchanged(meeting, false);
    // Every read and write comes through here: the first one after a crash
    // clears what a killed writer left.
    CoreTemporaryFile::sweepOnce(fileSystem_, folder->path);
    return folder;
}

// Null means a valid meeting without a revision folder; an invalid meeting throws. The result is
// shared and constant so that a listing can hand the same snapshots to a lineage that follows it.
std::shared_ptr<const TranscriptRevisionStore::ListedFolders> TranscriptRevisionStore::readFolders(
    std::string_view meetingId) const {
    MeetingSnapshot meeting = readMeeting(meetingId);
    std::optional<DirectorySnapshot> folder = revisionDirectory(meeting, false);
    if (!folder) return nullptr;
    return std::make_shared<const ListedFolders>(ListedFolders{std::move(meeting), std::move(*folder)});
}

// Compares identity and place, not times. Adding a file to a folder moves the folder's times, so
// comparing those would make the store's own temporaries look like a change from outside.
void TranscriptRevisionStore::assertDirectoryUnchanged(const DirectorySnapshot& folder) const {
    const DirectorySnapshot now = readDirectory(folder.path);
    if (now.canonical != folder.canonical || now.metadata.device != folder.metadata.device ||
        now.metadata.inode != folder.metadata.inode) {
        throw Error::changed();
    }
}

// Readers pass false, as a manifest edited meanwhile does not affect the revisions they return.
// Writers pass true: the manifest must hold the same text as at the start and still describe a
// completed recording.
void TranscriptRevisionStore::assertMeetingUnchanged(const MeetingSnapshot& meeting, bool compareManifest) const {
    assertDirectoryUnchanged(meeting.root);
    assertDirectoryUnchanged(meeting.meeting);
    if (!compareManifest) return;
    const FileSnapshot manifest = readJSON(join({meeting.meeting.path, "manifest.json"}), maximumManifestBytes);
    if (manifest.raw != meeting.manifest.raw || !manifest.metadata.sameKindAndSize(meeting.manifest.metadata)) {
        throw Error::changed();
    }
    requireCompleted(manifest.value);
}

// Reads one revision, checks that it is the one asked for and, for schema version 3, checks it
// against its base as well. A basis is filled in for that version alone, so callers start with an
// empty one. The returned snapshot has lost its value to the revision; its look remains, and its
// raw text if that was kept.
std::pair<JSValue, TranscriptRevisionStore::FileSnapshot> TranscriptRevisionStore::readRevision(
    const DirectorySnapshot& folder, std::string_view meetingId, std::string_view revisionId, int depth,
    std::optional<Basis>* basis, const CoreFileMetadata* looked, bool keepRaw) const {
    if (depth > revision_store_detail::kMaximumDepth) throw Error::changed();
    if (!JSText::isUUID(revisionId)) throw Error::generic();
    FileSnapshot file =
        readJSON(join({folder.path, std::string(revisionId) + ".json"}), maximumFileBytes, looked, keepRaw);
    // The file's tree is taken, not copied: its bytes and looks are what the callers compare.
    JSValue revision = TranscriptRevisions::parse(std::move(file.value));
    // A file copied from another meeting or renamed still parses, but the ids inside it give it
    // away.
    const std::string* id = revision.stringMember("id");
    const std::string* meeting = revision.stringMember("meetingId");
    if (!id || *id != revisionId || !meeting || *meeting != meetingId) {
        throw Error("The transcript revision belongs to another meeting or revision.");
    }
    if (revision["schemaVersion"]->number() == 3.0) {
        // A reconciliation stands only as long as its base fits it, so the base is read along with
        // it. With no transcriptRevisionId the base is the meeting's saved transcript; otherwise
        // it is another revision, which may lead one level deeper.
        const MeetingSnapshot again = readMeeting(meetingId);
        const JSValue& base = *revision["base"];
        std::optional<std::string> baseId;
        if (const std::string* text = base.stringMember("transcriptRevisionId")) baseId = *text;
        const CorrectionBase correctionBase = readCorrectionBase(again, baseId, depth + 1);
        const JSValue* audio = revision["audio"];
        TranscriptEcho::validateLineage(revision, correctionBase.transcript, baseId, correctionBase.transcriptSha256,
                                        audio ? *audio : JSValue(nullptr));
        // The base is read once more after the comparison, so that a base replaced while the two
        // were being compared does not count as a match.
        assertCorrectionBaseUnchanged(correctionBase);
        // The base's path and look let knownRevision tell later whether this check still holds. A
        // base that is itself a reconciliation rests on yet another file, whose look is not
        // recorded here; it is marked as not settling, and a revision built on it is not kept.
        if (basis) {
            *basis = Basis{correctionBase.path, correctionBase.file.metadata, !correctionBase.reconciled};
        }
    }
    return {std::move(revision), std::move(file)};
}

// Gives the transcript that a correction or reconciliation builds on, with its digest and the file
// it came from. Without a revision id that is transcript.json, and the directory stays empty
// because the revision folder may not exist yet.
TranscriptRevisionStore::CorrectionBase TranscriptRevisionStore::readCorrectionBase(
    const MeetingSnapshot& meeting, const std::optional<std::string>& revisionId, int depth) const {
    if (!revisionId) {
        std::string path = join({meeting.meeting.path, "transcript.json"});
        FileSnapshot file = readJSON(path, maximumFileBytes);
        JSValue transcript = SavedTranscript::parse(std::move(file.value));
        const std::string* session = transcript.stringMember("sessionId");
        if (!session || *session != meeting.id) throw Error("The saved transcript belongs to another meeting.");
        // This digest covers the file's text as read, whereas a revision's digest covers its
        // transcript in compact form. The two are not interchangeable, and a caller must hand back
        // the one that belongs to its base.
        std::string digest = sha256(file.raw);
        return CorrectionBase{std::move(transcript), std::move(digest), std::move(file), std::move(path),
                              std::nullopt,          std::nullopt,      std::nullopt};
    }
    std::optional<DirectorySnapshot> folder = revisionDirectory(meeting, false);
    if (!folder) throw Error(revision_store_detail::kUnavailable);
    auto [revision, file] = readRevision(*folder, meeting.id, *revisionId, depth);
    JSValue* transcript = revision.object()->get("transcript");
    // A revision that is still processing, or that ended with another status, is no base, even if
    // it already holds some text.
    if (!JSValue::isText(revision["status"], "completed") || !transcript || transcript->isNull()) {
        throw Error("Choose a completed transcript revision to correct.");
    }
    std::optional<std::string> createdAt;
    if (const std::string* text = revision.stringMember("createdAt")) createdAt = *text;
    // Must be worked out before the transcript is moved away below. The compact form leaves the
    // indentation of the file out of the digest.
    std::string digest = CoreSHA256::hexOfCompact(*transcript);
    std::string path = join({folder->path, *revisionId + ".json"});
    const bool reconciled = JSValue::numberOf(revision["schemaVersion"]) == 3.0;
    return CorrectionBase{std::move(*transcript), std::move(digest), std::move(file), std::move(path), revisionId,
                          std::move(createdAt),   std::move(folder), reconciled};
}

// Run as late as possible before a file is placed. Text and size are compared rather than times,
// so a base that was merely touched still passes.
void TranscriptRevisionStore::assertCorrectionBaseUnchanged(const CorrectionBase& base) const {
    const FileSnapshot now = readJSON(base.path, maximumFileBytes);
    if (now.raw != base.file.raw || !now.metadata.sameKindAndSize(base.file.metadata)) {
        throw Error::changed();
    }
}

// Two limits. Other files count towards the first: 2,000 entries pass and one more throws. The
// second counts revisions: 999 may be there already, and the one about to be written makes 1,000,
// the most that list() accepts. With no message given, a crowded folder is reported as a change.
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

// Leaves a finished temporary beside its target and returns it unplaced, so that the caller can
// repeat its checks before calling place().
CoreDurableFile::Prepared TranscriptRevisionStore::writeTemporary(const DirectorySnapshot& folder,
                                                                  const JSValue& revision, const std::string& name,
                                                                  bool replacing) const {
    const std::string bytes = printed(revision);
    // Measured on the printed text, indentation included, because readJSON applies the same limit
    // to the file's size. A larger revision could be written but not read again.
    if (static_cast<std::int64_t>(bytes.size()) > maximumFileBytes) {
        throw Error("The transcript revision exceeds its storage limit.");
    }
    CoreDurableFile::Options options;
    options.temporaryName = CoreTemporaryFile::name(".revision-", makeID_());
    // Placed only where the name is free, so an existing file is never
    // replaced; on a disk without links, created in place (a part a kill
    // leaves is no JSON, refused as a damaged revision, never read as one).
    if (!replacing) {
        options.placement = CoreDurableFile::Placement::onlyIfAbsent;
        options.inPlaceWithoutLinks = true;
    }
    // The folder is checked on both sides of the write. If it was swapped meanwhile, the second
    // check throws, and the prepared file is given up instead of being returned.
    assertDirectoryUnchanged(folder);
    CoreDurableFile::Prepared prepared =
        CoreDurableFile::prepare(fileSystem_, folder.path, name, revision_store_detail::bytesOf(bytes), options);
    assertDirectoryUnchanged(folder);
    return prepared;
}

// The order matters: the meeting first, then the caller's own check, then the placing, with
// nothing in between. The prepared file is held by value, so when a check throws it goes away with
// this call and its name stays free.
void TranscriptRevisionStore::publishByLink(const MeetingSnapshot& meeting, CoreDurableFile::Prepared revision,
                                            const std::function<void()>& beforeLink) const {
    assertMeetingUnchanged(meeting, true);
    if (beforeLink) beforeLink();
    revision.place();
}

// --- kept revisions ---

TranscriptRevisionStore::KnownMeeting& TranscriptRevisionStore::knownMeeting(std::string_view meetingId) {
    // Finds or adds the meeting and makes it the one used last. The front of knownOrder_ is the
    // latest, and the map's entry holds its own position in that list.
    auto found = known_.find(meetingId);
    if (found == known_.end()) {
        // The list comes first because the map's entry needs the position. If adding to the map
        // fails, the node is taken out again, or the list would name a meeting that the map does
        // not have.
        knownOrder_.emplace_front(meetingId);
        try {
            found = known_.emplace(std::string(meetingId), KnownMeeting{{}, knownOrder_.begin()}).first;
        } catch (...) {
            knownOrder_.pop_front();
            throw;
        }
    } else {
        // Splicing moves the node without copying it, so the position stored in the map stays
        // valid.
        knownOrder_.splice(knownOrder_.begin(), knownOrder_, found->second.use);
    }
    while (known_.size() > bounds_.meetings) forgetMeeting(std::string(knownOrder_.back()));
    // The trimming above takes from the back while the asked meeting sits at the front, and the
    // bound is at least 1, so the entry returned here is not among those forgotten.
    return found->second;
}

// The count, the order list and the map change together here. Callers that take the id from
// knownOrder_ pass a copy, because the node that holds it is erased.
void TranscriptRevisionStore::forgetMeeting(std::string_view meetingId) {
    const auto found = known_.find(meetingId);
    if (found == known_.end()) return;
    keptRevisions_ -= found->second.revisions.size();
    knownOrder_.erase(found->second.use);
    known_.erase(found);
}

template <typename Predicate>
void TranscriptRevisionStore::forgetRevisions(KnownMeeting& meeting, Predicate&& gone) {
    // erase_if returns how many entries it removed, which keeps keptRevisions_ equal to the sum
    // over the meetings.
    keptRevisions_ -= std::erase_if(meeting.revisions, gone);
}

// Keeping is optional: when the meeting is full or the id is already there, nothing happens and
// the caller goes on with the revision it holds. knownRevision removes an outdated entry
// beforehand, so the new one is not turned away as a duplicate.
void TranscriptRevisionStore::keepRevision(KnownMeeting& meeting, std::string_view revisionId,
                                           std::shared_ptr<const Known> made) {
    if (meeting.revisions.size() >= maximumKnownRevisions) return;
    if (!meeting.revisions.emplace(std::string(revisionId), std::move(made)).second) return;
    ++keptRevisions_;
    // The meeting being read is the one used last: those behind it go first.
    while (keptRevisions_ > bounds_.revisions && known_.size() > 1) forgetMeeting(std::string(knownOrder_.back()));
    // With one meeting left, its revisions go but its entry stays, as callers still hold a
    // reference to it. With a bound of 2, a third revision brings the count to 3, and all three
    // are dropped, including the new one.
    if (keptRevisions_ > bounds_.revisions) forgetRevisions(meeting, [](const auto&) { return true; });
}

std::size_t TranscriptRevisionStore::keptRevisions() {
    MutexLock hold(lock_);
    return keptRevisions_;
}

bool TranscriptRevisionStore::keeps(std::string_view meetingId) {
    MutexLock hold(lock_);
    const auto found = known_.find(meetingId);
    // A meeting can be known and hold nothing, for example when its files were too recent to keep;
    // that counts as not kept.
    return found != known_.end() && !found->second.revisions.empty();
}

// Drops what is held in memory and leaves the files alone, so the next listing reads them again.
void TranscriptRevisionStore::forget(std::string_view meetingId) {
    MutexLock hold(lock_);
    forgetMeeting(meetingId);
}

// Does the slow part of a first listing, reading and parsing, without holding the lock. The result
// is merely an offer: whatever is missing from it or no longer matches is read again by list(), so
// a failure here is swallowed.
TranscriptRevisionStore::ReadAhead TranscriptRevisionStore::readAhead(std::string_view meetingId,
                                                                      std::string_view keepRead) {
    ReadAhead ahead;
    // The clock is read before the files are looked at, so a file counts as settled by this
    // earlier time, which errs towards reading it again.
    ahead.clockMs = fileClock_();
    try {
        {
            // A meeting listed before has its files kept: the few that changed are read under the lock.
            MutexLock hold(lock_);
            if (const auto found = known_.find(meetingId); found != known_.end() && !found->second.revisions.empty())
                return ahead;
        }
        std::shared_ptr<const ListedFolders> folders = readFolders(meetingId);
        if (!folders) return ahead;
        const DirectorySnapshot* folder = &folders->folder;
        const std::vector<std::string> names = fileSystem_.entries(folder->path);
        // Left to list(), which counts the entries itself and throws the limit's message.
        if (names.size() > 2'000) return ahead;
        for (const std::string& name : names) {
            if (!revision_store_detail::isRevisionName(name)) continue;
            const std::string id = name.substr(0, name.size() - 5);
            try {
                // One whose looks have not settled would be read again under the lock.
                const std::optional<CoreFileMetadata> look = fileSystem_.metadataIfPresent(join({folder->path, name}));
                if (!look || !look->settled(ahead.clockMs)) continue;
                std::optional<Basis> basis;
                // The look just taken is the one the read starts from.
                auto [revision, file] = readRevision(*folder, meetingId, id, 0, &basis, &*look, false);
                // A revision with a basis depends on a second file, and the read-ahead entry has
                // no room for that file's look. The listing reads it under the lock, where the
                // basis is recorded.
                if (basis) continue;
                // Digested here rather than under the lock, where the
                // listings of other meetings would wait for it. Only the
                // revision the listing keeps is read whole afterwards.
                std::optional<std::string> digest = id == keepRead
                                                        ? revision_store_detail::transcriptDigest(revision)
                                                        : revision_store_detail::takenTranscriptDigest(revision);
                ahead.files.emplace(id, ReadAhead::File{file.metadata, std::move(revision), std::move(digest)});
            } catch (...) {
                // The listing reads it again and counts what that gives.
            }
        }
        // Handed over last: folders that are set tell list() that the whole folder was gone
        // through and that it need not read them again.
        ahead.folders = std::move(folders);
    } catch (...) {
        // A partial result is thrown away as a whole, and list() starts from nothing.
        ahead.files.clear();
        ahead.folders.reset();
    }
    return ahead;
}

// Gives a revision's summary and ancestor data by the cheapest way that still holds: the kept
// entry if the looks are unchanged, then what was read ahead, then the file itself. Filling whole
// forces a tree to be loaded; read is filled only if one happened to be loaded, and stays empty
// when the kept entry answers.
std::shared_ptr<const TranscriptRevisionStore::Known> TranscriptRevisionStore::knownRevision(
    KnownMeeting& meeting, const DirectorySnapshot& folder, std::string_view meetingId, std::string_view revisionId,
    std::optional<CoreFileMetadata> look, bool digest, double clockMs, JSValue* whole, std::optional<JSValue>* read,
    ReadAhead* ahead) {
    const std::string path = join({folder.path, std::string(revisionId) + ".json"});
    // The looks readJSON starts with: a bounded regular file that is no link.
    const auto unchanged = [](const std::optional<CoreFileMetadata>& now, const CoreFileMetadata& seen) {
        return now && now->isRegular() && now->links == 1 && now->size <= maximumFileBytes && now->sameFile(seen);
    };
    std::shared_ptr<const Known> previous;
    if (const auto kept = meeting.revisions.find(revisionId); kept != meeting.revisions.end()) {
        previous = kept->second;
        // A kept entry holds a summary and no transcript, so it cannot serve a caller that wants
        // the whole revision, nor one that wants a digest not yet worked out.
        if (!whole && (!digest || previous->digested)) {
            if (!look) look = fileSystem_.metadataIfPresent(path);
            // Both files must look as before. A reconciliation whose own file is untouched is no
            // longer proven once its base has changed.
            if (unchanged(look, previous->look) &&
                (!previous->basis ||
                 unchanged(fileSystem_.metadataIfPresent(previous->basis->path), previous->basis->look))) {
                return previous;
            }
        }
        // Removed before the new read, so that a read that throws leaves no outdated entry behind.
        // The pointer in previous keeps its data alive for the digest below.
        meeting.revisions.erase(kept);
        --keptRevisions_;
    }
    std::optional<Basis> basis;
    JSValue revision;
    CoreFileMetadata seen;
    // Two levels on purpose: the outer one tells whether the digest was worked out ahead, the
    // inner one whether there was a transcript to digest. An empty inner value is a result and
    // must not cause a second try.
    std::optional<std::optional<std::string>> digestedAhead;
    const auto early = ahead ? ahead->files.find(revisionId) : decltype(ahead->files.end()){};
    // The file must have been settled when it was read ahead and must look the same now. If either
    // fails, its early copy is ignored and the file is read under the lock.
    if (ahead && early != ahead->files.end() && early->second.look.settled(ahead->clockMs) &&
        unchanged(look ? look : fileSystem_.metadataIfPresent(path), early->second.look)) {
        revision = std::move(early->second.revision);
        seen = early->second.look;
        digestedAhead = std::move(early->second.transcriptSha256);
        // The entry has been moved from and must not be found a second time.
        ahead->files.erase(early);
    } else {
        auto [value, file] = readRevision(folder, meetingId, revisionId, 0, &basis, nullptr, false);
        revision = std::move(value);
        seen = file.metadata;
    }
    // The recovered form is what is summarized and handed out; the file on disk is not rewritten
    // by this.
    JSValue recovered = TranscriptRevisions::recoverInterrupted(std::move(revision));
    auto made = std::make_shared<Known>();
    made->look = seen;
    made->summary = TranscriptRevisions::summarize(recovered);
    // The id, kind and base are enough for lineage() to walk from one revision to the next, so the
    // kept entry does without the transcript.
    JSObject members;
    for (const char* key : {"id", "kind", "base"}) {
        if (const JSValue* value = recovered[key]) members.set(key, *value);
    }
    made->ancestor.members = JSValue(std::move(members));
    if (digest) {
        // The recovery leaves the transcript as the file holds it.
        made->ancestor.transcriptSha256 =
            digestedAhead ? std::move(*digestedAhead) : revision_store_detail::transcriptDigest(recovered);
        made->digested = true;
    } else if (previous && previous->digested && previous->look.sameFile(made->look)) {
        // The same bytes as when the digest was worked out.
        made->ancestor.transcriptSha256 = previous->ancestor.transcriptSha256;
        made->digested = true;
    }
    made->basis = std::move(basis);
    // A file changed within one step of its times could look the same
    // afterwards: only settled looks stand for the bytes.
    const bool settled =
        made->look.settled(clockMs) && (!made->basis || (made->basis->settles && made->basis->look.settled(clockMs)));
    // An unsettled revision is still returned, just not kept, and is read again next time. For a
    // reconciliation its base must have settled too.
    if (settled) keepRevision(meeting, revisionId, made);
    if (whole) {
        *whole = std::move(recovered);
    } else if (read) {
        *read = std::move(recovered);
    }
    if (ahead) {
        // Taken down with the read ahead once the lock is given back: a
        // revision's tree is thousands of frees the other listings would
        // wait for.
        try {
            if (!recovered.isNull()) ahead->released.push_back(std::move(recovered));
        } catch (...) {
            // No room to move them: they are freed here.
        }
    }
    return made;
}

// --- public operations ---

TranscriptRevisionStore::Listing TranscriptRevisionStore::list(std::string_view meetingId, std::string_view keepRead) {
    // Done before the lock is taken; the rest of the listing runs under it and reuses the files
    // whose looks have not changed.
    ReadAhead ahead = readAhead(meetingId, keepRead);
    return guarded([&]() ORVANE_REQUIRES(lock_) {
        // Taken before any file is read: a file whose looks settled by then
        // gets other looks from any later change.
        const double clockMs = fileClock_();
        Listing listing;
        // The folders the files were read ahead from are not read again: the
        // checks at the end find any change since.
        const std::shared_ptr<const ListedFolders> folders = ahead.folders ? ahead.folders : readFolders(meetingId);
        if (!folders) {
            forgetMeeting(meetingId);
            return listing;
        }
        const MeetingSnapshot& meeting = folders->meeting;
        const DirectorySnapshot* folder = &folders->folder;
        KnownMeeting& known = knownMeeting(meeting.id);
        const std::vector<std::string> names = fileSystem_.entries(folder->path);
        struct Found {
            std::string_view id;
            CoreFileMetadata look;
        };
        std::vector<Found> found;
        std::int64_t files = 0;
        for (std::size_t index = 0; index < names.size(); ++index) {
            // The index is counted from 0, so a folder with exactly 2,000 entries is listed and
            // the next one throws.
            if (index == 2'000) throw Error(revision_store_detail::kDirectoryLimit);
            const std::string& name = names[index];
            if (!revision_store_detail::isRevisionName(name)) continue;
            CoreFileMetadata look;
            try {
                look = fileSystem_.metadata(join({folder->path, name}));
                if (!look.isRegular()) {
                    // An entry with a revision's name that cannot be looked at, is not a regular
                    // file or fails to read is counted, and the listing goes on. One damaged
                    // revision does not hide the others.
                    ++listing.unreadable;
                    continue;
                }
            } catch (...) {
                ++listing.unreadable;
                continue;
            }
            // Up to 1,000 regular revision files are listed; the next one stops the listing
            // instead of cutting it short without a word.
            if (++files == 1'001) throw Error("This meeting exceeds the supported transcript revision limit.");
            // The id is a view into names, as are the ids in present below, so names must not
            // change until the listing is built.
            found.push_back({std::string_view(name).substr(0, name.size() - 5), look});
        }
        // Only the files the folder holds now are kept, before any is added.
        std::set<std::string_view> present;
        for (const Found& file : found) present.insert(file.id);
        forgetRevisions(known, [&](const auto& entry) { return !present.contains(entry.first); });
        for (const Found& file : found) {
            try {
                // A file read here is digested on the way: the lineage walked
                // over this listing then opens none of its older revisions.
                const bool kept = !keepRead.empty() && file.id == keepRead;
                listing.revisions.push_back(knownRevision(known, *folder, meetingId, file.id, file.look, true, clockMs,
                                                          nullptr, kept ? &listing.read : nullptr, &ahead)
                                                ->summary);
                // Set only if the file was loaded in this call. When the kept entry answered, read
                // stays empty and lineage() loads the revision itself.
                if (kept && listing.read) listing.readId = std::string(keepRead);
                listing.looks.emplace(file.id, file.look);
            } catch (...) {
                ++listing.unreadable;
            }
        }
        // A listing taken while a folder was swapped could mix two states, so it is thrown away as
        // a whole.
        assertMeetingUnchanged(meeting, false);
        assertDirectoryUnchanged(*folder);
        listing.folders = folders;
        const auto text = [](const JSValue& summary, std::string_view key) -> std::string_view {
            const std::string* value = summary.stringMember(key);
            return value ? std::string_view(*value) : std::string_view();
        };
        // Newest first, then by id so that equal times have a fixed order. The arguments are
        // swapped for the time: when b was created earlier, byTime is negative and a goes first. A
        // missing member counts as empty text.
        std::stable_sort(listing.revisions.begin(), listing.revisions.end(), [&](const JSValue& a, const JSValue& b) {
            const int byTime = JSText::localeCompare(text(b, "createdAt"), text(a, "createdAt"));
            if (byTime != 0) return byTime < 0;
            return JSText::localeCompare(text(a, "id"), text(b, "id")) < 0;
        });
        return listing;
    });
}

// Walks from a revision through the bases it names and collects what is known of them. With
// verifying set, the first revision is also returned whole and its ancestors are digested. A
// listing just made can be passed in to reuse its folders, looks and loaded revision. Failures
// along the walk are stored in the result, so the ancestors found before them are not lost.
TranscriptRevisionStore::Lineage TranscriptRevisionStore::lineage(std::string_view meetingId,
                                                                  std::string_view revisionId, bool verifying,
                                                                  Listing* listed) {
    return guarded([&]() ORVANE_REQUIRES(lock_) {
        if (!JSText::isUUID(revisionId)) throw Error::generic();
        const double clockMs = fileClock_();
        // The folders a listing just read are not read again: the checks at
        // the end find any change since the listing found them.
        const std::shared_ptr<const ListedFolders> folders =
            listed && listed->folders && listed->folders->meeting.id == meetingId ? listed->folders
                                                                                  : readFolders(meetingId);
        if (!folders) throw Error(revision_store_detail::kUnavailable);
        const MeetingSnapshot& meeting = folders->meeting;
        const DirectorySnapshot* folder = &folders->folder;
        KnownMeeting& known = knownMeeting(meeting.id);
        Lineage lineage;
        std::set<std::string, std::less<>> walked;
        std::string id(revisionId);
        while (true) {
            // A circle shows as an id met twice: if A names B and B names A, both are collected
            // and the third step ends as endless. The second test ends a chain after 1,000
            // revisions.
            if (walked.contains(id) || walked.size() > 999) {
                lineage.endless = true;
                break;
            }
            walked.insert(id);
            const bool first = walked.size() == 1;
            std::shared_ptr<const Known> revision;
            // Each failure as get() of the revision would give it.
            try {
                if (!JSText::isUUID(id)) throw Error::generic();
                std::optional<CoreFileMetadata> look;
                if (listed) {
                    if (const auto found = listed->looks.find(id); found != listed->looks.end()) look = found->second;
                }
                // The first revision as the listing read it, if it did and
                // kept what it read: the kept look stands for those bytes.
                std::shared_ptr<const Known> listedKept;
                if (verifying && first && listed && listed->read && listed->readId == id) {
                    if (const auto found = known.revisions.find(id); found != known.revisions.end())
                        listedKept = found->second;
                }
                // Called to learn whether the kept entry still holds. Getting the same pointer
                // back means the file has not changed, so the tree in the listing is still that of
                // the file.
                if (listedKept) revision = knownRevision(known, *folder, meetingId, id, look, false, clockMs, nullptr);
                if (listedKept && revision == listedKept) {
                    // The tree is moved out, not copied, and the listing's copy is then cleared,
                    // so a second lineage over the same listing loads the revision from disk.
                    lineage.revision = std::move(*listed->read);
                    lineage.revisionSha256 = listedKept->ancestor.transcriptSha256;
                    listed->read.reset();
                } else {
                    // The first revision is delivered whole and without a digest, so
                    // revisionSha256 is not set on this path. Later ones are digested when
                    // verifying.
                    revision = knownRevision(known, *folder, meetingId, id, look, verifying && !first, clockMs,
                                             verifying && first ? &lineage.revision : nullptr);
                }
            } catch (const TranscriptRevisionStoreError&) {
                lineage.failure = std::current_exception();
                break;
            } catch (...) {
                CoreBoundaryLog::caught("transcript_revision_storage_failed",
                                        "reading or writing transcript revisions");
                // Logged and replaced just as guarded() would do, because an error stored in the
                // result does not pass through it.
                lineage.failure = std::make_exception_ptr(Error::generic());
                break;
            }
            lineage.ancestors.push_back(revision->ancestor);
            const JSValue& members = revision->ancestor.members;
            const JSValue* base = members["base"];
            const JSValue* next = base && base->object() ? (*base)["transcriptRevisionId"] : nullptr;
            // The walk ends at a revision without a kind, as create() makes them, or at one whose
            // base has no revision id and is therefore the meeting's saved transcript.
            if (JSValue::stringOr(members["kind"], "").empty() || JSValue::stringOr(next, "").empty()) break;
            id = *next->string();
        }
        assertMeetingUnchanged(meeting, false);
        assertDirectoryUnchanged(*folder);
        return lineage;
    });
}

// Reads the file afresh and uses no kept entry, as those hold no transcript. A meeting without a
// revision folder gives the "unavailable" message.
JSValue TranscriptRevisionStore::get(std::string_view meetingId, std::string_view revisionId) {
    return guarded([&]() ORVANE_REQUIRES(lock_) {
        if (!JSText::isUUID(revisionId)) throw Error::generic();
        const MeetingSnapshot meeting = readMeeting(meetingId);
        const std::optional<DirectorySnapshot> folder = revisionDirectory(meeting, false);
        if (!folder) throw Error(revision_store_detail::kUnavailable);
        auto [revision, file] = readRevision(*folder, meetingId, revisionId, 0, nullptr, nullptr, false);
        assertMeetingUnchanged(meeting, false);
        assertDirectoryUnchanged(*folder);
        return TranscriptRevisions::recoverInterrupted(std::move(revision));
    });
}

// Writes a new revision and leaves its base untouched. The digest given by the caller says which
// text the corrections were made against, and a base with another digest is refused.
JSValue TranscriptRevisionStore::correct(std::string_view meetingId,
                                         const std::optional<std::string>& transcriptRevisionId,
                                         std::string_view transcriptSha256, const JSValue& corrections) {
    return guarded([&]() ORVANE_REQUIRES(lock_) {
        const MeetingSnapshot meeting = readMeeting(meetingId);
        requireCompleted(meeting.manifest.value);
        if (!JSText::isSHA256(transcriptSha256)) throw Error("Reload the meeting before correcting its transcript.");
        if (transcriptRevisionId && !JSText::isUUID(*transcriptRevisionId)) throw Error::generic();
        JSValue::Array records;
        // Converted here because guarded() would replace this error with the generic one, and the
        // caller would not learn which correction was refused.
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

        // A correction is dated after its base even if the clock has gone back: with the clock at
        // 1,000 and a base from 5,000 it gets 5,001, with the clock at 9,000 it gets 9,000.
        // Otherwise the newest-first listing could show it below the text it corrects.
        std::int64_t createdAt = now_();
        if (base.revisionCreatedAt) {
            if (const auto baseMs = JSText::epochMs(*base.revisionCreatedAt))
                createdAt = std::max(createdAt, *baseMs + 1);
        }
        JSObject baseObject;
        // Left out when the base is the saved transcript; readers take the missing member to mean
        // exactly that.
        if (transcriptRevisionId) baseObject.set("transcriptRevisionId", JSValue(*transcriptRevisionId));
        baseObject.set("transcriptSha256", JSValue(transcriptSha256));
        const std::size_t spoken = SavedTranscript::spokenSegmentCount(&corrected);
        // Both point into corrected. The braced list below is evaluated from left to right, so
        // they are copied before its last entry moves corrected away; the order of those entries
        // must stay.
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
        // The new revision goes through the same parse as one read from disk, so a shape that
        // reading would refuse is caught before anything is written.
        const JSValue revision = TranscriptRevisions::parse(built);
        if (revision["schemaVersion"]->number() != 2.0) throw Error::changed();

        // A base that is a revision has already shown the folder. For the saved transcript the
        // folder may not exist yet and is created.
        const DirectorySnapshot folder = base.directory ? *base.directory : *revisionDirectory(meeting, true);
        checkCapacity(folder, std::string(revision_store_detail::kDirectoryLimit));
        const std::string path = join({folder.path, *revision["id"]->string() + ".json"});
        // The temporary is complete before publishByLink begins its checks, and the base is
        // compared last, right before the file gets its name.
        publishByLink(meeting, writeTemporary(folder, revision, *revision["id"]->string() + ".json", false),
                      [&] { assertCorrectionBaseUnchanged(base); });
        // From here on the file is in place. A failed check reports a change and does not take the
        // file back.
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

// Starts a transcription: the revision is stored empty with the status "processing" and registered
// for its owner. checkpoint and finish then replace this file under the same id.
JSValue TranscriptRevisionStore::create(std::string_view meetingId, std::string_view owner, const JSValue& providerId,
                                        const JSValue& locale, const JSValue& audio) {
    return guarded([&]() ORVANE_REQUIRES(lock_) {
        const MeetingSnapshot meeting = readMeeting(meetingId);
        requireCompleted(meeting.manifest.value);
        const JSValue revision =
            TranscriptRevisions::parse(JSValue(JSObject{{"schemaVersion", JSValue(1)},
                                                        {"id", JSValue(makeID_())},
                                                        {"meetingId", JSValue(meetingId)},
                                                        {"createdAt", JSValue(JSText::iso(now_()))},
                                                        {"providerId", providerId},
                                                        {"locale", locale},
                                                        {"audio", audio},
                                                        {"status", JSValue("processing")},
                                                        {"segmentCount", JSValue(0)},
                                                        {"transcript", JSValue(nullptr)}}));
        const DirectorySnapshot folder = *revisionDirectory(meeting, true);
        checkCapacity(folder, std::string(revision_store_detail::kDirectoryLimit));
        const std::string id = *revision["id"]->string();
        const std::string path = join({folder.path, id + ".json"});
        publishByLink(meeting, writeTemporary(folder, revision, id + ".json", false));
        // The snapshot is kept with the owner's entry, because later updates compare the file on
        // disk with it.
        FileSnapshot file = readJSON(path, maximumFileBytes);
        if (file.raw != printed(revision)) throw Error::changed();
        assertDirectoryUnchanged(folder);
        assertMeetingUnchanged(meeting, true);
        // Registered last, once the file has been read back and the checks have passed.
        // updateOwned accepts no revision that is missing from this table.
        owned_[id] = Owned{std::string(owner), std::string(meetingId), folder, std::move(file), false};
        return revision;
    });
}

JSValue TranscriptRevisionStore::checkpoint(std::string_view meetingId, std::string_view revisionId,
                                            std::string_view owner, const JSValue& transcript,
                                            const JSValue& processing) {
    return guarded([&]() ORVANE_REQUIRES(lock_) {
        // No message is passed, so one that is already stored stays as it is.
        return updateOwned(meetingId, revisionId, owner, "processing", transcript, std::nullopt, processing);
    });
}

JSValue TranscriptRevisionStore::finish(std::string_view meetingId, std::string_view revisionId, std::string_view owner,
                                        std::string_view status, const std::optional<JSValue>& transcript,
                                        const std::optional<JSValue>& message,
                                        const std::optional<JSValue>& processing) {
    // With this status the revision would stay open under a call meant to close it; progress goes
    // through checkpoint.
    if (status == "processing") throw Error("Choose a final transcription status.");
    return guarded([&]() ORVANE_REQUIRES(lock_) {
        return updateOwned(meetingId, revisionId, owner, status, transcript, message, processing);
    });
}

// Replaces an owned revision's file with its next state. The file must still be the one this store
// wrote last, and the new state may add to the stored one but not take back what was final. The
// temporary is written first and the file is compared again right before it is replaced.
JSValue TranscriptRevisionStore::updateOwned(std::string_view meetingId, std::string_view revisionId,
                                             std::string_view owner, std::string_view status,
                                             const std::optional<JSValue>& transcriptGiven,
                                             const std::optional<JSValue>& message,
                                             const std::optional<JSValue>& processing) {
    using revision_store_detail::sameSnapshotBytes;
    if (!JSText::isUUID(meetingId) || !JSText::isUUID(revisionId)) throw Error::generic();
    const auto found = owned_.find(revisionId);
    if (found == owned_.end() || found->second.meetingId != meetingId || found->second.owner != owner) {
        throw Error("Only the current transcription job can finish this revision.");
    }
    // A copy, because the table's entry is overwritten or erased at the end while these values are
    // still in use.
    const Owned entry = found->second;
    const MeetingSnapshot meeting = readMeeting(meetingId);
    requireCompleted(meeting.manifest.value);
    const std::optional<DirectorySnapshot> folder = revisionDirectory(meeting, false);
    // The folder must be the one the revision was created in, by path and by identity. A folder
    // put in its place would receive a job's result it knows nothing about.
    if (!folder || folder->path != entry.directory.path || folder->canonical != entry.directory.canonical ||
        folder->metadata.device != entry.directory.metadata.device ||
        folder->metadata.inode != entry.directory.metadata.inode) {
        throw Error::changed();
    }
    const auto [stored, file] = readRevision(*folder, meetingId, revisionId, 0);
    if (stored["schemaVersion"]->number() != 1.0 || !JSValue::isText(stored["status"], "processing") ||
        !sameSnapshotBytes(file.raw, file.metadata, entry.file.raw, entry.file.metadata)) {
        throw Error::changed();
    }

    JSValue transcript(nullptr);
    // A missing transcript, null and false all mean that there is none. Other values go on to the
    // parse below, which judges them.
    if (transcriptGiven && !transcriptGiven->isNull() && transcriptGiven->boolean() != false) {
        transcript = entry.omitTextRuns ? SavedTranscript::omittingTextRuns(*transcriptGiven) : *transcriptGiven;
    }
    // Built on the stored revision, so the id, creation time, provider, locale and audio carry
    // over and an update cannot change them.
    JSObject built = *stored.object();
    built.set("status", JSValue(status));
    built.set("segmentCount",
              JSValue(SavedTranscript::spokenSegmentCount(transcript.isNull() ? nullptr : &transcript)));
    built.set("transcript", transcript);
    if (message) built.set("message", *message);
    if (processing && !processing->isNull()) built.set("processing", *processing);
    JSValue next = TranscriptRevisions::parse(JSValue(std::move(built)));
    if (next["schemaVersion"]->number() != 1.0) throw Error::changed();

    // Finalized text stays as it was.
    const JSValue* storedTranscript = stored["transcript"];
    if (storedTranscript && !storedTranscript->isNull()) {
        const JSValue* nextTranscript = next["transcript"];
        std::unordered_map<SegmentKey, const JSValue*, SegmentKey::Hash> nextSegments;
        if (nextTranscript && !nextTranscript->isNull()) {
            // The pointers lead into next, which must not change while this map is in use; the
            // text runs are taken out further down. Of two segments with the same key the first
            // one counts.
            for (const JSValue& segment : *(*nextTranscript)["segments"]->array())
                nextSegments.emplace(SegmentKey(segment), &segment);
        }
        for (const JSValue& segment : *(*storedTranscript)["segments"]->array()) {
            // Segments that are not final may change or disappear. A final one must come back
            // printing the same, so once one is stored, an update without a transcript fails as
            // well.
            if (!JSValue::isTrue(segment["isFinal"])) continue;
            const auto match = nextSegments.find(SegmentKey(segment));
            if (match == nextSegments.end() || !JSValue::printsAlike(*match->second, segment)) throw Error::changed();
        }
    }
    // Progress never goes back.
    if (const JSValue* before = stored["processing"]) {
        const JSValue* after = next["processing"];
        // Times in the same ISO form sort as text in the order of time. An equal time passes, an
        // earlier one does not.
        if (!after || JSText::lessByCodeUnits(*(*after)["updatedAt"]->string(), *(*before)["updatedAt"]->string())) {
            throw Error::changed();
        }
        // The new state must still name each stored source, while new sources may appear.
        for (const JSValue& old : *(*before)["sources"]->array()) {
            const JSValue* now = nullptr;
            for (const JSValue& candidate : *(*after)["sources"]->array()) {
                if (*candidate["source"] == *old["source"]) {
                    now = &candidate;
                    break;
                }
            }
            // Equal counts pass: with 4,800 input frames stored, 4,800 or 5,000 are accepted and
            // 4,799 is not.
            if (!now || *(*now)["inputFrames"]->number() < *old["inputFrames"]->number() ||
                *(*now)["inputEndMs"]->number() < *old["inputEndMs"]->number()) {
                throw Error::changed();
            }
            // Either value may be added later, but once stored it can neither change nor go
            // missing.
            for (const char* key : {"sampleRate", "channels"}) {
                if (old[key] && (!(*now)[key] || !(*(*now)[key] == *old[key]))) throw Error::changed();
            }
            const JSValue* oldState = old["state"];
            // A source that has completed or failed stays that way; another state may still move
            // on.
            if ((JSValue::isText(oldState, "completed") || JSValue::isText(oldState, "failed")) &&
                !(*(*now)["state"] == *oldState)) {
                throw Error::changed();
            }
        }
    }
    bool omitTextRuns = entry.omitTextRuns;
    // Text runs are given up only when the printed revision would be too large. writeTemporary
    // measures again and throws if that was not enough. The flag stays with the owner's entry, so
    // later transcripts lose their runs before they are compared with a stored one that has none.
    if (!next["transcript"]->isNull() && static_cast<std::int64_t>(printed(next).size()) > maximumFileBytes) {
        next.object()->set("transcript", SavedTranscript::omittingTextRuns(*next["transcript"]));
        omitTextRuns = true;
    }
    const std::string path = join({folder->path, std::string(revisionId) + ".json"});
    CoreDurableFile::Prepared replacement = writeTemporary(*folder, next, std::string(revisionId) + ".json", true);
    assertMeetingUnchanged(meeting, true);
    // Writing the temporary takes time, so the file is read once more and compared with the last
    // known state before it is replaced. If it differs, the replacement is dropped and the file
    // stays.
    const auto again = readRevision(*folder, meetingId, revisionId, 0);
    if (!sameSnapshotBytes(again.second.raw, again.second.metadata, entry.file.raw, entry.file.metadata)) {
        throw Error::changed();
    }
    replacement.place();
    // While the job runs, the file just written becomes the state that the next update must find.
    // A final status removes the entry instead, so a second finish is refused.
    if (status == "processing") {
        FileSnapshot written = readJSON(path, maximumFileBytes);
        if (written.raw != printed(next)) throw Error::changed();
        owned_[std::string(revisionId)] =
            Owned{entry.owner, entry.meetingId, entry.directory, std::move(written), omitTextRuns};
    } else {
        owned_.erase(std::string(revisionId));
    }
    return next;
}

// Revisions kept from reading do not count, as they can be read again. Owned and pending ones
// exist as such only in this object.
bool TranscriptRevisionStore::holdsNothing() {
    MutexLock guard(lock_);
    return owned_.empty() && pending_.empty();
}

// --- echo reconciliation ---

std::string TranscriptRevisionStore::prepareReconciliation(std::string_view meetingId,
                                                           const std::optional<std::string>& transcriptRevisionId,
                                                           std::string_view transcriptSha256, const JSValue& audio,
                                                           const JSValue& links) {
    // The lock is given back between preparing and publishing. The ticket stands for the prepared
    // file and for the snapshots it was built from, which publishing compares again.
    return guarded([&]() ORVANE_REQUIRES(lock_) {
        return prepareLocked(meetingId, transcriptRevisionId, transcriptSha256, audio, links);
    });
}

// Does everything short of placing the file: applies the links to the base, builds and checks the
// revision, writes the temporary and files it under a new ticket. The caller holds the lock.
std::string TranscriptRevisionStore::prepareLocked(std::string_view meetingId,
                                                   const std::optional<std::string>& transcriptRevisionId,
                                                   std::string_view transcriptSha256, const JSValue& audio,
                                                   const JSValue& links) {
    const MeetingSnapshot meeting = readMeeting(meetingId);
    requireCompleted(meeting.manifest.value);
    if (!JSText::isSHA256(transcriptSha256)) throw Error::changed();
    CorrectionBase base = readCorrectionBase(meeting, transcriptRevisionId, 0);
    if (base.transcriptSha256 != transcriptSha256) throw Error::changed();
    JSValue reconciled = TranscriptEcho::apply(base.transcript, links);

    // As in correct(), one millisecond past the base when the clock is not ahead of it.
    std::int64_t createdAt = now_();
    if (base.revisionCreatedAt) {
        if (const auto baseMs = JSText::epochMs(*base.revisionCreatedAt)) createdAt = std::max(createdAt, *baseMs + 1);
    }
    JSObject baseObject;
    if (transcriptRevisionId) baseObject.set("transcriptRevisionId", JSValue(*transcriptRevisionId));
    baseObject.set("transcriptSha256", JSValue(transcriptSha256));
    const std::size_t spoken = SavedTranscript::spokenSegmentCount(&reconciled);
    const JSValue providerId = *reconciled["providerId"];
    const JSValue locale = *reconciled["locale"];
    JSValue revision = TranscriptRevisions::parse(JSValue(JSObject{{"schemaVersion", JSValue(3)},
                                                                   {"kind", JSValue("echo-reconciliation")},
                                                                   {"id", JSValue(makeID_())},
                                                                   {"meetingId", JSValue(meetingId)},
                                                                   {"createdAt", JSValue(JSText::iso(createdAt))},
                                                                   {"providerId", providerId},
                                                                   {"locale", locale},
                                                                   {"status", JSValue("completed")},
                                                                   {"segmentCount", JSValue(spoken)},
                                                                   {"base", JSValue(std::move(baseObject))},
                                                                   {"audio", audio},
                                                                   {"links", links},
                                                                   {"transcript", std::move(reconciled)}}));
    if (revision["schemaVersion"]->number() != 3.0) throw Error::changed();
    // The same check that readRevision makes whenever it reads a reconciliation. One that failed
    // it could be published but not read back.
    TranscriptEcho::validateLineage(revision, base.transcript, transcriptRevisionId, base.transcriptSha256, audio);

    const DirectorySnapshot folder = base.directory ? *base.directory : *revisionDirectory(meeting, true);
    // A crowded folder here means someone else is writing: changed, not the folder-limit message.
    checkCapacity(folder, std::nullopt);
    CoreDurableFile::Prepared written = writeTemporary(folder, revision, *revision["id"]->string() + ".json", false);
    std::string ticket;
    try {
        ticket = makeID_();
        // The order list is filled before the map, so a failure in between leaves a ticket in one
        // of them; discardLocked copes with a ticket that is in either, both or neither. If
        // makeID_ itself throws, the ticket is empty and there is nothing to undo.
        pendingOrder_.push_back(ticket);
        pending_.insert_or_assign(
            ticket, PendingReconciliation{meeting, std::move(base), folder, std::move(written), std::move(revision)});
    } catch (...) {
        if (!ticket.empty()) discardLocked(ticket);
        throw;
    }
    while (pendingOrder_.size() > maximumPendingReconciliations) discardLocked(std::string(pendingOrder_.front()));
    // The trimming above gives up the oldest reconciliations along with their temporaries.
    // Publishing such a ticket later throws the changed error.
    return ticket;
}

JSValue TranscriptRevisionStore::publishReconciliation(std::string_view ticket) {
    return guarded([&]() ORVANE_REQUIRES(lock_) {
        const auto found = pending_.find(ticket);
        if (found == pending_.end()) throw Error::changed();
        // The ticket is used up from here on, whatever happens.
        PendingReconciliation entry = std::move(found->second);
        pending_.erase(found);
        std::erase(pendingOrder_, ticket);
        // Time has passed without the lock since the preparation, so the folder, the manifest and
        // the base are compared with their snapshots before the file is placed. If one differs,
        // entry goes out of scope and takes the temporary with it.
        assertDirectoryUnchanged(entry.directory);
        assertMeetingUnchanged(entry.meeting, true);
        assertCorrectionBaseUnchanged(entry.base);
        entry.written.place();
        try {
            assertDirectoryUnchanged(entry.directory);
            assertMeetingUnchanged(entry.meeting, true);
        } catch (...) {
            // The revision stays published; the caller still hears of the change.
            throw Error::changed();
        }
        return entry.revision;
    });
}

// An unknown ticket does nothing, so it may be called twice. Callers that read the ticket from
// pendingOrder_ pass a copy: the first step erases that element, and the lookup after it still
// needs the text.
void TranscriptRevisionStore::discardLocked(std::string_view ticket) noexcept {
    std::erase(pendingOrder_, ticket);
    const auto found = pending_.find(ticket);
    if (found == pending_.end()) return;
    // Its temporary goes with it.
    pending_.erase(found);
}

void TranscriptRevisionStore::discardReconciliation(std::string_view ticket) noexcept {
    MutexLock hold(lock_);
    discardLocked(ticket);
}

// Tickets handed out earlier become unknown, and publishing one of them throws the changed error.
void TranscriptRevisionStore::discardAllReconciliations() noexcept {
    MutexLock hold(lock_);
    while (!pendingOrder_.empty()) discardLocked(std::string(pendingOrder_.front()));
}

// Prepares and publishes in one call. beforePublish runs between the two without the lock, so it
// may call the store, and what it changes is found by the checks in publishReconciliation.
JSValue TranscriptRevisionStore::reconcile(std::string_view meetingId,
                                           const std::optional<std::string>& transcriptRevisionId,
                                           std::string_view transcriptSha256, const JSValue& audio,
                                           const JSValue& links, const std::function<void()>& beforePublish) {
    const std::string ticket = prepareReconciliation(meetingId, transcriptRevisionId, transcriptSha256, audio, links);
    try {
        if (beforePublish) beforePublish();
    } catch (...) {
        // The callback's failure means the revision is not wanted, so its temporary is removed now
        // instead of waiting for later tickets to push it out.
        discardReconciliation(ticket);
        throw;
    }
    // Needs no such cleanup: publishing uses the ticket up whether it succeeds or throws.
    return publishReconciliation(ticket);
}

}  // namespace orvane
