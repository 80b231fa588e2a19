// The migration plan, the tree digest of the source and the journal check.
#include <algorithm>
#include <map>
#include <set>

#include "CoreDomain/ProfileMigration/DesktopProfileMigration.hpp"
#include "CoreDomain/ProfileMigration/MigrationDetail.hpp"
#include "CoreDomain/ProfileMigration/NodePath.hpp"
#include "CoreDomain/Shared/CoreSHA256.hpp"
#include "CoreJS/JSText.hpp"
#include "CoreProtocol/WireTypes.hpp"

namespace orvane {

using namespace migration_detail;

namespace journal_detail {

constexpr std::size_t maximumSnapshotElements = 100'000;
// Applies to the finished JSON text, in which the file contents are about a third larger through
// base64.
constexpr std::int64_t maximumJournalBytes = 33'554'432;
// This path and the next are relative to the profile folder. The plan writes them and the journal
// check compares them as exact text, so changing one makes journals already on disk invalid.
const std::string speakerManifestPath = "speaker-runtime/manifest.json";
const std::string settingsPath = "library-storage-settings.json";

std::string base64(std::string_view bytes) { return wireBase64Encoded(byteSpan(bytes)); }

// Both versions are kept whole, so the journal alone holds what a file was and what it becomes.
// Base64 lets any bytes travel in JSON text.
JSObject fileEntry(const std::string& path, std::string_view original, std::string_view replacement) {
    return JSObject{{"path", JSValue(path)},
                    {"original", JSValue(base64(original))},
                    {"replacement", JSValue(base64(replacement))}};
}

// The selection's folder as the plan compares it: normalized, no trailing "/".
std::string selectionDirectory(const JSObject& selection) {
    const JSValue* member = selection.get("directory");
    std::string directory = NodePath::normalize(member && member->string() ? *member->string() : std::string());
    // The result is hashed into a queue folder's id, so "/a/old/Takes/" and "/a/old/Takes" must
    // become the same text. A lone "/" is kept.
    if (directory.size() > 1 && directory.back() == '/') directory.pop_back();
    return directory;
}

// Devices and inodes travel as JSON numbers, which hold integers exactly only within the safe
// range.
bool isSafeNumber(const JSValue* value) {
    const auto number = JSValue::numberOf(value);
    return number && isSafeInteger(*number);
}

// Comparing the sorted list with a fixed one demands exactly those members, in whatever order the
// JSON has them.
std::vector<std::string> sortedKeys(const JSObject& object) {
    std::vector<std::string> keys = object.keys();
    std::sort(keys.begin(), keys.end());
    return keys;
}

// Empty parts are kept, so "a//b" gives three parts and text without a slash gives one. The
// callers' checks on the number of parts rely on this.
std::vector<std::string> splitAtSlash(const std::string& text) {
    std::vector<std::string> parts;
    for (std::size_t start = 0;;) {
        const std::size_t end = text.find('/', start);
        parts.push_back(text.substr(start, end == std::string::npos ? std::string::npos : end - start));
        if (end == std::string::npos) return parts;
        start = end + 1;
    }
}

bool isQueueBase(const std::string& text) {
    const auto& bases = DesktopProfileMigration::queueBases();
    return std::find(bases.begin(), bases.end(), text) != bases.end();
}

// The journal's own members: its version, the two folders, the source's
// identity, the snapshot digest and the phase.
void checkHeader(const JSObject& journal, const std::string& source, const std::string& destination) {
    // Both folders must equal those of the present run as text, so a journal written for another
    // pair is refused, not applied.
    const JSValue* schema = journal.get("schemaVersion");
    if (!schema || !schema->number() || *schema->number() != 1) fail();
    if (!JSValue::stringOf(journal.get("source")) || *JSValue::stringOf(journal.get("source")) != source) fail();
    if (!JSValue::stringOf(journal.get("destination")) || *JSValue::stringOf(journal.get("destination")) != destination)
        fail();

    if (!isSafeNumber(journal.get("sourceDevice")) || !isSafeNumber(journal.get("sourceInode"))) fail();
    const std::string* snapshotText = JSValue::stringOf(journal.get("snapshot"));
    if (!snapshotText || !JSText::isSHA256(*snapshotText)) fail();
    const std::string* phase = JSValue::stringOf(journal.get("phase"));
    if (!phase || (*phase != "prepared" && *phase != "moved" && *phase != "complete")) fail();
}

// Exactly the journal's members, and the appearance lock when there is one.
void checkMembers(const JSObject& journal) {
    std::set<std::string> keys;
    for (const std::string& key : journal.keys()) {
        if (key != "appearanceLock") keys.insert(key);
    }
    // A missing member and an unknown one are refused alike; only appearanceLock, left out above,
    // is optional.
    if (keys != std::set<std::string>{"destination", "directories", "files", "phase", "queueInodes", "schemaVersion",
                                      "snapshot", "source", "sourceDevice", "sourceInode"})
        fail();

    if (const JSValue* lockValue = journal.get("appearanceLock")) {
        const JSObject* lock = lockValue->object();
        if (!lock || !isSafeNumber(lock->get("device")) || !isSafeNumber(lock->get("inode")) ||
            sortedKeys(*lock) != std::vector<std::string>{"device", "inode", "original"})
            fail();
        // Called only for its checks: it throws when the stored bytes are not a well-formed lock,
        // and the pid it returns is not needed here.
        DesktopProfileMigration::appearanceLockOwner(DesktopProfileMigration::decode(lock->get("original")));
    }
}

// Must run before the other entry checks, which dereference path, from and to without testing
// them. The decoded bytes are dropped; decoding here only proves that they are valid.
void checkEntryShapes(const JSValue::Array& files, const JSValue::Array& directories) {
    for (const JSValue& entry : files) {
        const JSObject* file = entry.object();
        if (!file || !DesktopProfileMigration::safeRelative(file->get("path")) ||
            sortedKeys(*file) != std::vector<std::string>{"original", "path", "replacement"})
            fail();
        DesktopProfileMigration::decode(file->get("original"));
        DesktopProfileMigration::decode(file->get("replacement"));
    }
    for (const JSValue& entry : directories) {
        const JSObject* move = entry.object();
        if (!move || !DesktopProfileMigration::safeRelative(move->get("from")) ||
            !DesktopProfileMigration::safeRelative(move->get("to")) ||
            sortedKeys(*move) != std::vector<std::string>{"from", "to"})
            fail();
    }
}

// No file or either end of a move twice; the folders moved from.
std::set<std::string> checkUniqueEntries(const JSValue::Array& files, const JSValue::Array& directories) {
    std::set<std::string> paths, froms, tos;
    for (const JSValue& entry : files) {
        if (!paths.insert(*entry["path"]->string()).second) fail();
    }
    for (const JSValue& entry : directories) {
        // Two moves into one target would collide, and two from one source could not both be done.
        if (!froms.insert(*entry["from"]->string()).second || !tos.insert(*entry["to"]->string()).second) fail();
    }
    return froms;
}

// Every rewritten file is one the plan rewrites, and the speaker manifest and
// the storage settings rewritten as the plan would; the recordings folders
// whose queues move.
std::vector<std::string> checkFileReplacements(const JSValue::Array& files, const std::string& source,
                                               const std::string& destination) {
    using Migration = DesktopProfileMigration;
    // The default recordings folder counts even without a settings entry, just as it does in the
    // plan.
    std::vector<std::string> roots{NodePath::join({source, "Recordings"})};
    for (const JSValue& entry : files) {
        const std::string& path = *entry["path"]->string();
        const Migration::Bytes old = Migration::decode(entry["original"]);
        const Migration::Bytes replacement = Migration::decode(entry["replacement"]);
        if (path == speakerManifestPath) {
            if (old.size() > 65'536) fail();
            // The replacement is worked out again from the original with the function the plan
            // uses, so a journal cannot bring in content of its own.
            const auto rebased = SpeakerRuntimeProfileMigration::rebased(old, source, destination);
            if (!rebased || *rebased != replacement) fail();
        } else if (path == settingsPath) {
            if (old.size() > 131'072) fail();
            const JSObject selection = Migration::object(old);
            if (!Migration::isSelection(selection)) fail();
            const std::string directory = selectionDirectory(selection);
            // The plan rewrites the settings only for a folder inside the source, so an entry for
            // one outside cannot come from it.
            if (!liesUnder(directory, source)) fail();
            if (std::find(roots.begin(), roots.end(), directory) == roots.end()) roots.push_back(directory);
            // The comparison is byte for byte, so the pretty form here must stay the one the plan
            // writes.
            if (Migration::json(Migration::rebasedSelection(selection, source, destination), true) != replacement)
                fail();
        } else {
            // Only the form of the path is checked here, a queue base, a SHA-256 id and jobs.json.
            // The content waits for checkQueueFiles, which needs the moves to be checked first.
            const std::vector<std::string> parts = splitAtSlash(path);
            if (parts.size() != 3 || !isQueueBase(parts[0]) || !JSText::isSHA256(parts[1]) || parts[2] != "jobs.json")
                fail();
        }
    }
    return roots;
}

// Every move takes a queue folder of one of the roots to its new id, with
// the identity of exactly the folders moved from.
void checkMoves(const JSValue::Array& directories, const JSObject& inodes, const std::set<std::string>& froms,
                const std::vector<std::string>& roots, const std::string& source, const std::string& destination) {
    using Migration = DesktopProfileMigration;
    // Maps the id each root has under the source to the id it gets under the destination, by the
    // same formula as in the plan.
    std::map<std::string, std::string> newIds;
    for (const std::string& root : roots)
        newIds.emplace(Migration::sha256(root),
                       Migration::sha256(NodePath::join({destination, NodePath::relative(source, root)})));

    for (const JSValue& entry : directories) {
        const std::string& from = *entry["from"]->string();
        const std::vector<std::string> parts = splitAtSlash(from);
        if (parts.size() != 2 || !isQueueBase(parts[0])) fail();
        const auto id = newIds.find(parts[1]);
        // The target is fully determined by the source: same base, with the old id exchanged for
        // the new one. An id that belongs to none of the roots is refused.
        if (id == newIds.end() || *entry["to"]->string() != NodePath::join({parts[0], id->second})) fail();
        const JSObject* identity = inodes.objectMember(from);
        if (!identity || !isSafeNumber(identity->get("device")) || !isSafeNumber(identity->get("inode")) ||
            sortedKeys(*identity) != std::vector<std::string>{"device", "inode"})
            fail();
    }
    if (std::set<std::string>(inodes.keys().begin(), inodes.keys().end()) != froms) fail();
}

// Every queue file lies in a moved folder and is rewritten as the plan would.
void checkQueueFiles(const JSValue::Array& files, const JSValue::Array& directories) {
    using Migration = DesktopProfileMigration;
    // Relies on checkMoves having run: it guarantees that from and to have two parts each, which
    // are indexed below without a test.
    for (const JSValue& entry : files) {
        const std::string& path = *entry["path"]->string();
        if (path == speakerManifestPath || path == settingsPath) continue;
        const JSValue* match = nullptr;
        for (const JSValue& move : directories) {
            if (path == NodePath::join({*move["from"]->string(), "jobs.json"})) {
                match = &move;
                break;
            }
        }
        // A queue file is rewritten only because its folder gets a new id, so one without a
        // matching move has no place in the journal.
        if (!match) fail();
        const JSObject queue = Migration::object(Migration::decode(entry["original"]));
        // The title jobs may be absent, but when present they must be an array of at most 5,000
        // entries.
        if (const JSValue* titles = queue.get("titleJobs");
            titles && (!titles->array() || titles->array()->size() > 5'000))
            fail();
        const std::vector<std::string> from = splitAtSlash(*(*match)["from"]->string());
        const std::vector<std::string> to = splitAtSlash(*(*match)["to"]->string());
        const auto rewritten = Migration::rebasedQueue(queue, from[0], from[1], to[1]);
        if (!rewritten || Migration::json(*rewritten, false) != Migration::decode(entry["replacement"])) fail();
    }
}

}  // namespace journal_detail

// The digest covers names, identity, mode, size and times but not contents, so it stays cheap on
// large recordings. Adding, removing, replacing or touching an entry changes it. An explicit stack
// replaces recursion, so deep folders do not use up the call stack.
std::string DesktopProfileMigration::snapshot(const std::string& root) const {
    const std::uint32_t user = fileSystem.userID();
    std::vector<std::string> stack{root};
    JSValue::Array elements;
    while (!stack.empty()) {
        const std::string path = std::move(stack.back());
        stack.pop_back();
        // Tested before an entry is added: 100,000 entries, the root among them, still pass and
        // one more fails.
        if (elements.size() >= journal_detail::maximumSnapshotElements) fail();
        const CoreFileMetadata metadata = fileSystem.metadata(path);
        if ((!metadata.isRegular() && !metadata.isDirectory()) || metadata.owner != user) fail();
        // The extra 1 skips the slash: with root "/a/old", the path "/a/old/x/y" gives "x/y". The
        // root must therefore come without a trailing slash.
        const std::string relative = path == root ? std::string() : path.substr(root.size() + 1);
        elements.emplace_back(JSValue::Array{
            JSValue(relative), JSValue(static_cast<double>(metadata.device)),
            JSValue(static_cast<double>(metadata.inode)), JSValue(static_cast<double>(metadata.mode)),
            JSValue(static_cast<double>(metadata.size)), JSValue(metadata.modifiedMs), JSValue(metadata.changedMs)});
        if (metadata.isDirectory()) {
            std::vector<std::string> names = fileSystem.entries(path);
            std::sort(names.begin(), names.end(),
                      [](const std::string& a, const std::string& b) { return JSText::lessByCodeUnits(a, b); });
            // Pushed in reverse so that they are popped in ascending order: a, b, c go on as c, b,
            // a, and everything inside a is visited before b. The order has to be fixed because
            // the digest depends on it.
            for (auto name = names.rbegin(); name != names.rend(); ++name)
                stack.push_back(NodePath::join({path, *name}));
        }
    }
    return CoreSHA256::hexOfCompact(JSValue(std::move(elements)));
}

// Only reads; the changes it describes are made later from the journal. Whatever it produces must
// pass validateJournal, so a new kind of entry or a different format has to be added in both.
DesktopProfileMigration::Plan DesktopProfileMigration::plan(const std::string& source,
                                                            const std::string& destination) const {
    using namespace journal_detail;
    Plan result;

    const std::string manifest = NodePath::join({source, speakerManifestPath});
    try {
        if (legacySpeakerManifestBytes(manifest, source)) {
            const Bytes bytes = readSpeakerManifest(manifest);
            const auto replacement = SpeakerRuntimeProfileMigration::rebased(bytes, source, destination);
            // The entry is added only after this verification. If it throws, the plan simply goes
            // on without the manifest, and the rest of the profile can still move.
            speakers.verifyRelocated(bytes, source, source);
            if (replacement) result.files.push_back(fileEntry(speakerManifestPath, bytes, *replacement));
        }
    } catch (...) {
        // The repair at the end of the move looks at the runtime again.
    }

    std::vector<std::string> roots{NodePath::join({source, "Recordings"})};
    const std::string settings = NodePath::join({source, settingsPath});
    if (optionalStat(settings)) {
        const Bytes bytes = readBytes(settings, 131'072);
        const JSObject selection = object(bytes);
        if (!isSelection(selection)) fail();
        const std::string directory = selectionDirectory(selection);
        // A recordings folder outside the source stays where it is, so its path, its queue ids and
        // the settings file need no change.
        if (liesUnder(directory, source)) {
            // When the settings name the default folder itself, a second root would plan the same
            // queue folders twice, and the journal check refuses duplicates.
            if (std::find(roots.begin(), roots.end(), directory) == roots.end()) roots.push_back(directory);
            result.files.push_back(
                fileEntry(settingsPath, bytes, json(rebasedSelection(selection, source, destination), true)));
        }
    }

    for (const std::string& root : roots) {
        // A queue folder is named by the hash of its root's full path, so moving the profile
        // changes the name. From "/a/old" to "/a/new", the root "/a/old/Recordings" goes from the
        // hash of that text to the hash of "/a/new/Recordings".
        const std::string oldId = sha256(root);
        const std::string newId = sha256(NodePath::join({destination, NodePath::relative(source, root)}));
        for (const std::string& base : queueBases()) {
            const std::string from = NodePath::join({base, oldId});
            const std::string to = NodePath::join({base, newId});
            if (!optionalStat(NodePath::join({source, from}))) continue;
            // A folder already under the new id is never merged or replaced; the plan fails before
            // anything has been moved.
            if (optionalStat(NodePath::join({source, to}))) fail();
            // Called only for its check that this is a folder owned by the user.
            directory(NodePath::join({source, from}));
            const std::string jobs = NodePath::join({from, "jobs.json"});
            if (optionalStat(NodePath::join({source, jobs}))) {
                // The limit equals the one in decode, so an original accepted here can be read
                // back from the journal.
                const Bytes bytes = readBytes(NodePath::join({source, jobs}), 8'388'608);
                const auto rewritten = rebasedQueue(object(bytes), base, oldId, newId);
                if (!rewritten) fail();
                result.files.push_back(fileEntry(jobs, bytes, json(*rewritten, false)));
            }
            // The folder moves even when it has no jobs.json, since its name depends on the root
            // either way.
            result.directories.emplace_back(from, to);
        }
    }
    return result;
}

// Derives afresh what the plan would have produced and compares, instead of relying on what the
// journal says. The steps build on each other: shapes come before values, and checked moves before
// the queue files inside them.
void DesktopProfileMigration::validateJournal(const JSObject& journal, const std::string& source,
                                              const std::string& destination) const {
    using namespace journal_detail;
    try {
        checkHeader(journal, source, destination);

        const JSValue* filesValue = journal.get("files");
        const JSValue* directoriesValue = journal.get("directories");
        const JSValue* inodesValue = journal.get("queueInodes");
        // One manifest, one settings file and one jobs.json for each of at most four moves make 6.
        if (!filesValue || !filesValue->array() || filesValue->array()->size() > 6) fail();
        if (!directoriesValue || !directoriesValue->array() || directoriesValue->array()->size() > 4) fail();
        if (!inodesValue || !inodesValue->object()) fail();
        const JSValue::Array& files = *filesValue->array();
        const JSValue::Array& directories = *directoriesValue->array();
        const JSObject& inodes = *inodesValue->object();

        checkMembers(journal);
        checkEntryShapes(files, directories);
        const std::set<std::string> froms = checkUniqueEntries(files, directories);
        const std::vector<std::string> roots = checkFileReplacements(files, source, destination);
        checkMoves(directories, inodes, froms, roots, source, destination);
        checkQueueFiles(files, directories);
    } catch (const DesktopProfileMigrationError&) {
        // Errors of the migration pass as they are; anything else, such as a parsing error,
        // becomes the general failure.
        throw;
    } catch (...) {
        fail();
    }
}

// Writes the whole journal anew through atomicWrite; nothing is added to the end of the old file.
// The size is checked first, so a journal that is too large leaves the previous one in place.
void DesktopProfileMigration::appendJournal(const std::string& path, const JSObject& journal) const {
    const Bytes bytes = json(journal, false);
    if (static_cast<std::int64_t>(bytes.size()) > journal_detail::maximumJournalBytes) fail();
    atomicWrite(path, bytes);
}

}  // namespace orvane
