/*
 * Keeps the storage key as a 32-byte file in a folder of its own and reads it again on each
 * request instead of caching it. A missing file is the one case reported as "no key"; other
 * failures to read or create it surface as a CoreSealError. Creation writes under a temporary name
 * and publishes only if no key file exists, so processes that race all end up with the key
 * published first.
 */
#include "CorePlatform/Secrets/ProfileStorageKey.hpp"
#include "CoreDomain/Ports/CoreDurableFile.hpp"
#include "CoreDomain/Ports/CoreTemporaryFile.hpp"

#include "CoreDomain/Ports/CoreFileClosing.hpp"

#include "CoreDomain/Log/CoreLog.hpp"
#include "CoreDomain/Secrets/CoreSealError.hpp"
#include "CoreJS/MutexLock.hpp"

#include <openssl/rand.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <optional>
#include <utility>

namespace orvane {

namespace {

constexpr std::int64_t keyBytes = 32;

CoreSealError profileKeyUnavailable() { return CoreSealError(CoreSealError::unavailable); }

// A random (version 4) UUID in lower case.
std::string makeUUID() {
    std::array<std::uint8_t, 16> bytes{};
    if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) throw profileKeyUnavailable();
    // The masks keep the random low bits and set the version and variant: 0xAB in byte 6 becomes
    // 0x4B, and 0xFF in byte 8 becomes 0xBF.
    bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3F) | 0x80);
    // 32 hex digits, four hyphens and the terminating null.
    char text[37];
    std::snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", bytes[0],
                  bytes[1], bytes[2], bytes[3], bytes[4], bytes[5], bytes[6], bytes[7], bytes[8], bytes[9], bytes[10],
                  bytes[11], bytes[12], bytes[13], bytes[14], bytes[15]);
    return text;
}

// Closes a descriptor on every way out; a failed close changes nothing here.
class Descriptor {
public:
    Descriptor(const CoreFileSystem& fs, std::int32_t descriptor) : fs_(fs), descriptor_(descriptor) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() { close(); }
    std::int32_t get() const noexcept { return descriptor_; }
    // Hands the descriptor back for a close whose failure matters.
    std::int32_t release() noexcept { return std::exchange(descriptor_, -1); }
    // Setting -1 makes a second call do nothing. Without it the destructor, running after an
    // explicit close, could close a number that has since been given to another file.
    void close() noexcept {
        if (descriptor_ < 0) return;
        closeQuietly(fs_, descriptor_);
        descriptor_ = -1;
    }

private:
    // Held by reference, so the file system must outlive this object.
    const CoreFileSystem& fs_;
    std::int32_t descriptor_;
};

}  // namespace

// path_ is built from the member because the parameter has already been moved from; directory_
// must therefore be declared before path_.
ProfileStorageKey::ProfileStorageKey(std::string directory, std::shared_ptr<const CoreProcessFileSystem> fileSystem)
    : directory_(std::move(directory)), path_(directory_ + "/storage-key"), fs_(std::move(fileSystem)) {}

std::optional<CoreStorageKey> ProfileStorageKey::key(bool create) {
    // Held across both the read and the creation, so two threads using this object cannot both
    // find no key and each make one.
    const MutexLock guard(lock_);
    std::optional<CoreStorageKey> key = readKey();
    if (!key && create) key = makeKey();
    return key;
}

std::optional<CoreStorageKey> ProfileStorageKey::readKey() const {
    CoreFileMetadata metadata;
    try {
        metadata = fs_->metadata(path_);
    } catch (const CoreFileError& error) {
        // Other errors must not look like a missing file, or key() would go on to create a key
        // while one may exist.
        if (error.code() == CoreFileError::notFound) return std::nullopt;
        throw profileKeyUnavailable();
    } catch (...) {
        throw profileKeyUnavailable();
    }
    if (!metadata.isRegular() || metadata.size != keyBytes) throw profileKeyUnavailable();
    // A key someone else owns or may read is not trusted.
    const bool foreign = metadata.owner != fs_->userID();
    // The mask selects the group and other bits: 0600 leaves 0 and passes, 0640 leaves 040 and is
    // refused.
    if (foreign || (metadata.mode & 077u) != 0) {
        CoreLog::log("secrets_storage_key_refused", "warning", {{"reason", foreign ? "owner" : "permissions"}});
        throw profileKeyUnavailable();
    }
    try {
        Descriptor file(*fs_, fs_->openRead(path_));
        // One byte more than a key is requested, so a file that has grown since the size check
        // yields 33 bytes and is refused instead of being cut to 32.
        std::vector<std::uint8_t> bytes = fs_->read(file.get(), keyBytes + 1);
        file.close();
        if (bytes.size() != static_cast<std::size_t>(keyBytes)) throw profileKeyUnavailable();
        CoreStorageKey key{};
        std::copy(bytes.begin(), bytes.end(), key.begin());
        std::fill(bytes.begin(), bytes.end(), std::uint8_t{0});
        return key;
    } catch (...) {
        throw profileKeyUnavailable();
    }
}

CoreStorageKey ProfileStorageKey::makeKey() const {
    CoreStorageKey key = makeRandomStorageKey();
    try {
        fs_->makeDirectory(directory_);
        {
            // The mode is set even when the folder already existed, and the inner scope closes the
            // descriptor before the key is written.
            Descriptor folder(*fs_, fs_->openDirectory(directory_));
            fs_->setMode(folder.get(), 0700);
        }
        CoreDurableFile::Options options;
        options.placement = CoreDurableFile::Placement::onlyIfAbsent;
        options.temporaryName = CoreTemporaryFile::name(".storage-key.", makeUUID());
        try {
            CoreDurableFile::write(*fs_, directory_, "storage-key", std::span<const std::uint8_t>(key), options);
        } catch (const CoreDurableFile::Failure& failure) {
            // Only "already exists" at the placing step means a lost race; other failures go on to
            // the handlers below.
            if (failure.step() != CoreDurableFile::Step::place || failure.code() != CoreFileError::exists) throw;
            // Another process published its key first: that one is the key.
            eraseStorageKey(key);
            // The winner's file passes the same owner, mode and size checks as on an ordinary
            // read.
            const std::optional<CoreStorageKey> winner = readKey();
            if (!winner) throw profileKeyUnavailable();
            return *winner;
        }
        return key;
    } catch (const CoreSealError&) {
        eraseStorageKey(key);
        throw;
    } catch (...) {
        eraseStorageKey(key);
        throw profileKeyUnavailable();
    }
}

}  // namespace orvane
