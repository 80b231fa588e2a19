#pragma once

#include <memory>
#include <string>

#include "CoreDomain/Briefs/BriefMainRequests.hpp"
#include "CoreDomain/Briefs/CustomAISettingsPort.hpp"

namespace orvane {

// The custom AI settings of a library whose settings the desktop shell
// keeps: both reads are asked of the shell and passed on unchanged.
class MainCustomAISettings final : public CustomAISettingsPort {
public:
    static constexpr const char* failedMessage =
        "Orvane could not read the Custom AI settings. Check them in Settings, then try again.";
    static constexpr double timeoutSeconds = 600;

    MainCustomAISettings(std::string root, std::shared_ptr<BriefMainRequests> requests)
        : root_(std::move(root)), requests_(std::move(requests)) {}

    JSValue settings(const std::shared_ptr<GenerationCancellation>& cancellation) override {
        return requests_->call(root_, "customAI.settings", JSValue(JSObject()), cancellation, timeoutSeconds,
                               failedMessage);
    }
    JSValue connection(const std::shared_ptr<GenerationCancellation>& cancellation) override {
        return requests_->call(root_, "customAI.connection", JSValue(JSObject()), cancellation, timeoutSeconds,
                               failedMessage);
    }

private:
    std::string root_;
    std::shared_ptr<BriefMainRequests> requests_;
};

}  // namespace orvane
