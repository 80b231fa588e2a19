/*
 * Validates stored analysis records against the shared format and turns text into the normalised
 * form of labels and headings. The small checks answer with a bool and treat a missing or wrongly
 * typed value as a failure, while the parsers built on them throw AnalysisRecordInvalid through
 * require. Text passes through normalisation, white space collapsing and limit checks in that
 * order. Passages and source ranges share one range check, and the history check compares two
 * whole records attempt by attempt. Several dereferences rely on an earlier check having proved
 * the member's type, so the order of checks matters.
 */
#include "CoreDomain/Analysis/AnalysisRecordChecks.hpp"

#include <unicode/normalizer2.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <unordered_set>

#include "CoreDomain/Analysis/MeetingAnalysisError.hpp"
#include "CoreDomain/Shared/RecordKeys.hpp"
#include "CoreJS/JSText.hpp"
#include "CoreJS/UnicodeText.hpp"

namespace orvane::AnalysisRecordChecks {

namespace analysis_record_checks_detail {

// NFKC, then the root locale's full lower-case mapping when asked.
std::string compatibilityForm(std::string_view text, bool lowerCase) {
    icu::UnicodeString unicode =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    // ICU calls do nothing when handed a status that already holds a failure, so it has to start
    // as U_ZERO_ERROR.
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfkc = icu::Normalizer2::getNFKCInstance(status);
    if (U_FAILURE(status) || nfkc == nullptr) throw AnalysisRecordInvalid();
    icu::UnicodeString composed = nfkc->normalize(unicode, status);
    if (U_FAILURE(status)) throw AnalysisRecordInvalid();
    // Lower-casing comes after NFKC because composition can produce capitals: a full-width "Ａ"
    // first becomes "A" and only then "a".
    if (lowerCase) composed.toLower(icu::Locale::getRoot());
    std::string out;
    composed.toUTF8String(out);
    return out;
}

// Counts separators and adds one, which is right only for collapsed, non-empty text: "a b c" has
// two spaces and gives 3. Empty text would also give 1, so passageTitle tests for emptiness first.
std::size_t wordCount(std::string_view collapsed) {
    std::size_t words = 1;
    for (char c : collapsed) words += c == ' ' ? 1 : 0;
    return words;
}

// One bracket, brace, angle sign or backtick anywhere is enough to refuse the text, and so is
// "://". A lone colon or slash passes.
bool hasForbiddenMarkup(std::string_view text) {
    return text.find_first_of("<>`{}[]") != std::string_view::npos || text.find("://") != std::string_view::npos;
}

// The shared steps of labels and headings.
std::optional<std::string> passageTitle(std::string_view text, bool lowerCase, std::size_t maximumBytes,
                                        std::size_t maximumWords) {
    // Ill-formed text cannot be normalised faithfully.
    if (!isValidUTF8(text) || text.size() > maximumBytes) return std::nullopt;
    // Refuses bad input before any normalisation work. The same two tests run again on the result,
    // because neither pass covers the other.
    if (JSText::hasControlOrFormat(text) || hasForbiddenMarkup(text)) return std::nullopt;
    std::string normalised;
    try {
        // ASCII is its own compatibility form.
        normalised = lowerCase       ? labelKey(text)
                     : isASCII(text) ? collapseWhitespace(text)
                                     : collapseWhitespace(compatibilityForm(text, false));
    } catch (const AnalysisRecordInvalid&) {
        // A text that ICU cannot normalise yields no title rather than an error, so callers of the
        // label and heading functions handle a single kind of refusal.
        return std::nullopt;
    }
    // The byte limit applies again because NFKC can lengthen text: the single character U+FDFA
    // takes 3 bytes and expands to 18 characters. Text of nothing but white space collapses to
    // empty and is refused here.
    if (normalised.empty() || normalised.size() > maximumBytes || wordCount(normalised) > maximumWords) {
        return std::nullopt;
    }
    // NFKC can create forbidden characters that the first test did not see, such as a full-width
    // "＜" turning into a plain "<".
    if (JSText::hasControlOrFormat(normalised) || hasForbiddenMarkup(normalised)) return std::nullopt;
    return normalised;
}

// NaN and the infinities fail at isfinite, and 1.5 fails because its floor is 1. A maximum above
// maximumCounter has no effect, since that cap is tested as well.
bool wholeInRange(double number, double maximum) {
    return std::isfinite(number) && std::floor(number) == number && number >= 0 && number <= maximum &&
           number <= maximumCounter;
}

// Fractions are allowed here, unlike in integer, so a time of 12.5 ms passes.
bool finiteInRange(const JSValue* value, double maximum) {
    const std::optional<double> number = JSValue::numberOf(value);
    return number && std::isfinite(*number) && *number >= 0 && *number <= maximum;
}

bool sourceRangeOf(const JSValue* reference, const JSValue* source, const JSValue* segmentId, const JSValue* start,
                   const JSValue* end, const JSValue* textStart, const JSValue* textEnd);

}  // namespace analysis_record_checks_detail

using namespace analysis_record_checks_detail;

// The order of the tests carries the dereferences: start and end are read as numbers only after
// finiteInRange has accepted them, and the text offsets only after integer has. Times may be
// equal, but the text range must hold at least one unit. The time limit of 604,800,000 ms is seven
// days, and a reference is "s" with up to nine digits.
bool analysis_record_checks_detail::sourceRangeOf(const JSValue* reference, const JSValue* source,
                                                  const JSValue* segmentId, const JSValue* start, const JSValue* end,
                                                  const JSValue* textStart, const JSValue* textEnd) {
    return numbered(reference, 's', 8) && oneOf(source, sources) && text(segmentId, 200) &&
           finiteInRange(start, 604'800'000) && finiteInRange(end, 604'800'000) && *start->number() <= *end->number() &&
           integer(textStart, 32'768) && integer(textEnd, 32'768) && *textStart->number() < *textEnd->number();
}

// Trimming first means that a run found in the loop lies between two words, so the result has no
// space at either end: " a \t b " becomes "a b".
std::string collapseWhitespace(std::string_view text) {
    const std::string trimmed = JSText::trim(text);
    std::string out;
    out.reserve(trimmed.size());
    bool inRun = false;
    for (std::size_t at = 0; at < trimmed.size();) {
        // Decodes whole scalars because some white space, such as U+00A0, takes several bytes in
        // UTF-8. A bytewise test would miss it or split a character.
        const DecodedScalar decoded = decodeScalar(trimmed, at);
        if (JSText::isWhitespace(decoded.scalar)) {
            if (!inRun) out += ' ';
            inRun = true;
        } else {
            out.append(trimmed, at, decoded.length);
            inRun = false;
        }
        at += decoded.length;
    }
    return out;
}

std::string labelKey(std::string_view text) {
    // ASCII is its own compatibility form, and its full lower-case mapping is the letters' own.
    if (isASCII(text)) {
        std::string lowered(text);
        for (char& c : lowered) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        return collapseWhitespace(lowered);
    }
    // Collapsing follows normalisation because NFKC can itself introduce spaces: U+00B4 becomes a
    // space and a combining accent. Only this branch can throw, as the ASCII one never reaches
    // ICU.
    return collapseWhitespace(compatibilityForm(text, true));
}

// Lower case makes labels that differ only in case or spacing equal: "Q3  Budget" becomes "q3
// budget", whereas chapterHeading would keep "Q3 Budget". The limits are 64 bytes and five words.
std::optional<std::string> topicPassageLabel(std::string_view text) { return passageTitle(text, true, 64, 5); }

std::optional<std::string> chapterHeading(std::string_view text) { return passageTitle(text, false, 96, 8); }

const JSObject& object(const JSValue* value, std::initializer_list<std::string_view> required,
                       std::initializer_list<std::string_view> optional) {
    const JSObject* members = JSValue::objectOf(value);
    if (members == nullptr) throw AnalysisRecordInvalid();
    if (RecordKeys::listedExactly(*members, required, optional)) return *members;
    for (std::string_view key : required) {
        if (!members->has(key)) throw AnalysisRecordInvalid();
    }
    // All required keys are present by now, so an equal count leaves no room for an extra key and
    // the search by name can be skipped.
    if (members->count() == required.size()) return *members;
    // More members than required keys means that each surplus one must be an optional key. A
    // passage with eleven members passes only if the eleventh is "transcriptRevisionId".
    for (const std::string& key : members->keys()) {
        bool known = false;
        for (std::string_view name : required) known = known || key == name;
        for (std::string_view name : optional) known = known || key == name;
        if (!known) throw AnalysisRecordInvalid();
    }
    return *members;
}

bool integer(const JSValue* value, double maximum) {
    const std::optional<double> number = JSValue::numberOf(value);
    return number && wholeInRange(*number, maximum);
}

// Requiring 24 bytes as well as 24 UTF-16 units limits the text to ASCII. Printing the parsed
// instant again and comparing refuses other spellings and impossible days: a thirtieth of February
// either does not parse or prints as another day.
bool date(const JSValue* value) {
    const std::string* text = JSValue::stringOf(value);
    if (text == nullptr || text->size() != 24 || JSText::length(*text) != 24) return false;
    const std::optional<std::int64_t> instant = JSText::epochMs(*text);
    return instant && JSText::iso(*instant) == *text;
}

bool text(const JSValue* value, std::int64_t maximum) {
    const std::string* string = JSValue::stringOf(value);
    if (string == nullptr) return false;
    // Testing single bytes is enough, since each byte of a multi-byte UTF-8 character is 0x80 or
    // above and cannot be mistaken for a control character.
    for (char c : *string) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < 0x20 || byte == 0x7F) return false;
    }
    // The limit counts UTF-16 units, not bytes: an emoji outside the basic plane counts as 2
    // although it takes 4 bytes.
    return JSText::length(*string) <= maximum && !JSText::trimView(*string).empty();
}

// The size limit is the prefix plus digits + 1 digits. With prefix 'c' and digits 2, "c0", "c7"
// and "c123" pass, while "c", "c07" and "c1234" fail.
bool numbered(const JSValue* value, char prefix, int digits) {
    const std::string* string = JSValue::stringOf(value);
    if (string == nullptr || string->size() < 2 || string->size() > static_cast<std::size_t>(digits) + 2) return false;
    if ((*string)[0] != prefix) return false;
    for (std::size_t i = 1; i < string->size(); ++i) {
        if ((*string)[i] < '0' || (*string)[i] > '9') return false;
    }
    return (*string)[1] != '0' || string->size() == 2;
}

bool sourceRange(const JSObject& range) {
    return sourceRangeOf(range.get("reference"), range.get("source"), range.get("segmentId"), range.get("startMs"),
                         range.get("endMs"), range.get("textStart"), range.get("textEnd"));
}

// Walks both values once instead of printing them; numbers compare as
// their printed texts do (0 and -0 both print "0").
bool same(const JSValue& a, const JSValue& b) {
    if (a.kind() != b.kind()) return false;
    switch (a.kind()) {
        case JSValue::Kind::Null:
            return true;
        case JSValue::Kind::Bool:
            return *a.boolean() == *b.boolean();
        case JSValue::Kind::Number:
            return *a.number() == *b.number();
        case JSValue::Kind::String:
            return *a.string() == *b.string();
        case JSValue::Kind::Array:
            return same(*a.array(), *b.array());
        case JSValue::Kind::Object: {
            const JSObject& x = *a.object();
            const JSObject& y = *b.object();
            // Key lists are compared in order, so once they match, values at the same index belong
            // to the same key. {"a":1,"b":2} and {"b":2,"a":1} therefore differ.
            if (x.keys() != y.keys()) return false;
            for (std::size_t i = 0; i < x.values().size(); ++i) {
                if (!same(x.values()[i], y.values()[i])) return false;
            }
            return true;
        }
    }
    return false;
}

bool same(const JSValue* a, const JSValue* b) {
    // Two absent values are equal, and an absent one differs from a present null, so adding a null
    // member counts as a change.
    if (a == nullptr || b == nullptr) return a == b;
    return same(*a, *b);
}

bool same(const JSValue::Array& a, const JSValue::Array& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (!same(a[i], b[i])) return false;
    }
    return true;
}

bool attemptBasics(const JSObject& attempt, std::initializer_list<std::string_view> analysisVersions,
                   std::initializer_list<std::string_view> inputStatuses) {
    const std::string* id = attempt.stringMember("id");
    if (id == nullptr || !JSText::isUUID(*id)) return false;
    const JSValue* startedAt = attempt.get("startedAt");
    if (!date(startedAt)) return false;
    const JSValue* status = attempt.get("status");
    if (!oneOf(status, attemptStatuses)) return false;
    const JSValue* finishedAt = attempt.get("finishedAt");
    // A running attempt must carry "finishedAt" as an explicit null; leaving the member out fails
    // too.
    if (*status->string() == "processing") {
        // Both texts have passed date and so have the same fixed-width form, in which text order
        // is time order. Finishing at the very instant of starting is accepted.
        if (finishedAt == nullptr || !finishedAt->isNull()) return false;
    } else if (!date(finishedAt) || JSText::lessByCodeUnits(*finishedAt->string(), *startedAt->string())) {
        return false;
    }
    // The revision may be left out, but once present it must be a UUID; null is refused, unlike
    // for "modelVersion" below.
    if (const JSValue* revision = attempt.get("transcriptRevisionId")) {
        if (revision->string() == nullptr || !JSText::isUUID(*revision->string())) return false;
    }
    const std::string* sha = attempt.stringMember("transcriptSha256");
    if (sha == nullptr || !JSText::isSHA256(*sha)) return false;
    if (!oneOf(attempt.get("providerId"), {"apple-foundation-models"})) return false;
    if (!oneOf(attempt.get("processingLocation"), {"on-device"})) return false;
    // An absent or non-text version or status counts as the empty text.
    const auto inList = [](const JSValue* value, std::initializer_list<std::string_view> list) {
        const std::string* string = JSValue::stringOf(value);
        const std::string_view given = string ? std::string_view(*string) : std::string_view();
        for (std::string_view choice : list) {
            if (given == choice) return true;
        }
        return false;
    };
    if (!inList(attempt.get("analysisVersion"), analysisVersions)) return false;
    if (!inList(attempt.get("inputStatus"), inputStatuses)) return false;
    if (const JSValue* model = attempt.get("modelVersion")) {
        if (!model->isNull() && !text(model, 200)) return false;
    }
    if (const JSValue* message = attempt.get("message")) {
        if (!text(message, 1000)) return false;
    }
    return true;
}

bool oneOf(const JSValue* value, std::initializer_list<std::string_view> choices) {
    const std::string* string = JSValue::stringOf(value);
    if (string == nullptr) return false;
    for (std::string_view choice : choices) {
        if (*string == choice) return true;
    }
    return false;
}

const JSValue::Array& array(const JSValue* value, std::size_t maximum) {
    const JSValue::Array* items = JSValue::arrayOf(value);
    if (items == nullptr || items->size() > maximum) throw AnalysisRecordInvalid();
    return *items;
}

// The first character is skipped without being checked, so "c12" gives 1 * 10 + 2 = 12. At most
// nine digits are read in place, which fits std::size_t without overflow.
std::size_t chunkIndex(const std::string& chunkId) {
    // The checked form, a letter and a few digits, is read in place; any
    // other text keeps the conversion's own rules and failures.
    if (chunkId.size() >= 2 && chunkId.size() <= 10) {
        std::size_t index = 0;
        bool digits = true;
        for (std::size_t i = 1; i < chunkId.size() && digits; ++i) {
            digits = chunkId[i] >= '0' && chunkId[i] <= '9';
            index = index * 10 + static_cast<std::size_t>(chunkId[i] - '0');
        }
        if (digits) return index;
    }
    // Failures here are the standard library's, such as std::invalid_argument when no digit
    // follows the first character, and not AnalysisRecordInvalid. Callers should pass only ids
    // that numbered has accepted.
    return static_cast<std::size_t>(std::stoul(chunkId.substr(1)));
}

const JSValue::Array& sourceRanges(const JSValue* value, std::size_t maximum) {
    const JSValue::Array& ranges = array(value, maximum);
    // The set holds views of the strings inside the ranges, so nothing is copied, and the array
    // must stay unchanged while the loop runs.
    std::unordered_set<std::string_view> references;
    references.reserve(ranges.size());
    for (const JSValue& range : ranges) {
        const JSObject& members =
            object(&range, {"reference", "source", "segmentId", "startMs", "endMs", "textStart", "textEnd"});
        require(sourceRange(members));
        // Reading "reference" as a string relies on the sourceRange check just before. A repeated
        // reference makes insert report false and refuses the whole array.
        require(references.insert(*members.get("reference")->string()).second);
    }
    return ranges;
}

const JSObject& passage(const JSValue& value, const JSObject& attempt) {
    const JSValue* sha = attempt.get("transcriptSha256");
    if (sha == nullptr) throw AnalysisRecordInvalid();
    // An attempt without a revision passes nullptr on, which then demands that the passage has
    // none either.
    return *passage(value, *sha, attempt.get("transcriptRevisionId")).object;
}

// The members returned are pointers to data held by the value, so they may be used only as long as
// it lives unchanged.
PassageMembers passage(const JSValue& value, const JSValue& attemptSha256, const JSValue* attemptRevision) {
    static constexpr std::string_view names[] = {"chunkId", "reference", "transcriptSha256", "source",  "segmentId",
                                                 "startMs", "endMs",     "textStart",        "textEnd", "text"};
    const JSObject* object = value.object();
    const JSValue* revision = nullptr;
    PassageMembers members{};
    // Passages as this system writes them hold exactly these keys in this
    // order: their members are taken by position.
    if (object != nullptr && object->keysAre(names)) {
        const std::span<const JSValue> values = object->values();
        // The indexes follow the order of names. Index 2, the digest, is left out of the members
        // because it is only compared; revision stays nullptr, as the ten names do not include it.
        members = PassageMembers{object,     &values[0], &values[1], &values[3], &values[4],
                                 &values[5], &values[6], &values[7], &values[8], &values[9]};
        require(values[2] == attemptSha256);
    } else {
        // Taken when the keys come in another order or a revision is present. It accepts the same
        // content, only by looking each member up by name.
        const JSObject& checked =
            AnalysisRecordChecks::object(&value,
                                         {"chunkId", "reference", "transcriptSha256", "source", "segmentId", "startMs",
                                          "endMs", "textStart", "textEnd", "text"},
                                         {"transcriptRevisionId"});
        members = PassageMembers{&checked,
                                 checked.get("chunkId"),
                                 checked.get("reference"),
                                 checked.get("source"),
                                 checked.get("segmentId"),
                                 checked.get("startMs"),
                                 checked.get("endMs"),
                                 checked.get("textStart"),
                                 checked.get("textEnd"),
                                 checked.get("text")};
        require(*checked.get("transcriptSha256") == attemptSha256);
        revision = checked.get("transcriptRevisionId");
    }
    require(numbered(members.chunkId, 'c', 2));
    // Either both sides lack a revision or both hold the same one; a revision on one side alone is
    // refused.
    require(revision == nullptr ? attemptRevision == nullptr
                                : attemptRevision != nullptr && *revision == *attemptRevision);
    require(sourceRangeOf(members.reference, members.source, members.segmentId, members.startMs, members.endMs,
                          members.textStart, members.textEnd));
    const std::string* passageText = JSValue::stringOf(members.text);
    require(passageText != nullptr && passageText->size() <= 4'000);
    // The offsets are known to be numbers only because sourceRangeOf ran first. Offsets 100 and
    // 105 need a text of 5 UTF-16 units; "café" counts 4 units here but 5 bytes against the limit
    // above.
    require(static_cast<double>(JSText::length(*passageText)) ==
            *members.textEnd->number() - *members.textStart->number());
    return members;
}

void checkHistoryKept(const JSValue& current, const JSValue& proposed, std::string_view overridesChanged,
                      const std::function<void(const JSValue&, const JSValue&)>& running,
                      const std::function<void(const JSValue&)>& fresh) {
    // Overrides are compared before the attempts, so a change to them is reported with the
    // caller's sentence even when the attempts are wrong too.
    if (!same(current["overrideVersion"], proposed["overrideVersion"]) ||
        !same(current["overrides"], proposed["overrides"])) {
        throw MeetingAnalysisError(std::string(overridesChanged));
    }
    static constexpr std::string_view identityKeys[] = {
        "id",         "startedAt",          "transcriptRevisionId", "transcriptSha256",
        "providerId", "processingLocation", "analysisVersion",      "inputStatus"};
    const JSValue::Array& before = JSValue::arrayOrEmpty(current["attempts"]);
    const JSValue::Array& after = JSValue::arrayOrEmpty(proposed["attempts"]);
    // Also what keeps after[i] within bounds below: with three attempts before, only three or four
    // may follow, and the old ones keep their positions.
    require(after.size() == before.size() || after.size() == before.size() + 1);
    for (std::size_t i = 0; i < before.size(); ++i) {
        const JSValue& old = before[i];
        const JSValue& next = after[i];
        // An attempt that has left "processing" is frozen whole, key order included. Only a
        // running one may change, and its status and finish time are left out of identityKeys so
        // that it can end.
        if (!oneOf(old["status"], {"processing"})) {
            require(same(old, next));
            continue;
        }
        for (std::string_view key : identityKeys) require(same(old[key], next[key]));
        const JSValue* oldProgress = old["progress"];
        const JSValue* newProgress = next["progress"];
        require(oldProgress != nullptr && newProgress != nullptr &&
                same((*oldProgress)["totalChunks"], (*newProgress)["totalChunks"]));
        const JSValue* oldCompleted = (*oldProgress)["completedChunks"];
        const JSValue* newCompleted = (*newProgress)["completedChunks"];
        // A new count that is not a number is an empty optional, which compares less than any
        // number and so fails. From 4 completed chunks, 4 or 7 is accepted and 3 is refused.
        require(oldCompleted != nullptr && newCompleted != nullptr && oldCompleted->number() &&
                newCompleted->number() >= oldCompleted->number());
        // Neither callback returns anything, so it can refuse an attempt only by throwing.
        running(old, next);
    }
    if (after.size() == before.size() + 1) {
        const JSValue& added = after.back();
        const JSValue* progress = added["progress"];
        const JSValue* completed = progress ? (*progress)["completedChunks"] : nullptr;
        // An appended attempt must start from nothing: still running, with its completed count
        // present and exactly 0.
        require(oneOf(added["status"], {"processing"}) && completed != nullptr && completed->number() == 0.0);
        fresh(added);
    }
}

}  // namespace orvane::AnalysisRecordChecks
