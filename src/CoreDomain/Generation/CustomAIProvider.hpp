#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "CoreDomain/Generation/ChatCompletion.hpp"
#include "CoreDomain/Generation/GenerationCancellation.hpp"
#include "CoreDomain/Generation/LocalGenerationConfig.hpp"
#include "CoreDomain/Generation/MeetingBriefBudget.hpp"
#include "CoreDomain/Generation/PreparedBrief.hpp"
#include "CoreDomain/Ports/HTTPTransport.hpp"
#include "CoreDomain/Shared/RememberedKeys.hpp"
#include "CoreJS/Mutex.hpp"

namespace orvane {

// The provider for an OpenAI-compatible chat-completions server that the user
// runs on this computer: lists its models and turns one prepared brief step
// into a validated extraction. Holds no state of its own besides the
// process-wide record of servers that refused the answer schema.
class CustomAIProvider {
public:
    static constexpr std::size_t maximumSourceReferences = 50'000;
    static constexpr std::int64_t maximumSegmentIdUnits = 200;
    static constexpr double maximumEndMs = 604'800'000;  // seven days
    static constexpr std::size_t modelListBytes = 262'144;
    static constexpr std::size_t completionBytes = 1'048'576;
    static constexpr std::size_t maximumModels = 128;
    static constexpr std::size_t maximumAnswerBytes = 262'144;
    static constexpr std::int64_t setAsideUnits = 16'000;

    struct Limits {
        double modelListSeconds = 10;
        double generationSeconds = 600;
    };

    // Endpoint + U+0000 + model of the servers and models that refused the
    // schema once, the most recent maximumSchemaRefusals of them: callers name
    // models freely, and a pair let go only tries the schema once more.
    class SchemaRefusals {
    public:
        static constexpr std::size_t maximumSchemaRefusals = 256;
        bool contains(const std::string& key) const;
        void insert(std::string key);

    private:
        mutable Mutex lock_;
        RememberedKeys refused_ ORVANE_GUARDED_BY(lock_){maximumSchemaRefusals};
    };
    static SchemaRefusals& schemaRefusals();

    CustomAIProvider(std::shared_ptr<HTTPTransport> transport, Limits limits)
        : transport_(std::move(transport)), limits_(limits) {}

    // The result object of one step; throws GenerationProviderError. Absent
    // arguments are nullptr.
    JSValue generate(const JSValue* config, const JSValue* apiKey, const JSValue& prepared,
                     const std::shared_ptr<GenerationCancellation>& cancellation) const;
    // The server's model ids, duplicates dropped, sorted by UTF-16 code units.
    std::vector<std::string> listModels(const JSValue* endpoint, const JSValue* apiKey) const;

    // The parsed step when it is well formed and fits the budget; throws
    // GenerationProviderError ("The prepared meeting brief is invalid." or
    // the budget's own message).
    static PreparedBrief validatePrepared(const JSValue& value, const MeetingBriefBudget& budget);
    // The key to send, none for an absent or empty one; throws "The API key is invalid.".
    static std::optional<std::string> apiKey(const JSValue* value);
    // The compact JSON of one chat request; `schema` asks for the answer
    // schema, otherwise the Qwen non-thinking mode asks for a JSON object.
    static std::string requestBody(const LocalGenerationConfig::Config& config, const PreparedBrief& brief,
                                   const std::string& system, bool schema);
    static std::string terminationWarning(const std::string& finishReason, std::int64_t limit);
    static std::optional<std::string> safeRawFinishReason(const ChatCompletion& completion,
                                                          const std::optional<std::string>& key);
    static bool validTokenCount(const JSValue* value);
    // The result of one completion in either flow.
    static JSObject result(const ChatCompletion& completion, const PreparedBrief& brief,
                           std::int64_t maximumOutputTokens, const std::optional<std::string>& key);
    // The reliable flow's result of one completion and the reason to ask again, if any.
    static std::pair<JSObject, std::optional<std::string>> repairedResult(const ChatCompletion& completion,
                                                                          const PreparedBrief& brief,
                                                                          std::int64_t maximumOutputTokens,
                                                                          const std::optional<std::string>& key);

    const std::shared_ptr<HTTPTransport>& transport() const noexcept { return transport_; }
    const Limits& limits() const noexcept { return limits_; }

private:
    JSValue reliable(const LocalGenerationConfig::Config& config, const std::optional<std::string>& key,
                     const PreparedBrief& brief, const std::shared_ptr<GenerationCancellation>& cancellation) const;
    HTTPRequest chatRequest(const LocalGenerationConfig::Config& config, const std::optional<std::string>& key,
                            const PreparedBrief& brief, const std::string& system, bool schema) const;

    std::shared_ptr<HTTPTransport> transport_;
    Limits limits_;
};

}  // namespace orvane
