#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "CoreDomain/Ports/ProcessRunning.hpp"
#include "CoreJS/JSValue.hpp"

namespace orvane {

enum class ComputerAudioSupport { supported, otherPlatform, olderSystem };

// Everything the capture companion answers besides the recording itself: the
// applications whose audio can be recorded, one application's meeting window
// title and the companion's idle-observation capabilities. Each query runs
// the companion once as a bounded child. Holds no mutable state.
class CaptureSources {
public:
    using IsExecutable = std::function<bool(const std::string&)>;

    // A meeting-metadata answer that breaks the rules.
    struct Invalid : std::runtime_error {
        using std::runtime_error::runtime_error;
    };

    CaptureSources(std::string executable, ComputerAudioSupport support, std::shared_ptr<const ProcessRunning> runner,
                   std::map<std::string, std::string> environment, IsExecutable isExecutable = defaultIsExecutable);

    // Never fails: a companion failure is reported inside the result.
    JSValue sources() const;
    // The id and visible name of a listed application; throws RecordingError.
    std::pair<std::string, std::string> runningApplication(const std::string& id) const;
    // Throws RecordingError (-32602) only for invalid params.
    JSValue meetingMetadata(const JSValue& params) const;
    // Never fails.
    JSValue observationCapabilities() const;

    const std::string& executable() const { return executable_; }
    ComputerAudioSupport computerAudioSupport() const { return support_; }

    static ComputerAudioSupport support(std::string_view darwinRelease);
    static bool isSourceId(std::string_view text);
    // Throws RecordingError (-32000).
    static std::vector<std::pair<std::string, std::string>> parseSources(std::string_view data);
    static std::string failure(const ProcessOutcome& outcome);
    static std::optional<std::string> visibleName(std::string_view text);
    // Throws RecordingError (-32602).
    static std::string metadataRequest(const JSValue& params);
    // Throws Invalid.
    static JSValue parseMeetingMetadata(std::string_view data, const std::string& applicationId);
    static JSValue unsupported(const std::string& message);
    static bool defaultIsExecutable(const std::string& path);

private:
    ProcessOutcome run(std::vector<std::string> arguments, std::int64_t outputLimit, double timeout,
                       double grace) const;

    std::string executable_;
    ComputerAudioSupport support_;
    std::shared_ptr<const ProcessRunning> runner_;
    std::map<std::string, std::string> environment_;
    IsExecutable isExecutable_;
};

}  // namespace orvane
