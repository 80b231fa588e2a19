/*
 * Publishes cleaned microphone audio as versions inside a meeting's folder and reads them back,
 * refusing what does not match its record. Publishing fills a pending folder, hashes the WAV while
 * writing it, checks the original recordings again and then renames the folder to its final name.
 * Reading repeats the checks from disk, so folders, record, original recordings and cleaned audio
 * must agree. Both directions share the directory, JSON and hashing primitives, which compare a
 * file or folder with an earlier look at it. A transcript reference can be added to a completed
 * version once.
 */
#include "CoreDomain/Cleanup/AudioCleanupStore.hpp"
#include "CoreDomain/Ports/LibraryTemporaryFolders.hpp"
#include "CoreDomain/Ports/CoreDurableFile.hpp"
#include "CoreDomain/Ports/CoreTemporaryFile.hpp"

#include <algorithm>
#include <cmath>
#include <string_view>
#include <utility>

#include "CoreDomain/Cleanup/AudioCleanupDataError.hpp"
#include "CoreDomain/Cleanup/AudioCleanupError.hpp"
#include "CoreDomain/Cleanup/AudioCleanupSourceError.hpp"
#include "CoreDomain/Ports/CoreFileClosing.hpp"
#include "CoreDomain/Ports/CoreFileReread.hpp"
#include "CoreDomain/Shared/CoreSHA256.hpp"
#include "CoreJS/JSONParseError.hpp"
#include "CoreJS/JSText.hpp"
#include "CoreJS/JSValue.hpp"

namespace orvane {

namespace audio_cleanup_store_detail {

const char* const cancelledMessage = "Audio cleanup was cancelled.";
const char* const notLocalDirectories = "Audio versions require regular local directories.";
const char* const invalidMetadata = "Invalid audio version metadata.";
// Cancellation is polled once per piece, so this also bounds how much is read before a cancelled
// hash stops.
constexpr std::int64_t hashPiece = 65'536;
// Cleaned blocks are 10 ms each: they are gathered into writes of this size
// rather than one system call per block.
constexpr std::size_t waveWriteBytes = 262'144;
// The largest value of the 32-bit size fields in a WAV header.
constexpr std::int64_t maximumWaveBytes = 4'294'967'295;

// An empty callback means the work cannot be cancelled. Callers such as verifiedSources ask again
// after a failure to learn its cause, so a callback that has once answered true must go on doing
// so.
void pollCancelled(const AudioCleanupStore::Cancelled& cancelled) {
    if (cancelled && cancelled()) throw AudioCleanupError(cancelledMessage);
}

// An inode number is unique only within its device, so both must match.
bool sameIdentity(const CoreFileMetadata& a, const CoreFileMetadata& b) {
    return a.device == b.device && a.inode == b.inode;
}

// Halves go towards positive infinity: 2.5 gives 3 and -2.5 gives -2, where std::round would give
// -3.
std::int64_t roundHalfUp(double value) {
    const double floor = std::floor(value);
    return static_cast<std::int64_t>(floor) + (value - floor >= 0.5 ? 1 : 0);
}

// Puts the lowest byte first whatever the machine's own byte order, and drops what does not fit:
// 48000 is 0xBB80, so four bytes come out as 80 BB 00 00.
void putLE(std::uint8_t* into, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) into[i] = static_cast<std::uint8_t>(value >> (8 * i));
}

std::vector<std::uint8_t> lineOf(const JSValue& value) {
    std::string text = value.compact();
    text.push_back('\n');
    return {text.begin(), text.end()};
}

bool isNotFound(const CoreFileError& error) { return error.code() == CoreFileError::notFound; }

}  // namespace audio_cleanup_store_detail

using namespace audio_cleanup_store_detail;

AudioCleanupStore::AudioCleanupStore(std::string root, const CoreMediaFileSystem& fileSystem,
                                     std::function<std::string()> makeID)
    : root_(std::move(root)), fileSystem_(fileSystem), makeID_(std::move(makeID)) {
    // Only the leading slash is tested here. Whether the folder exists and is a real directory is
    // checked anew by each operation, through directory().
    if (root_.empty() || root_.front() != '/') throw AudioCleanupError("An absolute meeting library is required.");
}

// The header goes out before the samples, so the frame count must be exact beforehand. Sizes
// beyond the 32-bit fields are refused because putLE would silently cut them. For 48,000 frames
// the data takes 96,000 bytes and the RIFF size is 96,036.
std::array<std::uint8_t, 44> AudioCleanupStore::waveHeader(std::int64_t frames) {
    if (frames < 1 || AudioCleanupResult::wavBytes(frames) > maximumWaveBytes) {
        throw AudioCleanupError("Cleaned WAV exceeds the supported size.");
    }
    const auto data = static_cast<std::uint64_t>(frames) * 2;
    std::array<std::uint8_t, 44> header{};
    // The dots hold the place of the RIFF size, filled in next. The text must stay 16 bytes long,
    // since the format fields start at offset 16.
    const std::string_view tags = "RIFF....WAVEfmt ";
    std::copy(tags.begin(), tags.end(), header.begin());
    // The RIFF size leaves out its own tag and length, 8 bytes, so 36 of the 44 header bytes
    // count.
    putLE(&header[4], 36 + data, 4);
    // The format chunk: 16 bytes long, PCM, one channel, 48,000 frames and 96,000 bytes a second,
    // 2 bytes a frame, 16 bits a sample. The fields depend on one another and on the two bytes per
    // frame used for `data`, so they must change together.
    putLE(&header[16], 16, 4);
    putLE(&header[20], 1, 2);
    putLE(&header[22], 1, 2);
    putLE(&header[24], 48000, 4);
    putLE(&header[28], 96000, 4);
    putLE(&header[32], 2, 2);
    putLE(&header[34], 16, 2);
    const std::string_view dataTag = "data";
    std::copy(dataTag.begin(), dataTag.end(), header.begin() + 36);
    putLE(&header[40], data, 4);
    return header;
}

std::int16_t AudioCleanupStore::pcm16(float sample) {
    if (sample >= -1.0f && sample <= 1.0f) {
        // Shifted to be positive, truncation is the floor, and the shifted
        // value is exact in a double: the same half-up rounding without a
        // library call per sample.
        const auto shifted = static_cast<std::int32_t>(static_cast<double>(sample) * 32768.0 + 32768.5);
        // At 1.0 the shifted value is 65536, one past the range, and the minimum brings it to
        // 65535, thus 32767. At -1.0 it is 0, thus -32768, and at 0.0 it is 32768, thus 0.
        return static_cast<std::int16_t>(std::min(shifted, 65'535) - 32'768);
    }
    // Samples beyond full scale are rounded first and then held at the limits: 1.5 becomes 49152
    // and is stored as 32767.
    const std::int64_t rounded = roundHalfUp(static_cast<double>(sample) * 32768.0);
    return static_cast<std::int16_t>(std::clamp<std::int64_t>(rounded, -32768, 32767));
}

// --- checked primitives ---

AudioCleanupStore::Directory AudioCleanupStore::directory(const std::string& path) const {
    // A path must resolve to itself, so one that leads through a symbolic link is refused even
    // when its target is a directory. The metadata is returned with the path so that unchanged()
    // can later recognise the same folder.
    const CoreFileMetadata metadata = fileSystem_.metadata(path);
    if (!metadata.isDirectory() || fileSystem_.canonicalPath(path) != path) throw Failure(notLocalDirectories);
    return {path, metadata};
}

// Looks the path up again in full, so a folder replaced by a link fails as well as one replaced by
// another folder. Only identity is compared, because the store's own writes alter the times of
// these folders.
void AudioCleanupStore::unchanged(const Directory& kept) const {
    if (!sameIdentity(directory(kept.path).metadata, kept.metadata)) throw Failure("Audio version directory changed.");
}

// Used while another exception is being handled, so a failed look counts as a change instead of
// throwing.
bool AudioCleanupStore::allUnchanged(const std::vector<Directory>& kept) const noexcept {
    try {
        for (const Directory& folder : kept) unchanged(folder);
        return true;
    } catch (...) {
        return false;
    }
}

// Reads a small JSON file whole and makes sure that the bytes belong to one state of it. The size
// limit is applied before anything is read, so an oversized file is never loaded.
JSValue AudioCleanupStore::jsonFile(const std::string& path) const {
    const CoreFileMetadata checked = fileSystem_.metadata(path);
    if (!checked.isRegular() || checked.size < 1 || checked.size > maximumJSONBytes) throw Failure(invalidMetadata);
    // Shared by the first read and the possible second one, so both descriptors must show the kind
    // and size of the first look. On failure it closes the descriptor itself, since the caller
    // never receives it.
    const auto open = [&] {
        const std::int32_t descriptor = fileSystem_.openRead(path);
        try {
            if (!fileSystem_.metadata(descriptor).sameKindAndSize(checked)) throw Failure("Audio metadata changed.");
        } catch (...) {
            closeQuietly(fileSystem_, descriptor);
            throw;
        }
        return descriptor;
    };
    const std::int32_t descriptor = open();
    std::vector<std::uint8_t> bytes;
    bool steady = false;
    try {
        const CoreFileMetadata opened = fileSystem_.metadata(descriptor);
        // Asks for one byte more than the file should hold, so growth shows. A 10-byte file is
        // asked for 11, returns 10 and then nothing; if it has grown, the 11th byte arrives and
        // the size check below fails.
        while (static_cast<std::int64_t>(bytes.size()) <= opened.size) {
            const auto at = static_cast<std::int64_t>(bytes.size());
            const auto piece = fileSystem_.read(descriptor, opened.size + 1 - at, at);
            if (piece.empty()) break;
            bytes.insert(bytes.end(), piece.begin(), piece.end());
        }
        const CoreFileMetadata after = fileSystem_.metadata(descriptor);
        if (static_cast<std::int64_t>(bytes.size()) != opened.size || !after.sameKindAndSize(opened)) {
            throw Failure("Audio metadata changed while reading.");
        }
        // Kind and size have already been enforced. This stricter comparison only decides whether
        // the bytes must be confirmed by a second read.
        steady = opened.sameFile(checked) && after.sameFile(opened);
    } catch (...) {
        closeQuietly(fileSystem_, descriptor);
        throw;
    }
    closeQuietly(fileSystem_, descriptor);
    // Looks that moved: the one rule reads the file again.
    if (!steady && !CoreFileReread::sameBytes(fileSystem_, open, checked, bytes))
        throw Failure("Audio metadata changed while reading.");
    try {
        return JSValue::parse(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    } catch (const JSONParseError&) {
        throw Failure(invalidMetadata);
    }
}

// Hashes a file that must have exactly `size` bytes and returns its path, metadata and digest,
// which assertSourcesUnchanged later compares with a fresh hash. Cancellation leaves as an
// AudioCleanupError, which callers with a callback tell apart by asking it again.
AudioCleanupStore::HashedFile AudioCleanupStore::hashFile(const std::string& path, std::int64_t size,
                                                          const Cancelled& cancelled) const {
    const CoreFileMetadata checked = fileSystem_.metadata(path);
    if (!checked.isRegular() || checked.size != size || fileSystem_.canonicalPath(path) != path) {
        throw Failure("Audio must be an unchanged regular local file.");
    }
    const std::int32_t descriptor = fileSystem_.openRead(path);
    try {
        // Only kind and size are asked of the looks: a disk may move a
        // file's times or number it anew while nothing changes it (rclone
        // does both). The digest stands for the bytes, and every caller
        // compares it with the one the file must have.
        const CoreFileMetadata opened = fileSystem_.metadata(descriptor);
        if (!opened.sameKindAndSize(checked)) throw Failure("Audio file changed.");
        CoreSHA256 digest;
        std::int64_t hashed = 0;
        // A read may return less than was asked for, so the position advances by what arrived. An
        // empty read before `size` means the file became shorter, and stopping there also keeps
        // the loop from running forever.
        while (hashed < size) {
            pollCancelled(cancelled);
            const auto piece = fileSystem_.read(descriptor, std::min(size - hashed, hashPiece), hashed);
            if (piece.empty()) throw Failure("Audio ended unexpectedly.");
            digest.update(piece);
            hashed += static_cast<std::int64_t>(piece.size());
        }
        // The descriptor shows the file that was read, the path shows what now stands under its
        // name; both must still have the same kind and size.
        if (!fileSystem_.metadata(descriptor).sameKindAndSize(opened) ||
            !fileSystem_.metadata(path).sameKindAndSize(opened)) {
            throw Failure("Audio file changed while reading.");
        }
        closeQuietly(fileSystem_, descriptor);
        return {path, opened, digest.hexDigest()};
    } catch (...) {
        closeQuietly(fileSystem_, descriptor);
        throw;
    }
}

// Ties a result to the recording it was made from. The manifest must describe a completed meeting
// with the same ID and as many tracks as the result has inputs, and each input must then agree
// with its track and with the bytes on disk.
std::vector<AudioCleanupStore::HashedFile> AudioCleanupStore::readOriginalSources(const Directory& meeting,
                                                                                  const AudioCleanupResult& result,
                                                                                  const Cancelled& cancelled) const {
    const JSValue manifest = jsonFile(meeting.path + "/manifest.json");
    const JSValue* version = manifest["schemaVersion"];
    const JSValue* id = manifest["id"];
    const JSValue* status = manifest["status"];
    const JSValue* tracks = manifest["tracks"];
    const bool matches = manifest.object() && version && version->number() == 1.0 && id && id->string() &&
                         *id->string() == result.meetingId && status && status->string() &&
                         *status->string() == "completed" && tracks && tracks->array() &&
                         tracks->array()->size() == result.inputs.size();
    if (!matches) throw Failure("Cleanup requires a saved recording with matching sources.");

    std::vector<HashedFile> hashed;
    for (const AudioCleanupInput& input : result.inputs) {
        // The search goes on after a match so that a second track with the same source is noticed:
        // the checks below require exactly one.
        const JSValue* track = nullptr;
        int count = 0;
        for (const JSValue& candidate : *tracks->array()) {
            const JSValue* source = candidate["source"];
            if (candidate.object() && source && source->string() && *source->string() == input.source) {
                track = &candidate;
                ++count;
            }
        }
        const JSValue* file = track ? (*track)["file"] : nullptr;
        const JSValue* bytes = track ? (*track)["bytes"] : nullptr;
        const JSValue* offset = track ? (*track)["startOffsetMs"] : nullptr;
        const JSValue* timing = track ? (*track)["timing"] : nullptr;
        // The manifest and the cleanup result use different words for the same timing; any input
        // timing other than "recording-timeline" requires "estimated-start".
        const std::string expectedTiming = input.timing == "recording-timeline" ? "native-timeline" : "estimated-start";
        // The cheap manifest checks come before hashing. The file name must be the source plus one
        // of two endings, and the millisecond offset is converted at 48 frames each: 12.5 ms must
        // match an offset of 600 frames. The short-circuiting also guards the later use of `file`.
        const bool provenance =
            count == 1 && file && file->string() &&
            (*file->string() == input.source + ".webm" || *file->string() == input.source + ".wav") && bytes &&
            bytes->number() == static_cast<double>(input.bytes) && offset && offset->number() &&
            roundHalfUp(*offset->number() * 48.0) == input.offsetFrames && timing && timing->string() &&
            *timing->string() == expectedTiming;
        if (!provenance) throw Failure("Audio cleanup source provenance changed.");
        HashedFile original = hashFile(meeting.path + "/" + *file->string(), input.bytes, cancelled);
        if (original.sha256 != input.sha256) throw Failure("Original audio changed.");
        hashed.push_back(std::move(original));
    }
    return hashed;
}

// Callers get a single error for whatever went wrong with the sources, be it a missing file, a
// changed manifest or a different digest. Cancellation must not be reported that way, so the
// callback is asked before the error is replaced.
std::vector<AudioCleanupStore::HashedFile> AudioCleanupStore::verifiedSources(const Directory& meeting,
                                                                              const AudioCleanupResult& result,
                                                                              const Cancelled& cancelled) const {
    try {
        return readOriginalSources(meeting, result, cancelled);
    } catch (...) {
        if (cancelled && cancelled()) throw AudioCleanupError(cancelledMessage);
        throw AudioCleanupSourceError();
    }
}

// Hashes the files found earlier once more, by path and size, without consulting the manifest.
// Equal size alone would miss an overwrite in place, so the digest decides.
void AudioCleanupStore::assertSourcesUnchanged(const std::vector<HashedFile>& sources,
                                               const Cancelled& cancelled) const {
    for (const HashedFile& kept : sources) {
        HashedFile again;
        try {
            again = hashFile(kept.path, kept.metadata.size, cancelled);
        } catch (...) {
            if (cancelled && cancelled()) throw AudioCleanupError(cancelledMessage);
            throw AudioCleanupSourceError();
        }
        if (!again.metadata.sameKindAndSize(kept.metadata) || again.sha256 != kept.sha256) {
            throw AudioCleanupSourceError();
        }
    }
}

// --- publication ---

AudioCleanupResult AudioCleanupStore::publish(const AudioCleanupResult& result, const Cancelled& cancelled) {
    // With `generated` false no WAV is written, so the empty sample source is never called.
    return publishOwned(
        result, [] { return std::optional<std::vector<float>>(); }, false, cancelled);
}

// Pulls blocks from `samples` until it returns no value, and returns the digest of the entire
// file, header included. That is the digest get() compares with one taken from disk. A failure
// leaves the partial file for publishOwned to remove.
std::string AudioCleanupStore::writeWave(const std::string& path, std::int64_t frames, const Samples& samples,
                                         const Cancelled& cancelled) const {
    const std::int32_t descriptor = fileSystem_.createExclusive(path);
    try {
        const auto header = waveHeader(frames);
        fileSystem_.write(descriptor, header);
        CoreSHA256 digest;
        digest.update(header);
        std::int64_t written = 0;
        std::vector<std::uint8_t> bytes;
        // A flush happens once the buffer reaches the write size, and a block adds at most 480 x 2
        // = 960 bytes, so the buffer never has to grow beyond this.
        bytes.reserve(waveWriteBytes + 960);
        const auto flush = [&] {
            fileSystem_.write(descriptor, bytes);
            digest.update(bytes);
            bytes.clear();
        };
        for (;;) {
            const std::optional<std::vector<float>> block = samples();
            if (!block) {
                // The header has already promised `frames`, so running out early is a failure. Too
                // many samples are caught below, as soon as a block would pass the promised count.
                if (written != frames) throw Failure("Cleaned audio coverage or hash did not match.");
                break;
            }
            pollCancelled(cancelled);
            const auto count = static_cast<std::int64_t>(block->size());
            // An empty block is an error, not the end; only a missing one ends the audio. Samples
            // out of range are refused here, so pcm16's clamping never hides them.
            const bool valid = count >= 1 && count <= 480 && written + count <= frames &&
                               std::all_of(block->begin(), block->end(), [](float sample) {
                                   return std::isfinite(sample) && sample >= -1.0f && sample <= 1.0f;
                               });
            if (!valid) throw Failure("Invalid or excessive cleaned audio output.");
            const std::size_t at = bytes.size();
            bytes.resize(at + block->size() * 2);
            std::uint8_t* out = bytes.data() + at;
            for (std::size_t i = 0; i < block->size(); ++i) {
                // The cast to unsigned keeps the bit pattern, so the shift yields the plain high
                // byte: -2 becomes 0xFFFE and is stored as FE FF.
                const auto value = static_cast<std::uint16_t>(pcm16((*block)[i]));
                out[2 * i] = static_cast<std::uint8_t>(value & 0xFF);
                out[2 * i + 1] = static_cast<std::uint8_t>(value >> 8);
            }
            written += count;
            if (bytes.size() >= waveWriteBytes) flush();
        }
        if (!bytes.empty()) flush();
        // The samples must reach the disk before the folder is renamed to its final name, or a
        // crash could leave a published version with incomplete audio.
        fileSystem_.sync(descriptor);
        closeQuietly(fileSystem_, descriptor);
        return digest.hexDigest();
    } catch (...) {
        closeQuietly(fileSystem_, descriptor);
        throw;
    }
}

// Creation is exclusive, so an existing file is never overwritten. On failure the partial file is
// removed and the first error is the one reported, even if the removal fails too.
void AudioCleanupStore::writeJSON(const std::string& path, const JSValue& value) const {
    const std::int32_t descriptor = fileSystem_.createExclusive(path);
    try {
        fileSystem_.write(descriptor, lineOf(value));
        fileSystem_.sync(descriptor);
    } catch (...) {
        closeQuietly(fileSystem_, descriptor);
        try {
            fileSystem_.remove(path);
        } catch (...) {
        }
        throw;
    }
    closeQuietly(fileSystem_, descriptor);
}

// Does the work of publishing. Folders and sources are checked before anything is created, and
// checked again after the audio is written, since producing it may take long enough for them to
// change. The returned result carries the digest of the written WAV.
AudioCleanupResult AudioCleanupStore::publishOwned(const AudioCleanupResult& result, const Samples& samples,
                                                   bool generated, const Cancelled& cancelled) {
    pollCancelled(cancelled);
    const Directory rootFolder = directory(root_);
    const Directory meeting = directory(meetingPath(result.meetingId));
    const std::vector<HashedFile> sources = verifiedSources(meeting, result, cancelled);
    unchanged(rootFolder);
    unchanged(meeting);

    const std::string versionsPath = meeting.path + "/" + std::string(LibraryTemporaryFolders::audioRevisions);
    try {
        // The folder remains from earlier versions, so finding it there is normal. The directory()
        // call that follows still refuses a file or link under that name.
        fileSystem_.createDirectory(versionsPath);
    } catch (const CoreFileError& error) {
        if (error.code() != CoreFileError::exists) throw;
    }
    const Directory versions = directory(versionsPath);
    CoreTemporaryFile::sweepOnce(fileSystem_, versionsPath);
    // The version is built under a temporary name beside its final place, so the last step is a
    // rename within one folder.
    const std::string pendingPath = versionsPath + "/" + CoreTemporaryFile::name("." + result.id + "-", makeID_());
    fileSystem_.createDirectory(pendingPath);
    // These four looks are the reference for later checks, including the one that decides whether
    // cleaning up is allowed.
    const std::vector<Directory> kept = {rootFolder, meeting, versions, directory(pendingPath)};
    std::vector<std::string> created;
    try {
        AudioCleanupResult published = result;
        const AudioCleanupResult::Completed* completed = result.completed();
        if (generated && completed) {
            const std::string wavePath = pendingPath + "/microphone.wav";
            // Listed before it is written, so that a file left half done is removed too.
            created.push_back(wavePath);
            const std::string digest = writeWave(wavePath, completed->frames, samples, cancelled);
            // The incoming digest is replaced by that of the bytes written; the record must be
            // saved after this, or get() would refuse the version.
            published = result.with(AudioCleanupResult::Completed{completed->engine, digest, completed->frames});
        }
        pollCancelled(cancelled);
        assertSourcesUnchanged(sources, cancelled);
        (void)verifiedSources(meeting, published, cancelled);
        for (const Directory& folder : kept) unchanged(folder);
        created.push_back(pendingPath + "/result.json");
        writeJSON(created.back(), published.json());
        // The last chance to cancel. Nothing after this asks the callback, so the rename is not
        // interrupted halfway.
        pollCancelled(cancelled);

        const std::string finalPath = versionsPath + "/" + result.id;
        const char* const exists = "An audio version with this ID already exists.";
        // Not finding the final path is the wanted answer; other file errors are passed on. This
        // look gives an early, clear refusal, while the rename below settles the case of a folder
        // that appears in between.
        try {
            (void)fileSystem_.metadata(finalPath);
            throw Failure(exists);
        } catch (const CoreFileError& error) {
            if (!isNotFound(error)) throw;
        }
        for (const Directory& folder : kept) unchanged(folder);
        try {
            // Never replaces: a POSIX rename would replace an empty folder.
            CoreDurableFile::renameFolderIfAbsent(fileSystem_, pendingPath, finalPath);
        } catch (const CoreFileError& error) {
            if (error.code() == CoreFileError::exists) throw Failure(exists);
            throw;
        }
        return published;
    } catch (...) {
        // The paths are used for deletion only while they still lead to the same folders;
        // otherwise files in a replaced folder could be removed. Files go first because the folder
        // must be empty, and errors here are swallowed so that the original one is reported.
        if (allUnchanged(kept)) {
            for (const std::string& file : created) {
                try {
                    fileSystem_.remove(file);
                } catch (...) {
                }
            }
            try {
                fileSystem_.removeDirectory(pendingPath);
            } catch (...) {
            }
        }
        throw;
    }
}

// --- reading ---

AudioCleanupResult AudioCleanupStore::parsedRecord(const std::string& versionPath) const {
    const JSValue record = jsonFile(versionPath + "/result.json");
    try {
        return AudioCleanupResult::parse(&record);
    } catch (const AudioCleanupDataError&) {
        throw Failure(invalidMetadata);
    }
}

// Returns a version only after checking it against the disk, which means hashing the original
// recordings and any cleaned audio in full. Both IDs become parts of paths, so they must be UUIDs
// before a path is built from them.
AudioCleanupResult AudioCleanupStore::get(const std::string& meetingId, const std::string& revisionId) {
    if (!JSText::isUUID(meetingId) || !JSText::isUUID(revisionId)) throw AudioCleanupError("Invalid audio version.");
    const Directory rootFolder = directory(root_);
    const Directory meeting = directory(meetingPath(meetingId));
    const Directory versions = directory(meeting.path + "/" + std::string(LibraryTemporaryFolders::audioRevisions));
    const Directory version = directory(versions.path + "/" + revisionId);
    // A version's reference is written into its folder: the first read after
    // a crash clears what a killed writer left there and beside it.
    CoreTemporaryFile::sweepOnce(fileSystem_, versions.path);
    CoreTemporaryFile::sweepOnce(fileSystem_, version.path);
    const AudioCleanupResult record = parsedRecord(version.path);
    // The record must name the folder it lies in, so a version copied under another ID or into
    // another meeting is refused.
    if (record.meetingId != meetingId || record.id != revisionId) throw Failure("Audio version identity changed.");
    (void)verifiedSources(meeting, record, {});
    // Only a completed result has cleaned audio. Its expected size follows from the frame count,
    // so a file of the wrong length fails before it is hashed.
    if (const AudioCleanupResult::Completed* completed = record.completed()) {
        const HashedFile cleaned =
            hashFile(version.path + "/microphone.wav", AudioCleanupResult::wavBytes(completed->frames), {});
        if (cleaned.sha256 != completed->sha256) throw Failure("Cleaned audio changed.");
    }
    // The checks above used paths, so they hold for this version only if the folders are still the
    // ones looked at first.
    for (const Directory& folder : {rootFolder, meeting, versions, version}) unchanged(folder);
    return record;
}

// Finds the newest version from the records alone and has get() check just that one in full. No
// version gives an empty result, but one unreadable or mismatched record among them fails the
// whole call.
std::optional<AudioCleanupResult> AudioCleanupStore::latest(const std::string& meetingId) {
    if (!JSText::isUUID(meetingId)) throw AudioCleanupError("Invalid meeting.");
    const std::string versionsPath =
        meetingPath(meetingId) + "/" + std::string(LibraryTemporaryFolders::audioRevisions);
    try {
        (void)directory(root_);
        (void)directory(meetingPath(meetingId));
        (void)directory(versionsPath);
        CoreTemporaryFile::sweepOnce(fileSystem_, versionsPath);
        std::vector<std::string> names = fileSystem_.entries(versionsPath);
        // Entries that are not named by a UUID are passed over and do not count towards the limit.
        std::erase_if(names, [](const std::string& name) { return !JSText::isUUID(name); });
        if (names.size() > maximumVersions) throw Failure("Too many audio versions.");
        std::vector<AudioCleanupResult> records;
        records.reserve(names.size());
        for (const std::string& name : names) {
            const Directory version = directory(versionsPath + "/" + name);
            AudioCleanupResult record = parsedRecord(version.path);
            if (record.meetingId != meetingId || record.id != name) throw Failure("Changed audio version.");
            records.push_back(std::move(record));
        }
        if (records.empty()) return std::nullopt;
        // The comparison is reversed, so the minimum is the newest record: the greatest creation
        // text, and on a tie the greatest ID. The choice therefore does not depend on the order in
        // which the disk lists the folders.
        const auto newest = std::min_element(records.begin(), records.end(),
                                             [](const AudioCleanupResult& a, const AudioCleanupResult& b) {
                                                 const int created = JSText::localeCompare(a.createdAt, b.createdAt);
                                                 if (created != 0) return created > 0;
                                                 return JSText::localeCompare(a.id, b.id) > 0;
                                             });
        return get(meetingId, newest->id);
    } catch (const CoreFileError& error) {
        // A missing file can mean two things. If the versions folder itself is absent, the meeting
        // has no versions and the result is empty; if it is there, something inside it was
        // missing, and that is a failure.
        if (!isNotFound(error)) throw;
        try {
            (void)fileSystem_.metadata(versionsPath);
        } catch (const CoreFileError& missing) {
            if (isNotFound(missing)) return std::nullopt;
            throw;
        }
        throw Failure("Audio versions are unavailable.");
    }
}

// Returns the transcript version linked to an audio version, or nothing when the reference or a
// folder on the way to it is not found. The audio itself is not checked here, unlike in get().
std::optional<std::string> AudioCleanupStore::transcriptReference(const std::string& meetingId,
                                                                  const std::string& audioRevisionId) {
    if (!JSText::isUUID(meetingId) || !JSText::isUUID(audioRevisionId)) {
        throw AudioCleanupError("Invalid audio version.");
    }
    try {
        (void)directory(root_);
        const Directory meeting = directory(meetingPath(meetingId));
        const Directory versions = directory(meeting.path + "/" + std::string(LibraryTemporaryFolders::audioRevisions));
        const Directory version = directory(versions.path + "/" + audioRevisionId);
        CoreTemporaryFile::sweepOnce(fileSystem_, version.path);
        const JSValue reference = jsonFile(version.path + "/transcript-reference.json");
        const JSValue* meetingValue = reference["meetingId"];
        const JSValue* audioValue = reference["audioRevisionId"];
        const JSValue* transcriptValue = reference["transcriptRevisionId"];
        // Exactly three members are accepted, so a reference with an extra one is refused. The two
        // known IDs must repeat those of the folder, and the third must be a UUID before it is
        // handed out.
        const bool valid = reference.object() && reference.object()->count() == 3 && meetingValue &&
                           meetingValue->string() && *meetingValue->string() == meetingId && audioValue &&
                           audioValue->string() && *audioValue->string() == audioRevisionId && transcriptValue &&
                           transcriptValue->string() && JSText::isUUID(*transcriptValue->string());
        if (!valid) throw Failure("Invalid transcript reference.");
        unchanged(version);
        return *transcriptValue->string();
    } catch (const CoreFileError& error) {
        if (isNotFound(error)) return std::nullopt;
        throw;
    }
}

void AudioCleanupStore::saveTranscriptReference(const std::string& meetingId, const std::string& audioRevisionId,
                                                const std::string& transcriptRevisionId) {
    if (!JSText::isUUID(transcriptRevisionId)) throw AudioCleanupError("Invalid transcript version.");
    // Runs the full check, hashing included, before the version is tied to a transcript. A result
    // that is not completed has no cleaned audio to refer to.
    const AudioCleanupResult version = get(meetingId, audioRevisionId);
    if (!version.completed()) throw AudioCleanupError("A cleaned source is required.");
    const Directory folder = directory(meetingPath(meetingId) + "/audio-revisions/" + audioRevisionId);
    CoreDurableFile::Options options;
    options.temporaryName = CoreTemporaryFile::name(".transcript-reference.", makeID_());
    // Linked into place: a reference is never replaced. On a disk without
    // links it is created in place; a part left by a kill reads as no valid
    // reference, never as another one.
    options.placement = CoreDurableFile::Placement::onlyIfAbsent;
    options.inPlaceWithoutLinks = true;
    const char* const exists = "A transcript reference already exists.";
    // Passed along with the write to run before the file is placed: the folder must still be the
    // one checked above and hold no reference yet. It captures local variables by reference, so it
    // must not outlive this call.
    options.beforePlacing = [&](const std::string&) {
        unchanged(folder);
        try {
            (void)fileSystem_.metadata(folder.path + "/transcript-reference.json");
            throw Failure(exists);
        } catch (const CoreFileError& error) {
            if (!isNotFound(error)) throw;
        }
    };
    const std::vector<std::uint8_t> line =
        lineOf(JSValue::obj({{"meetingId", JSValue(meetingId)},
                             {"audioRevisionId", JSValue(audioRevisionId)},
                             {"transcriptRevisionId", JSValue(transcriptRevisionId)}}));
    try {
        CoreDurableFile::write(fileSystem_, folder.path, "transcript-reference.json",
                               std::span<const std::uint8_t>(line), options);
    } catch (const CoreDurableFile::Failure& failure) {
        // A reference that appears after the hook has looked makes the placing step fail. It is
        // reported with the same message, so callers see one error for both cases; failures of
        // other steps pass through unchanged.
        if (failure.step() == CoreDurableFile::Step::place && failure.code() == CoreFileError::exists)
            throw Failure(exists);
        throw;
    }
}

}  // namespace orvane
