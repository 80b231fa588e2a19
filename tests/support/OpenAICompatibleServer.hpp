#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "CoreJS/JSValue.hpp"
#include "support/OidcTestProvider.hpp"

namespace orvane::test {

// An OpenAI-compatible model server on the loopback HTTP core (plain HTTP):
// GET "/v1/models" and POST "/v1/chat/completions" answered from a scenario.
// Completions are answered in turn, the last one repeating; a schema request
// can be refused with a status. Every request is logged by the core.
class OpenAICompatibleServer {
public:
    using Response = OidcTestProvider::Response;

    explicit OpenAICompatibleServer(const std::filesystem::path& folder);

    // "http://127.0.0.1:<port>/v1".
    std::string endpoint() const;
    OidcTestProvider& http() { return http_; }

    void setModels(Response response);
    // {"object":"list","data":[{"id":...,"object":"model"}...]}.
    void setModelIds(const std::vector<std::string>& ids);
    void queueCompletions(std::vector<Response> responses);
    // Answered to a body asking for the answer schema; 0 accepts it.
    void refuseSchema(int status);

    // A chat completion answer of one choice.
    static Response completion(const JSValue& message, const std::string& finishReason = "stop",
                               std::optional<JSValue> usage = std::nullopt);
    // The assistant message with text content.
    static Response text(const std::string& content, const std::string& finishReason = "stop",
                         std::optional<JSValue> usage = std::nullopt);
    static Response json(int status, std::string body);

    std::vector<OidcTestProvider::Request> chatRequests() const;
    // The parsed bodies of the chat requests in order.
    std::vector<JSValue> chatBodies() const;

private:
    struct Scenario {
        std::mutex lock;
        std::vector<Response> completions;
        std::size_t next = 0;
        int schemaRefusal = 0;
    };

    OidcTestProvider http_;
    std::shared_ptr<Scenario> scenario_ = std::make_shared<Scenario>();
};

}  // namespace orvane::test
