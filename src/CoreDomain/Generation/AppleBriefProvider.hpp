#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CoreDomain/Analysis/AnalysisPlatform.hpp"
#include "CoreDomain/Ports/CoreFileSystem.hpp"
#include "CoreDomain/Generation/GenerationCancellation.hpp"
#include "CoreDomain/Ports/ProcessRunning.hpp"
#include "CoreJS/JSValue.hpp"

namespace orvane {

// Brief steps with the operating system's on-device language model, through
// the companion "orvane-meeting-briefs": one bounded run per call, one compact
// JSON request in, one JSON reply out, checked key by key. Stateless.
class AppleBriefProvider {
public:
    // The token was found cancelled; callers report their own cancellation.
    struct Cancelled {
        friend bool operator==(const Cancelled&, const Cancelled&) { return true; }
    };

    static constexpr const char* providerId = "apple-foundation-models";
    static constexpr std::int64_t contextWindowTokens = 4096;
    static constexpr std::size_t maximumPromptBytes = 1500;
    static constexpr std::int64_t minimumOutputTokens = 256;
    static constexpr std::int64_t maximumOutputTokens = 768;
    static constexpr std::int64_t defaultOutputTokens = 512;
    static constexpr std::size_t maximumRequestBytes = 8000;
    static constexpr std::size_t maximumReferences = 128;
    static constexpr std::size_t maximumSectionFacts = 2;
    static constexpr std::int64_t maximumFactUnits = 240;
    static constexpr std::size_t maximumFactReferences = 4;
    static constexpr double maximumDurationMs = 120'000;
    static constexpr double doctorSeconds = 15;
    static constexpr double generateSeconds = 120;
    static constexpr std::int64_t maximumOutputBytes = 65'536;
    static constexpr double terminateGraceSeconds = 1;

    std::string executable;
    AnalysisPlatform platform;
    std::shared_ptr<const ProcessRunning> runner;
    std::map<std::string, std::string> environment;
    // Where the companion's entry is looked at.
    std::shared_ptr<const CoreProcessFileSystem> fileSystem;

    // The availability record; throws Cancelled.
    JSValue status(const std::shared_ptr<GenerationCancellation>& cancellation) const;
    // The provider result of one step; throws GenerationProviderError,
    // Cancelled or the budget's error. `config` stands in for a missing budget.
    JSValue generate(const JSValue& prepared, const JSValue* config,
                     const std::shared_ptr<GenerationCancellation>& cancellation) const;

    // The reason the platform or the companion rules briefs out, if any.
    std::optional<std::string> prerequisite() const;
    // {"available": false, "reason", "message"}; an unknown reason is "unknown_unavailability".
    static JSValue unavailable(const std::string& reason);
    // The extraction with the facts that pass alone, and how many were
    // dropped; none when the whole answer is unusable.
    static std::optional<std::pair<JSValue, std::int64_t>> kept(const JSValue& extraction,
                                                                const std::vector<std::string>& references);
    // An action item whose "owner" or "deadline" reads "null" gets a JSON null there.
    static JSValue withoutNullText(const JSValue& fact);

private:
    // The answer text of one run, or none; throws Cancelled.
    std::optional<std::string> run(const std::vector<std::string>& arguments, const std::string& input, double seconds,
                                   const std::shared_ptr<GenerationCancellation>& cancellation) const;
};

}  // namespace orvane
