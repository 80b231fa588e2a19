/*
 * Cuts the arriving bytes into lines, parses each line that is not blank as one JSON event, and
 * keeps only what the end result needs: the session id, the models and the result event. push
 * hands complete lines to consume; finish hands over an unterminated last line, then builds the
 * step from the kept state, the exit status and the prepared brief. Broken framing or malformed
 * events go through reject, which latches the failure, while a well-formed but unsuccessful run
 * becomes an incomplete step.
 */
#include "CoreDomain/Generation/ClaudeBriefEvents.hpp"

#include <algorithm>

#include "CoreDomain/Generation/ClaudeProtocol.hpp"
#include "CoreDomain/Generation/GenerationProviderError.hpp"
#include "CoreDomain/Generation/MeetingBriefOutput.hpp"
#include "CoreDomain/Generation/PreparedBrief.hpp"
#include "CoreJS/JSText.hpp"

namespace orvane {

namespace {

bool claudeEventsBlank(std::string_view line) {
    // Most lines begin with "{": only a line that may be blank is trimmed.
    if (!line.empty() && line.front() == '{') return false;
    return JSText::trimView(line).empty();
}

// Takes the pointer of a key lookup as it comes: an absent key or a value that is not a string is
// no match.
bool claudeEventsText(const JSValue* value, std::string_view text) {
    return value != nullptr && value->string() != nullptr && *value->string() == text;
}

}  // namespace

// The flag is set before the throw, so push and finish fail again even if a caller swallowed the
// first error.
void ClaudeBriefEvents::reject() {
    rejected_ = true;
    throw GenerationProviderError(invalidMessage);
}

void ClaudeBriefEvents::push(std::string_view chunk) {
    if (ended_ || rejected_) reject();
    bytes_ += static_cast<std::int64_t>(chunk.size());
    // Checked before the append, so the buffer never grows past maximumBytes.
    if (bytes_ > maximumBytes) reject();
    buffer_.append(chunk);
    std::size_t start = 0;
    for (;;) {
        // Bytes searched by an earlier push are not searched again. With "abc" left over, scanned_
        // is 3; after "de\nf" arrives the feed is found at 5, the line is "abcde", and "f" stays
        // with scanned_ at 1.
        const std::size_t feed = buffer_.find('\n', std::max(start, scanned_));
        if (feed == std::string::npos) break;
        const std::string_view line(buffer_.data() + start, feed - start);
        if (!claudeEventsBlank(line)) consume(line);
        start = feed + 1;
    }
    // Erased only after the loop, because each line passed to consume is a view into this buffer.
    buffer_.erase(0, start);
    scanned_ = buffer_.size();
    // Bounds a line whose feed has not come yet; consume applies the same limit to complete lines.
    if (static_cast<std::int64_t>(buffer_.size()) > maximumLineBytes) reject();
}

void ClaudeBriefEvents::consume(std::string_view line) {
    ++events_;
    // Events of ignored types count too, blank lines do not. Once terminal_ is set, any further
    // event is an error, so the result has to be the last one.
    if (events_ > maximumEvents || static_cast<std::int64_t>(line.size()) > maximumLineBytes || terminal_ ||
        line.starts_with("\xEF\xBB\xBF")) {
        reject();
    }
    JSValue event;
    try {
        event = JSValue::parse(line);
    } catch (...) {
        reject();
    }
    // The dereference below relies on this check having refused a missing type.
    if (event.object() == nullptr || !ClaudeProtocol::isIdentifier(event["type"])) reject();
    const std::string& type = *event["type"]->string();
    if (type == "system") {
        // Other system events are skipped. A second init is refused, since session_ is already set
        // by then.
        if (!claudeEventsText(event["subtype"], "init")) return;
        if (session_ || !ClaudeProtocol::isIdentifier(event["session_id"]) ||
            !ClaudeProtocol::isModel(event["model"])) {
            reject();
        }
        session_ = *event["session_id"]->string();
        model_ = *event["model"]->string();
    } else if (type == "assistant") {
        const JSValue* parent = event["parent_tool_use_id"];
        // An assistant message with a parent tool use does not speak for the main run, so its
        // model is ignored.
        if (parent != nullptr && !parent->isNull()) return;
        const JSValue* message = event["message"];
        if (message == nullptr || message->object() == nullptr) reject();
        const JSValue* model = (*message)["model"];
        if (model == nullptr) return;
        if (!ClaudeProtocol::isModel(model)) reject();
        // The latest main message wins over earlier ones.
        primaryModel_ = *model->string();
    } else if (type == "result") {
        const JSValue* isError = event["is_error"];
        // finish reads is_error without a null check, so its presence is enforced here. The
        // session is compared only when an init came before; without one the result is kept, but
        // finish cannot complete the step because model_ is empty.
        if (!ClaudeProtocol::isIdentifier(event["subtype"]) || isError == nullptr || !isError->boolean() ||
            !ClaudeProtocol::isIdentifier(event["session_id"]) ||
            (session_ && *event["session_id"]->string() != *session_)) {
            reject();
        }
        terminal_ = std::move(*event.object());
    }
}

JSValue ClaudeBriefEvents::finish(std::optional<std::int32_t> status, const JSValue& prepared,
                                  const std::string& version) {
    if (ended_ || rejected_) reject();
    // The last line may end without a feed and still counts as an event, often the result itself.
    if (!claudeEventsBlank(buffer_)) {
        const std::string last = std::move(buffer_);
        consume(last);
    }
    buffer_.clear();
    ended_ = true;

    std::optional<JSValue> usage;
    if (terminal_) {
        if (const JSValue* reported = terminal_->get("usage")) {
            if (reported->object() == nullptr) reject();
            const char* names[] = {"input_tokens", "output_tokens", "cache_creation_input_tokens",
                                   "cache_read_input_tokens"};
            for (const char* name : names) {
                const JSValue* count = (*reported)[name];
                // A missing count is tolerated, a malformed one rejects the whole answer, even for
                // a run that failed anyway.
                if (count != nullptr && !ClaudeProtocol::isCount(count)) reject();
            }
            const JSValue* input = (*reported)["input_tokens"];
            const JSValue* creation = (*reported)["cache_creation_input_tokens"];
            const JSValue* read = (*reported)["cache_read_input_tokens"];
            std::optional<JSValue> inputTokens;
            // Input is the sum of fresh, cache-creation and cache-read tokens, such as 100 + 20 +
            // 300 = 420. If one of them is missing the total is left out rather than understated.
            if (input != nullptr && creation != nullptr && read != nullptr) {
                const JSValue sum(*input->number() + *creation->number() + *read->number());
                // Three valid counts can add up to a number that is no longer a valid count.
                if (!ClaudeProtocol::isCount(&sum)) reject();
                inputTokens = sum;
            }
            std::optional<JSValue> outputTokens;
            if (const JSValue* output = (*reported)["output_tokens"]) outputTokens = *output;
            if (inputTokens || outputTokens) {
                usage = JSValue::obj({{"inputTokens", inputTokens}, {"outputTokens", outputTokens}});
            }
        }
    }
    std::optional<JSValue> metadata;
    if (model_) {
        // The model that answered is preferred to the one announced by init.
        metadata = JSValue::obj({{"model", JSValue(primaryModel_ ? *primaryModel_ : *model_)},
                                 {"version", JSValue(version)},
                                 {"modelSelection", JSValue("provider-selected")}});
    }
    const JSValue* warnings = prepared["warnings"];
    // Anything but an array becomes an empty one, which the append to the incomplete warnings
    // below depends on.
    const JSValue warningList =
        warnings != nullptr && warnings->array() != nullptr ? *warnings : JSValue(JSValue::Array{});

    const JSValue* subtype = terminal_ ? terminal_->get("subtype") : nullptr;
    const JSValue* stop = terminal_ ? terminal_->get("stop_reason") : nullptr;
    // An empty exit status is not 0 and so never completes. stop_reason must be present but may be
    // null; a missing key makes the step incomplete.
    if (status == 0 && terminal_ && claudeEventsText(subtype, "success") &&
        terminal_->get("is_error")->boolean() == false && model_ && stop != nullptr &&
        (stop->isNull() || claudeEventsText(stop, "end_turn") || claudeEventsText(stop, "stop_sequence") ||
         claudeEventsText(stop, "tool_use"))) {
        const JSValue* reason = terminal_->get("terminal_reason");
        if (reason == nullptr || claudeEventsText(reason, "completed")) {
            try {
                const JSValue* structured = terminal_->get("structured_output");
                const bool title = prepared.object() != nullptr && PreparedBrief::requestsTitle(*prepared.object());
                // Missing structured output is validated as null. The title flag is derived as in
                // ClaudeConnection::briefBody, which chose the schema by it, so the two must stay
                // in agreement.
                MeetingBriefOutput::Output output =
                    MeetingBriefOutput::validateOutput(structured != nullptr ? *structured : JSValue(nullptr),
                                                       ClaudeProtocol::referenceIds(prepared), title);
                std::optional<JSValue> suggested;
                if (output.suggestedTitle) suggested = JSValue(*output.suggestedTitle);
                return JSValue::obj({{"status", JSValue("completed")},
                                     {"text", JSValue(MeetingBriefOutput::render(output.extraction))},
                                     {"extraction", output.extraction},
                                     {"suggestedTitle", suggested},
                                     {"finishReason", JSValue("stop")},
                                     {"rawFinishReason", JSValue("success")},
                                     {"warnings", warningList},
                                     {"providerMetadata", metadata},
                                     {"usage", usage}});
            } catch (const GenerationProviderError&) {
                // An answer that fails validation makes the step incomplete.
            }
        }
    }
    // Only listed subtypes are passed on; others read as error_during_execution. "success" can
    // appear here too, when the run succeeded but its extraction failed validation.
    std::string raw = "error_during_execution";
    for (const char* known :
         {"success", "error_max_turns", "error_max_budget_usd", "error_max_structured_output_retries"}) {
        if (claudeEventsText(subtype, known)) raw = known;
    }
    // Running out of tokens or of turns is reported as "length", every other cause as "error".
    const bool length = claudeEventsText(stop, "max_tokens") || claudeEventsText(subtype, "error_max_turns");
    JSValue incompleteWarnings = warningList;
    incompleteWarnings.array()->emplace_back(incompleteWarning);
    return JSValue::obj({{"status", JSValue("incomplete")},
                         {"text", JSValue("")},
                         {"finishReason", JSValue(length ? "length" : "error")},
                         {"rawFinishReason", JSValue(raw)},
                         {"warnings", std::move(incompleteWarnings)},
                         {"providerMetadata", metadata},
                         {"usage", usage}});
}

}  // namespace orvane
