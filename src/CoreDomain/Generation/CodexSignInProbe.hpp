#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "CoreDomain/Generation/CodexAppServerProtocol.hpp"
#include "CoreDomain/Generation/CodexSessionProbe.hpp"

namespace orvane {

// Signs the private Codex profile in through the app-server's own browser
// sign-in: a full session check first, then the login request, the checked
// authorization URL handed to the caller, the completion notice and a second
// account read. Every failure throws CodexProtocolStop with a code.
class CodexSignInProbe final : public CodexAppServerProtocol {
public:
    enum class Stage { preflight, loginResponse, loginCompletion, accountVerification, complete };
    using OnAuthorizationUrl = std::function<void(const std::string&)>;

    static std::string_view rawValue(Stage stage) noexcept;
    static std::optional<Stage> stage(std::string_view raw) noexcept;
    // The service's main web host and its sign-in host (build settings).
    static const std::string& webHost();
    static const std::string& signInHost();
    // The URL unchanged when it is an https URL on one of the two hosts
    // (only "/oauth/authorize" on the sign-in host).
    static std::optional<std::string> authorizationUrl(const JSValue* value);

    CodexSignInProbe(Write write, std::string cwd, CodexInventory inventory,
                     CodexSessionProbe::AuthExpectation authExpectation, OnAuthorizationUrl onAuthorizationUrl);

    void start() override;
    void receive(const JSValue& message) override;
    bool complete() const override { return stage_ == Stage::complete && !rejected_; }

    Stage stage() const noexcept { return stage_; }
    bool rejected() const noexcept { return rejected_; }
    const std::optional<std::string>& failureCode() const noexcept { return failureCode_; }
    const std::vector<std::string>& sentMethods() const noexcept { return sentMethods_; }
    const CodexSessionProbe& preflight() const noexcept { return preflight_; }

private:
    [[noreturn]] void fail(const std::string& code);
    void send(int id, std::string_view method, JSValue params);
    void handle(const JSValue& message);
    void completeLogin(const JSValue* params);

    CodexSessionProbe preflight_;
    Write write_;
    OnAuthorizationUrl onAuthorizationUrl_;
    Stage stage_ = Stage::preflight;
    bool started_ = false;
    bool rejected_ = false;
    std::optional<std::string> failureCode_;
    std::optional<std::string> loginId_;
    int notifications_ = 0;
    std::vector<std::string> sentMethods_;
};

}  // namespace orvane
