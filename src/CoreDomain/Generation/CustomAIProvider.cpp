/*
 * Asks a chat-completions server to extract meeting facts and turns its answer into a checked
 * result object. Input passes validation before a request is built: configuration, then key, then
 * prepared brief. The plain path sends one request and judges the answer strictly; the reliable
 * path adds a JSON schema, falls back when the server refuses it, repairs answers and may ask once
 * more. Both paths build on the same strict judgement, and transport trouble throws while an
 * unusable answer comes back as an "incomplete" result with a warning. Schema refusals are the
 * state shared between calls, behind a lock.
 */
#include "CoreDomain/Generation/CustomAIProvider.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <unordered_set>

#include "CoreDomain/Generation/BoundedHTTPFetch.hpp"
#include "CoreDomain/Generation/GenerationProviderError.hpp"
#include "CoreDomain/Generation/MeetingBriefOutput.hpp"
#include "CoreDomain/Generation/UTF8Stream.hpp"
#include "CoreJS/JSONParseError.hpp"
#include "CoreJS/JSText.hpp"
#include "CoreJS/MutexLock.hpp"

namespace orvane {

namespace customai_detail {

[[noreturn]] void invalidPrepared() { throw GenerationProviderError("The prepared meeting brief is invalid."); }

constexpr const char* kCancelled = "The request was cancelled.";
constexpr const char* kTimedOut = "The server request timed out. Check the server or try a shorter transcript.";
constexpr const char* kFailed = "The server request failed. Check the server, model, and API key.";
constexpr const char* kInvalidOutput =
    "The model did not return valid extraction JSON. Unvalidated text, including possible thinking, was not used as a "
    "brief.";
constexpr const char* kEmptyOrOversized =
    "The model returned empty or oversized extraction text. No validated brief is available.";
constexpr std::int64_t kMaximumTokenCount = 1'000'000'000;

// The sum of a clock time and fractional seconds needs the cast back to the clock's own duration;
// what is finer than one tick is cut off.
WorkClock::TimePoint after(const WorkClock& clock, double seconds) {
    return clock.now() +
           std::chrono::duration_cast<WorkClock::TimePoint::duration>(std::chrono::duration<double>(seconds));
}

// Searching resumes behind each match in the input, so inserted text is not scanned again. With
// the key "ab", "xaby" becomes "x[redacted]y". An empty key must leave early, since find would
// match it at the same place forever.
std::string replacedKey(std::string text, const std::optional<std::string>& key) {
    if (!key || key->empty()) return text;
    std::string out;
    std::size_t from = 0;
    for (std::size_t at = text.find(*key); at != std::string::npos; at = text.find(*key, from)) {
        out.append(text, from, at - from);
        out += "[redacted]";
        from = at + key->size();
    }
    out.append(text, from);
    return out;
}

JSValue invalidOutputFailure() {
    return JSValue(JSObject{{"code", JSValue("invalid_output")}, {"scope", JSValue("unit")}});
}

JSValue textArray(const std::vector<std::string>& texts) {
    JSValue::Array out;
    out.reserve(texts.size());
    for (const auto& text : texts) out.emplace_back(text);
    return JSValue(std::move(out));
}

// The check comes first so that the cast is exact: it lets through whole numbers from 0 to the
// maximum and nothing else.
std::optional<std::int64_t> tokenCount(const JSValue* value) {
    if (!CustomAIProvider::validTokenCount(value)) return std::nullopt;
    return static_cast<std::int64_t>(*value->number());
}

// The counts one completion's usage supports.
struct CompletionCounts {
    std::optional<std::int64_t> input;
    std::optional<std::int64_t> output;
    std::optional<std::int64_t> reasoning;
};

// Each count stands alone, so one bad member does not discard the others. Reasoning tokens are
// part of the output tokens and are kept only when they fit: with 500 output and 600 reasoning
// tokens, reasoning is left out and 500 stays.
CompletionCounts countsOf(const ChatCompletion& completion) {
    CompletionCounts counts;
    if (!completion.usage) return counts;
    const JSObject& usage = *completion.usage;
    counts.input = tokenCount(usage.get("prompt_tokens"));
    counts.output = tokenCount(usage.get("completion_tokens"));
    if (const JSValue* details = usage.get("completion_tokens_details"); details != nullptr && counts.output) {
        const auto reasoning = tokenCount((*details)["reasoning_tokens"]);
        if (reasoning && *reasoning <= *counts.output) counts.reasoning = reasoning;
    }
    return counts;
}

// Unknown counts leave their member out, so an empty object means that nothing is known. Callers
// test for that before they store it.
JSObject usageObject(const CompletionCounts& counts) {
    JSObject usage;
    if (counts.input) usage.set("inputTokens", JSValue(*counts.input));
    if (counts.output) usage.set("outputTokens", JSValue(*counts.output));
    if (counts.reasoning) usage.set("reasoningTokens", JSValue(*counts.reasoning));
    return usage;
}

// Token totals over the requests of one reliable step; a count once unknown stays unknown.
struct Usage {
    // The totals start at a known 0, because an empty total means unknown and can't become known
    // again.
    std::optional<std::int64_t> input = 0;
    std::optional<std::int64_t> output = 0;
    std::optional<std::int64_t> reasoning = 0;

    void add(const ChatCompletion& completion) {
        const CompletionCounts counts = countsOf(completion);
        const auto sum = [](std::optional<std::int64_t>& total, const std::optional<std::int64_t>& count) {
            // If the first answer reports 100 input tokens and the second reports none, the total
            // becomes unknown rather than a misleading 100.
            if (total && count) {
                *total += *count;
            } else {
                total.reset();
            }
        };
        sum(input, counts.input);
        sum(output, counts.output);
        sum(reasoning, counts.reasoning);
    }

    JSObject applied(JSObject result, std::int64_t attempts) const {
        // After a single request the usage that result() stored already holds, so nothing is
        // replaced.
        if (attempts < 2) return result;
        result.set("requests", JSValue(attempts));
        // The sum of two valid counts can pass the limit that holds for one: 600,000,000 and
        // 500,000,000 make 1,100,000,000, which is reported as unknown.
        const auto bounded = [](const std::optional<std::int64_t>& total) {
            return total && *total <= kMaximumTokenCount ? total : std::nullopt;
        };
        const JSObject totals = usageObject(CompletionCounts{bounded(input), bounded(output), bounded(reasoning)});
        result.set("usage", totals.empty() ? std::nullopt : std::optional<JSValue>(JSValue(totals)));
        return result;
    }
};

// Stores the unusable answer with the reason it was not used. The key is replaced before the text
// is cut; cutting first could leave part of a key at the end, which the search would no longer
// find.
void setAside(JSObject& result, const std::string& text, const std::string& rule,
              const std::optional<std::string>& key) {
    const std::string kept = JSText::prefix(replacedKey(text, key), CustomAIProvider::setAsideUnits);
    result.set("unusedAnswer", JSValue(JSObject{{"text", JSValue(kept)}, {"rule", JSValue(rule)}}));
}

// Keeps the warnings already there and adds one at the end; a missing or non-array member starts a
// new list.
void appendWarning(JSObject& result, std::string warning) {
    JSValue::Array warnings;
    if (const JSValue* existing = result.get("warnings"); existing != nullptr && existing->array() != nullptr) {
        warnings = *existing->array();
    }
    warnings.emplace_back(std::move(warning));
    result.set("warnings", JSValue(std::move(warnings)));
}

// Compares the full message text, so these two strings must stay equal to the wording of the error
// that the fetch throws. Otherwise the fallback without a schema no longer happens.
bool isSchemaRefusal(const std::string& message) {
    return message == "The server rejected the request (HTTP 400)." ||
           message == "The server rejected the request (HTTP 422).";
}

}  // namespace customai_detail

// Throws the same error for each structural fault and returns the parsed step only when all
// references hold. The budget check runs last, on the system text and prompt of a step already
// known to be well formed.
PreparedBrief CustomAIProvider::validatePrepared(const JSValue& value, const MeetingBriefBudget& budget) {
    using customai_detail::invalidPrepared;
    auto step = PreparedBrief::parse(value);
    if (!step) invalidPrepared();
    const auto& references = step->sourceReferences;
    // Only the "synthesize" phase may come without references; a brief with no phase needs at
    // least one.
    if (references.empty() && step->phase != "synthesize") invalidPrepared();
    if (references.size() > maximumSourceReferences) invalidPrepared();

    std::unordered_set<std::string> ids;
    std::unordered_set<std::string> segments;
    ids.reserve(references.size());
    segments.reserve(references.size());
    for (std::size_t index = 0; index < references.size(); ++index) {
        const JSValue& reference = references[index];
        if (reference.object() == nullptr) invalidPrepared();
        const std::string* id = reference.stringMember("id");
        if (id == nullptr) invalidPrepared();
        // A step with a phase may carry any well-formed, unrepeated ids. Without a phase the ids
        // must count up in order: the reference at index 0 is "S1", the one at index 1 is "S2",
        // and a gap or swap is refused.
        if (step->phase) {
            if (!MeetingBriefOutput::isReferenceId(*id)) invalidPrepared();
        } else if (*id != "S" + std::to_string(index + 1)) {
            invalidPrepared();
        }
        if (!ids.insert(*id).second) invalidPrepared();

        const std::string* segment = reference.stringMember("segmentId");
        if (segment == nullptr || segment->empty() || JSText::length(*segment) > maximumSegmentIdUnits ||
            JSText::hasControl(*segment)) {
            invalidPrepared();
        }
        const std::string* source = reference.stringMember("source");
        if (source == nullptr || (*source != "microphone" && *source != "system-audio")) invalidPrepared();
        const auto start = reference.finiteNumberMember("startMs");
        const auto end = reference.finiteNumberMember("endMs");
        // A segment may have zero length, with end equal to start, but may not run backwards or
        // begin before 0.
        if (!start || *start < 0 || !end || *end < *start || *end > maximumEndMs) invalidPrepared();
        // The source name holds no NUL, so the joined key is unambiguous.
        if (!segments.insert(*source + '\0' + *segment).second) invalidPrepared();
    }
    budget.assertFits(step->system, step->prompt);
    return std::move(*step);
}

// Takes the lock for reading too, since another thread may be inserting into the same set.
bool CustomAIProvider::SchemaRefusals::contains(const std::string& key) const {
    MutexLock guard(lock_);
    return refused_.contains(key);
}

void CustomAIProvider::SchemaRefusals::insert(std::string key) {
    MutexLock guard(lock_);
    refused_.addOnce(std::move(key));
}

// One set serves all provider objects in the process, so a refusal met by one of them spares the
// others the failing request.
CustomAIProvider::SchemaRefusals& CustomAIProvider::schemaRefusals() {
    static SchemaRefusals refusals;
    return refusals;
}

// An absent or empty key means that no key is sent, while a malformed one throws. Spaces, control
// characters and line breaks are refused, which also keeps them out of the Authorization header.
std::optional<std::string> CustomAIProvider::apiKey(const JSValue* value) {
    if (value == nullptr) return std::nullopt;
    const std::string* text = value->string();
    // Every allowed scalar is one byte and one UTF-16 unit.
    if (text == nullptr || text->size() > 4096 ||
        !std::all_of(text->begin(), text->end(), [](char c) { return c >= 0x21 && c <= 0x7E; })) {
        throw GenerationProviderError("The API key is invalid.");
    }
    if (text->empty()) return std::nullopt;
    return *text;
}

// The system text is a parameter of its own because a second attempt extends it while the brief
// stays unchanged. Model, system text and prompt go through writeCompact, which prints them as
// JSON strings; appended raw, a quote in them would break the body.
std::string CustomAIProvider::requestBody(const LocalGenerationConfig::Config& config, const PreparedBrief& brief,
                                          const std::string& system, bool schema) {
    // Printed piece by piece so that the schema's id list, up to 50,000
    // references, is printed once; the text equals the compact form of the
    // whole request object.
    std::string out = "{\"model\":";
    JSValue(config.model).writeCompact(out);
    out += ",\"max_tokens\":";
    JSValue(config.budget.maxOutputTokens).writeCompact(out);
    // The schema wins over the plain JSON object format, so at most one response_format is
    // written.
    if (schema) {
        out +=
            R"(,"response_format":{"type":"json_schema","json_schema":{"name":"meeting_facts","strict":true,"schema":)";
        out += MeetingBriefOutput::schemaText(brief.referenceIds(), brief.requestsTitle());
        out += "}}";
    } else if (config.qwenNonThinking) {
        out += R"(,"response_format":{"type":"json_object"})";
    }
    out += R"(,"messages":[{"role":"system","content":)";
    JSValue(system).writeCompact(out);
    out += R"(},{"role":"user","content":)";
    JSValue(brief.prompt).writeCompact(out);
    out += "}]";
    // Stands apart from the format choice, so thinking is switched off for requests with a schema
    // as well.
    if (config.qwenNonThinking) out += R"(,"chat_template_kwargs":{"enable_thinking":false})";
    out += "}";
    return out;
}

HTTPRequest CustomAIProvider::chatRequest(const LocalGenerationConfig::Config& config,
                                          const std::optional<std::string>& key, const PreparedBrief& brief,
                                          const std::string& system, bool schema) const {
    const std::string body = requestBody(config, brief, system, schema);
    HTTPRequest request{config.endpoint + "/chat/completions",
                        "POST",
                        {{"Content-Type", "application/json"}},
                        std::vector<std::uint8_t>(body.begin(), body.end())};
    if (key) request.headers.emplace("Authorization", "Bearer " + *key);
    return request;
}

// Checks endpoint and key before any request, then returns the model ids without repeats, sorted
// by code units. One bad entry refuses the whole list instead of being skipped.
std::vector<std::string> CustomAIProvider::listModels(const JSValue* endpointValue, const JSValue* apiKeyValue) const {
    using namespace customai_detail;
    const std::string endpoint = LocalGenerationConfig::endpoint(endpointValue);
    const std::optional<std::string> key = apiKey(apiKeyValue);
    // The token is created here and not handed to the caller, so the deadline is what ends a slow
    // request.
    auto token = std::make_shared<GenerationCancellation>();
    const WorkClock::TimePoint deadline = after(token->clock(), limits_.modelListSeconds);
    if (token->clock().now() >= deadline) throw GenerationProviderError(kTimedOut);
    HTTPRequest request{endpoint + "/models", "GET", {}, std::nullopt};
    if (key) request.headers.emplace("Authorization", "Bearer " + *key);
    const auto bytes = BoundedHTTPFetch(transport_).fetch(std::move(request), modelListBytes, token, deadline);

    std::string text;
    UTF8Stream::appendDecoded(text, std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    JSValue list;
    try {
        list = JSValue::parse(text);
    } catch (const JSONParseError&) {
        throw GenerationProviderError(kFailed);
    }
    const JSValue* data = list["data"];
    if (data == nullptr || data->array() == nullptr) {
        throw GenerationProviderError("The server\u2019s model list is invalid.");
    }
    if (data->array()->size() > maximumModels) {
        throw GenerationProviderError("The server\u2019s model list exceeds the supported limit.");
    }
    std::vector<std::string> ids;
    std::unordered_set<std::string> seen;
    for (const JSValue& entry : *data->array()) {
        const std::string* id = entry.stringMember("id");
        // Trimming serves only the blank test: an id that passes is kept exactly as the server
        // wrote it, outer spaces included.
        if (id == nullptr || JSText::trimView(*id).empty() || JSText::length(*id) > 200 || JSText::hasControl(*id)) {
            throw GenerationProviderError("The server\u2019s model list contains an invalid identifier.");
        }
        // Equal UTF-8 bytes are equal code units: a byte comparison finds the duplicates.
        if (seen.insert(*id).second) ids.push_back(*id);
    }
    std::stable_sort(ids.begin(), ids.end(),
                     [](const std::string& a, const std::string& b) { return JSText::lessByCodeUnits(a, b); });
    return ids;
}

// The reliable setting hands the validated input over to reliable(). Otherwise one request goes
// out without a schema, and its answer is judged by result() with no repair or second attempt.
JSValue CustomAIProvider::generate(const JSValue* configValue, const JSValue* apiKeyValue, const JSValue& prepared,
                                   const std::shared_ptr<GenerationCancellation>& cancellation) const {
    using namespace customai_detail;
    const LocalGenerationConfig::Config config = LocalGenerationConfig::validate(configValue);
    const std::optional<std::string> key = apiKey(apiKeyValue);
    const PreparedBrief brief = validatePrepared(prepared, config.budget);
    if (config.reliable) return reliable(config, key, brief, cancellation);

    HTTPRequest request = chatRequest(config, key, brief, brief.system, false);
    const WorkClock::TimePoint deadline = after(cancellation->clock(), limits_.generationSeconds);
    // Cancellation is tested before the deadline, so a request that is both cancelled and late
    // reports the cancellation.
    if (cancellation->isCancelled()) throw GenerationProviderError(kCancelled);
    if (cancellation->clock().now() >= deadline) throw GenerationProviderError(kTimedOut);
    const auto bytes = BoundedHTTPFetch(transport_).fetch(std::move(request), completionBytes, cancellation, deadline);
    // A cancellation that arrives during the fetch still counts: the finished answer is dropped
    // unread.
    if (cancellation->isCancelled()) throw GenerationProviderError(kCancelled);
    const auto completion = ChatCompletion::read(bytes);
    if (!completion) throw GenerationProviderError(kFailed);
    return JSValue(result(*completion, brief, config.budget.maxOutputTokens, key));
}

// Sends one request, or two when the first answer can't be used and asking again is allowed. The
// usage covers each answer that was read, and the outcome of the last one is returned.
JSValue CustomAIProvider::reliable(const LocalGenerationConfig::Config& config, const std::optional<std::string>& key,
                                   const PreparedBrief& brief,
                                   const std::shared_ptr<GenerationCancellation>& cancellation) const {
    using namespace customai_detail;
    const WorkClock& clock = cancellation->clock();
    const WorkClock::TimePoint start = clock.now();
    // Set once for the whole call: the fallback without a schema and the second attempt share this
    // time and don't extend it.
    const WorkClock::TimePoint deadline = after(clock, limits_.generationSeconds);
    std::string schemaKey = config.endpoint;
    // The NUL separates the two parts, so that endpoint and model can't run together into the key
    // of another pair.
    schemaKey += '\0';
    schemaKey += config.model;
    bool schema = !schemaRefusals().contains(schemaKey);
    Usage usage;
    std::int64_t requests = 1;
    std::string system = brief.system;
    const BoundedHTTPFetch fetch(transport_);

    for (;;) {
        bool refusedSchema = false;
        std::vector<std::uint8_t> bytes;
        // Runs at most twice per attempt. After a refusal schema is false, so a second refusal is
        // rethrown. The fallback does not raise the request count, and so does not use up the
        // second attempt.
        for (;;) {
            HTTPRequest request = chatRequest(config, key, brief, system, schema);
            if (cancellation->isCancelled()) throw GenerationProviderError(kCancelled);
            if (clock.now() >= deadline) throw GenerationProviderError(kTimedOut);
            try {
                bytes = fetch.fetch(std::move(request), completionBytes, cancellation, deadline);
                break;
            } catch (const GenerationProviderError& error) {
                if (!schema || !isSchemaRefusal(error.message())) throw;
                // The server cannot take the schema: the same request at once without it.
                schema = false;
                refusedSchema = true;
            }
        }
        // Reached only after the request without the schema got an answer. If that request fails
        // as well, the schema may not have been the cause, and nothing is remembered.
        if (refusedSchema) schemaRefusals().insert(schemaKey);
        if (cancellation->isCancelled()) throw GenerationProviderError(kCancelled);
        const auto completion = ChatCompletion::read(bytes);
        if (!completion) throw GenerationProviderError(kFailed);
        usage.add(*completion);
        auto [outcome, retryRule] = repairedResult(*completion, brief, config.budget.maxOutputTokens, key);

        const WorkClock::TimePoint now = clock.now();
        // Asks again only when more time is left than the first attempt took. With 100 seconds in
        // all, an answer after 40 leaves 60 and allows another request; an answer after 50 leaves
        // 50 and does not.
        if (retryRule && config.askAgain && requests == 1 && deadline - now > now - start) {
            requests = 2;
            // Starts from the brief's own system text and names the rule that the answer broke, so
            // the rule texts must read well after "could not be used:".
            system = brief.system + "\nA previous answer to this request could not be used: " + *retryRule +
                     ". Answer with one JSON object in exactly the shape above, using only the passage IDs given, and "
                     "nothing else.";
            continue;
        }
        return JSValue(usage.applied(std::move(outcome), requests));
    }
}

// The last text covers each finish reason not named above it. The limit is the configured output
// limit, not a count of tokens used.
std::string CustomAIProvider::terminationWarning(const std::string& finishReason, std::int64_t limit) {
    if (finishReason == "length") {
        return "The model reached its output limit (" + std::to_string(limit) +
               " tokens) before finishing extraction. Thinking may consume this budget too. Use the Qwen non-thinking "
               "mode on a compatible server or review the output/context limits. No brief was rendered.";
    }
    if (finishReason == "content-filter") {
        return "The model server stopped extraction because of a content filter. No brief was rendered.";
    }
    if (finishReason == "tool-calls") {
        return "The model requested tools instead of finishing extraction. No tools were run and no brief was "
               "rendered.";
    }
    return "The model did not report a recognized normal completion. No brief was rendered; check the server's "
           "completion status.";
}

// The server's own word is passed on only if it is short and printable, and with the key replaced,
// since a server could echo it.
std::optional<std::string> CustomAIProvider::safeRawFinishReason(const ChatCompletion& completion,
                                                                 const std::optional<std::string>& key) {
    const auto& raw = completion.rawFinishReason;
    // Printable ASCII only, so bytes are UTF-16 units.
    if (!raw || raw->empty() || raw->size() > 128 ||
        !std::all_of(raw->begin(), raw->end(), [](char c) { return c >= 0x20 && c <= 0x7E; })) {
        return std::nullopt;
    }
    std::string safe = customai_detail::replacedKey(*raw, key);
    // Measured again because the replacement can be longer than the key: "[redacted]" has 10
    // characters, so a 4-character key adds 6 each time it occurs.
    if (safe.size() > 128) return std::nullopt;
    return safe;
}

// Rejects negative, fractional and non-finite numbers as well as those above the maximum; 0 is a
// valid count.
bool CustomAIProvider::validTokenCount(const JSValue* value) {
    const auto number = JSValue::numberOf(value);
    return number && std::isfinite(*number) && std::floor(*number) == *number && *number >= 0 &&
           *number <= static_cast<double>(customai_detail::kMaximumTokenCount);
}

// Judges one answer strictly, with no repair: the trimmed text must parse as a whole and pass
// validation. It does not throw for a bad answer but reports it as "incomplete" with empty text
// and one added warning.
JSObject CustomAIProvider::result(const ChatCompletion& completion, const PreparedBrief& brief,
                                  std::int64_t maximumOutputTokens, const std::optional<std::string>& key) {
    using namespace customai_detail;
    const std::string_view t = JSText::trimView(completion.text);
    std::optional<std::string> warning;
    JSObject outcome;
    // Overwrites text and status. The failure member is set only where the answer itself was empty
    // or invalid, not for an abnormal end, tool calls or an oversized text.
    const auto incomplete = [&](std::string text, bool failure) {
        warning = std::move(text);
        outcome.set("text", JSValue(""));
        outcome.set("status", JSValue("incomplete"));
        if (failure) outcome.set("failure", invalidOutputFailure());
    };
    // The way the answer ended is tested before its text, so text that looks valid is not used
    // when the model was cut off or asked for tools.
    if (completion.finishReason != "stop") {
        incomplete(terminationWarning(completion.finishReason, maximumOutputTokens), false);
    } else if (completion.toolCalls > 0) {
        incomplete("The model returned unrequested tool calls. No tools were run and no brief was rendered.", false);
    } else if (t.empty()) {
        incomplete(kEmptyOrOversized, true);
    } else if (t.size() > maximumAnswerBytes) {
        incomplete(kEmptyOrOversized, false);
    } else {
        std::optional<JSValue> parsed;
        // Text that begins with a byte order mark is not parsed and counts as invalid output.
        if (!t.starts_with("\xEF\xBB\xBF")) {
            try {
                parsed = JSValue::parse(t);
            } catch (const JSONParseError&) {
            }
        }
        if (!parsed) {
            incomplete(kInvalidOutput, true);
        } else {
            try {
                auto output = MeetingBriefOutput::validateOutput(*parsed, brief.referenceIds(), brief.requestsTitle());
                // Rendering must come before the next line, which moves the extraction away.
                outcome.set("text", JSValue(MeetingBriefOutput::render(output.extraction)));
                outcome.set("extraction", std::move(output.extraction));
                if (output.suggestedTitle) outcome.set("suggestedTitle", JSValue(*output.suggestedTitle));
                // The one status word every consumer of provider results accepts.
                outcome.set("status", JSValue("completed"));
            } catch (const GenerationProviderError&) {
                incomplete(
                    "The extracted facts have an invalid structure or transcript references. No validated brief is "
                    "available; the transcript is unchanged.",
                    true);
            }
        }
    }
    // The brief's warnings come first and the one from this answer last.
    std::vector<std::string> warnings = brief.warnings;
    if (warning) warnings.push_back(*warning);
    JSObject out;
    out.set("warnings", textArray(warnings));
    out.set("finishReason", JSValue(completion.finishReason));
    if (auto raw = safeRawFinishReason(completion, key)) out.set("rawFinishReason", JSValue(*raw));
    if (JSObject usage = usageObject(countsOf(completion)); !usage.empty()) out.set("usage", JSValue(std::move(usage)));
    for (const auto& [name, value] : outcome.entries()) out.set(name, value);
    return out;
}

// Takes the strict result and tries to rescue it. The second member names the broken rule when
// asking again could help, and is empty when the outcome is final. The first member is a complete
// result either way, because the caller may be unable to ask again.
std::pair<JSObject, std::optional<std::string>> CustomAIProvider::repairedResult(
    const ChatCompletion& completion, const PreparedBrief& brief, std::int64_t maximumOutputTokens,
    const std::optional<std::string>& key) {
    using namespace customai_detail;
    JSObject r = result(completion, brief, maximumOutputTokens, key);
    const std::string t = JSText::trim(completion.text);
    // Moves r into the returned pair, so each use must return at once. The rule serves twice: it
    // is stored beside the unused answer and goes into the next request.
    const auto retry = [&](const std::string& rule) {
        setAside(r, t, rule, key);
        return std::pair<JSObject, std::optional<std::string>>{std::move(r), rule};
    };
    // A cut-off answer is kept for the reader, but no rule is returned, so the model is not asked
    // again.
    if (completion.finishReason == "length") {
        setAside(r, t, "it was cut off at the output limit", key);
        return {std::move(r), std::nullopt};
    }
    const JSValue* status = r.get("status");
    const bool complete = status != nullptr && status->string() != nullptr && *status->string() == "completed";
    // Must precede the checks below, which could otherwise return a refusal as completed or ask
    // again. A result that passed as complete is taken back first.
    if (completion.refused) {
        if (complete) {
            r.set("status", JSValue("incomplete"));
            r.set("text", JSValue(""));
            r.set("extraction", std::nullopt);
            r.set("suggestedTitle", std::nullopt);
            r.set("failure", invalidOutputFailure());
        }
        appendWarning(r, "The model declined to answer. Orvane did not ask it again.");
        return {std::move(r), std::nullopt};
    }
    if (completion.finishReason != "stop" || completion.toolCalls > 0) return {std::move(r), std::nullopt};
    // A strict pass needs no repair, and an oversized answer is final without a second attempt.
    if (complete || t.size() > maximumAnswerBytes) return {std::move(r), std::nullopt};
    if (t.empty()) return retry("it was empty");
    const std::optional<JSValue> parsed = MeetingBriefOutput::parseAnswer(t);
    if (!parsed) return retry("it was not one valid JSON object");
    const std::vector<std::string> references = brief.referenceIds();
    MeetingBriefOutput::Repair repair = MeetingBriefOutput::repair(*parsed, references);
    std::optional<MeetingBriefOutput::Output> output;
    // A repaired value must pass the same validation as an untouched one; if it throws, output
    // stays empty and the model is asked again.
    if (repair.value) {
        try {
            output = MeetingBriefOutput::validateOutput(*repair.value, references, brief.requestsTitle());
        } catch (const GenerationProviderError&) {
        }
    }
    if (!output) return retry(repair.hint.value_or("it did not follow the shape"));
    // Even a valid repair is rejected when too much was lost. With 2 facts dropped and 2 kept the
    // model is asked again; with 1 dropped and 3 kept the repair stands and a warning tells of the
    // loss. Without a hint there is no rule to send, so the repair is accepted.
    if ((repair.malformed || (repair.dropped >= 1 && repair.dropped >= repair.kept)) && repair.hint) {
        return retry(*repair.hint);
    }
    // Starts again from the brief's warnings, because the list in r also holds the strict check's
    // message that no brief is available, which the repair has made untrue.
    std::vector<std::string> warnings = brief.warnings;
    if (repair.dropped == 1) {
        warnings.emplace_back("Orvane left out 1 fact the AI wrote without a usable passage reference.");
    } else if (repair.dropped > 1) {
        warnings.push_back("Orvane left out " + std::to_string(repair.dropped) +
                           " facts the AI wrote without usable passage references.");
    }
    r.set("warnings", textArray(warnings));
    r.set("status", JSValue("completed"));
    // The strict check may have set a failure, which must not remain beside a completed status.
    r.set("failure", std::nullopt);
    r.set("text", JSValue(MeetingBriefOutput::render(output->extraction)));
    r.set("extraction", std::move(output->extraction));
    r.set("suggestedTitle",
          output->suggestedTitle ? std::optional<JSValue>(JSValue(*output->suggestedTitle)) : std::nullopt);
    return {std::move(r), std::nullopt};
}

}  // namespace orvane
