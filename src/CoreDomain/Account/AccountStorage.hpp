#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "CoreDomain/Account/AccountStore.hpp"
#include "CoreDomain/Ports/CoreFileSystem.hpp"
#include "CoreJS/Mutex.hpp"

namespace orvane {

// The session in "account-session.json" of one folder: a clear part naming
// the client and the user, and the whole session (tokens included) sealed.
// The file is replaced atomically through an exclusive temporary file; a save
// can be withdrawn after it was written. One lock, held through every public
// operation, and every failure leaves as AccountStorageError.
class AccountStorage final : public AccountStore {
public:
    static constexpr std::int64_t maximumFileBytes = 131'072;
    static constexpr std::size_t maximumBlobBytes = 65'536;
    static constexpr std::int64_t maximumSealedTextUnits = 87'384;
    static constexpr std::size_t maximumPlaintextBytes = 65'536;
    static constexpr std::uint32_t directoryMode = 0700;

    // Throws AccountStorageError storageFailed unless `directory` is absolute.
    // Nothing is read or created here.
    AccountStorage(std::string directory, std::shared_ptr<const CoreProcessFileSystem> fileSystem,
                   std::shared_ptr<AccountEncryption> encryption);

    std::optional<AccountUser> peek(const AccountBinding& binding) override;
    std::optional<AccountSession> load(const AccountConfig& config) override;
    using AccountStore::save;
    bool save(const AccountSession& session, const Check& isCurrent, const Check& commit) override;
    void clear() override;

    const std::string& directory() const noexcept { return directory_; }
    const std::string& path() const noexcept { return path_; }

private:
    struct Stored {
        AccountBinding binding;
        AccountUser user;
        std::string encryptedSession;
    };

    std::optional<Stored> read();
    // Without `isCurrent` (a rollback) it always writes.
    bool write(const Stored& record, const Check* isCurrent);
    bool directoryExists();
    std::optional<AccountSession> unsealed(const Stored& stored, const AccountConfig& config);

    // Under no lock, unannotated: set by the constructor and only read after.
    std::string directory_;
    // Under no lock, unannotated: as directory_.
    std::string path_;
    const std::shared_ptr<const CoreProcessFileSystem> fs_;
    // Under its implementation's lock, unannotated: the pointer never changes, and every AccountEncryption locks
    // itself.
    const std::shared_ptr<AccountEncryption> encryption_;
    Mutex lock_;
};

}  // namespace orvane
