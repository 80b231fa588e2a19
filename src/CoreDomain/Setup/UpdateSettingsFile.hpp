#pragma once

#include <functional>
#include "CoreDomain/Ports/CoreDurableFile.hpp"
#include "CoreDomain/Ports/CoreTemporaryFile.hpp"
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "CoreDomain/Ports/CoreFileClosing.hpp"
#include "CoreDomain/Ports/CoreFileError.hpp"
#include "CoreDomain/Ports/CoreFileSystem.hpp"
#include "CoreDomain/Ports/CoreStoreFolder.hpp"
#include "CoreDomain/Shared/CoreIdentifier.hpp"
#include "CoreDomain/Setup/SettingsFiles.hpp"
#include "CoreDomain/Setup/UpdatePreferencesError.hpp"
#include "CoreJS/JSValue.hpp"
#include "CoreJS/Mutex.hpp"
#include "CoreJS/MutexLock.hpp"

namespace orvane {

// One small update setting in a file of the profile folder. The file is read
// only when it is a plain regular file with one link that does not change
// while it is read, and replaced through a temporary file only when neither
// the file nor the folder moved since it was read. Nothing is cached.
template <typename T>
class UpdateSettingsFile {
public:
    static constexpr std::int64_t maximumBytes = 8192;

    struct Snapshot {
        T value;
        CoreFileMetadata metadata;
    };

    // `name` is the file's base name without ".json". Throws
    // UpdatePreferencesError for a folder that is not absolute.
    UpdateSettingsFile(std::string directory, std::string name, std::shared_ptr<const CoreFileSystem> fileSystem,
                       std::function<std::optional<T>(const JSValue&)> parse, std::function<JSValue(const T&)> json)
        : directory_(std::move(directory)),
          name_(std::move(name)),
          path_(SettingsFiles::joined(directory_, name_ + ".json")),
          fs_(std::move(fileSystem)),
          parse_(std::move(parse)),
          json_(std::move(json)) {
        if (directory_.empty() || directory_.front() != '/')
            throw UpdatePreferencesError(UpdatePreferencesError::directoryNotAbsolute);
    }

    // The folder's metadata, or nothing when it does not exist.
    std::optional<CoreFileMetadata> checkDirectory() const {
        std::optional<CoreFileMetadata> metadata;
        try {
            metadata = CoreStoreFolder::look(*fs_, directory_);
        } catch (...) {
            throw UpdatePreferencesError(UpdatePreferencesError::readOrSave);
        }
        if (metadata && !metadata->isDirectory()) throw UpdatePreferencesError(UpdatePreferencesError::readOrSave);
        return metadata;
    }

    // The saved value, or nothing without a file. Callers hold lock().
    std::optional<Snapshot> read() const ORVANE_REQUIRES(lock_) {
        try {
            return readFile();
        } catch (const UpdatePreferencesError&) {
            throw;
        } catch (...) {
            throw UpdatePreferencesError(UpdatePreferencesError::readOrSave);
        }
    }

    // Replaces the file with the value; a damaged file is never overwritten.
    T save(const T& value) ORVANE_EXCLUDES(lock_) {
        MutexLock guard(lock_);
        const std::optional<Snapshot> before = read();
        try {
            fs_->makeDirectory(directory_);
            const std::optional<CoreFileMetadata> folder = checkDirectory();
            if (!folder) throw CoreFileError(CoreFileError::unavailable);
            std::string bytes = json_(value).compact();
            bytes.push_back('\n');
            CoreDurableFile::Options options;
            options.temporaryName = CoreTemporaryFile::name("." + name_ + ".", makeUUID());
            options.beforePlacing = [&](const std::string&) {
                lock_.assertHeld();  // runs inside write(), under the lock this function holds
                const std::optional<Snapshot> after = read();
                const bool unchanged =
                    (!before && !after) || (before && after && same(before->metadata, after->metadata));
                if (!unchanged) throw CoreFileError(CoreFileError::unavailable);
                const std::optional<CoreFileMetadata> again = checkDirectory();
                if (!again || again->device != folder->device || again->inode != folder->inode)
                    throw CoreFileError(CoreFileError::unavailable);
            };
            CoreDurableFile::write(*fs_, directory_, name_ + ".json", bytes, options);
        } catch (...) {
            throw UpdatePreferencesError(UpdatePreferencesError::readOrSave);
        }
        return value;
    }

    Mutex& lock() noexcept ORVANE_RETURN_CAPABILITY(lock_) { return lock_; }
    const std::string& path() const noexcept { return path_; }

private:
    static bool acceptable(const CoreFileMetadata& metadata) {
        return metadata.isRegular() && metadata.links == 1 && metadata.size <= maximumBytes;
    }

    // Device, inode, size and both times.
    static bool same(const CoreFileMetadata& a, const CoreFileMetadata& b) {
        return acceptable(b) && a.device == b.device && a.inode == b.inode && a.size == b.size &&
               a.modifiedMs == b.modifiedMs && a.changedMs == b.changedMs;
    }

    std::optional<Snapshot> readFile() const {
        if (!checkDirectory()) return std::nullopt;
        CoreFileMetadata first;
        try {
            first = fs_->metadata(path_);
        } catch (const CoreFileError& error) {
            if (error.code() == CoreFileError::notFound) return std::nullopt;
            throw;
        }
        if (!acceptable(first)) throw UpdatePreferencesError(UpdatePreferencesError::invalidFile);
        const std::int32_t descriptor = fs_->openRead(path_);
        std::vector<std::uint8_t> bytes;
        CoreFileMetadata opened;
        try {
            opened = fs_->metadata(descriptor);
            if (!same(first, opened)) throw CoreFileError(CoreFileError::unavailable);
            bytes = fs_->read(descriptor, maximumBytes + 1);
            if (static_cast<std::int64_t>(bytes.size()) != first.size) throw CoreFileError(CoreFileError::unavailable);
            if (!same(first, fs_->metadata(descriptor)) || !same(first, fs_->metadata(path_)))
                throw CoreFileError(CoreFileError::unavailable);
            std::optional<T> value;
            try {
                value =
                    parse_(JSValue::parse(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())));
            } catch (...) {
            }
            if (!value) throw UpdatePreferencesError(UpdatePreferencesError::invalidFile);
            closeQuietly(*fs_, descriptor);
            return Snapshot{std::move(*value), opened};
        } catch (...) {
            closeQuietly(*fs_, descriptor);
            throw;
        }
    }

    const std::string directory_;
    const std::string name_;
    const std::string path_;
    const std::shared_ptr<const CoreFileSystem> fs_;
    const std::function<std::optional<T>(const JSValue&)> parse_;
    const std::function<JSValue(const T&)> json_;
    Mutex lock_;
};

}  // namespace orvane
