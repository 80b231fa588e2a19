/*
 * Reads, checks and writes the assistant's settings document. Parsing validates the JSON, folds
 * legacy series rules into the calendar rules, then writes the result to JSON and validates that
 * again. The rule parsers answer none for a bad element, and the list and document readers turn
 * this into one CalendarError, so a document is accepted whole or refused whole. Identifiers are
 * compared in NFC form, both in the duplicate tests and in the fold. Reader and writer must agree
 * on every key, since the second pass reads what json() wrote.
 */
#include "CoreDomain/Calendar/MeetingAssistantPreferences.hpp"

#include <algorithm>
#include <tuple>
#include <unordered_set>

#include "CoreDomain/Errors/CalendarError.hpp"
#include "CoreDomain/Calendar/CalendarValues.hpp"
#include "CoreDomain/Calendar/CanonicalTexts.hpp"
#include "CoreDomain/Calendar/MeetingKey.hpp"
#include "CoreJS/JSText.hpp"
#include "CoreJS/UnicodeText.hpp"
#include "CoreProtocol/Generated/MeetingShared.hpp"

namespace orvane {

namespace assistant_preferences_detail {

using Preferences = MeetingAssistantPreferences;

// Being noreturn, it lets callers use a pointer or optional right after the check that calls it.
[[noreturn]] void invalid() { throw CalendarError(Preferences::invalidMessage, -32000); }

bool isFingerprint(const JSValue* value) {
    const std::string* text = JSValue::stringOf(value);
    return text && JSText::isSHA256(*text);
}

// Texts compared under canonical equivalence: each kept in its NFC form once.
class CanonicalSet {
public:
    // Takes the number of texts to come, so that inserting them need not rehash.
    explicit CanonicalSet(std::size_t expected) { seen_.reserve(expected); }
    // False when an equivalent text was inserted before.
    bool insert(std::string_view text) {
        std::string buffer;
        return seen_.emplace(nfcForm(text, buffer)).second;
    }
    bool contains(std::string_view text) const {
        std::string buffer;
        return seen_.count(std::string(nfcForm(text, buffer))) != 0;
    }

private:
    std::unordered_set<std::string> seen_;
};

// calendarId, seriesId, kind and start separated by U+0000. NUL composes
// with nothing, so the NFC form of the whole is the NFC forms joined.
std::string scopeKey(std::string_view calendarId, std::string_view seriesId, const Preferences::Rule::Scope& scope) {
    // The separators keep neighbouring fields apart: calendar "ab" with series "c" and calendar
    // "a" with series "bc" give different keys. The 32 extra bytes leave room for the separators,
    // the kind and the usual length of a start time.
    std::string key;
    key.reserve(calendarId.size() + seriesId.size() + 32);
    key.append(calendarId).push_back('\0');
    key.append(seriesId).push_back('\0');
    key.append(scope.kind == Preferences::Rule::Scope::Kind::occurrence ? "occurrence" : "series").push_back('\0');
    key.append(std::to_string(scope.startMs));
    return key;
}

// Sorting keeps the test cheap and free of hashing for lists of hundreds.
template <typename T>
bool allDistinct(std::vector<T>& keys) {
    // Reorders the caller's vector. Equal keys end up side by side, so one pass over neighbours
    // finds any duplicate; an empty list counts as distinct.
    std::sort(keys.begin(), keys.end());
    return std::adjacent_find(keys.begin(), keys.end()) == keys.end();
}

void requireDistinctTexts(const std::vector<std::string>& texts) {
    // The keys are views, so the object that supplied them is declared first and outlives them.
    CanonicalTexts forms;
    std::vector<std::string_view> keys;
    keys.reserve(texts.size());
    for (const auto& text : texts) keys.push_back(forms.of(text));
    if (!allDistinct(keys)) invalid();
}

// Ids must be unique, and so must the combination of calendar, series, scope kind and start, each
// tested on its own. An occurrence rule at 1000 and a series rule from 1000 may stand together for
// the same series, but two occurrence rules at 1000 may not, even if their enabled flags or brief
// targets differ.
template <typename R>
void requireDistinct(const std::vector<R>& rules) {
    CanonicalTexts forms;
    std::vector<std::string_view> ids;
    std::vector<std::tuple<std::string_view, std::string_view, int, std::int64_t>> scopes;
    ids.reserve(rules.size());
    scopes.reserve(rules.size());
    for (const auto& rule : rules) {
        ids.push_back(forms.of(rule.id));
        scopes.emplace_back(forms.of(rule.calendarId), forms.of(rule.seriesId), static_cast<int>(rule.scope.kind),
                            rule.scope.startMs);
    }
    if (!allDistinct(ids) || !allDistinct(scopes)) invalid();
}

// A missing list is an error only when required; otherwise it reads as empty. A value that is
// present must be an array within the maximum, which is tested before space is reserved. One bad
// element refuses the whole document rather than being dropped.
template <typename R>
std::vector<R> ruleList(const JSValue* value, std::size_t maximum, bool required) {
    std::vector<R> rules;
    if (!value) {
        if (required) invalid();
        return rules;
    }
    const JSValue::Array* array = value->array();
    if (!array || array->size() > maximum) invalid();
    rules.reserve(array->size());
    for (const auto& element : *array) {
        auto rule = R::parsing(element);
        if (!rule) invalid();
        rules.push_back(std::move(*rule));
    }
    return rules;
}

bool flagOf(const JSValue* value) {
    auto flag = JSValue::booleanOf(value);
    if (!flag) invalid();
    return *flag;
}

// Writes null instead of leaving the key out, because the processing rule parser requires the key
// to be there.
JSValue textOrNull(const std::optional<std::string>& text) { return text ? JSValue(*text) : JSValue(nullptr); }

template <typename R>
JSValue listJSON(const std::vector<R>& rules) {
    JSValue::Array array;
    array.reserve(rules.size());
    for (const auto& rule : rules) array.push_back(rule.json());
    return JSValue(std::move(array));
}

// Turns each legacy rule into a calendar rule for the whole series, with scope series from 0. A
// legacy rule is dropped when its id, or a rule from 0 for the same calendar and series, is
// already there. Expects a validated document and leaves seriesRules empty.
Preferences folded(Preferences document) {
    if (document.seriesRules.empty()) return document;
    CanonicalSet ids(document.calendarRules.size() + document.seriesRules.size());
    CanonicalSet seriesFromZero(document.calendarRules.size() + document.seriesRules.size());
    // Only series rules from 0 are noted by scope. An existing rule from 1000 on, or one for a
    // single occurrence, therefore does not stop a legacy rule for that series from being folded
    // in.
    auto remember = [&](const Preferences::Rule& rule) {
        ids.insert(rule.id);
        if (rule.scope == Preferences::Rule::Scope::series(0))
            seriesFromZero.insert(scopeKey(rule.calendarId, rule.seriesId, rule.scope));
    };
    for (const auto& rule : document.calendarRules) remember(rule);
    for (auto& legacy : document.seriesRules) {
        auto scope = Preferences::Rule::Scope::series(0);
        // Runs before the strings are moved out of the legacy rule below. Existing calendar rules
        // win over legacy ones.
        if (ids.contains(legacy.id) || seriesFromZero.contains(scopeKey(legacy.calendarId, legacy.seriesId, scope)))
            continue;
        // The new rule is stored as disabled whatever the legacy flag says.
        Preferences::Rule rule{std::move(legacy.id),
                               std::move(legacy.calendarId),
                               std::move(legacy.seriesId),
                               false,
                               MeetingKey::fingerprint(legacy.meetingKey).value_or(std::string(64, '0')),
                               scope};
        // Noting the folded rule too means that, of two legacy rules for the same calendar and
        // series, the first is kept and the second skipped. This must come before the move on the
        // next line empties the strings.
        remember(rule);
        document.calendarRules.push_back(std::move(rule));
    }
    document.seriesRules.clear();
    return document;
}

}  // namespace assistant_preferences_detail

using namespace assistant_preferences_detail;

// The scope decides which time key belongs to the object, so the name of that key is returned for
// the caller's check of the full key set. The view points to a string literal and stays valid
// after the object is gone.
std::optional<std::pair<Preferences::Rule::Scope, std::string_view>> Preferences::Rule::scopeOf(
    const JSObject& object) {
    const std::string* text = object.stringMember("scope");
    if (!text) return std::nullopt;
    if (*text == "occurrence") {
        auto ms = CalendarValues::epochMs(object.get("occurrenceStartMs"));
        if (!ms) return std::nullopt;
        return std::pair{Scope::occurrence(*ms), std::string_view("occurrenceStartMs")};
    }
    if (*text == "series") {
        auto ms = CalendarValues::epochMs(object.get("fromOccurrenceStartMs"));
        if (!ms) return std::nullopt;
        return std::pair{Scope::series(*ms), std::string_view("fromOccurrenceStartMs")};
    }
    return std::nullopt;
}

// The counterpart of scopeOf: series from 0 is written as "scope": "series" and
// "fromOccurrenceStartMs": 0. A key renamed here but not there would make the second validation in
// parsing refuse the document.
void Preferences::Rule::appendScopeEntries(std::vector<JSObject::Pair>& pairs, const Scope& scope) {
    if (scope.kind == Scope::Kind::occurrence) {
        pairs.emplace_back("scope", JSValue("occurrence"));
        pairs.emplace_back("occurrenceStartMs", JSValue(scope.startMs));
    } else {
        pairs.emplace_back("scope", JSValue("series"));
        pairs.emplace_back("fromOccurrenceStartMs", JSValue(scope.startMs));
    }
}

std::optional<Preferences::Rule> Preferences::Rule::parsing(const JSValue& value) {
    const JSObject* object = value.object();
    if (!object) return std::nullopt;
    // Has to come before the key check, which needs the name of the time key. An object that
    // carries both time keys is then refused, since the one not named by its scope is an extra
    // key.
    auto scope = scopeOf(*object);
    if (!scope) return std::nullopt;
    if (!CalendarValues::fields(
            &value, {"id", "calendarId", "seriesId", "enabled", "meetingKeyFingerprint", "scope", scope->second}, {}))
        return std::nullopt;
    auto id = CalendarValues::identifier(object->get("id"));
    auto calendarId = CalendarValues::identifier(object->get("calendarId"));
    auto seriesId = CalendarValues::identifier(object->get("seriesId"));
    // Dereferenced without a null check because the key check above has made sure that the member
    // is there.
    auto enabled = object->get("enabled")->boolean();
    const JSValue* fingerprint = object->get("meetingKeyFingerprint");
    if (!id || !calendarId || !seriesId || !enabled || !isFingerprint(fingerprint)) return std::nullopt;
    return Rule{std::move(*id), std::move(*calendarId), std::move(*seriesId),
                *enabled,       *fingerprint->string(), scope->first};
}

JSValue Preferences::Rule::json() const {
    std::vector<JSObject::Pair> pairs;
    // Five keys of its own and two for the scope.
    pairs.reserve(7);
    pairs.emplace_back("id", JSValue(id));
    pairs.emplace_back("calendarId", JSValue(calendarId));
    pairs.emplace_back("seriesId", JSValue(seriesId));
    pairs.emplace_back("enabled", JSValue(enabled));
    pairs.emplace_back("meetingKeyFingerprint", JSValue(meetingKeyFingerprint));
    appendScopeEntries(pairs, scope);
    return JSValue(JSObject(pairs));
}

bool Preferences::ProcessingRule::isBriefTarget(std::string_view text) {
    // An unknown provider name makes the rule, and with it the document, invalid; it is not
    // replaced by "inherit".
    return text == "inherit" || text == "off" || meetingGenerationProviderIdFromRawValue(text).has_value();
}

std::optional<Preferences::ProcessingRule> Preferences::ProcessingRule::parsing(const JSValue& value) {
    const JSObject* object = value.object();
    if (!object) return std::nullopt;
    auto scope = Rule::scopeOf(*object);
    if (!scope) return std::nullopt;
    if (!CalendarValues::fields(
            &value, {"id", "calendarId", "seriesId", "meetingKeyFingerprint", "briefTarget", "scope", scope->second},
            {}))
        return std::nullopt;
    auto id = CalendarValues::identifier(object->get("id"));
    auto calendarId = CalendarValues::identifier(object->get("calendarId"));
    auto seriesId = CalendarValues::identifier(object->get("seriesId"));
    const JSValue* fingerprint = object->get("meetingKeyFingerprint");
    const std::string* target = object->get("briefTarget")->string();
    if (!id || !calendarId || !seriesId || !target || !isBriefTarget(*target)) return std::nullopt;
    // Unlike in Rule, the fingerprint may be null, which is kept as none. Any other value must
    // still be a well-formed fingerprint, and the key itself may not be missing.
    std::optional<std::string> print;
    if (!fingerprint->isNull()) {
        if (!isFingerprint(fingerprint)) return std::nullopt;
        print = *fingerprint->string();
    }
    return ProcessingRule{std::move(*id), std::move(*calendarId), std::move(*seriesId), std::move(print), *target,
                          scope->first};
}

JSValue Preferences::ProcessingRule::json() const {
    std::vector<JSObject::Pair> pairs;
    pairs.reserve(7);
    pairs.emplace_back("id", JSValue(id));
    pairs.emplace_back("calendarId", JSValue(calendarId));
    pairs.emplace_back("seriesId", JSValue(seriesId));
    pairs.emplace_back("meetingKeyFingerprint", textOrNull(meetingKeyFingerprint));
    pairs.emplace_back("briefTarget", JSValue(briefTarget));
    Rule::appendScopeEntries(pairs, scope);
    return JSValue(JSObject(pairs));
}

// The older form has no scope and holds the meeting key itself where the newer rules hold a
// fingerprint; the fold derives the one from the other.
std::optional<Preferences::LegacySeriesRule> Preferences::LegacySeriesRule::parsing(const JSValue& value) {
    const JSObject* object =
        CalendarValues::fields(&value, {"id", "calendarId", "seriesId", "meetingKey", "enabled"}, {});
    if (!object) return std::nullopt;
    auto id = CalendarValues::identifier(object->get("id"));
    auto calendarId = CalendarValues::identifier(object->get("calendarId"));
    auto seriesId = CalendarValues::identifier(object->get("seriesId"));
    auto meetingKey = CalendarValues::identifier(object->get("meetingKey"));
    auto enabled = object->get("enabled")->boolean();
    if (!id || !calendarId || !seriesId || !meetingKey || !enabled) return std::nullopt;
    return LegacySeriesRule{std::move(*id), std::move(*calendarId), std::move(*seriesId), std::move(*meetingKey),
                            *enabled};
}

// Writes the same five keys that parsing requires.
JSValue Preferences::LegacySeriesRule::json() const {
    return JSValue::obj({{"id", JSValue(id)},
                         {"calendarId", JSValue(calendarId)},
                         {"seriesId", JSValue(seriesId)},
                         {"meetingKey", JSValue(meetingKey)},
                         {"enabled", JSValue(enabled)}});
}

// Fills a new document field by field and throws at the first breach, so a caller never sees a
// partly read one. Keys in the first list must be present; those in the second may be absent and
// then take a default. Legacy rules are read as they are, without folding.
Preferences Preferences::validate(const JSValue& value) {
    const JSObject* object =
        CalendarValues::fields(&value,
                               {"schemaVersion", "assistanceEnabled", "launchAtLogin", "calendarEnabled",
                                "selectedCalendarIds", "automaticRecordingEnabled", "seriesRules"},
                               {"calendarRemindersEnabled", "calendarReminderPolicy", "calendarReminderRules",
                                "calendarProcessingRules", "calendarRules", "pausedUntilMs"});
    if (!object) invalid();
    // A version that is not a number is refused as well, like any number other than 1.
    if (object->get("schemaVersion")->number() != 1.0) invalid();

    Preferences document;
    document.assistanceEnabled = flagOf(object->get("assistanceEnabled"));
    document.launchAtLogin = flagOf(object->get("launchAtLogin"));
    document.calendarEnabled = flagOf(object->get("calendarEnabled"));
    document.automaticRecordingEnabled = flagOf(object->get("automaticRecordingEnabled"));
    if (const JSValue* reminders = object->get("calendarRemindersEnabled"))
        document.calendarRemindersEnabled = flagOf(reminders);

    // The limit is tested before any element is read: 32 ids pass, 33 do not.
    const JSValue::Array* selected = object->get("selectedCalendarIds")->array();
    if (!selected || selected->size() > maximumSelectedCalendars) invalid();
    for (const auto& element : *selected) {
        auto id = CalendarValues::identifier(&element);
        if (!id) invalid();
        document.selectedCalendarIds.push_back(std::move(*id));
    }
    // Ids that differ only in how an accented letter is composed count as duplicates.
    requireDistinctTexts(document.selectedCalendarIds);

    document.seriesRules = ruleList<LegacySeriesRule>(object->get("seriesRules"), maximumLegacyRules, true);
    // Only the ids of legacy rules must differ here. Two of them may name the same calendar and
    // series; the fold then keeps the first.
    std::vector<std::string> legacyIds;
    legacyIds.reserve(document.seriesRules.size());
    for (const auto& rule : document.seriesRules) legacyIds.push_back(rule.id);
    requireDistinctTexts(legacyIds);

    // A document without this key reads as "all-supported", while a default-constructed object
    // holds "selected-meetings". Code that creates settings without parsing them therefore starts
    // from a different policy.
    document.calendarReminderPolicy = "all-supported";
    if (const JSValue* policy = object->get("calendarReminderPolicy")) {
        const std::string* text = policy->string();
        if (!text || (*text != "all-supported" && *text != "selected-meetings")) invalid();
        document.calendarReminderPolicy = *text;
    }

    document.calendarReminderRules = ruleList<Rule>(object->get("calendarReminderRules"), maximumRules, false);
    document.calendarRules = ruleList<Rule>(object->get("calendarRules"), maximumRules, false);
    document.calendarProcessingRules =
        ruleList<ProcessingRule>(object->get("calendarProcessingRules"), maximumRules, false);

    // A missing key and null both leave the pause at none. A string must be "until-resumed";
    // anything else has to be a valid time in epoch milliseconds.
    if (const JSValue* pause = object->get("pausedUntilMs"); pause && !pause->isNull()) {
        if (const std::string* text = pause->string()) {
            if (*text != "until-resumed") invalid();
            document.pausedUntilMs = Pause::untilResumed();
        } else {
            auto ms = CalendarValues::epochMs(pause);
            if (!ms) invalid();
            document.pausedUntilMs = Pause::until(*ms);
        }
    }

    // Each list is tested by itself, so a calendar rule and a reminder rule may share an id or a
    // scope.
    requireDistinct(document.calendarRules);
    requireDistinct(document.calendarReminderRules);
    requireDistinct(document.calendarProcessingRules);
    return document;
}

// With 512 calendar rules and one legacy rule that clashes with none of them, the fold gives 513
// and the second pass throws, although the input itself was valid. Callers get the document as
// read back from its JSON form, so json() and validate have to change together.
Preferences Preferences::parsing(const JSValue& value) {
    Preferences document = folded(validate(value));
    // A fold can push a list past its limit; the folded document is held to
    // every rule again.
    return validate(document.json());
}

// Every key is written, optional ones and empty lists too. seriesRules in particular must appear
// even when empty, because validate requires it.
JSValue Preferences::json() const {
    JSValue::Array selected;
    selected.reserve(selectedCalendarIds.size());
    for (const auto& id : selectedCalendarIds) selected.emplace_back(id);
    JSValue pause;
    switch (pausedUntilMs.kind) {
        case Pause::Kind::none:
            // Null reads back as no pause.
            pause = JSValue(nullptr);
            break;
        case Pause::Kind::until:
            pause = JSValue(pausedUntilMs.untilMs);
            break;
        case Pause::Kind::untilResumed:
            pause = JSValue("until-resumed");
            break;
    }
    std::vector<JSObject::Pair> pairs;
    pairs.reserve(13);
    pairs.emplace_back("schemaVersion", JSValue(1));
    pairs.emplace_back("assistanceEnabled", JSValue(assistanceEnabled));
    pairs.emplace_back("launchAtLogin", JSValue(launchAtLogin));
    pairs.emplace_back("calendarEnabled", JSValue(calendarEnabled));
    pairs.emplace_back("selectedCalendarIds", JSValue(std::move(selected)));
    pairs.emplace_back("calendarRemindersEnabled", JSValue(calendarRemindersEnabled));
    pairs.emplace_back("calendarReminderPolicy", JSValue(calendarReminderPolicy));
    pairs.emplace_back("calendarReminderRules", listJSON(calendarReminderRules));
    pairs.emplace_back("calendarProcessingRules", listJSON(calendarProcessingRules));
    pairs.emplace_back("automaticRecordingEnabled", JSValue(automaticRecordingEnabled));
    pairs.emplace_back("seriesRules", listJSON(seriesRules));
    pairs.emplace_back("calendarRules", listJSON(calendarRules));
    pairs.emplace_back("pausedUntilMs", std::move(pause));
    return JSValue(JSObject(pairs));
}

// The end time itself is no longer paused: with untilMs 1000, 999 gives true and 1000 gives false.
// An elapsed pause stays in the document, since nothing is changed here.
bool Preferences::paused(std::int64_t nowMs) const noexcept {
    switch (pausedUntilMs.kind) {
        case Pause::Kind::none:
            return false;
        case Pause::Kind::untilResumed:
            return true;
        case Pause::Kind::until:
            return nowMs < pausedUntilMs.untilMs;
    }
    // Reached only if kind holds a value outside the enumeration; it then counts as not paused.
    return false;
}

}  // namespace orvane
