/*
 * Scripts canned answers onto the HTTP core by installing one override for each of two paths, so a
 * client under test talks to a real socket. The models answer is a fixed response captured by its
 * override. Chat answers are read at request time from a scenario shared with the handler, so
 * tests may change them between requests. Both setters of that scenario take its lock, as the
 * handler does. The static builders only compose responses; nothing is served until one is passed
 * to a setter.
 */
#include "support/OpenAICompatibleServer.hpp"

namespace orvane::test {

OpenAICompatibleServer::OpenAICompatibleServer(const std::filesystem::path& folder)
    : http_(OidcTestProvider::Options{folder, false, {}, "client"}) {
    // An empty model list is installed first, so the models path answers 200 with empty "data"
    // before a test sets anything.
    setModelIds({});
    // The handler holds its own shared_ptr: scenario_ is declared after http_ and so destroyed
    // first, while the provider may still be answering.
    http_.setOverride(
        "/v1/chat/completions", [scenario = scenario_](const OidcTestProvider::Request& request, Response& out) {
            std::lock_guard guard(scenario->lock);
            // The raw text is searched, so a schema request is recognised only in compact form
            // with "type" as the first member. A refusal returns before `next` moves and uses up
            // no queued completion.
            if (scenario->schemaRefusal != 0 &&
                request.body.find(R"("response_format":{"type":"json_schema")") != std::string::npos) {
                out = json(scenario->schemaRefusal, R"({"error":{"message":"response_format is not supported"}})");
                return;
            }
            if (scenario->completions.empty()) {
                out = json(500, R"({"error":"no scenario"})");
                return;
            }
            // With two completions queued, requests get index 0, 1, 1 and so on. The empty check
            // above keeps size() - 1 from wrapping.
            const std::size_t at = std::min(scenario->next, scenario->completions.size() - 1);
            ++scenario->next;
            out = scenario->completions[at];
        });
}

std::string OpenAICompatibleServer::endpoint() const { return http_.issuer() + "/v1"; }

void OpenAICompatibleServer::setModels(Response response) {
    http_.setOverride("/v1/models", [response](const OidcTestProvider::Request&, Response& out) { out = response; });
}

void OpenAICompatibleServer::setModelIds(const std::vector<std::string>& ids) {
    JSValue::Array data;
    for (const auto& id : ids) data.push_back(JSValue::obj({{"id", JSValue(id)}, {"object", JSValue("model")}}));
    setModels(json(200, JSValue::obj({{"object", JSValue("list")}, {"data", JSValue(std::move(data))}}).compact()));
}

// Replaces the queue and starts again at its first answer; answers not yet sent are dropped. The
// schema refusal stays as set, and an empty vector brings back the 500 answer.
void OpenAICompatibleServer::queueCompletions(std::vector<Response> responses) {
    std::lock_guard guard(scenario_->lock);
    scenario_->completions = std::move(responses);
    scenario_->next = 0;
}

void OpenAICompatibleServer::refuseSchema(int status) {
    std::lock_guard guard(scenario_->lock);
    scenario_->schemaRefusal = status;
}

OpenAICompatibleServer::Response OpenAICompatibleServer::json(int status, std::string body) {
    Response response;
    response.status = status;
    response.headers = {{"Content-Type", "application/json"}};
    response.body = std::move(body);
    return response;
}

OpenAICompatibleServer::Response OpenAICompatibleServer::completion(const JSValue& message,
                                                                    const std::string& finishReason,
                                                                    std::optional<JSValue> usage) {
    JSValue answer = JSValue::obj(
        {{"id", JSValue("chatcmpl-1")},
         {"object", JSValue("chat.completion")},
         {"created", JSValue(1700000000)},
         {"model", JSValue("local")},
         {"choices", JSValue(JSValue::Array{JSValue::obj(
                         {{"index", JSValue(0)}, {"message", message}, {"finish_reason", JSValue(finishReason)}})})}});
    // Without usage the member is left out, not written as null.
    if (usage) answer.object()->set("usage", std::move(*usage));
    return json(200, answer.compact());
}

OpenAICompatibleServer::Response OpenAICompatibleServer::text(const std::string& content,
                                                              const std::string& finishReason,
                                                              std::optional<JSValue> usage) {
    return completion(JSValue::obj({{"role", JSValue("assistant")}, {"content", JSValue(content)}}), finishReason,
                      std::move(usage));
}

// Filters by path alone, so refused requests and those answered with 500 are included.
std::vector<OidcTestProvider::Request> OpenAICompatibleServer::chatRequests() const {
    std::vector<OidcTestProvider::Request> out;
    for (auto& request : http_.requests()) {
        if (request.path == "/v1/chat/completions") out.push_back(request);
    }
    return out;
}

std::vector<JSValue> OpenAICompatibleServer::chatBodies() const {
    std::vector<JSValue> out;
    for (const auto& request : chatRequests()) out.push_back(JSValue::parse(request.body));
    return out;
}

}  // namespace orvane::test
