#include "CoreDomain/Generation/ChatCompletion.hpp"

#include <utility>
#include <vector>

#include "CoreDomain/Generation/UTF8Stream.hpp"
#include "CoreJS/JSONParseError.hpp"
#include "CoreJS/JSText.hpp"
#include "CoreJS/UnicodeText.hpp"

namespace orvane {

namespace chat_completion_detail {

bool absentNullOrText(const JSValue* value) { return !JSValue::presentOf(value) || value->string() != nullptr; }
bool absentNullOrNumber(const JSValue* value) { return !JSValue::presentOf(value) || value->number().has_value(); }

bool toolCallPasses(const JSValue& call) {
    if (call.object() == nullptr) return false;
    if (!absentNullOrText(call["id"])) return false;
    const JSValue* function = call["function"];
    if (function == nullptr || function->object() == nullptr) return false;
    const JSValue* name = (*function)["name"];
    const JSValue* arguments = (*function)["arguments"];
    if (name == nullptr || name->string() == nullptr || arguments == nullptr || arguments->string() == nullptr) {
        return false;
    }
    const JSValue* extra = call["extra_content"];
    if (!JSValue::presentOf(extra)) return true;
    if (extra->object() == nullptr) return false;
    const JSValue* google = (*extra)["google"];
    if (!JSValue::presentOf(google)) return true;
    if (google->object() == nullptr) return false;
    return absentNullOrText((*google)["thought_signature"]);
}

bool choicePasses(const JSValue& choice) {
    if (choice.object() == nullptr) return false;
    const JSValue* message = choice["message"];
    if (message == nullptr || message->object() == nullptr) return false;
    if (!absentNullOrText(choice["finish_reason"])) return false;
    if (const JSValue* role = (*message)["role"];
        JSValue::presentOf(role) && (role->string() == nullptr || *role->string() != "assistant")) {
        return false;
    }
    if (const JSValue* content = (*message)["content"];
        content != nullptr && !content->isNull() && content->string() == nullptr) {
        const auto* parts = content->array();
        if (parts == nullptr) return false;
        for (const JSValue& part : *parts) {
            const JSValue* type = part["type"];
            if (part.object() == nullptr || type == nullptr || type->string() == nullptr) return false;
        }
    }
    if (!absentNullOrText((*message)["reasoning_content"]) || !absentNullOrText((*message)["reasoning"])) return false;
    if (const JSValue* calls = (*message)["tool_calls"]; JSValue::presentOf(calls)) {
        const auto* list = calls->array();
        if (list == nullptr) return false;
        for (const JSValue& call : *list) {
            if (!toolCallPasses(call)) return false;
        }
    }
    return true;
}

bool usagePasses(const JSValue& usage) {
    for (const char* key : {"prompt_tokens", "completion_tokens", "total_tokens"}) {
        if (!absentNullOrNumber(usage[key])) return false;
    }
    if (const JSValue* prompt = usage["prompt_tokens_details"]; prompt != nullptr && prompt->object() != nullptr) {
        if (!absentNullOrNumber((*prompt)["cached_tokens"])) return false;
    }
    if (const JSValue* completion = usage["completion_tokens_details"]; JSValue::presentOf(completion)) {
        if (completion->object() == nullptr) return false;
        for (const char* key : {"reasoning_tokens", "accepted_prediction_tokens", "rejected_prediction_tokens"}) {
            if (!absentNullOrNumber((*completion)[key])) return false;
        }
    }
    return true;
}

std::string normalisedFinishReason(const std::string& raw) {
    if (raw == "stop" || raw == "length") return raw;
    if (raw == "content_filter") return "content-filter";
    if (raw == "tool_calls" || raw == "function_call") return "tool-calls";
    return "other";
}

}  // namespace chat_completion_detail

bool ChatCompletion::secure(const JSValue& value) {
    // An explicit stack: the parser bounds the nesting, this walk adds no recursion.
    std::vector<const JSValue*> pending{&value};
    while (!pending.empty()) {
        const JSValue* current = pending.back();
        pending.pop_back();
        if (const JSObject* object = current->object()) {
            if (object->has("__proto__")) return false;
            if (const JSValue* constructor = object->get("constructor");
                constructor != nullptr && constructor->object() != nullptr && constructor->object()->has("prototype")) {
                return false;
            }
            for (const JSValue& member : object->values()) pending.push_back(&member);
        } else if (const auto* elements = current->array()) {
            for (const JSValue& element : *elements) pending.push_back(&element);
        }
    }
    return true;
}

std::optional<ChatCompletion> ChatCompletion::read(std::span<const std::uint8_t> bytes) {
    return read(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::optional<ChatCompletion> ChatCompletion::read(std::string_view bytes) {
    using namespace chat_completion_detail;
    // Well-formed bytes, the usual case, are parsed where they lie.
    std::string repaired;
    if (!isValidUTF8(bytes)) UTF8Stream::appendDecoded(repaired, bytes);
    JSValue answer;
    try {
        answer = JSValue::parse(repaired.empty() ? bytes : std::string_view(repaired));
    } catch (const JSONParseError&) {
        return std::nullopt;
    }
    if (!secure(answer)) return std::nullopt;
    if (answer.object() == nullptr) return std::nullopt;
    if (!absentNullOrText(answer["id"]) || !absentNullOrText(answer["model"]) ||
        !absentNullOrNumber(answer["created"])) {
        return std::nullopt;
    }
    const JSValue* choices = answer["choices"];
    if (choices == nullptr || choices->array() == nullptr) return std::nullopt;
    for (const JSValue& choice : *choices->array()) {
        if (!choicePasses(choice)) return std::nullopt;
    }
    const JSValue* usage = answer["usage"];
    if (usage != nullptr && usage->object() != nullptr && !usagePasses(*usage)) return std::nullopt;
    if (choices->array()->empty()) return std::nullopt;

    const JSValue& first = choices->array()->front();
    const JSValue& message = *first["message"];
    ChatCompletion completion;
    if (const JSValue* content = message["content"]; content != nullptr) {
        if (const std::string* whole = content->string()) {
            completion.text = *whole;
        } else if (const auto* parts = content->array()) {
            for (const JSValue& part : *parts) {
                const JSValue* partText = part["text"];
                if (*part["type"]->string() == "text" && partText != nullptr && partText->string() != nullptr) {
                    completion.text += *partText->string();
                }
            }
        }
    }
    if (const JSValue* calls = message["tool_calls"]; calls != nullptr && calls->array() != nullptr) {
        completion.toolCalls = static_cast<std::int64_t>(calls->array()->size());
    }
    if (const JSValue* refusal = message["refusal"]; refusal != nullptr && refusal->string() != nullptr) {
        completion.refused = !JSText::trimView(*refusal->string()).empty();
    }
    if (const JSValue* reason = first["finish_reason"]; reason != nullptr && reason->string() != nullptr) {
        completion.rawFinishReason = *reason->string();
        completion.finishReason = normalisedFinishReason(*reason->string());
    }
    if (usage != nullptr && usage->object() != nullptr) completion.usage = *usage->object();
    return completion;
}

}  // namespace orvane
