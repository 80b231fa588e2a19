/*
 * Builds the JSON text that a peer sends during a session check and records what the protocol
 * writes back. Small builders each produce one result, answer() wraps it with a request id, and
 * sessionAnswers() lines the wrapped results up for feed(), which parses them and hands them to
 * the protocol. Wire sits on the other side, as the writer given to the protocol. Arguments are
 * pasted into the text unescaped, so callers must pass fragments that fit into JSON.
 */
#pragma once

// Messages of a Codex app-server conversation for the protocol tests: the
// answers of a locked-down, signed-in session and an in-memory writer.

#include <string>
#include <vector>

#include "CoreDomain/Generation/CodexAppServerProtocol.hpp"
#include "CoreDomain/Generation/CodexContext.hpp"
#include "CoreDomain/Generation/CodexProtocolStop.hpp"

namespace orvane::codexprobetest {

// skillsResult() and threadResult() spell this folder out in their text, so a change here must be
// made there too.
inline const std::string cwd = "/work";

// Every message written, in order.
struct Wire {
    std::vector<JSValue> sent;
    // The returned function keeps a pointer to this Wire, so the Wire must stay in place and
    // outlive the use of that function.
    CodexAppServerProtocol::Write write() {
        return [this](const JSValue& message) { sent.push_back(message); };
    }
    // A message without a method, such as an answer to a request, shows up as "?", which keeps
    // positions equal to those in sent.
    std::vector<std::string> methods() const {
        std::vector<std::string> out;
        for (const JSValue& message : sent) out.push_back(message["method"] ? *message["method"]->string() : "?");
        return out;
    }
};

inline std::string answer(int id, const std::string& result) {
    return R"({"id":)" + std::to_string(id) + R"(,"result":)" + result + "}";
}

// extra lands inside config right after features, so it must start with a comma, as in
// ,"model":"x".
inline std::string lockedConfig(const std::string& servers = "{}", const std::string& extra = "") {
    return R"({"config":{"mcp_servers":)" + servers +
           R"(,"developer_instructions":"","notify":[],"project_doc_max_bytes":0,"project_doc_fallback_filenames":[],)"
           R"("memories":{"use_memories":false,"generate_memories":false},"approval_policy":"never",)"
           R"("approvals_reviewer":"user","sandbox_mode":"read-only","cli_auth_credentials_store":"file",)"
           R"("web_search":"disabled","features":{"hooks":false,"apps":false,"plugins":false,"remote_plugin":false})" +
           extra + R"(}})";
}

inline std::string skillsResult(const std::string& skills = "") {
    return R"({"data":[{"cwd":"/work","skills":[)" + skills + R"(],"errors":[]}]})";
}

inline const std::string signedIn = R"({"account":{"type":"chatgpt","email":"a@b.test"},"requiresOpenaiAuth":true})";
inline const std::string signedOut = R"({"account":null,"requiresOpenaiAuth":true})";

inline std::string modelEntry(const std::string& model, bool isDefault, const std::string& extra = "") {
    return R"({"model":")" + model + R"(","isDefault":)" + (isDefault ? "true" : "false") + extra + "}";
}

// cursor is raw JSON: the default is a null, and a text cursor must bring its own quotes.
inline std::string page(const std::vector<std::string>& entries, const std::string& cursor = "null") {
    std::string list;
    for (const auto& entry : entries) list += (list.empty() ? "" : ",") + entry;
    return R"({"data":[)" + list + R"(],"nextCursor":)" + cursor + "}";
}

inline std::string threadResult(const std::string& model = "gpt-5", const std::string& id = "thr_1",
                                const std::string& sources = "[]") {
    return R"({"thread":{"id":")" + id +
           R"(","cwd":"/work","modelProvider":"openai","ephemeral":true,"path":null,"turns":[]},)"
           R"("model":")" +
           model +
           R"(","modelProvider":"openai","cwd":"/work","approvalPolicy":"never",)"
           R"("approvalsReviewer":"user","sandbox":{"type":"readOnly","networkAccess":false},"instructionSources":)" +
           sources + "}";
}

// The answers of a signed-in session check up to the thread, in order.
inline std::vector<std::string> sessionAnswers(const std::string& model = "gpt-5") {
    // The ids are not ascending: 12, the model list, comes before 8, the thread.
    return {answer(1, "{}"),
            answer(2, "{}"),
            answer(3, lockedConfig()),
            answer(6, skillsResult()),
            answer(7, signedIn),
            answer(12, page({modelEntry(model, true)})),
            answer(8, threadResult(model))};
}

// Feeds messages until one is refused; the refusal's code, or "" when all passed.
template <typename Protocol>
std::string feed(Protocol& protocol, const std::vector<std::string>& messages) {
    // Messages after the refused one are not fed, and exceptions of another type leave the
    // function.
    for (const std::string& message : messages) {
        try {
            protocol.receive(JSValue::parse(message));
        } catch (const CodexProtocolStop& stop) {
            return stop.code();
        }
    }
    return "";
}

}  // namespace orvane::codexprobetest
