/*
 * Gives one process at a time ownership of a library's job folder and reads and replaces private
 * files in it. Ownership is the lease "owner.json"; changing hands needs a second, short-lived
 * guard, the folder ".ownership-change". acquireLease() makes the folders, takes the guard,
 * removes a dead owner's lease, writes its own and gives the guard back; replace() then confirms
 * the lease before placing a file. Guards are staged under a private name and renamed into place,
 * and renamed away again before they are deleted. Files and folders are checked for type, owner
 * and mode, and looked at again after use, because other processes may act in between.
 */
#include "CoreDomain/Jobs/LeasedJobFolder.hpp"
#include "CoreDomain/Ports/CoreTemporaryFile.hpp"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <map>
#include <set>
#include <span>

#include "CoreDomain/Ports/CheckedSettingsFile.hpp"
#include "CoreDomain/Ports/CoreDurableFile.hpp"
#include "CoreDomain/Ports/CoreFileClosing.hpp"
#include "CoreDomain/Ports/CoreFileError.hpp"
#include "CoreDomain/Ports/CoreFileReread.hpp"
#include "CoreDomain/Errors/CoreRPCFailure.hpp"
#include "CoreDomain/Log/CoreReleaseGuard.hpp"
#include "CoreDomain/Shared/CoreSHA256.hpp"
#include "CoreJS/Mutex.hpp"
#include "CoreJS/MutexLock.hpp"
#include "CoreJS/UnicodeText.hpp"

namespace orvane {

namespace {

// The file type bits plus all rights of group and others, so one comparison tests both: a folder
// of mode 0700 gives 0040700 & 0170077 = 0040000 and matches, while 0750 gives 0040050 and does
// not.
constexpr std::uint32_t kTypeAndShared = 0170077u;
constexpr std::uint32_t kPrivateFolder = 0040000u;

// Guard folders this process is retiring right now, in any folder object:
// the clean-up of abandoned guards leaves them to their retirer.
Mutex retiringMutex;
std::set<std::string>& retiring() ORVANE_REQUIRES(retiringMutex) {
    static std::set<std::string> paths;
    return paths;
}

bool retiringContains(const std::string& path) {
    MutexLock guard(retiringMutex);
    return retiring().contains(path);
}

// The guard of this process's that the last failed attempt at each path
// could not retire, by its record: the next attempt that meets it there
// retires it first. One a path at most, since a path holds one guard.
std::map<std::string, std::string>& leftGuards() ORVANE_REQUIRES(retiringMutex) {
    static std::map<std::string, std::string> guards;
    return guards;
}

// The guards a process may be left holding: one per queue folder, and the
// folders are the callers'; past the bound one is forgotten (its
// guard then waits for this process to end, as any other owner's).
constexpr std::size_t maximumLeftGuards = 64;

void rememberLeft(const std::string& path, const JSValue& owner) {
    MutexLock guard(retiringMutex);
    auto& guards = leftGuards();
    // Updating a known path never evicts. With 64 other paths held, the one that sorts first goes,
    // not the oldest.
    if (!guards.contains(path) && guards.size() >= maximumLeftGuards) guards.erase(guards.begin());
    guards[path] = owner.compact();
}

// True only when the guard found is exactly the one remembered. The entry is gone afterwards, so a
// caller that then fails to retire the guard must remember it again.
bool forgetLeft(const std::string& path, const JSValue& owner) {
    MutexLock guard(retiringMutex);
    const auto found = leftGuards().find(path);
    if (found == leftGuards().end() || found->second != owner.compact()) return false;
    leftGuards().erase(found);
    return true;
}

// The pid alone could belong to a later process and the token alone names no process, so both must
// agree.
bool sameOwner(const JSValue& a, const JSValue& b) {
    return JSValue::bothAbsentOrEqual(a["pid"], b["pid"]) && JSValue::bothAbsentOrEqual(a["token"], b["token"]);
}

// "+12", "-12" and "12" within the signed 32-bit range.
std::optional<std::int32_t> processID(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
        negative = text[0] == '-';
        text.remove_prefix(1);
    }
    // Ten digits bound the sum well inside 64 bits; the range test below then refuses values such
    // as 2147483648.
    if (text.empty() || text.size() > 10) return std::nullopt;
    std::int64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    if (negative) value = -value;
    if (value < INT32_MIN || value > INT32_MAX) return std::nullopt;
    return static_cast<std::int32_t>(value);
}

// A lease a kill cut short while it was written straight under its name: a
// proper start of a record as leaseValue prints it, none of it included.
bool cutShortLease(std::string_view text) {
    // An empty text counts as cut short, as does one ending in "pid":41. A complete record matches
    // the last literal to its end and returns false, so it goes on to parseLease().
    std::size_t at = 0;
    // 1 where `part` is all there, 0 where the text ends within it, -1 otherwise.
    const auto literal = [&](std::string_view part) {
        for (char c : part) {
            if (at == text.size()) return 0;
            if (text[at++] != c) return -1;
        }
        return 1;
    };
    const auto run = [&](std::size_t most, auto allowed) {
        std::size_t count = 0;
        while (at < text.size() && count < most && allowed(text[at])) ++at, ++count;
        return count;
    };
    int matched = literal(R"({"schemaVersion":1,"pid":)");
    if (matched <= 0) return matched == 0;
    const std::size_t digits = run(10, [](char c) { return c >= '0' && c <= '9'; });
    // Also true when the text stops right before the first digit; no digits followed by something
    // else is no start of a lease.
    if (at == text.size()) return true;
    if (digits == 0) return false;
    matched = literal(R"(,"token":")");
    if (matched <= 0) return matched == 0;
    const std::size_t token =
        run(36, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-'; });
    if (at == text.size()) return true;
    if (token != 36) return false;
    // Only a text ending before the closing brace gives 0 here; the whole record gives 1 and any
    // other character gives -1.
    return literal(R"("})") == 0;
}

// The span shares the text's memory, so the text must outlive it.
std::span<const std::uint8_t> bytesOf(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

// The folder name is a hash of the canonical library path, so differing spellings that resolve to
// one path share one queue and one lease. This touches the disk only to resolve that path.
LeasedJobFolder::LeasedJobFolder(std::string settingsDirectory, std::string_view folder, const std::string& libraryRoot,
                                 const CoreMediaFileSystem& fileSystem, AnalysisJobProcesses processes, MakeID makeID,
                                 Failure storageFailure, Failure leaseFailure, Failure diskFailure)
    : settingsDirectory_(std::move(settingsDirectory)),
      base_(settingsDirectory_ + "/" + std::string(folder)),
      libraryId_(CoreSHA256::hex(canonicalLibraryRoot(libraryRoot, fileSystem, storageFailure))),
      directory_(base_ + "/" + libraryId_),
      leasePath_(directory_ + "/owner.json"),
      fs_(fileSystem),
      processes_(std::move(processes)),
      makeID_(std::move(makeID)),
      storageFailure_(std::move(storageFailure)),
      leaseFailure_(std::move(leaseFailure)),
      diskFailure_(std::move(diskFailure)) {}

// The callbacks supply the exception, which must not be null. Rethrowing never returns, so code
// after a call to one of these three can rely on the check before it having passed.
void LeasedJobFolder::storageFailure() const { std::rethrow_exception(storageFailure_()); }
void LeasedJobFolder::leaseFailure() const { std::rethrow_exception(leaseFailure_()); }
void LeasedJobFolder::diskFailure() const { std::rethrow_exception(diskFailure_()); }

// Reads the guard a second time to tell a lasting fault from a passing one. EIO both times means
// unreadable; any other file error on either read means passing, as does a second read that works.
// A failure that was no file error, first or second, means refused.
LeasedJobFolder::ReadBack LeasedJobFolder::judgeReadBack(const std::string& path, const std::exception_ptr& failure) {
    const int first = ioError(failure);
    if (first == 0) return ReadBack::refused;
    try {
        readGuard(path, nullptr, nullptr);
    } catch (const CoreFileError& error) {
        return first == EIO && error.errorNumber() == EIO ? ReadBack::unreadable : ReadBack::passing;
    } catch (...) {
        return ReadBack::refused;
    }
    return ReadBack::passing;
}

int LeasedJobFolder::ioError(const std::exception_ptr& failure) noexcept {
    try {
        std::rethrow_exception(failure);
    } catch (const CoreFileError& error) {
        // -1 marks a file error that carries no error number, which keeps 0 free to mean "not a
        // file error".
        return error.errorNumber() != 0 ? error.errorNumber() : -1;
    } catch (...) {
    }
    return 0;
}

// Throws on each path: the disk message, the original failure unchanged, or the lease message.
// Callers have no code after it.
void LeasedJobFolder::readBackFailure(ReadBack verdict, const std::exception_ptr& failure) const {
    if (verdict == ReadBack::unreadable) diskFailure();
    if (verdict == ReadBack::passing) std::rethrow_exception(failure);
    leaseFailure();
}

// Works on the text alone, without following links: "/a//b/../c/" becomes "/a/c". A ".." above the
// root is dropped, and a relative path comes out starting with a slash.
std::string LeasedJobFolder::normalized(std::string_view path) {
    std::vector<std::string_view> kept;
    std::size_t start = 0;
    // The bound includes size() so that a last piece is seen; end + 1 then steps past it and ends
    // the loop.
    while (start <= path.size()) {
        std::size_t end = path.find('/', start);
        if (end == std::string_view::npos) end = path.size();
        const std::string_view piece = path.substr(start, end - start);
        if (piece == "..") {
            if (!kept.empty()) kept.pop_back();
        } else if (!piece.empty() && piece != ".") {
            kept.push_back(piece);
        }
        start = end + 1;
    }
    std::string out;
    for (std::string_view piece : kept) out.append("/").append(piece);
    return out.empty() ? "/" : out;
}

std::string LeasedJobFolder::canonicalLibraryRoot(const std::string& path, const CoreDirectoryFileSystem& fileSystem,
                                                  const Failure& failure) {
    // Walks up until a folder exists, then puts the missing names back: when only "/lib" exists,
    // "/lib/new/x" gives the canonical form of "/lib" followed by "/new/x". A library that is not
    // there yet still gets a fixed ID.
    std::string current = normalized(path);
    std::vector<std::string> missing;
    for (;;) {
        try {
            std::string out = fileSystem.canonicalPath(current);
            for (const std::string& name : missing) out.append("/").append(name);
            // A double slash arises when the existing part is the root itself, since "/" plus
            // "/new" gives "//new".
            for (std::size_t at = out.find("//"); at != std::string::npos; at = out.find("//")) out.replace(at, 2, "/");
            return out;
        } catch (const CoreFileError& error) {
            // Only a missing name moves the search up. A permission or disk error must not, or the
            // ID would be made from an unresolved path.
            if (error.code() != CoreFileError::notFound || current == "/") std::rethrow_exception(failure());
        } catch (...) {
            std::rethrow_exception(failure());
        }
        const std::size_t slash = current.rfind('/');
        // Inserted at the front because the names are peeled off from the end.
        missing.insert(missing.begin(), current.substr(slash + 1));
        current = slash == 0 ? "/" : current.substr(0, slash);
    }
}

// Asks only for a folder the user owns; its mode is not tested, unlike that of the two folders
// below it. With absent set, a missing folder gives false instead of a failure.
bool LeasedJobFolder::checkSettingsDirectory(bool absent) {
    CoreFileMetadata metadata;
    try {
        metadata = fs_.metadata(settingsDirectory_);
    } catch (const CoreFileError& error) {
        if (error.code() == CoreFileError::notFound && absent) return false;
        storageFailure();
    } catch (const CoreRPCFailure&) {
        // Passed on as it is, so that the general handler below does not turn it into a storage
        // failure.
        throw;
    } catch (...) {
        storageFailure();
    }
    if (!metadata.isDirectory() || metadata.owner != fs_.userID()) storageFailure();
    return true;
}

// Empty only when the folder is missing and absent is set; with absent false, a missing folder
// fails, so a returned value is then always filled.
std::optional<CoreFileMetadata> LeasedJobFolder::privateDirectory(const std::string& path, bool absent) {
    CoreFileMetadata metadata;
    try {
        metadata = fs_.metadata(path);
    } catch (const CoreFileError& error) {
        if (error.code() == CoreFileError::notFound && absent) return std::nullopt;
        storageFailure();
    } catch (const CoreRPCFailure&) {
        throw;
    } catch (...) {
        storageFailure();
    }
    if ((metadata.mode & kTypeAndShared) != kPrivateFolder || metadata.owner != fs_.userID()) storageFailure();
    return metadata;
}

// Looks from the outermost folder inwards, stops at the first missing one and creates nothing. The
// sweep runs only once all three are known to be good.
bool LeasedJobFolder::present() {
    if (!checkSettingsDirectory(true) || !privateDirectory(base_, true) || !privateDirectory(directory_, true))
        return false;
    sweepOnce();
    return true;
}

void LeasedJobFolder::sweepOnce() noexcept {
    // The first look of this folder object clears what dead writers left, so
    // that reads after a crash already find none of it; each acquisition
    // clears the guards again.
    if (swept_.exchange(true)) return;
    // The flag is already set by now, so a sweep that fails is not tried again from here.
    removeAbandonedGuards();
    // The lease's temporary was ".owner." + token + ".tmp" before it carried
    // its writer, and a writer killed before its link left it for good.
    CoreTemporaryFile::sweepOnce(
        fs_, directory_, [](std::string_view name) { return CoreTemporaryFile::isLegacyName(name, ".owner."); });
}

// Outer folders come first, and each is checked after it is made, since a folder that was there
// before may have the wrong owner or mode.
void LeasedJobFolder::ensureDirectories() {
    try {
        fs_.makeDirectory(settingsDirectory_);
    } catch (...) {
        storageFailure();
    }
    checkSettingsDirectory(false);
    for (const std::string* path : {&base_, &directory_}) {
        try {
            fs_.makeDirectory(*path);
        } catch (...) {
            storageFailure();
        }
        privateDirectory(*path, false);
    }
    sweepOnce();
}

// The link count is exact: an extra hard link means the same bytes can be reached, and changed,
// under another name.
bool LeasedJobFolder::privateFileWithLinks(const CoreFileMetadata& metadata, std::uint64_t links) const {
    return metadata.isRegular() && (metadata.mode & 0077u) == 0 && metadata.links == links &&
           metadata.owner == fs_.userID();
}

bool LeasedJobFolder::sameFile(const CoreFileMetadata& expected, const CoreFileMetadata& actual) const {
    return privateFileWithLinks(actual, 1) && CheckedSettingsFile::sameState(expected, actual);
}

std::optional<CoreFileMetadata> LeasedJobFolder::currentFile(const std::string& path) const {
    try {
        return fs_.metadata(path);
    } catch (const CoreFileError& error) {
        // Only a missing file reads as absent. Other errors go on, so that an unreadable file is
        // not mistaken for one that may be created.
        if (error.code() == CoreFileError::notFound) return std::nullopt;
        throw;
    }
}

// Device and inode identify the folder itself, so another folder put under the same name is
// noticed. Times are left out because adding or removing entries moves them.
bool LeasedJobFolder::sameDirectory(const CoreFileMetadata& metadata, const CoreFileMetadata& expected) const {
    return (metadata.mode & kTypeAndShared) == kPrivateFolder && metadata.owner == fs_.userID() &&
           metadata.device == expected.device && metadata.inode == expected.inode;
}

// The same test without the inode, for disks that renumber a folder when it is renamed. It proves
// little alone, so callers also compare the owner record.
bool LeasedJobFolder::renumbered(const CoreFileMetadata& metadata, const CoreFileMetadata& expected) const {
    return (metadata.mode & kTypeAndShared) == kPrivateFolder && metadata.owner == fs_.userID() &&
           metadata.device == expected.device;
}

// An unchanged inode settles it. Otherwise the folder must hold exactly the given names and a
// record with this owner's bytes, and a second look must find the same folder, so that the record
// and the entries belong together.
bool LeasedJobFolder::ownGuard(const std::string& path, const CoreFileMetadata& expected,
                               const std::vector<std::string>& names, const std::string& record, const JSValue& owner) {
    const auto directory = privateDirectory(path, false);
    if (!directory) return false;
    if (sameDirectory(*directory, expected)) return true;
    if (!renumbered(*directory, expected) || !sameEntries(fs_.entries(path), names)) return false;
    const auto file = readPrivate(path + "/" + record, leaseLimit);
    if (!file || file->first != owner.compact()) return false;
    const auto again = privateDirectory(path, false);
    return again && sameDirectory(*again, *directory) && sameEntries(fs_.entries(path), names);
}

std::optional<std::pair<std::string, CoreFileMetadata>> LeasedJobFolder::readPrivate(const std::string& path,
                                                                                     std::int64_t limit) {
    return readPrivateLinked(path, limit, 1);
}

// Looks at the path, opens it, and looks again through the descriptor and the path around the
// read. Only a file that stayed the same private one throughout is returned; a missing one gives
// nothing, and a changed one is a storage failure.
std::optional<std::pair<std::string, CoreFileMetadata>> LeasedJobFolder::readPrivateLinked(const std::string& path,
                                                                                           std::int64_t limit,
                                                                                           std::uint64_t links) {
    CoreFileMetadata first;
    try {
        first = fs_.metadata(path);
    } catch (const CoreFileError& error) {
        if (error.code() == CoreFileError::notFound) return std::nullopt;
        throw;
    }
    // Looks that differ only in their times hold the file's bytes once a
    // second read finds the same ones: some disks move a file's times while
    // it sits in their write cache.
    bool steady = true;
    auto same = [&](const CoreFileMetadata& actual) {
        if (!privateFileWithLinks(actual, links) || !actual.sameButTimes(first)) return false;
        steady = steady && CheckedSettingsFile::sameState(first, actual);
        return true;
    };
    // The first look is compared with itself to apply the privacy and link tests, and size is
    // checked before the file is opened.
    if (!same(first) || first.size > limit) storageFailure();
    const std::int32_t descriptor = fs_.openRead(path);
    std::vector<std::uint8_t> bytes;
    bool trusted = false;
    try {
        // Catches a file swapped between the look at the path and the opening of it.
        trusted = same(fs_.metadata(descriptor));
        if (trusted) {
            // Asking for one byte past the limit shows growth: a file first seen at exactly the
            // limit and now longer returns limit + 1 bytes, which no longer equals first.size.
            bytes = fs_.read(descriptor, limit + 1, 0);
            trusted = static_cast<std::int64_t>(bytes.size()) == first.size &&
                      static_cast<std::int64_t>(bytes.size()) <= limit && same(fs_.metadata(descriptor)) &&
                      same(fs_.metadata(path));
        }
    } catch (...) {
        closeQuietly(fs_, descriptor);
        throw;
    }
    closeQuietly(fs_, descriptor);
    // Reached only when nothing but the times differed between looks.
    if (trusted && !steady)
        trusted = CoreFileReread::sameBytes(
            fs_, [&] { return fs_.openRead(path); }, first, bytes);
    std::string text(bytes.begin(), bytes.end());
    if (trusted) trusted = isValidUTF8(text);
    if (!trusted) storageFailure();
    return std::pair{std::move(text), first};
}

// Fails if the name is taken. After a failed write the partial file stays, and removing it is up
// to the caller.
void LeasedJobFolder::writePrivate(const std::string& path, std::string_view text) {
    const std::int32_t descriptor = fs_.createExclusive(path);
    try {
        fs_.write(descriptor, bytesOf(text));
        fs_.sync(descriptor);
    } catch (...) {
        closeQuietly(fs_, descriptor);
        throw;
    }
    closeQuietly(fs_, descriptor);
}

// For "/q/owner.json" the folder synced is "/q": the new name lives in the folder, so syncing the
// file alone would not make it last.
void LeasedJobFolder::syncFolderOf(const std::string& entry) {
    CoreDurableFile::syncPlacedFolder(fs_, entry.substr(0, entry.rfind('/')), entry);
}

void LeasedJobFolder::removeQuietly(const std::string& path) noexcept {
    try {
        fs_.remove(path);
    } catch (...) {
    }
}

// Writes the text under a temporary name and puts it in place only if the checks in beforePlacing
// still hold. Whatever fails inside, a lost lease included, reaches the caller as the storage
// failure.
void LeasedJobFolder::replace(const std::string& path, std::string_view text, std::int64_t maximumBytes,
                              const std::optional<CoreFileMetadata>& previous,
                              const std::function<std::optional<CoreFileMetadata>()>& latest) {
    CoreDurableFile::Options options;
    options.temporaryName = CoreTemporaryFile::name(".jobs.", makeID_());
    try {
        if (static_cast<std::int64_t>(text.size()) > maximumBytes) storageFailure();
        // Kept from before the write so that the last check can tell whether the folder was
        // swapped meanwhile.
        const auto before = privateDirectory(directory_, false);
        options.beforePlacing = [&](const std::string&) {
            lock.assertHeld();  // runs inside write(), under the lock this function holds
            assertLease();
            const std::optional<CoreFileMetadata> current = latest();
            // With no previous file, the path must still be empty; a file that has appeared since
            // is another writer's and is kept.
            const bool unchanged = previous ? (current && sameFile(*previous, *current)) : !current;
            if (!unchanged) storageFailure();
            const auto after = privateDirectory(directory_, false);
            if (!before || !after || !sameDirectory(*after, *before)) storageFailure();
        };
        CoreDurableFile::write(fs_, directory_, path.substr(path.rfind('/') + 1), text, options);
    } catch (...) {
        storageFailure();
    }
}

// The order of the fields matters: cutShortLease() matches the printed text piece by piece, and
// other checks compare whole records byte for byte.
JSValue LeasedJobFolder::leaseValue(const std::string& token) const {
    return JSValue::obj({{"schemaVersion", JSValue(1)}, {"pid", JSValue(processes_.pid)}, {"token", JSValue(token)}});
}

JSValue LeasedJobFolder::parseLease(std::string_view text) const {
    JSValue value;
    try {
        value = JSValue::parse(text);
    } catch (...) {
        leaseFailure();
    }
    const JSObject* object = value.object();
    // Exactly three fields, so a record with an extra one is refused rather than partly
    // understood.
    if (!object || object->count() != 3 || !object->has("pid") || !object->has("schemaVersion") ||
        !object->has("token"))
        leaseFailure();
    if (object->get("schemaVersion")->number() != 1.0) leaseFailure();
    const std::optional<double> pid = object->get("pid")->number();
    // Whole numbers from 1 to 2147483647 pass, and 12.5 or 0 do not. This is what lets alive()
    // narrow the value to 32 bits without loss.
    if (!pid || !std::isfinite(*pid) || std::trunc(*pid) != *pid || std::fabs(*pid) > 9007199254740991.0 || *pid < 1 ||
        *pid > 2147483647)
        leaseFailure();
    const std::string* token = object->get("token")->string();
    // The token becomes part of file names, and this character set has no slash or dot that could
    // change the path or the number of name pieces.
    if (!token || token->size() != 36 || !std::all_of(token->begin(), token->end(), [](char c) {
            return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || c == '-';
        }))
        leaseFailure();
    return value;
}

bool LeasedJobFolder::alive(const JSValue& record) const {
    const JSValue* pid = record.object() ? record["pid"] : nullptr;
    // An owner that cannot be named counts as alive, so doubt never leads to taking its place.
    if (!pid || !pid->number()) return true;
    return processes_.exists(static_cast<std::int32_t>(*pid->number()));
}

// Reads the lease from disk each time instead of relying on lease_, because another process may
// have replaced or removed the file. A missing file becomes an empty record, which cannot match
// the held one.
void LeasedJobFolder::assertLease() {
    checkSettingsDirectory(false);
    privateDirectory(base_, false);
    privateDirectory(directory_, false);
    const auto file = readPrivate(leasePath_, leaseLimit);
    const JSValue record = file ? parseLease(file->first) : JSValue(JSObject{});
    if (!lease_ || !sameOwner(record, *lease_)) leaseFailure();
}

// A process that died between linking "owner.json" and removing its
// temporary name leaves the lease with two links, which no check trusts.
// When the owner is dead and the second link is its own temporary name, that
// name goes, and the normal acquisition then takes the lease over.
void LeasedJobFolder::removeDeadLeaseLink() {
    try {
        const CoreFileMetadata lease = fs_.metadata(leasePath_);
        // One link is the normal state and needs nothing here; more than two is not the leftover
        // of a single interrupted write.
        if (!privateFileWithLinks(lease, 2) || lease.size > leaseLimit) return;
        const auto file = readPrivateLinked(leasePath_, leaseLimit, 2);
        if (!file) return;
        const JSValue record = parseLease(file->first);
        // A living owner may be between the two steps right now and will remove the name itself.
        if (alive(record)) return;
        // Its temporary name carries the token, and the writer or nothing after it.
        const std::string named = ".owner." + *record["token"]->string();
        for (const std::string& name : fs_.entries(directory_)) {
            if (name != named + ".tmp" && !(name.starts_with(named + ".") && CoreTemporaryFile::writerOf(name)))
                continue;
            const std::string temporary = directory_ + "/" + name;
            const CoreFileMetadata link = fs_.metadata(temporary);
            // The name alone is not enough: only an entry with the lease's own device and inode is
            // its second link.
            if (!link.isRegular() || link.device != file->second.device || link.inode != file->second.inode) continue;
            try {
                fs_.remove(temporary);
            } catch (const CoreFileError& error) {
                // Another process clearing the same leftover may have got there first, which has
                // the same result.
                if (error.code() != CoreFileError::notFound) throw;
            }
            syncFolderOf(temporary);
            return;
        }
    } catch (...) {
        // Anything else is left for the normal checks to refuse.
    }
}

// Does nothing but confirm the lease when this object already holds it. Otherwise the lease is
// examined and replaced entirely under the guard, so two processes cannot both find the owner dead
// and both write a lease.
void LeasedJobFolder::acquireLease() {
    if (lease_) {
        // Must come first: while the second name exists the lease has two links, and assertLease()
        // accepts only one.
        removeLeaseLink();
        assertLease();
        return;
    }
    ensureDirectories();
    // Also before any read of the lease, because readPrivate() refuses a file with two links and
    // the dead owner would block the folder.
    removeDeadLeaseLink();
    const Guard guard = acquireGuard();
    // The guard has to go back on the failing paths too, or this living process would itself keep
    // the next attempt out.
    CoreReleaseGuard ownershipChange("job_folder_guard_release_failed", "giving back the job folder's ownership change",
                                     [&] { releaseGuard(guard); });
    if (const auto existing = readPrivate(leasePath_, leaseLimit)) {
        // Only a writer under the guard puts a lease in place, so one cut
        // short is no longer being written: nobody holds the folder by it.
        if (!cutShortLease(existing->first) && alive(parseLease(existing->first))) leaseFailure();
        CoreFileMetadata again;
        try {
            again = fs_.metadata(leasePath_);
        } catch (...) {
            leaseFailure();
        }
        // The file judged dead must be the file removed, so it is looked at once more right
        // before.
        if (!sameFile(existing->second, again)) leaseFailure();
        fs_.remove(leasePath_);
    }
    const std::string token = makeID_();
    JSValue value = leaseValue(token);
    CoreDurableFile::Options options;
    // Never over another owner's lease, by whichever road the disk has.
    options.placement = CoreDurableFile::Placement::onlyIfAbsent;
    options.inPlaceWithoutLinks = true;
    // Named with its writer, so that the sweep removes it once a killed writer
    // left it, and a dead owner's second link is told by its token.
    options.temporaryName = CoreTemporaryFile::name(".owner.", token);
    try {
        CoreDurableFile::write(fs_, directory_, "owner.json", value.compact(), options);
    } catch (...) {
        // The failed write may still have left a lease naming this living process, which others
        // would respect until it ends.
        keepLeftLease(value, directory_ + "/" + options.temporaryName);
        throw;
    }
    // Set only after the write succeeded, since a filled lease_ is what marks the folder as held.
    lease_ = std::move(value);
    ownershipChange.release();
}

// A write whose undo failed may leave this process's whole lease in place,
// under a second name too where its temporary could not go: it counts as
// held, so that giving it up removes it, and the second name goes first.
void LeasedJobFolder::keepLeftLease(const JSValue& value, const std::string& temporary) noexcept {
    try {
        const CoreFileMetadata lease = fs_.metadata(leasePath_);
        // Allows one or two links: a count of 3 is compared with 1 and fails.
        if (!privateFileWithLinks(lease, lease.links == 2 ? 2 : 1) || lease.size > leaseLimit) return;
        const auto file = readPrivateLinked(leasePath_, leaseLimit, lease.links);
        // Compared whole, so neither a partly written record nor another process's lease is
        // adopted.
        if (!file || file->first != value.compact()) return;
        if (lease.links == 2) {
            const CoreFileMetadata link = fs_.metadata(temporary);
            if (link.device != lease.device || link.inode != lease.inode) return;
            leaseLink_ = temporary;
        }
        lease_ = value;
    } catch (...) {
        // Nothing of this process's is left there, or nothing it can trust.
    }
}

// Builds a complete guard aside and renames it to the fixed name. A rename cannot replace a folder
// that has entries, and a guard holds its record from the start, so of several processes one
// succeeds and the others go to recoverGuard().
LeasedJobFolder::Guard LeasedJobFolder::acquireGuard() {
    const std::string change = directory_ + "/.ownership-change";
    removeAbandonedGuards();
    const GuardSnapshot staged = stageGuard();
    try {
        fs_.rename(staged.path, change);
    } catch (...) {
        // The staged folder is of no use once the rename failed, whichever way this goes on.
        removeFolder(staged.path);
        bool exists = true;
        try {
            fs_.metadata(change);
        } catch (...) {
            exists = false;
        }
        // Something holds the name: recover it if its owner is dead. With nothing there, the
        // rename failed for another reason, and that is a lease failure.
        if (exists) return recoverGuard(change);
        leaseFailure();
    }
    std::exception_ptr readBack;
    try {
        syncFolderOf(change);
        // Read back through the disk before it is relied on, with owner and folder compared to
        // what was staged.
        return OwnedGuard{readGuard(change, &staged.owner, &staged.directory)};
    } catch (...) {
        readBack = std::current_exception();
    }
    // The disk is judged while the guard is still there to read again; the
    // guard then goes whatever the verdict, once it is known as this
    // process's own. One nobody can check (renumbered, its record unread)
    // stays: it is no guard to take away.
    const ReadBack verdict = judgeReadBack(change, readBack);
    std::optional<CoreFileMetadata> placed;
    try {
        placed = privateDirectory(change, false);
    } catch (...) {
    }
    bool retired = false;
    try {
        // The name may meanwhile hold another process's guard, so it is retired only after
        // ownGuard() recognises it.
        if (placed && ownGuard(change, staged.directory, {"owner.json"}, "owner.json", staged.owner)) {
            retire(change, staged.directory, {"owner.json"}, "owner.json", staged.owner);
            retired = true;
        }
    } catch (...) {
    }
    // recoverGuard() meets this record on a later attempt, knows it as this process's own and
    // retires it, where the living pid would otherwise block it.
    if (!retired) rememberLeft(change, staged.owner);
    readBackFailure(verdict, readBack);
}

void LeasedJobFolder::releaseGuard(const Guard& guard) {
    if (const auto* owned = std::get_if<OwnedGuard>(&guard)) {
        assertGuard(owned->snapshot, {"owner.json"});
        retire(owned->snapshot.path, owned->snapshot.directory, {"owner.json"}, "owner.json", owned->snapshot.owner);
        return;
    }
    const auto& recovered = std::get<RecoveredGuard>(guard);
    // Both records are checked before anything moves. The outer one still names the dead owner, so
    // the retired folder is recognised by the inner record, which this process wrote.
    assertGuard(recovered.stale, {"owner.json", "recovery"});
    assertGuard(recovered.recovery, {"owner.json"});
    retire(recovered.stale.path, recovered.stale.directory, {"owner.json", "recovery"}, "recovery/owner.json",
           recovered.recovery.owner);
}

// On return the folder is private, holds only a synced owner record and is known by its inode. On
// failure whatever was made is removed first.
LeasedJobFolder::GuardSnapshot LeasedJobFolder::stageGuard() {
    GuardSnapshot staged;
    staged.owner = leaseValue(makeID_());
    // Named by the temporary files' rule: the writer's pid and start time
    // tell a dead writer's leftover apart from a live process that took its
    // pid over.
    staged.path = directory_ + "/" + CoreTemporaryFile::name(".ownership-change.", *staged.owner["token"]->string());
    try {
        fs_.createDirectory(staged.path);
    } catch (...) {
        leaseFailure();
    }
    try {
        const auto metadata = privateDirectory(staged.path, false);
        if (!metadata) leaseFailure();
        staged.directory = *metadata;
        writePrivate(staged.path + "/owner.json", staged.owner.compact());
        // Synced before the rename, so that a crash afterwards does not leave a guard in place
        // without its record.
        syncFolderOf(staged.path + "/owner.json");
    } catch (...) {
        removeFolder(staged.path);
        leaseFailure();
    }
    return staged;
}

// Null expectations accept any well-formed guard, as needed for one left by someone else. In each
// case the folder must hold just "owner.json", so a guard already under recovery is refused.
LeasedJobFolder::GuardSnapshot LeasedJobFolder::readGuard(const std::string& path, const JSValue* expectedOwner,
                                                          const CoreFileMetadata* expectedDirectory) {
    const auto directory = privateDirectory(path, false);
    // A folder of another number is this process's own only by the record
    // checked below, which only this process wrote.
    if (!directory || (expectedDirectory && !sameDirectory(*directory, *expectedDirectory) &&
                       !(expectedOwner && renumbered(*directory, *expectedDirectory))))
        leaseFailure();
    if (!sameEntries(fs_.entries(path), {"owner.json"})) leaseFailure();
    const auto file = readPrivate(path + "/owner.json", leaseLimit);
    if (!file) leaseFailure();
    JSValue owner = parseLease(file->first);
    if (expectedOwner && !sameOwner(owner, *expectedOwner)) leaseFailure();
    const auto again = privateDirectory(path, false);
    // The folder and its entries are looked at again, so that the record returned belongs to the
    // folder first seen.
    if (!again || !sameDirectory(*again, *directory) || !sameEntries(fs_.entries(path), {"owner.json"})) leaseFailure();
    return GuardSnapshot{*directory, std::move(owner), file->second, path};
}

// Confirms that a guard read earlier is still the same folder with the same record. The names are
// the caller's, because a guard under recovery also holds "recovery".
void LeasedJobFolder::assertGuard(const GuardSnapshot& snapshot, std::vector<std::string> expectedNames) {
    const auto directory = privateDirectory(snapshot.path, false);
    if (!directory || !sameDirectory(*directory, snapshot.directory)) leaseFailure();
    const auto file = readPrivate(snapshot.path + "/owner.json", leaseLimit);
    // The record's own bytes, so times that moved alone change nothing.
    if (!file || !file->second.sameButTimes(snapshot.ownerMetadata) || file->first != snapshot.owner.compact())
        leaseFailure();
    if (!sameEntries(fs_.entries(snapshot.path), std::move(expectedNames))) leaseFailure();
}

// Takes over a guard whose owner is dead without removing it: a "recovery" folder with this
// process's own record is added inside, and the fixed name stays occupied throughout. The caller
// gets both snapshots and retires the two together.
LeasedJobFolder::Guard LeasedJobFolder::recoverGuard(const std::string& path) {
    GuardSnapshot stale;
    try {
        stale = readGuard(path, nullptr, nullptr);
    } catch (...) {
        const std::exception_ptr failure = std::current_exception();
        readBackFailure(judgeReadBack(path, failure), failure);
    }
    if (forgetLeft(path, stale.owner)) {
        // This process's own, left by an attempt that failed: it goes, and
        // this attempt starts afresh.
        try {
            retire(path, stale.directory, {"owner.json"}, "owner.json", stale.owner);
        } catch (...) {
            rememberLeft(path, stale.owner);
            throw;
        }
        // The entry was taken from the remembered guards above, so the new attempt does not come
        // back here for the same one.
        return acquireGuard();
    }
    if (alive(stale.owner)) leaseFailure();
    // The guard's owner being dead says nothing about the lease's owner, which may be another,
    // living process. A lease that is missing or cut short has no living owner.
    auto ownerAlive = [&] {
        const auto file = readPrivate(leasePath_, leaseLimit);
        return file && !cutShortLease(file->first) && alive(parseLease(file->first));
    };
    const std::string recoveryPath = path + "/recovery";
    CoreFileMetadata recoveryDirectory;
    try {
        if (ownerAlive()) leaseFailure();
        // This folder is the claim on the recovery; any failure to make it means giving way.
        fs_.createDirectory(recoveryPath);
        const auto metadata = privateDirectory(recoveryPath, false);
        if (!metadata) leaseFailure();
        recoveryDirectory = *metadata;
    } catch (...) {
        leaseFailure();
    }
    const JSValue owner = leaseValue(makeID_());
    try {
        writePrivate(recoveryPath + "/owner.json", owner.compact());
        syncFolderOf(recoveryPath + "/owner.json");
        syncFolderOf(recoveryPath);
        GuardSnapshot recovery = readGuard(recoveryPath, &owner, &recoveryDirectory);
        assertGuard(stale, {"owner.json", "recovery"});
        // Asked again now that the claim is in place, since a living owner could have appeared
        // between the first look and the claim.
        if (ownerAlive()) leaseFailure();
        return RecoveredGuard{std::move(recovery), std::move(stale)};
    } catch (...) {
        try {
            // Takes back only the recovery folder made here and leaves the stale guard for the
            // next attempt; a failure here must not hide the refusal below.
            removeNewGuard(recoveryPath, recoveryDirectory, owner);
        } catch (...) {
        }
    }
    leaseFailure();
}

// Works from the inside out, as a folder must be empty to be removed, and each step is tried even
// if the one before failed. Only these fixed names are deleted, so a folder holding anything else
// stays.
void LeasedJobFolder::removeFolder(const std::string& path) noexcept {
    try {
        fs_.remove(path + "/recovery/owner.json");
    } catch (...) {
    }
    try {
        fs_.removeDirectory(path + "/recovery");
    } catch (...) {
    }
    removeQuietly(path + "/owner.json");
    try {
        fs_.removeDirectory(path);
    } catch (...) {
    }
}

void LeasedJobFolder::removeAbandonedGuards() noexcept {
    try {
        // Made at the first candidate, so a folder without leftover guards costs only the listing.
        std::optional<CoreTemporaryFile::Judge> judge;
        // Each file of a guard quiet, where the writer's pid says nothing.
        const auto left = [&](const std::string& path) {
            if (!judge) judge.emplace(fs_, directory_);
            for (const std::string& part :
                 {path, path + "/owner.json", path + "/recovery", path + "/recovery/owner.json"}) {
                const auto metadata = fs_.metadataIfPresent(part);
                // One recent part is enough to keep the whole guard; parts that are missing are
                // passed over.
                if (metadata && !judge->left(*metadata)) return false;
            }
            return true;
        };
        for (const std::string& name : fs_.entries(directory_)) {
            if (!name.starts_with(".ownership-change.")) continue;
            // A guard staged under the temporary files' rule, whose writer is
            // known by its pid and start time.
            if (const auto writer = CoreTemporaryFile::writerOf(name)) {
                const std::string path = directory_ + "/" + name;
                // Three conditions must agree: the writer no longer runs, the parts are quiet, and
                // no thread of this process is retiring the folder.
                if (!CoreTemporaryFile::running(*writer) && left(path) && !retiringContains(path)) removeFolder(path);
                continue;
            }
            // Retired guards, and guards staged under the older names, which
            // carry the pid alone.
            std::vector<std::string_view> pieces;
            // Splits at the dots: ".ownership-change.412.ab.retired" gives "", "ownership-change",
            // "412", "ab" and "retired". The leading dot makes the empty first piece, so a fitting
            // name has exactly five.
            std::string_view rest = name;
            for (std::size_t dot = rest.find('.'); dot != std::string_view::npos; dot = rest.find('.')) {
                pieces.push_back(rest.substr(0, dot));
                rest.remove_prefix(dot + 1);
            }
            pieces.push_back(rest);
            if (pieces.size() != 5 || !pieces[0].empty() || pieces[1] != "ownership-change" ||
                (pieces[4] != "tmp" && pieces[4] != "retired"))
                continue;
            const auto pid = processID(pieces[2]);
            if (!pid) continue;
            // A living process keeps its guards, except that this process may clear its own
            // retired ones, which an earlier removal left behind.
            if (processes_.exists(*pid) && !(*pid == processes_.pid && pieces[4] == "retired")) continue;
            const std::string path = directory_ + "/" + name;
            // Only guards of other pids must be quiet first; this process's own are covered by the
            // retiring set checked next.
            if (*pid != processes_.pid && !left(path)) continue;
            if (!retiringContains(path)) removeFolder(path);
        }
    } catch (...) {
        // Clean-up is best effort; the next acquisition tries again.
    }
}

// Renames the guard to a unique name, checks that the moved folder is the expected one and only
// then deletes it. The rename frees the fixed name in one step, so others never see a half-deleted
// guard there.
void LeasedJobFolder::retire(const std::string& path, const CoreFileMetadata& expected,
                             const std::vector<std::string>& names, const std::string& record, const JSValue& owner) {
    const std::string retired =
        directory_ + "/.ownership-change." + std::to_string(processes_.pid) + "." + makeID_() + ".retired";
    {
        MutexLock guard(retiringMutex);
        // Entered before the rename, because the folder becomes visible to another object's
        // clean-up in this process as soon as it has its new name.
        retiring().insert(retired);
    }
    CoreReleaseGuard forget("job_folder_retiring_release_failed", "forgetting a retired ownership change", [&] {
        MutexLock guard(retiringMutex);
        retiring().erase(retired);
    });
    fs_.rename(path, retired);
    // Checked after the move, when no one else works under this name; a folder that is not the
    // expected one is left there undeleted.
    if (!ownGuard(retired, expected, names, record, owner)) leaseFailure();
    syncFolderOf(retired);
    removeFolder(retired);
}

// Undoes a recovery folder made by recoverGuard(), throwing if it is no longer that folder or its
// record is not this owner's.
void LeasedJobFolder::removeNewGuard(const std::string& path, const CoreFileMetadata& expected, const JSValue& owner) {
    const auto directory = privateDirectory(path, false);
    if (!directory || !sameDirectory(*directory, expected)) leaseFailure();
    // The record was never created, so there is no owner to compare.
    if (fs_.entries(path).empty()) {
        fs_.removeDirectory(path);
        return;
    }
    const GuardSnapshot snapshot = readGuard(path, &owner, &expected);
    assertGuard(snapshot, {"owner.json"});
    fs_.remove(path + "/owner.json");
    fs_.removeDirectory(path);
}

void LeasedJobFolder::removeLeaseLink() noexcept {
    if (!leaseLink_) return;
    try {
        fs_.remove(*leaseLink_);
        leaseLink_.reset();
    } catch (const CoreFileError& error) {
        // Already gone is as good as removed. After any other error the path is kept, and the next
        // acquire or release tries again.
        if (error.code() == CoreFileError::notFound) leaseLink_.reset();
    } catch (...) {
    }
}

void LeasedJobFolder::releaseLease() {
    if (!lease_) return;
    // As in acquireLease(), the second name goes first, or the lease would fail its own
    // single-link check.
    removeLeaseLink();
    // Only a lease that is still this object's may be deleted; a mismatch throws and leaves both
    // the file and lease_ as they are.
    assertLease();
    fs_.remove(leasePath_);
    // Cleared before the sync, so a sync that throws does not leave this object claiming a file it
    // has already removed.
    lease_.reset();
    syncFolderOf(leasePath_);
}

// Takes copies and sorts them, as the order of a folder listing carries no meaning. Any missing,
// extra or repeated name makes the lists differ.
bool LeasedJobFolder::sameEntries(std::vector<std::string> a, std::vector<std::string> b) {
    std::sort(a.begin(), a.end());
    std::sort(b.begin(), b.end());
    return a == b;
}

}  // namespace orvane
