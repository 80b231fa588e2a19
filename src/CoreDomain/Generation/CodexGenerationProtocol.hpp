#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "CoreDomain/Generation/CodexAppServerProtocol.hpp"
#include "CoreDomain/Generation/CodexSessionProbe.hpp"

namespace orvane {

// One prepared brief step as one turn on a verified, locked-down Codex
// thread: the session check first, then the connection's last-moment check,
// the turn with the brief answer schema, and the turn's notifications until
// it ends. A cancelled step interrupts the running turn.
class CodexGenerationProtocol final : public CodexAppServerProtocol {
public:
    using BeforeTurn = std::function<void()>;

    // Throws GenerationProviderError for a step it cannot send.
    CodexGenerationProtocol(Write write, std::string cwd, CodexInventory inventory, const JSValue& prepared,
                            BeforeTurn beforeTurn);

    void start() override;
    void receive(const JSValue& message) override;
    bool complete() const override;
    void interrupt() noexcept override;

    // The provider result once the run has ended; throws
    // GenerationProviderError when the turn did not end.
    JSValue result() const;
    // The verified (thread id, model).
    const std::optional<std::pair<std::string, std::string>>& session() const noexcept { return session_; }
    const JSValue& schema() const noexcept { return schema_; }

private:
    // What construction takes from the step.
    struct Step {
        std::string input;
        JSValue warnings;
        std::vector<std::string> references;
        bool requestsTitle = false;
    };
    static Step checkedStep(const JSValue& prepared);
    CodexGenerationProtocol(Write write, std::string cwd, CodexInventory inventory, Step step, BeforeTurn beforeTurn);

    void handle(const JSValue& message);
    void acceptTurn(const JSValue* turn, bool terminal);
    void acceptItem(const JSValue* item);
    void acceptUsage(const JSValue* tokenUsage);
    void sendInterrupt();
    void checkSettings(const JSValue& params) const;
    JSValue incomplete() const;

    CodexSessionProbe preflight_;
    Write write_;
    std::string cwd_;
    BeforeTurn beforeTurn_;
    std::string input_;
    JSValue warnings_;
    std::vector<std::string> references_;
    bool requestsTitle_ = false;
    JSValue schema_;
    bool started_ = false;
    bool failed_ = false;
    bool canceled_ = false;
    std::optional<std::pair<std::string, std::string>> session_;
    std::optional<std::string> turnId_;
    bool dispatched_ = false;
    bool acknowledged_ = false;
    std::optional<std::string> terminal_;
    bool interruptSent_ = false;
    bool interruptAcknowledged_ = false;
    std::int64_t bytes_ = 0;
    std::int64_t events_ = 0;
    std::vector<std::pair<std::string, std::string>> finalMessages_;
    std::optional<JSValue> usage_;
};

}  // namespace orvane
