/*
 * Classifies what the Claude Code tool prints and checks what is sent to it, keeping no state
 * between calls. auth and version read the exit code and output of a finished child; input tests a
 * prepared step and joins its two texts. The small value tests accept a null pointer, so a member
 * lookup can be passed to them directly. Failure differs by method: auth folds each doubt into
 * unknown, while version and input throw.
 */
#include "CoreDomain/Generation/ClaudeProtocol.hpp"

#include <cmath>

#include "CoreDomain/Generation/ClaudeRuntimeError.hpp"
#include "CoreDomain/Generation/GenerationProviderError.hpp"
#include "CoreDomain/Generation/MeetingBriefOutput.hpp"
#include "CoreJS/JSText.hpp"

#ifndef ORVANE_CLAUDE_SUBSCRIPTION_AUTH_METHOD
#error "ORVANE_CLAUDE_SUBSCRIPTION_AUTH_METHOD is a build setting of orvane_generation"
#endif

namespace orvane {

namespace {

constexpr const char* claudeVerifyMessage =
    "Orvane could not verify the Claude Code CLI version. Install or update the official CLI, then check setup again.";

// Plain ASCII ranges keep the answer independent of the locale, and each byte of a multi-byte
// UTF-8 character fails.
bool claudeIdentifierByte(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == ':' || c == '_';
}

bool claudeDigit(char c) { return c >= '0' && c <= '9'; }

// A missing member and a member that is not a string both count as different from the text.
bool claudeHasText(const JSValue* value, std::string_view text) {
    return value != nullptr && value->string() != nullptr && *value->string() == text;
}

}  // namespace

std::string_view ClaudeProtocol::subscriptionAuthMethod() { return ORVANE_CLAUDE_SUBSCRIPTION_AUTH_METHOD; }

bool ClaudeProtocol::isIdentifier(const JSValue* value) {
    const std::string* text = JSValue::stringOf(value);
    // Bytes can be counted here as characters, since a text with a non-ASCII byte is refused below
    // anyway.
    if (text == nullptr || text->empty() || text->size() > 200) return false;
    for (const char c : *text) {
        if (!claudeIdentifierByte(c)) return false;
    }
    return true;
}

// Accepts identifier characters with an optional size in brackets at the end: "name[200k]" passes,
// while "name[0k]", "name[k]" and "[1m]" do not.
bool ClaudeProtocol::isModel(const JSValue* value) {
    const std::string* text = JSValue::stringOf(value);
    if (text == nullptr || text->empty() || JSText::length(*text) > 200) return false;
    std::string_view name = *text;
    if (name.back() == ']') {
        const std::size_t open = name.rfind('[');
        if (open == std::string_view::npos || open == 0) return false;
        // The last character is "]", so open is at most size - 2 and the length cannot wrap. For
        // "x[1m]" the size is 5 and open is 1, which takes two characters from index 2: "1m".
        const std::string_view suffix = name.substr(open + 1, name.size() - open - 2);
        // 1 to 6 digits without a leading zero, then "k" or "m".
        if (suffix.size() < 2 || suffix.size() > 7 || (suffix.back() != 'k' && suffix.back() != 'm')) return false;
        const std::string_view digits = suffix.substr(0, suffix.size() - 1);
        if (digits[0] == '0') return false;
        for (const char c : digits) {
            if (!claudeDigit(c)) return false;
        }
        name = name.substr(0, open);
    }
    // Brackets are not identifier bytes, so a second bracket pair left in the name fails here.
    for (const char c : name) {
        if (!claudeIdentifierByte(c)) return false;
    }
    return true;
}

// Whole numbers from 0 to 1,000,000,000 pass, so an accepted value also fits a signed 32-bit
// integer. 1.5, -1 and a missing number fail.
bool ClaudeProtocol::isCount(const JSValue* value) {
    const std::optional<double> number = JSValue::numberOf(value);
    return number && std::isfinite(*number) && std::floor(*number) == *number && *number >= 0 && *number <= 1e9;
}

std::optional<std::string> ClaudeProtocol::jsString(const JSValue* value) {
    // A missing member and a JSON null give different words, as in JavaScript, and neither equals
    // a plan name in auth.
    if (value == nullptr) return "undefined";
    switch (value->kind()) {
        case JSValue::Kind::Null:
            return "null";
        case JSValue::Kind::Bool:
            return *value->boolean() ? "true" : "false";
        case JSValue::Kind::String:
            return *value->string();
        case JSValue::Kind::Array: {
            std::string out;
            bool first = true;
            for (const JSValue& element : *value->array()) {
                if (!first) out.push_back(',');
                first = false;
                // The comma is already written, so a null element keeps its place as an empty
                // text: [null, "a"] becomes ",a".
                if (element.isNull()) continue;
                if (const auto text = jsString(&element)) out += *text;
            }
            return out;
        }
        default:
            return std::nullopt;
    }
}

ClaudeAuth ClaudeProtocol::auth(std::string_view stdout, std::optional<std::int32_t> code) {
    // Size and byte order mark are tested before parsing, and a child without an exit code is
    // unknown whatever it printed.
    if (static_cast<std::int64_t>(stdout.size()) > maximumStatusBytes || stdout.starts_with("\xEF\xBB\xBF") || !code) {
        return ClaudeAuth::unknown;
    }
    JSValue report;
    try {
        report = JSValue::parse(stdout);
    } catch (...) {
        return ClaudeAuth::unknown;
    }
    if (report.object() == nullptr) return ClaudeAuth::unknown;
    const JSValue* loggedIn = report["loggedIn"];
    const JSValue* method = report["authMethod"];
    // Exit code and report must agree: code 0 counts only with loggedIn true, code 1 only with
    // loggedIn false. Other codes fall through to unknown.
    if (*code == 0) {
        if (loggedIn == nullptr || loggedIn->boolean() != true) return ClaudeAuth::unknown;
        // Both spellings of the key sign-in are tested before the subscription conditions, so a
        // key user gets a distinct answer and not unknown.
        if (claudeHasText(method, "api_key") || claudeHasText(method, "api-key")) return ClaudeAuth::apiKey;
        if (!claudeHasText(method, subscriptionAuthMethod())) return ClaudeAuth::unknown;
        if (!claudeHasText(report["apiProvider"], "firstParty") || JSValue::presentOf(report["apiKeySource"])) {
            return ClaudeAuth::unknown;
        }
        // Going through jsString means that a one-element array such as ["max"] reads as "max"; a
        // number or an object gives no text and matches no plan.
        const auto plan = jsString(report["subscriptionType"]);
        if (plan == "pro" || plan == "max" || plan == "team" || plan == "enterprise")
            return ClaudeAuth::claudeSubscription;
        return ClaudeAuth::unknown;
    }
    if (*code == 1) {
        // The comparison is with an optional, so a loggedIn that is not a boolean matches neither
        // false here nor true above.
        const bool out = loggedIn != nullptr && loggedIn->boolean() == false;
        if (out && (!JSValue::presentOf(method) || claudeHasText(method, "none"))) return ClaudeAuth::signedOut;
    }
    return ClaudeAuth::unknown;
}

// The whole trimmed output has to be three numbers and the suffix: "2.1.300 (Claude Code)" returns
// "2.1.300", and extra text before or after it is refused.
std::string ClaudeProtocol::version(std::optional<std::int32_t> status, std::string_view stdout) {
    const auto unverified = [] {
        return ClaudeRuntimeError(ClaudeRuntimeError::Reason::incompatible, claudeVerifyMessage);
    };
    const std::string text = JSText::trim(stdout);
    constexpr std::string_view suffix = " (Claude Code)";
    // An absent status differs from 0, so a child that gave no exit code is refused too.
    if (status != 0 || !text.ends_with(suffix)) throw unverified();
    const std::string_view number = std::string_view(text).substr(0, text.size() - suffix.size());
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    // Empty pieces are kept on purpose of the count: "2..1" gives three pieces and fails the
    // emptiness test below, while "2.1" gives two and fails the count.
    for (;;) {
        const std::size_t dot = number.find('.', start);
        pieces.push_back(number.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    if (pieces.size() != 3) throw unverified();
    int values[3] = {};
    for (std::size_t i = 0; i < 3; ++i) {
        // Four digits at most keep each value at or below 9,999, so the int sum below cannot
        // overflow.
        if (pieces[i].empty() || pieces[i].size() > 4) throw unverified();
        for (const char c : pieces[i]) {
            if (!claudeDigit(c)) throw unverified();
            values[i] = values[i] * 10 + (c - '0');
        }
    }
    // 2.1.259 and 2.2.0 pass; 2.0.999, 2.1.258 and 3.0.0 do not. The numbers here decide, while
    // minimumVersion only supplies the message, so both must change together.
    if (values[0] == 2 && values[1] != 0 && (values[1] != 1 || values[2] >= 259)) return std::string(number);
    throw ClaudeRuntimeError(ClaudeRuntimeError::Reason::incompatible,
                             std::string("This Claude Code CLI needs an update. Orvane requires Claude Code ") +
                                 minimumVersion + " or newer in major version 2 for unattended permission handling.");
}

// Returns one entry for each reference in the same order. A missing or non-string id becomes an
// empty text, so the list keeps its length and the later check sees the entry.
std::vector<std::string> ClaudeProtocol::referenceIds(const JSValue& prepared) {
    std::vector<std::string> ids;
    const JSValue* references = prepared["sourceReferences"];
    if (references == nullptr || references->array() == nullptr) return ids;
    ids.reserve(references->array()->size());
    for (const JSValue& reference : *references->array()) {
        const JSValue* id = reference["id"];
        ids.push_back(id != nullptr && id->string() != nullptr ? *id->string() : std::string());
    }
    return ids;
}

ClaudeProtocol::Input ClaudeProtocol::input(const JSValue& prepared, const JSValue* config) {
    static const JSValue standardBudget = JSValue::obj(
        {{"contextWindowTokens", JSValue(maximumContextTokens)}, {"maxOutputTokens", JSValue(maximumOutputTokens)}});
    // An absent config gets the largest budget allowed. A given one is validated here and held to
    // the same two maxima further down.
    const MeetingBriefBudget budget =
        MeetingBriefBudget::validate(JSValue::presentOf(config) ? config : &standardBudget);
    const auto limits = [] { return GenerationProviderError(limitsMessage); };
    if (prepared.object() == nullptr || !claudeHasText(prepared["templateId"], "meeting-brief")) throw limits();
    const std::optional<double> templateVersion = prepared.numberMember("templateVersion");
    // An absent version is an empty optional, which differs from both numbers and is therefore
    // refused.
    if (templateVersion != 2.0 && templateVersion != 3.0) throw limits();
    const JSValue* system = prepared["system"];
    const JSValue* prompt = prepared["prompt"];
    // Trimming serves only the blank test; the texts are joined below exactly as given.
    if (system == nullptr || system->string() == nullptr || JSText::trimView(*system->string()).empty() ||
        prompt == nullptr || prompt->string() == nullptr || JSText::trimView(*prompt->string()).empty()) {
        throw limits();
    }
    const JSValue* warnings = prepared["warnings"];
    if (warnings == nullptr || warnings->array() == nullptr || warnings->array()->size() > maximumWarnings)
        throw limits();
    for (const JSValue& warning : *warnings->array()) {
        if (warning.string() == nullptr || JSText::length(*warning.string()) > maximumWarningUnits) throw limits();
    }
    const JSValue* references = prepared["sourceReferences"];
    if (references == nullptr || references->array() == nullptr || references->array()->empty()) throw limits();
    if (budget.contextWindowTokens > maximumContextTokens || budget.maxOutputTokens > maximumOutputTokens)
        throw limits();
    std::string text = *system->string() + "\n\n" + *prompt->string();
    // Counts the bytes of the joined text, including the two line breaks between its parts.
    if (static_cast<std::int64_t>(text.size()) > maximumInputBytes) throw limits();
    budget.assertFits(*system->string(), *prompt->string());
    // The extraction passed in is empty, so the reference ids are what varies in this check, and
    // it runs before there is any model output.
    MeetingBriefOutput::validateExtraction(MeetingBriefOutput::emptyExtraction(), referenceIds(prepared));
    return Input{prepared, std::move(text), budget};
}

}  // namespace orvane
