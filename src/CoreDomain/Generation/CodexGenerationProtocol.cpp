/*
 * Drives one brief request over an app-server conversation and turns the answer into a result
 * object. The prepared step is checked in full before construction; after that a session probe
 * consumes messages until it yields a verified thread and model, and only then is the single turn
 * started. From there replies and notifications are checked strictly against the known thread and
 * turn, collecting final messages and token usage. Any refusal marks the object failed for good. A
 * cancellation is remembered and sent once a turn id is known, and the result is available only
 * when the conversation counts as complete.
 */
#include "CoreDomain/Generation/CodexGenerationProtocol.hpp"

#include <cmath>

#include "CoreDomain/Generation/CodexShapeRefused.hpp"
#include "CoreDomain/Generation/CodexText.hpp"
#include "CoreDomain/Generation/GenerationProviderError.hpp"
#include "CoreDomain/Generation/MeetingBriefBudget.hpp"
#include "CoreDomain/Generation/MeetingBriefOutput.hpp"
#include "CoreDomain/Generation/MeetingBriefSchema.hpp"
#include "CoreDomain/Generation/PreparedBrief.hpp"
#include "CoreJS/JSText.hpp"

namespace orvane {

namespace {

constexpr std::size_t maximumInputBytes = 32'768;
constexpr std::size_t maximumSourceReferences = 50'000;
constexpr std::int64_t maximumEvents = 4096;
constexpr std::int64_t maximumMessageBytes = 262'144;
constexpr std::int64_t maximumTotalBytes = 1'048'576;
constexpr std::size_t maximumTurnItems = 256;
constexpr std::size_t maximumItemTextBytes = 65'536;
constexpr std::size_t maximumFinalMessages = 16;
constexpr double maximumTokenCount = 1'000'000'000;
constexpr int turnRequest = 10;
constexpr int interruptRequest = 11;
constexpr const char* limitsMessage = "The transcript exceeds the supported Codex brief limits.";
constexpr const char* notCompletedMessage = "Codex has not completed the brief.";
constexpr const char* retryWarning =
    "Codex did not return a completed brief with valid transcript references. Retry the brief.";

[[noreturn]] void refuseMessage() { throw CodexShapeRefused(); }

// The limit is in bytes, not characters, and text of whitespace only does not count as usable.
bool usableText(const JSValue* value) {
    return value != nullptr && value->string() != nullptr && value->string()->size() <= maximumInputBytes &&
           !JSText::trimView(*value->string()).empty();
}

// The returned reference points into prepared, which must outlive its use. Once this passes,
// checkedStep can dereference the text and array fields without testing them again.
const JSObject& checkedFields(const JSValue& prepared) {
    const JSObject* step = prepared.object();
    if (step == nullptr) throw GenerationProviderError(limitsMessage);
    const JSValue* version = step->get("templateVersion");
    const JSValue* sources = step->get("sourceReferences");
    const JSValue* warnings = step->get("warnings");
    const bool valid = JSValue::isText(step->get("templateId"), "meeting-brief") && version != nullptr &&
                       (version->number() == 2.0 || version->number() == 3.0) && usableText(step->get("system")) &&
                       usableText(step->get("prompt")) && sources != nullptr && sources->array() != nullptr &&
                       !sources->array()->empty() && sources->array()->size() <= maximumSourceReferences &&
                       warnings != nullptr && warnings->array() != nullptr;
    if (!valid) throw GenerationProviderError(limitsMessage);
    return *step;
}

CodexSessionProbe::Options turnPreflight(const std::string& cwd, CodexInventory inventory) {
    CodexSessionProbe::Options options;
    options.cwd = cwd;
    options.inventory = std::move(inventory);
    options.authExpectation = CodexSessionProbe::AuthExpectation::chatgpt;
    options.requireFileCredentialStore = true;
    options.modelCatalogOnly = false;
    return options;
}

}  // namespace

CodexGenerationProtocol::Step CodexGenerationProtocol::checkedStep(const JSValue& prepared) {
    const JSObject& step = checkedFields(prepared);
    const std::string& system = *step.get("system")->string();
    const std::string& prompt = *step.get("prompt")->string();
    Step out;
    out.input = system + "\n\n" + prompt;
    // Each text may pass alone and the pair still be too long: 20,000 and 20,000 bytes plus the
    // two newlines make 40,002, above 32,768.
    if (out.input.size() > maximumInputBytes) throw GenerationProviderError(limitsMessage);
    MeetingBriefBudget{32'768, 4'096, MeetingBriefBudget::InputEstimate::bytes}.assertFits(system, prompt);
    out.requestsTitle = PreparedBrief::requestsTitle(step);
    for (const JSValue& source : *step.get("sourceReferences")->array()) {
        // A source without a text id adds an empty string, so references keeps one entry for each
        // source, in the same order.
        const JSValue* id = source["id"];
        out.references.push_back(id != nullptr && id->string() != nullptr ? *id->string() : std::string());
    }
    // Checking an empty extraction puts the references themselves through the validator, so a list
    // it rejects ends construction before anything is sent.
    MeetingBriefOutput::validateExtraction(MeetingBriefOutput::emptyExtraction(), out.references);
    out.warnings = *step.get("warnings");
    return out;
}

// The step is checked while the arguments of the delegated constructor are evaluated, so an
// invalid one throws before any member is built.
CodexGenerationProtocol::CodexGenerationProtocol(Write write, std::string cwd, CodexInventory inventory,
                                                 const JSValue& prepared, BeforeTurn beforeTurn)
    : CodexGenerationProtocol(std::move(write), std::move(cwd), std::move(inventory), checkedStep(prepared),
                              std::move(beforeTurn)) {}

// Members are initialised in declaration order, not in the order written here: preflight_ has to
// come before write_ and cwd_, whose sources are moved from, and requestsTitle_ before schema_,
// which reads it.
CodexGenerationProtocol::CodexGenerationProtocol(Write write, std::string cwd, CodexInventory inventory, Step step,
                                                 BeforeTurn beforeTurn)
    : preflight_(write, turnPreflight(cwd, std::move(inventory))),
      write_(std::move(write)),
      cwd_(std::move(cwd)),
      beforeTurn_(std::move(beforeTurn)),
      input_(std::move(step.input)),
      warnings_(std::move(step.warnings)),
      references_(std::move(step.references)),
      requestsTitle_(step.requestsTitle),
      schema_(MeetingBriefSchema::schema(requestsTitle_)) {}

void CodexGenerationProtocol::start() {
    // An interrupt that came before the start also blocks it; a second start is refused too.
    if (started_ || canceled_) throw GenerationProviderError("The Codex request is not ready to start.");
    started_ = true;
    preflight_.start();
}

void CodexGenerationProtocol::receive(const JSValue& message) {
    try {
        handle(message);
    } catch (...) {
        // Failure is final: handle refuses every later message and complete stays false. The cause
        // is replaced by one general message, so details of the conversation do not reach the
        // caller.
        failed_ = true;
        throw GenerationProviderError(
            "Codex could not complete this request. Check the connection and retry the brief.");
    }
}

// A cancellation before the turn was sent completes at once. Otherwise the turn needs both its
// reply and its end, and an interrupt that was sent needs its own reply as well.
bool CodexGenerationProtocol::complete() const {
    if (failed_) return false;
    if (canceled_ && !dispatched_) return true;
    return acknowledged_ && terminal_ && (!interruptSent_ || interruptAcknowledged_);
}

// Only records the wish when no turn id is known yet; handle sends the interrupt as soon as one
// arrives. After the turn has ended or failed, the call has no effect.
void CodexGenerationProtocol::interrupt() noexcept {
    if (terminal_ || failed_) return;
    canceled_ = true;
    try {
        sendInterrupt();
    } catch (...) {
    }
}

void CodexGenerationProtocol::sendInterrupt() {
    if (!canceled_ || !turnId_ || interruptSent_ || terminal_) return;
    // Set before the write, so that an interrupt is attempted once even if the write throws.
    interruptSent_ = true;
    write_(JSValue::obj(
        {{"id", interruptRequest},
         {"method", "turn/interrupt"},
         {"params", JSValue::obj({{"threadId", JSValue(session_->first)}, {"turnId", JSValue(*turnId_)}})}}));
}

void CodexGenerationProtocol::handle(const JSValue& message) {
    if (!started_ || failed_) refuseMessage();
    // The size is that of the message written out again in compact form, so whitespace in the
    // received line does not count. Probe messages count towards the same limits.
    const auto size = static_cast<std::int64_t>(message.compact().size());
    bytes_ += size;
    ++events_;
    if (events_ > maximumEvents || size > maximumMessageBytes || bytes_ > maximumTotalBytes) refuseMessage();
    const JSObject* object = message.object();
    if (object == nullptr) refuseMessage();
    if (const JSValue* version = object->get("jsonrpc"); version != nullptr && !JSValue::isText(version, "2.0"))
        refuseMessage();
    const JSValue* method = object->get("method");
    const bool notification = method != nullptr && method->string() != nullptr;
    // A text method together with an id is a request from the server that expects an answer; such
    // messages are refused.
    if (notification && object->has("id")) refuseMessage();

    if (!session_) {
        preflight_.receive(message);
        // A rejected probe leaves session_ empty, so no turn is ever sent.
        if (!preflight_.finished() || preflight_.rejected()) return;
        session_ = preflight_.verifiedSession();
        // canceled_ is tested again afterwards because an interrupt may come while beforeTurn_
        // runs. If beforeTurn_ throws, the request fails before the turn is sent.
        if (!canceled_) beforeTurn_();
        if (canceled_) return;
        // From here a cancellation no longer completes the request by itself; the turn must be
        // answered and come to an end.
        dispatched_ = true;
        write_(JSValue::obj(
            {{"id", turnRequest},
             {"method", "turn/start"},
             {"params", JSValue::obj({{"threadId", JSValue(session_->first)},
                                      {"input", JSValue(JSValue::Array{
                                                    JSValue::obj({{"type", "text"}, {"text", JSValue(input_)}})})},
                                      {"model", JSValue(session_->second)},
                                      {"approvalPolicy", "never"},
                                      {"sandboxPolicy", JSValue::obj({{"type", "readOnly"}, {"networkAccess", false}})},
                                      {"effort", "low"},
                                      {"summary", "none"},
                                      {"outputSchema", schema_}})}}));
        return;
    }
    // Reached with a verified session when cancellation prevented the turn; further messages are
    // then refused.
    if (!dispatched_) refuseMessage();

    if (!notification) {
        const JSValue* result = object->get("result");
        if (result == nullptr || object->has("error")) refuseMessage();
        const JSValue* id = object->get("id");
        // Each of the two replies is accepted once. A repeated reply, an unknown id, or an
        // interrupt reply without a sent interrupt falls through to the refusal.
        if (id != nullptr && id->number() == static_cast<double>(turnRequest) && !acknowledged_) {
            if (result->object() == nullptr) refuseMessage();
            acceptTurn((*result)["turn"], false);
            acknowledged_ = true;
            // The reply and turn/started may come in either order. Both try to send a remembered
            // interrupt, and sendInterrupt lets only the first through.
            sendInterrupt();
            return;
        }
        if (id != nullptr && id->number() == static_cast<double>(interruptRequest) && interruptSent_ &&
            !interruptAcknowledged_) {
            if (result->object() == nullptr) refuseMessage();
            interruptAcknowledged_ = true;
            return;
        }
        refuseMessage();
    }

    const JSValue* paramsValue = object->get("params");
    if (paramsValue == nullptr || paramsValue->object() == nullptr) refuseMessage();
    const JSValue& params = *paramsValue;
    if (const JSValue* thread = params["threadId"]; thread != nullptr && !JSValue::isText(thread, session_->first))
        refuseMessage();
    // The field may be absent, but a turn id that differs, or that comes before any turn is known,
    // is refused.
    if (const JSValue* turn = params["turnId"]; turn != nullptr && (!turnId_ || !JSValue::isText(turn, *turnId_)))
        refuseMessage();
    const std::string& name = *method->string();
    // Notifications with other names are ignored once their ids have passed, though they still
    // count towards the event and byte limits.
    if (name == "turn/started") {
        if (terminal_) refuseMessage();
        acceptTurn(params["turn"], false);
        sendInterrupt();
    } else if (name == "turn/completed") {
        if (terminal_) refuseMessage();
        acceptTurn(params["turn"], true);
    } else if (name == "item/completed") {
        if (terminal_ || !turnId_) refuseMessage();
        acceptItem(params["item"]);
    } else if (name == "thread/settings/updated") {
        checkSettings(params);
    } else if (name == "thread/tokenUsage/updated") {
        acceptUsage(params["tokenUsage"]);
    } else if (name == "error") {
        const JSValue* retry = params["willRetry"];
        // An error is tolerated only when the server says it will retry; a missing or non-boolean
        // flag is refused.
        if (retry == nullptr || retry->boolean() != true) refuseMessage();
    }
}

// Reported settings must match the session and the restrictions sent with the turn, so a change of
// model, folder, approval or sandbox during the run ends it. A missing networkAccess is refused as
// well, since it does not equal false.
void CodexGenerationProtocol::checkSettings(const JSValue& params) const {
    const JSValue* settings = params["threadSettings"];
    if (settings == nullptr || settings->object() == nullptr) refuseMessage();
    const JSValue* sandbox = (*settings)["sandboxPolicy"];
    if (sandbox == nullptr || sandbox->object() == nullptr) refuseMessage();
    const JSValue* network = (*sandbox)["networkAccess"];
    if (!JSValue::isText((*settings)["model"], session_->second) ||
        !JSValue::isText((*settings)["modelProvider"], "openai") || !JSValue::isText((*settings)["cwd"], cwd_) ||
        !JSValue::isText((*settings)["approvalPolicy"], "never") || !JSValue::isText((*sandbox)["type"], "readOnly") ||
        network == nullptr || network->boolean() != false) {
        refuseMessage();
    }
}

void CodexGenerationProtocol::acceptTurn(const JSValue* turn, bool terminal) {
    if (turn == nullptr || turn->object() == nullptr) refuseMessage();
    const JSValue* id = (*turn)["id"];
    // The first accepted id fixes the turn; every later mention must carry the same one.
    if (!CodexText::isIdentifier(id) || (turnId_ && *turnId_ != *id->string())) refuseMessage();
    turnId_ = *id->string();
    const JSValue* statusValue = (*turn)["status"];
    const std::string status = statusValue != nullptr && statusValue->string() != nullptr ? *statusValue->string() : "";
    const JSValue* error = (*turn)["error"];
    if (!terminal) {
        if (status != "inProgress" || JSValue::presentOf(error)) refuseMessage();
        return;
    }
    if (status != "completed" && status != "failed" && status != "interrupted") refuseMessage();
    // A completed turn that also carries an error contradicts itself and is refused; failed and
    // interrupted turns may carry one.
    if (status == "completed" && JSValue::presentOf(error)) refuseMessage();
    if (const JSValue* items = (*turn)["items"]) {
        if (items->array() == nullptr || items->array()->size() > maximumTurnItems) refuseMessage();
        for (const JSValue& item : *items->array()) acceptItem(&item);
    }
    // Set last, so a refused item leaves the turn without an end state.
    terminal_ = status;
}

void CodexGenerationProtocol::acceptItem(const JSValue* item) {
    if (item == nullptr || item->object() == nullptr) refuseMessage();
    const JSValue* id = (*item)["id"];
    const JSValue* type = (*item)["type"];
    if (!CodexText::isIdentifier(id) || type == nullptr || type->string() == nullptr) refuseMessage();
    const JSValue* phase = (*item)["phase"];
    // Other item types and commentary are skipped before their text is looked at, so neither its
    // size nor its absence matters.
    if (*type->string() != "agentMessage" || JSValue::isText(phase, "commentary")) return;
    const JSValue* text = (*item)["text"];
    if (text == nullptr || text->string() == nullptr || text->string()->size() > maximumItemTextBytes) refuseMessage();
    // The phase may be absent or null; any other value than final_answer is refused at this point.
    if (JSValue::presentOf(phase) && !JSValue::isText(phase, "final_answer")) refuseMessage();
    if (JSText::trimView(*text->string()).empty()) return;
    // The same message can arrive as item/completed and again in the list of the completed turn.
    // An equal id with equal text is one message; an equal id with different text is refused.
    for (const auto& [known, knownText] : finalMessages_) {
        if (known != *id->string()) continue;
        if (knownText != *text->string()) refuseMessage();
        return;
    }
    if (finalMessages_.size() >= maximumFinalMessages) refuseMessage();
    finalMessages_.emplace_back(*id->string(), *text->string());
}

void CodexGenerationProtocol::acceptUsage(const JSValue* tokenUsage) {
    if (tokenUsage == nullptr || tokenUsage->object() == nullptr) refuseMessage();
    const JSValue* total = (*tokenUsage)["total"];
    if (total == nullptr || total->object() == nullptr) refuseMessage();
    JSObject counts;
    for (const auto& [from, to] : {std::pair<const char*, const char*>{"inputTokens", "inputTokens"},
                                   {"outputTokens", "outputTokens"},
                                   {"reasoningOutputTokens", "reasoningTokens"}}) {
        const JSValue* count = (*total)[from];
        if (!JSValue::presentOf(count)) continue;
        const auto number = count->number();
        // Written as a negated range so that NaN is refused too. 12 passes, while -1 and 1.5 do
        // not.
        if (!number || !(*number >= 0 && *number <= maximumTokenCount) || std::floor(*number) != *number)
            refuseMessage();
        counts.set(to, JSValue(*number));
    }
    // A report replaces the previous one rather than adding to it, and one without counts leaves
    // the earlier usage in place.
    if (!counts.empty()) usage_ = JSValue(std::move(counts));
}

// Describes a request that ended without a usable brief: the step's own warnings plus advice to
// retry, with empty text. A failed turn gives "turn.failed" as the raw reason, and one cancelled
// before it was sent gives "cancelled". If the turn completed but its output was unusable, the raw
// reason is still "turn.completed".
JSValue CodexGenerationProtocol::incomplete() const {
    JSValue::Array warnings = *warnings_.array();
    warnings.emplace_back(retryWarning);
    JSObject out;
    out.set("warnings", JSValue(std::move(warnings)));
    if (usage_) out.set("usage", *usage_);
    out.set("status", JSValue("incomplete"));
    out.set("text", JSValue(""));
    out.set("finishReason", JSValue("error"));
    out.set("rawFinishReason", JSValue(terminal_ ? "turn." + *terminal_ : std::string("cancelled")));
    return JSValue(std::move(out));
}

JSValue CodexGenerationProtocol::result() const {
    if (failed_) throw GenerationProviderError(notCompletedMessage);
    if (canceled_ && !dispatched_) return incomplete();
    // The same conditions as in complete: asking too early throws, whereas a conversation that
    // ended badly returns an incomplete result.
    if (!acknowledged_ || !terminal_ || (interruptSent_ && !interruptAcknowledged_)) {
        throw GenerationProviderError(notCompletedMessage);
    }
    // Exactly one final message is required. With none, or with two under different ids, there is
    // no telling which text is the brief.
    if (*terminal_ != "completed" || canceled_ || finalMessages_.size() != 1) return incomplete();
    const std::string& text = finalMessages_.front().second;
    if (text.starts_with("\xEF\xBB\xBF")) return incomplete();
    // Text that does not parse, fails validation against the references or cannot be rendered
    // becomes an incomplete result, so the caller keeps the warnings and usage.
    try {
        const auto output = MeetingBriefOutput::validateOutput(JSValue::parse(text), references_, requestsTitle_);
        JSObject out;
        out.set("warnings", warnings_);
        if (usage_) out.set("usage", *usage_);
        out.set("status", JSValue("completed"));
        out.set("text", JSValue(MeetingBriefOutput::render(output.extraction)));
        out.set("extraction", output.extraction);
        if (output.suggestedTitle) out.set("suggestedTitle", JSValue(*output.suggestedTitle));
        out.set("finishReason", JSValue("stop"));
        out.set("rawFinishReason", JSValue("turn.completed"));
        return JSValue(std::move(out));
    } catch (...) {
        return incomplete();
    }
}

}  // namespace orvane
