/*
 * Keeps the record that ties operations to one Codex installation, and supplies the path, folder
 * and random-name checks that preparation builds on. The first use searches for the CLI and writes
 * the record; later uses read it back and do not search here. A record that exists but cannot be
 * accepted stops the operation instead of starting a new search. replaceSelection overwrites the
 * path once prepare has confirmed a relocated CLI.
 */
#include "CoreDomain/Generation/CodexRuntimePreparer.hpp"
#include "CoreDomain/Ports/CoreDurableFile.hpp"
#include "CoreDomain/Ports/CoreTemporaryFile.hpp"

#include <openssl/rand.h>

#include <stdexcept>

#include "CoreDomain/Ports/CoreFileClosing.hpp"
#include "CoreDomain/Generation/CodexDiscovery.hpp"
#include "CoreDomain/Generation/CodexPaths.hpp"
#include "CoreDomain/Generation/CodexRuntimeError.hpp"
#include "CoreJS/JSText.hpp"
#include "CoreJS/JSValue.hpp"
#include "CoreJS/UnicodeText.hpp"

namespace orvane {

namespace {

std::string codexSelectionFolder(const CodexProfile& profile) {
    return CodexPaths::parent(profile.path) + "/codex-installation";
}

// CodexRuntimeError and GenerationProviderError pass; anything else is the
// folder-changed failure.
template <typename Body>
auto codexSelectionMapped(Body&& body) -> decltype(body()) {
    try {
        return body();
    } catch (const CodexRuntimeError&) {
        throw;
    } catch (const GenerationProviderError&) {
        throw;
    } catch (...) {
        throw CodexRuntimePreparer::folderChanged();
    }
}

}  // namespace

bool CodexRuntimePreparer::validExecutable(std::string_view path) {
    // The empty test must come first, as the next one reads the first character.
    if (path.empty() || path[0] != '/' || JSText::length(path) > 4096) return false;
    // Whole scalars are tested, not bytes, because UTF-8 continuation bytes fall in the C1 range:
    // "À" is C3 80, and a byte test would refuse it for the 80.
    for (std::size_t at = 0; at < path.size();) {
        const DecodedScalar decoded = decodeScalar(path, at);
        if (decoded.scalar < 0x20 || (decoded.scalar >= 0x7F && decoded.scalar <= 0x9F)) return false;
        at += decoded.length;
    }
    return true;
}

std::string CodexRuntimePreparer::random(std::size_t count, std::string_view alphabet) {
    // An empty alphabet would divide by zero below, and one byte cannot index more than 256
    // characters.
    if (alphabet.empty() || alphabet.size() > 256) throw std::invalid_argument("alphabet size");
    // The largest multiple of the alphabet size that a byte can reach: bytes
    // at or above it are drawn again, so every character is equally likely.
    const unsigned limit = 256u - 256u % static_cast<unsigned>(alphabet.size());
    std::string out;
    out.reserve(count);
    unsigned char buffer[64];
    while (out.size() < count) {
        // A failed draw throws, so the buffer's contents are not used as a name.
        if (RAND_bytes(buffer, sizeof buffer) != 1) throw std::runtime_error("secure random source failed");
        for (const unsigned char byte : buffer) {
            // With 62 characters the limit is 256 - 8 = 248, so bytes 248 to 255 are dropped. With
            // 16 characters it is 256 and no byte is.
            if (byte >= limit) continue;
            out.push_back(alphabet[byte % alphabet.size()]);
            if (out.size() == count) break;
        }
    }
    return out;
}

CoreFileMetadata CodexRuntimePreparer::ownedDirectory(const std::string& path, std::uint32_t uid,
                                                      const CoreDirectoryFileSystem& fileSystem) {
    try {
        const CoreFileMetadata metadata = fileSystem.metadata(path);
        // The mask includes the special bits, so 01700 fails as well as 0750. Comparing the
        // canonical path refuses a link anywhere along the path, not just at its end.
        if (metadata.isDirectory() && metadata.owner == uid && (metadata.mode & 07777u) == 0700u &&
            fileSystem.canonicalPath(path) == path) {
            return metadata;
        }
    } catch (...) {
    }
    throw folderChanged();
}

std::optional<std::string> CodexRuntimePreparer::readRecord(const CoreMediaFileSystem& fileSystem,
                                                            std::int32_t descriptor, const std::string& path,
                                                            std::uint32_t uid) {
    try {
        const CoreFileMetadata first = fileSystem.metadata(descriptor);
        // A link count of one means that no second name leads to the same file.
        if (!first.isRegular() || first.owner != uid || (first.mode & 07777u) != 0600u || first.links != 1 ||
            first.size > maximumRecordBytes) {
            return std::nullopt;
        }
        // Asking for one byte more than the limit lets a file that grew after the size check show
        // up as a length mismatch.
        const std::vector<std::uint8_t> bytes = fileSystem.read(descriptor, maximumRecordBytes + 1, 0);
        if (static_cast<std::int64_t>(bytes.size()) != first.size) return std::nullopt;
        // The descriptor shows whether the open file changed; the path shows whether another file
        // was put in its place while this one was read.
        if (!(fileSystem.metadata(descriptor) == first) || !(fileSystem.metadata(path) == first)) return std::nullopt;
        if (bytes.size() >= 3 && bytes[0] == 0xEF && bytes[1] == 0xBB && bytes[2] == 0xBF) return std::nullopt;
        const JSValue value =
            JSValue::parse(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
        const JSObject* object = value.object();
        // Exactly two members, with both names found below, leaves no room for an unknown key.
        if (object == nullptr || object->count() != 2) return std::nullopt;
        const JSValue* version = object->get("schemaVersion");
        const JSValue* executable = object->get("executable");
        if (version == nullptr || version->number() != 1.0 || executable == nullptr ||
            executable->string() == nullptr || !validExecutable(*executable->string())) {
            return std::nullopt;
        }
        return *executable->string();
    } catch (...) {
        return std::nullopt;
    }
}

void CodexRuntimePreparer::writeRecord(const CoreProcessFileSystem& fileSystem, const std::string& path,
                                       const std::string& executable, const std::string& temporaryName) {
    const std::string text =
        JSValue::obj({{"schemaVersion", JSValue(1)}, {"executable", JSValue(executable)}}).compact();
    // The path needs a slash, which splits it into folder and file name; callers here pass one
    // ending in "/selection.json".
    const std::size_t slash = path.rfind('/');
    const std::string folder = path.substr(0, slash);
    CoreDurableFile::Options options;
    options.mode = 0600;
    if (temporaryName.empty()) {
        // A first record never replaces one another process wrote meanwhile.
        options.placement = CoreDurableFile::Placement::onlyIfAbsent;
    } else {
        options.temporaryName = temporaryName;
    }
    CoreDurableFile::write(fileSystem, folder, path.substr(slash + 1), text, options);
}

void CodexRuntimePreparer::writeSelection(const std::string& path, const std::string& executable,
                                          const std::string& temporaryName) const {
    // Checked before writing because readRecord refuses such a path, and a refused record would
    // block later operations.
    if (!validExecutable(executable)) throw folderChanged();
    writeRecord(fileSystem, path, executable, temporaryName);
}

std::string CodexRuntimePreparer::selectedInstallation(const CodexProfile& profile, std::uint32_t uid) const {
    const std::string folder = codexSelectionFolder(profile);
    // An existing folder is fine, but it has to pass the same ownership check as a new one.
    codexSelectionMapped([&] {
        try {
            fileSystem.createDirectory(folder);
        } catch (const CoreFileError& error) {
            if (error.code() != CoreFileError::exists) throw;
        }
        return ownedDirectory(folder, uid, fileSystem);
    });
    const std::string path = folder + "/selection.json";
    std::int32_t descriptor = -1;
    try {
        descriptor = fileSystem.openRead(path);
    } catch (const CoreFileError& error) {
        // Only a missing file leaves the descriptor at -1 and leads to the search below. A record
        // that cannot be opened must not be taken for a first use.
        if (error.code() != CoreFileError::notFound) throw folderChanged();
    } catch (...) {
        throw folderChanged();
    }
    if (descriptor >= 0) {
        // readRecord turns its failures into none and does not throw, so the close below is
        // reached either way.
        std::optional<std::string> recorded = readRecord(fileSystem, descriptor, path, uid);
        closeQuietly(fileSystem, descriptor);
        if (!recorded) throw folderChanged();
        return *recorded;
    }
    return codexSelectionMapped([&] {
        const std::optional<std::string> found = CodexDiscovery{fileSystem, host}.find();
        if (!found) throw CodexRuntimeError(CodexRuntimeError::Reason::notInstalled, notFoundMessage);
        // Without a temporary name this is a first-time write. If it throws a file error, the
        // installation found is not returned and the folder-changed failure is raised.
        writeSelection(path, *found);
        return *found;
    });
}

void CodexRuntimePreparer::replaceSelection(const CodexProfile& profile, std::uint32_t uid,
                                            const std::string& executable) const {
    const std::string folder = codexSelectionFolder(profile);
    // Called for its check alone: the folder must already exist and still be private, and is not
    // created here.
    ownedDirectory(folder, uid, fileSystem);
    // The non-empty temporary name is what makes writeRecord replace the existing record; its 12
    // random hex digits keep two writers from sharing one file.
    writeSelection(folder + "/selection.json", executable,
                   CoreTemporaryFile::name(".selection-", random(12, "0123456789abcdef")));
}

}  // namespace orvane
