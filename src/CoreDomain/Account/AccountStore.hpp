#pragma once

#include <functional>
#include <optional>

#include "CoreDomain/Account/AccountBinding.hpp"
#include "CoreDomain/Account/AccountConfig.hpp"
#include "CoreDomain/Account/AccountSession.hpp"
#include "CoreDomain/Account/AccountUser.hpp"

namespace orvane {

// Where the account service keeps the signed-in session. Every failure is an
// AccountStorageError.
class AccountStore {
public:
    using Check = std::function<bool()>;

    virtual ~AccountStore() = default;

    // The stored user when the stored session belongs to this client; never unseals.
    virtual std::optional<AccountUser> peek(const AccountBinding& binding) = 0;
    // The stored session of this configuration, unsealed and checked.
    virtual std::optional<AccountSession> load(const AccountConfig& config) = 0;
    // Writes only while `isCurrent` holds; once written, `commit` decides
    // whether it stays (false puts back what was stored before). True when
    // written and committed.
    virtual bool save(const AccountSession& session, const Check& isCurrent, const Check& commit) = 0;
    virtual void clear() = 0;

    bool save(const AccountSession& session, const Check& isCurrent) { return save(session, isCurrent, isCurrent); }
};

// Seals the session text. None from either means secure storage is unavailable.
class AccountEncryption {
public:
    virtual ~AccountEncryption() = default;
    virtual std::optional<std::vector<std::uint8_t>> encrypt(const std::string& text) = 0;
    virtual std::optional<std::string> decrypt(const std::vector<std::uint8_t>& blob) = 0;
};

}  // namespace orvane
