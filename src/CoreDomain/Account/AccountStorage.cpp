/*
 * Saves, reads back and removes one sealed session as a JSON file. The public operations run
 * inside storageOperation, which holds the lock and narrows the errors; the private helpers take
 * no lock themselves and rely on it. Loading goes through read, which checks the file and its
 * clear part, and then unsealed, which decrypts and compares the sealed copy with that clear part.
 * Saving seals first, remembers the stored record, writes the new one and asks the caller whether
 * to keep it, undoing the write if not.
 */
#include "CoreDomain/Account/AccountStorage.hpp"
#include "CoreDomain/Ports/CoreDurableFile.hpp"
#include "CoreDomain/Ports/CoreTemporaryFile.hpp"

#include <openssl/crypto.h>

#include <utility>
#include <vector>

#include "CoreDomain/Account/AccountStorageError.hpp"
#include "CoreDomain/Account/AccountText.hpp"
#include "CoreDomain/Ports/CoreFileClosing.hpp"
#include "CoreDomain/Ports/CoreStoreFolder.hpp"
#include "CoreDomain/Shared/CoreIdentifier.hpp"
#include "CoreJS/Mutex.hpp"
#include "CoreJS/MutexLock.hpp"
#include "CoreProtocol/WireTypes.hpp"

namespace orvane {

namespace account_storage_detail {

AccountStorageError failed() { return AccountStorageError(AccountErrorCode::storageFailed); }

// Runs one public operation: its own errors leave with their code, every
// other error (file system, parser, record rules) as storageFailed.
template <typename Body>
auto storageOperation(Mutex& lock, Body&& body) -> decltype(body()) {
    // The guard stands outside the try block, so the lock also covers the error translation. The
    // callbacks given to save run under it as well. The service's lock order puts the store's lock
    // first, so a caller must not enter here while holding the service's lock.
    MutexLock guard(lock);
    try {
        return body();
    } catch (const AccountStorageError&) {
        throw;
    } catch (...) {
        throw account_storage_detail::failed();
    }
}

// Overwrites text that held tokens once it is no longer needed.
struct WipedText {
    std::string text;
    WipedText() = default;
    explicit WipedText(std::string value) : text(std::move(value)) {}
    // Copying is deleted so that the text cannot be duplicated by passing this object around by
    // value.
    WipedText(const WipedText&) = delete;
    WipedText& operator=(const WipedText&) = delete;
    ~WipedText() {
        // A plain memset on a buffer about to be freed may be optimised away; OPENSSL_cleanse is
        // made not to be.
        if (!text.empty()) OPENSSL_cleanse(text.data(), text.size());
    }
};

std::span<const std::uint8_t> bytesOf(const std::string& text) {
    return std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

}  // namespace account_storage_detail

AccountStorage::AccountStorage(std::string directory, std::shared_ptr<const CoreProcessFileSystem> fileSystem,
                               std::shared_ptr<AccountEncryption> encryption)
    : directory_(std::move(directory)), fs_(std::move(fileSystem)), encryption_(std::move(encryption)) {
    if (directory_.empty() || directory_.front() != '/') throw account_storage_detail::failed();
    while (directory_.size() > 1 && directory_.back() == '/') directory_.pop_back();
    // Built after the trailing slashes are trimmed: "/data//" becomes "/data", giving
    // "/data/account-session.json".
    path_ = directory_ + "/account-session.json";
}

bool AccountStorage::directoryExists() {
    const std::optional<CoreFileMetadata> metadata = CoreStoreFolder::look(*fs_, directory_);
    if (!metadata) return false;
    // Something other than a folder at this path is an error, not an absent session, so callers
    // never take it for "nothing stored".
    if (!metadata->isDirectory()) throw account_storage_detail::failed();
    return true;
}

std::optional<AccountStorage::Stored> AccountStorage::read() {
    if (!directoryExists()) return std::nullopt;
    CoreFileMetadata before;
    try {
        before = fs_->metadata(path_);
    } catch (const CoreFileError& error) {
        // A missing file means no session is stored; other file errors go on to the caller.
        if (error.code() == CoreFileError::notFound) return std::nullopt;
        throw;
    }
    if (!before.isRegular() || before.size > maximumFileBytes) throw account_storage_detail::failed();

    const std::int32_t descriptor = fs_->openRead(path_);
    std::vector<std::uint8_t> bytes;
    try {
        const CoreFileMetadata opened = fs_->metadata(descriptor);
        // The path could have been replaced between the metadata call and the open. Equal device
        // and inode numbers show that the descriptor refers to the file examined above.
        if (!opened.isRegular() || opened.device != before.device || opened.inode != before.inode ||
            opened.size > maximumFileBytes) {
            throw account_storage_detail::failed();
        }
        // One byte beyond the limit is requested so that growth shows: a file that passed at
        // 131,072 bytes and then grew yields 131,073, which no longer equals opened.size.
        bytes = fs_->read(descriptor, maximumFileBytes + 1);
        const CoreFileMetadata after = fs_->metadata(descriptor);
        // A change of size or modification time, or a short read, means the bytes may mix two
        // states of the file, so they are refused before parsing.
        if (after.size != opened.size || after.modifiedMs != opened.modifiedMs ||
            static_cast<std::int64_t>(bytes.size()) != opened.size) {
            throw account_storage_detail::failed();
        }
    } catch (...) {
        closeQuietly(*fs_, descriptor);
        throw;
    }
    closeQuietly(*fs_, descriptor);

    const JSValue value = JSValue::parse(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    if (value.object() == nullptr) throw account_storage_detail::failed();
    const JSValue* version = value["schemaVersion"];
    if (version == nullptr || version->number() != std::optional<double>(1)) throw account_storage_detail::failed();
    const std::string* issuer = value.stringMember("issuer");
    if (issuer == nullptr || !AccountText::bounded(*issuer, 2048)) throw account_storage_detail::failed();
    const std::string* clientId = value.stringMember("clientId");
    if (clientId == nullptr || !AccountText::bounded(*clientId, 512)) throw account_storage_detail::failed();
    const std::string* sealed = value.stringMember("encryptedSession");
    // The limit matches the largest blob: 65,536 bytes make 21,846 groups of three, the last one
    // padded, and four characters for each give 87,384.
    if (sealed == nullptr || !AccountText::bounded(*sealed, maximumSealedTextUnits))
        throw account_storage_detail::failed();
    const std::optional<std::vector<std::uint8_t>> blob = wireBase64Decoded(*sealed);
    // Encoding the blob again must reproduce the text exactly, so only one spelling of the same
    // bytes is accepted.
    if (!blob || blob->empty() || blob->size() > maximumBlobBytes || wireBase64Encoded(*blob) != *sealed)
        throw account_storage_detail::failed();
    AccountUser user = AccountUser::parse(value["user"]);
    return Stored{AccountBinding{*issuer, *clientId}, std::move(user), *sealed};
}

bool AccountStorage::write(const Stored& record, const Check* isCurrent) {
    std::string text = JSValue(JSObject{
                                   {"schemaVersion", JSValue(1)},
                                   {"issuer", JSValue(record.binding.issuer)},
                                   {"clientId", JSValue(record.binding.clientId)},
                                   {"user", record.user.json()},
                                   {"encryptedSession", JSValue(record.encryptedSession)},
                               })
                           .compact();
    text += '\n';
    // Checked before the disk is touched, against the limit read applies, so an oversized record
    // never replaces a readable one. The final newline counts.
    if (static_cast<std::int64_t>(text.size()) > maximumFileBytes) throw account_storage_detail::failed();

    fs_->makeDirectory(directory_);
    if (!directoryExists()) throw account_storage_detail::failed();
    const std::int32_t folder = fs_->openDirectory(directory_);
    try {
        // The mode is set through the open descriptor on each write, so a folder that already
        // existed with wider permissions is narrowed too.
        fs_->setMode(folder, directoryMode);
    } catch (...) {
        closeQuietly(*fs_, folder);
        throw;
    }
    fs_->close(folder);

    // A write that is no longer current stops before its file goes into place.
    struct Superseded {};
    CoreDurableFile::Options options;
    options.temporaryName = CoreTemporaryFile::name(".account-session.", makeUUID());
    options.beforePlacing = [&](const std::string&) {
        // This is the last point at which the write can be dropped with the stored file still
        // untouched. The private exception type lets the catch below tell a superseded write,
        // which returns false, from a real failure, which propagates.
        if (isCurrent != nullptr && !(*isCurrent)()) throw Superseded{};
    };
    try {
        CoreDurableFile::write(*fs_, directory_, "account-session.json", text, options);
    } catch (const Superseded&) {
        return false;
    }
    return true;
}

std::optional<AccountUser> AccountStorage::peek(const AccountBinding& binding) {
    return account_storage_detail::storageOperation(lock_, [&]() -> std::optional<AccountUser> {
        // Answers from the clear part alone, so the user returned has not been compared with the
        // sealed copy; load makes that comparison.
        std::optional<Stored> stored = read();
        if (!stored || stored->binding != binding) return std::nullopt;
        return std::move(stored->user);
    });
}

std::optional<AccountSession> AccountStorage::unsealed(const Stored& stored, const AccountConfig& config) {
    const std::optional<std::vector<std::uint8_t>> blob = wireBase64Decoded(stored.encryptedSession);
    if (!blob) throw account_storage_detail::failed();
    const std::optional<std::string> opened = encryption_->decrypt(*blob);
    // This code passes through storageOperation unchanged, so the service can tell unavailable
    // secure storage from a damaged record.
    if (!opened) throw AccountStorageError(AccountErrorCode::secureStorageUnavailable);
    const account_storage_detail::WipedText plaintext(*opened);
    if (plaintext.text.size() > maximumPlaintextBytes) throw account_storage_detail::failed();
    const JSValue value = JSValue::parse(plaintext.text);
    if (value.object() == nullptr) throw account_storage_detail::failed();
    const JSValue* version = value["schemaVersion"];
    if (version == nullptr || version->number() != std::optional<double>(1)) throw account_storage_detail::failed();
    const std::string* issuer = value.stringMember("issuer");
    const std::string* clientId = value.stringMember("clientId");
    // The clear part lies outside the seal, so its issuer, client and user count only when they
    // equal the sealed ones. A file whose two halves come from different sessions fails here or at
    // the user comparison below.
    if (issuer == nullptr || *issuer != stored.binding.issuer || clientId == nullptr ||
        *clientId != stored.binding.clientId) {
        throw account_storage_detail::failed();
    }
    AccountUser user = AccountUser::parse(value["user"]);
    if (user != stored.user) throw account_storage_detail::failed();
    AccountTokens tokens = AccountTokens::parse(value["tokens"]);
    // The session carries the caller's config, not one rebuilt from the file.
    return AccountSession{config, std::move(user), std::move(tokens)};
}

std::optional<AccountSession> AccountStorage::load(const AccountConfig& config) {
    return account_storage_detail::storageOperation(lock_, [&]() -> std::optional<AccountSession> {
        const std::optional<Stored> stored = read();
        // A session of another client counts as absent rather than as an error, and its file stays
        // in place.
        if (!stored || stored->binding != config.binding()) return std::nullopt;
        return unsealed(*stored, config);
    });
}

bool AccountStorage::save(const AccountSession& session, const Check& isCurrent, const Check& commit) {
    return account_storage_detail::storageOperation(lock_, [&]() -> bool {
        // Stops superseded work before anything is sealed; write asks again just before placing
        // the file, since the answer may change in between.
        if (!isCurrent()) return false;
        const JSValue userJSON = session.user.json();
        const JSValue tokensJSON = session.tokens.json();
        // User and tokens pass through the parsers that loading uses, so a value they refuse fails
        // now and not at the next start. The parsed user goes into both the clear and the sealed
        // part, which the comparison in unsealed depends on.
        AccountUser user = AccountUser::parse(&userJSON);
        const AccountTokens tokens = AccountTokens::parse(&tokensJSON);
        if (!AccountText::bounded(session.config.issuer, 2048) || !AccountText::bounded(session.config.clientId, 512)) {
            throw account_storage_detail::failed();
        }
        JSValue::Array scopes;
        for (const std::string& scope : session.config.scopes) scopes.emplace_back(scope);
        const account_storage_detail::WipedText plaintext(JSValue(JSObject{
                                                                      {"schemaVersion", JSValue(1)},
                                                                      {"issuer", JSValue(session.config.issuer)},
                                                                      {"clientId", JSValue(session.config.clientId)},
                                                                      {"scopes", JSValue(std::move(scopes))},
                                                                      {"user", user.json()},
                                                                      {"tokens", tokens.json()},
                                                                  })
                                                              .compact());
        const std::optional<std::vector<std::uint8_t>> blob = encryption_->encrypt(plaintext.text);
        if (!blob) throw AccountStorageError(AccountErrorCode::secureStorageUnavailable);
        if (blob->empty() || blob->size() > maximumBlobBytes) throw account_storage_detail::failed();
        const Stored record{session.config.binding(), std::move(user), wireBase64Encoded(*blob)};

        // Must be read before write replaces the file, since it is the only copy a rollback can
        // restore. If the existing file fails the checks in read, the save fails here with that
        // file unchanged.
        const std::optional<Stored> previous = read();
        if (!write(record, &isCurrent)) return false;
        // Asked only once the new file is in place, so a true answer means the session is already
        // stored.
        if (commit()) return true;
        if (previous) {
            // The rollback passes no currency check: the operation may be stale by now, and a
            // check would then leave the rejected session on disk.
            write(*previous, nullptr);
        } else {
            try {
                fs_->remove(path_);
            } catch (const CoreFileError& error) {
                // With nothing stored before, undoing means deleting the file; if it is already
                // gone, the goal is met.
                if (error.code() != CoreFileError::notFound) throw;
            }
        }
        return false;
    });
}

void AccountStorage::clear() {
    account_storage_detail::storageOperation(lock_, [&] {
        CoreFileMetadata metadata;
        try {
            metadata = fs_->metadata(directory_);
        } catch (const CoreFileError& error) {
            // A missing folder holds no session, so clearing succeeds without creating anything. A
            // missing file is accepted below too, which makes repeated calls harmless.
            if (error.code() == CoreFileError::notFound) return;
            throw;
        }
        if (!metadata.isDirectory()) throw account_storage_detail::failed();
        try {
            fs_->remove(path_);
        } catch (const CoreFileError& error) {
            if (error.code() != CoreFileError::notFound) throw;
        }
    });
}

}  // namespace orvane
