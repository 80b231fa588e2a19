/*
 * Decides at start whether first-run setup is shown, then keeps its state in memory and on disk.
 * Initialization restores a usable file, starts setup in a profile without one, or leaves the
 * default of not required. Later changes all pass through one method that updates the memory first
 * and then writes it out, so a failed write leaves the new state in use with an error attached. A
 * single mutex guards the state, and the public methods take it before they call the private ones.
 */
#include "CoreDomain/Setup/OnboardingStore.hpp"
#include "CoreDomain/Ports/CoreDurableFile.hpp"
#include "CoreDomain/Ports/CoreTemporaryFile.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "CoreDomain/Ports/CoreFileClosing.hpp"
#include "CoreDomain/Ports/CoreFileError.hpp"
#include "CoreDomain/Shared/CoreIdentifier.hpp"
#include "CoreDomain/Setup/SettingsFiles.hpp"
#include "CoreJS/MutexLock.hpp"
#include "CoreJS/UnicodeText.hpp"

namespace orvane {

namespace onboarding_store_detail {

// Valid text is returned as it is; otherwise each decoded scalar is encoded again, so the parser
// gets well-formed UTF-8. The loop relies on a decoded length of at least 1 to advance.
std::string repaired(const std::vector<std::uint8_t>& bytes) {
    const std::string_view raw(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    if (isValidUTF8(raw)) return std::string(raw);
    std::string text;
    text.reserve(raw.size());
    for (std::size_t at = 0; at < raw.size();) {
        const DecodedScalar decoded = decodeScalar(raw, at);
        appendUTF8(text, decoded.scalar);
        at += decoded.length;
    }
    return text;
}

// The saved snapshot, or nothing for a file that cannot be used.
std::optional<OnboardingSnapshot> stored(const CoreFileSystem& fs, const std::string& path,
                                         const CoreFileMetadata& metadata) {
    // Checked before opening: a file of 4096 bytes passes, one of 4097 does not.
    if (!metadata.isRegular() || metadata.size > OnboardingStore::maximumBytes) return std::nullopt;
    std::vector<std::uint8_t> bytes;
    try {
        const std::int32_t descriptor = fs.openRead(path);
        // The inner try lets a failed read close the descriptor first; the outer one covers a
        // failed open, which leaves nothing to close.
        try {
            bytes = fs.read(descriptor, OnboardingStore::maximumBytes + 1);
        } catch (...) {
            closeQuietly(fs, descriptor);
            return std::nullopt;
        }
        closeQuietly(fs, descriptor);
    } catch (...) {
        return std::nullopt;
    }
    try {
        const JSValue value = JSValue::parse(repaired(bytes));
        const JSValue* version = value["version"];
        const JSValue* status = value["status"];
        const JSValue* page = value["page"];
        // One missing member or another version rejects the whole file; nothing is restored in
        // part.
        if (!version || version->number() != 1.0 || !status || !status->string() || !page || !page->string())
            return std::nullopt;
        auto savedStatus = onboardingStatusFromRaw(*status->string());
        auto savedPage = onboardingPageFromRaw(*page->string());
        if (!savedStatus || !savedPage) return std::nullopt;
        // The saved page is dropped here: "not-required" with "calendar" comes back with the page
        // appearance.
        if (*savedStatus == OnboardingStatus::notRequired) return OnboardingSnapshot{};
        return OnboardingSnapshot{*savedStatus, *savedPage, std::nullopt};
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace onboarding_store_detail

OnboardingStore::OnboardingStore(std::string directory, std::shared_ptr<const CoreDirectoryFileSystem> fileSystem)
    : directory_(std::move(directory)), fs_(std::move(fileSystem)) {}

std::string OnboardingStore::path() const { return SettingsFiles::joined(directory_, "onboarding.json"); }

std::shared_ptr<OnboardingStore> OnboardingStore::initialize(std::string directory,
                                                             std::shared_ptr<const CoreDirectoryFileSystem> fileSystem,
                                                             bool returningProfile) {
    auto store = std::make_shared<OnboardingStore>(std::move(directory), std::move(fileSystem));
    // No other thread has the store yet; the lock is for the analysis.
    MutexLock guard(store->lock_);
    const CoreDirectoryFileSystem& fs = *store->fs_;
    CoreFileMetadata metadata;
    try {
        metadata = fs.metadata(store->path());
    } catch (const CoreFileError& error) {
        // Only a file that is surely absent may start setup; any other failure keeps the default,
        // as does a returning profile.
        if (error.code() != CoreFileError::notFound || returningProfile) return store;
        std::vector<std::string> names;
        try {
            names = fs.entries(store->directory_);
        } catch (const CoreFileError& listing) {
            // A folder that does not exist yet leaves the list empty and so counts as fresh.
            if (listing.code() != CoreFileError::notFound) return store;
        } catch (...) {
            return store;
        }
        for (const std::string& name : names) {
            // One unknown entry is enough: "Cache" with "notes.txt" is not fresh, "Cache" alone
            // is.
            if (std::find(infrastructure.begin(), infrastructure.end(), name) == infrastructure.end()) return store;
        }
        store->snapshot_ = OnboardingSnapshot{OnboardingStatus::active, OnboardingPage::appearance, std::nullopt};
        try {
            store->persist();
        } catch (...) {
            // If the start cannot be saved, setup is not shown at all, and no error is set.
            store->snapshot_ = OnboardingSnapshot{};
        }
        return store;
    } catch (...) {
        return store;
    }
    // An unusable file leaves the default and is not rewritten here.
    if (auto saved = onboarding_store_detail::stored(fs, store->path(), metadata)) store->snapshot_ = *saved;
    return store;
}

OnboardingSnapshot OnboardingStore::get() {
    MutexLock guard(lock_);
    return snapshot_;
}

OnboardingSnapshot OnboardingStore::change(OnboardingStatus status, OnboardingPage page) {
    // Set before saving because persist() writes snapshot_; this also clears an earlier error.
    snapshot_ = OnboardingSnapshot{status, page, std::nullopt};
    try {
        persist();
    } catch (...) {
        snapshot_.error = saveFailed;
    }
    return snapshot_;
}

OnboardingSnapshot OnboardingStore::selectPage(OnboardingPage page) {
    MutexLock guard(lock_);
    if (snapshot_.status == OnboardingStatus::active) return change(OnboardingStatus::active, page);
    // Saves the unchanged state again, which retries a failed save. With completed and ready,
    // selecting calendar still answers ready.
    return change(snapshot_.status, snapshot_.page);
}

OnboardingSnapshot OnboardingStore::skip() {
    MutexLock guard(lock_);
    // Keeps the page where setup was left, unlike complete(), which moves to ready.
    return change(OnboardingStatus::skipped, snapshot_.page);
}

OnboardingSnapshot OnboardingStore::complete() {
    MutexLock guard(lock_);
    return change(OnboardingStatus::completed, OnboardingPage::ready);
}

OnboardingSnapshot OnboardingStore::restart() {
    MutexLock guard(lock_);
    return change(OnboardingStatus::active, OnboardingPage::appearance);
}

void OnboardingStore::persist() const {
    const CoreDirectoryFileSystem& fs = *fs_;
    fs.makeDirectory(directory_);
    if (!fs.metadata(directory_).isDirectory()) throw CoreFileError(CoreFileError::unavailable);
    const std::string target = path();
    try {
        // A missing file is fine on a first save; anything else that is not a regular file stops
        // before the write.
        if (!fs.metadata(target).isRegular()) throw CoreFileError(CoreFileError::unavailable);
    } catch (const CoreFileError& error) {
        if (error.code() != CoreFileError::notFound) throw;
    }
    // The error is left out, so a failed save's message does not outlast this store.
    std::string bytes = JSValue::obj({{"version", JSValue(1)},
                                      {"status", JSValue(rawValue(snapshot_.status))},
                                      {"page", JSValue(rawValue(snapshot_.page))}})
                            .compact();
    bytes.push_back('\n');
    CoreDurableFile::Options options;
    options.temporaryName = CoreTemporaryFile::name(".onboarding-", makeUUID());
    CoreDurableFile::write(fs, directory_, "onboarding.json", bytes, options);
}

}  // namespace orvane
