/*
 * Finds the JSON value in a model's free-text answer, holds it to a strict shape, and renders the
 * accepted result as Markdown. parseAnswer unwraps the text, validateOutput splits off the
 * optional title and passes the rest to ExtractionChecker, and render prints the canonical value
 * that comes back. The sections table sets the order of the four fact lists for both checking and
 * rendering. Every refusal of an extraction goes through invalid, so callers see one error
 * whatever rule was broken. schema and schemaText describe the same shape to the model, but leave
 * the text lengths and the overall totals to the checker.
 */
#include "CoreDomain/Generation/MeetingBriefOutput.hpp"

#include <algorithm>
#include <array>
#include <span>

#include "CoreDomain/Generation/GenerationProviderError.hpp"
#include "CoreJS/JSIntl.hpp"
#include "CoreJS/JSText.hpp"
#include "CoreJS/UnicodeText.hpp"

namespace orvane {

namespace briefoutput_detail {

using KeyList = std::span<const std::string_view>;

constexpr std::array<std::string_view, 5> extractionKeys{"schemaVersion", "summary", "decisions", "actionItems",
                                                         "openQuestions"};
// The extraction keys plus the title. validateOutput needs this longer list because exactObject
// accepts no extra key.
constexpr std::array<std::string_view, 6> answerKeys{"schemaVersion", "summary",       "decisions",
                                                     "actionItems",   "openQuestions", "suggestedTitle"};
constexpr std::array<std::string_view, 2> factKeys{"text", "references"};
constexpr std::array<std::string_view, 4> actionKeys{"text", "references", "owner", "deadline"};

// One fact list of the answer. The action flag decides whether its facts carry owner and deadline,
// both when checking and when rendering.
struct Section {
    std::string_view key;
    std::string_view heading;
    bool action;
};
// The keys must also stand in extractionKeys: check looks each one up without a test for absence.
// The checker's array of four lists is indexed in step with this table.
constexpr std::array<Section, 4> sections{{{"summary", "Summary", false},
                                           {"decisions", "Decisions", false},
                                           {"actionItems", "Action items", true},
                                           {"openQuestions", "Open questions", false}}};

// Declared noreturn, so code after a failed test may use the pointer or optional it has just
// tested.
[[noreturn]] void invalid() { throw GenerationProviderError(MeetingBriefOutput::invalidExtractionMessage); }

bool listed(KeyList keys, std::string_view key) { return std::find(keys.begin(), keys.end(), key) != keys.end(); }

// Every listed key present and no other: the object's keys are distinct, so
// equal counts and every key listed are enough.
bool exactObject(const JSValue& value, KeyList keys) {
    const JSObject* object = value.object();
    // An extraction that still carries suggestedTitle has six keys against five and fails here,
    // which is why validateOutput removes the title first.
    if (object == nullptr || object->count() != keys.size()) return false;
    for (const auto& key : object->keys()) {
        if (!listed(keys, key)) return false;
    }
    return true;
}

// The number of a passage reference id, or 0.
std::size_t referenceNumber(std::string_view text) noexcept {
    // Two to six characters is S with one to five digits. The first digit may not be 0, so each
    // number has exactly one spelling: "S7" is 7, while "S07" and "S0" give 0.
    if (text.size() < 2 || text.size() > 6 || text[0] != 'S' || text[1] < '1' || text[1] > '9') return 0;
    std::size_t number = 0;
    for (std::size_t i = 1; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return 0;
        // At most five digits reach this step, so the number stays at or below 99,999 and cannot
        // overflow.
        number = number * 10 + static_cast<std::size_t>(text[i] - '0');
    }
    // The length test alone would let "S50001" to "S99999" through, and those would index past the
    // end of the reference table.
    return number <= MeetingBriefOutput::maximumReferences ? number : 0;
}

// The step's references as a table indexed by number; the length is tested
// before anything is built.
std::vector<bool> referenceTable(const std::vector<std::string>& references) {
    if (references.size() > MeetingBriefOutput::maximumReferences) invalid();
    // One slot more than the maximum, so a number is its own index. Slot 0 stays false.
    std::vector<bool> table(MeetingBriefOutput::maximumReferences + 1, false);
    for (const auto& reference : references) {
        const std::size_t number = referenceNumber(reference);
        // A malformed or repeated id in the step's own list is refused with the same error as a
        // bad answer.
        if (number == 0 || table[number]) invalid();
        table[number] = true;
    }
    return table;
}

// Checks one extraction and builds its canonical copy. The byte count runs on over all texts, so
// each answer needs a fresh checker.
class ExtractionChecker {
public:
    explicit ExtractionChecker(const std::vector<std::string>& references) : allowed_(referenceTable(references)) {}

    JSValue check(const JSValue& value) {
        // This comes first because the lookups below dereference their members without testing
        // that they exist.
        if (!exactObject(value, extractionKeys)) invalid();
        const auto version = value["schemaVersion"]->number();
        if (!version || *version != 1) invalid();
        std::array<JSValue::Array, 4> checked;
        std::size_t facts = 0;
        for (std::size_t index = 0; index < sections.size(); ++index) {
            const auto* entries = value[sections[index].key]->array();
            if (entries == nullptr || entries->size() > MeetingBriefOutput::maximumSectionFacts) invalid();
            facts += entries->size();
            // Testing the total once, at the last list, is enough: three lists of at most 16 facts
            // reach 48 at most, which is still allowed. With 16, 16, 16 and 1 the sum is 49, and
            // the answer fails before the last list is read.
            if (index + 1 == sections.size() && facts > MeetingBriefOutput::maximumFacts) invalid();
            checked[index].reserve(entries->size());
            for (const auto& entry : *entries) checked[index].push_back(fact(entry, sections[index].action));
        }
        // Built anew in a fixed key order, so the result does not depend on the order in which the
        // model wrote its keys.
        JSObject result;
        result.set("schemaVersion", JSValue(1));
        for (std::size_t index = 0; index < sections.size(); ++index) {
            result.set(sections[index].key, JSValue(std::move(checked[index])));
        }
        return JSValue(std::move(result));
    }

private:
    // The text rule; returns the trimmed text.
    std::string text(const JSValue& value, std::int64_t limit) {
        const std::string* raw = value.string();
        if (raw == nullptr) invalid();
        // Counts the raw bytes before trimming, summed over every text, owner and deadline so far.
        // 48 facts of 800 ASCII characters make 38,400 bytes and fit; the same number of
        // three-byte characters makes 115,200 and does not.
        bytes_ += raw->size();
        if (bytes_ > MeetingBriefOutput::maximumTextBytes) invalid();
        // Both tests see the untrimmed text, so a line break at the very end is refused rather
        // than trimmed away.
        if (JSText::length(*raw) > limit || JSText::hasControlFormatOrBreak(*raw)) invalid();
        std::string trimmed = JSText::trim(*raw);
        // Text of nothing but blanks passes the tests above and is caught here.
        if (trimmed.empty()) invalid();
        return trimmed;
    }

    // Null means unknown and is kept as null. An empty or blank string is no substitute for it: it
    // fails the text rule and with it the whole answer.
    JSValue attribution(const JSValue& value) {
        if (value.isNull()) return JSValue(nullptr);
        return JSValue(text(value, MeetingBriefOutput::maximumAttributionUnits));
    }

    // Checks one fact and returns it with trimmed texts. An action fact must have all four keys,
    // so an unknown owner has to be written as null, not left out.
    JSValue fact(const JSValue& value, bool action) {
        if (!exactObject(value, action ? KeyList(actionKeys) : KeyList(factKeys))) invalid();
        JSObject result;
        result.set("text", JSValue(text(*value["text"], MeetingBriefOutput::maximumTextUnits)));
        const auto* cited = value["references"]->array();
        // The upper bound also protects the fixed array seen, which has room for exactly this many
        // numbers.
        if (cited == nullptr || cited->empty() || cited->size() > MeetingBriefOutput::maximumFactReferences) invalid();
        std::array<std::size_t, MeetingBriefOutput::maximumFactReferences> seen{};
        for (std::size_t i = 0; i < cited->size(); ++i) {
            const std::string* id = (*cited)[i].string();
            // A value that is no string and an id of the wrong form both become 0, so the next
            // line handles them together with ids the step does not offer.
            const std::size_t number = id ? referenceNumber(*id) : 0;
            if (number == 0 || !allowed_[number]) invalid();
            // Searches just the i numbers already stored; the zeros behind them are unused slots.
            // A repeated id fails the answer instead of being merged.
            if (std::find(seen.begin(), seen.begin() + static_cast<std::ptrdiff_t>(i), number) !=
                seen.begin() + static_cast<std::ptrdiff_t>(i)) {
                invalid();
            }
            seen[i] = number;
        }
        // The list can be taken over unchanged, in the model's order, since every id in it has
        // passed and has a single spelling.
        result.set("references", *value["references"]);
        if (action) {
            result.set("owner", attribution(*value["owner"]));
            result.set("deadline", attribution(*value["deadline"]));
        }
        return JSValue(std::move(result));
    }

    // Indexed by reference number, true for the ids of this step.
    std::vector<bool> allowed_;
    // Raw bytes of all texts read so far.
    std::size_t bytes_ = 0;
};

bool startsWith(std::string_view text, std::string_view start) { return text.substr(0, start.size()) == start; }
// The size test must come first, or the subtraction would wrap for a text shorter than the ending.
bool endsWith(std::string_view text, std::string_view end) {
    return text.size() >= end.size() && text.substr(text.size() - end.size()) == end;
}

// Converts to UTF-16 for JSIntl::graphemeStarts. UTF-16 never needs more units than well-formed
// UTF-8 has bytes, so one reserve is enough.
std::u16string utf16(std::string_view text) {
    std::u16string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        const auto decoded = decodeScalar(text, at);
        at += decoded.length;
        if (decoded.scalar >= 0x10000) {
            // Scalars above U+FFFF become a surrogate pair. For U+1F600 the offset is 0xF600: its
            // upper bits 0x3D give 0xD83D, its lower ten bits 0x200 give 0xDE00.
            out.push_back(static_cast<char16_t>(0xD800 + ((decoded.scalar - 0x10000) >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + ((decoded.scalar - 0x10000) & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(decoded.scalar));
        }
    }
    return out;
}

// Whether the text holds at least `minimum` grapheme clusters. A boundary
// depends only on what comes before it and the scalar after it, so the
// clusters that start within a prefix are those of the whole text: a short
// prefix answers for long texts.
bool hasGraphemes(std::string_view text, std::size_t minimum) {
    try {
        std::size_t cut = 0;
        // Advances by whole scalars, so the prefix never ends inside a multi-byte sequence.
        for (std::size_t scalars = 0; cut < text.size() && scalars < 64; ++scalars)
            cut += decodeScalar(text, cut).length;
        if (JSIntl::graphemeStarts(utf16(text.substr(0, cut))).size() >= minimum) return true;
        if (cut == text.size()) return false;
        // Reached just when the first 64 scalars form too few clusters, as with long chains of
        // combining marks.
        return JSIntl::graphemeStarts(utf16(text)).size() >= minimum;
    } catch (const JSIntl::Unavailable&) {
        // Without grapheme data, scalars are counted instead. This can give a higher number than
        // clusters would: a letter and its combining accent count as two.
        std::size_t scalars = 0;
        for (std::size_t at = 0; at < text.size() && scalars < minimum; ++scalars) at += decodeScalar(text, at).length;
        return scalars >= minimum;
    }
}

bool startsWithByteOrderMark(std::string_view text) { return startsWith(text, "\xEF\xBB\xBF"); }

// Turns a parse error into no value, so parseAnswer can go on to its next reading. Other
// exceptions pass through.
std::optional<JSValue> parsed(std::string_view text) {
    try {
        return JSValue::parse(text);
    } catch (const JSONParseError&) {
        return std::nullopt;
    }
}

// Writes the ids as "[S1] [S2]". Entries that are not strings are skipped without leaving a stray
// blank.
void appendCitations(std::string& out, const JSValue& fact) {
    const auto* references = fact.arrayMember("references");
    if (references == nullptr) return;
    bool first = true;
    for (const auto& reference : *references) {
        const std::string* id = reference.string();
        if (id == nullptr) continue;
        if (!first) out += ' ';
        first = false;
        out += '[';
        out += *id;
        out += ']';
    }
}

}  // namespace briefoutput_detail

namespace MeetingBriefOutput {

bool isReferenceId(std::string_view text) noexcept { return briefoutput_detail::referenceNumber(text) != 0; }

JSValue validateExtraction(const JSValue& value, const std::vector<std::string>& references) {
    return briefoutput_detail::ExtractionChecker(references).check(value);
}

Output validateOutput(const JSValue& value, const std::vector<std::string>& references, bool includeTitle) {
    const JSObject* object = value.object();
    // A value that is no object also goes this way, and the checker then refuses it.
    if (object == nullptr || !object->has("suggestedTitle")) {
        return Output{validateExtraction(value, references), std::nullopt};
    }
    if (!briefoutput_detail::exactObject(value, briefoutput_detail::answerKeys)) briefoutput_detail::invalid();
    // The title is taken out before the check, which allows just the five extraction keys. A bad
    // extraction therefore throws before the title is looked at.
    Output output{validateExtraction(JSValue(object->setting("suggestedTitle", std::nullopt)), references),
                  std::nullopt};
    if (includeTitle) output.suggestedTitle = normalizeSuggestedTitle(object->get("suggestedTitle"));
    return output;
}

std::optional<std::string> normalizeSuggestedTitle(const JSValue* value) {
    const std::string* text = JSValue::stringOf(value);
    // Length and forbidden characters are judged on the raw title. One with a line break is
    // dropped, not joined into a single line, and blanks at the ends count towards the limit.
    if (text == nullptr || JSText::length(*text) > maximumTitleUnits || JSText::hasControlFormatOrBreak(*text)) {
        return std::nullopt;
    }
    std::string title = collapseWhitespace(JSText::trim(*text));
    if (title.empty()) return std::nullopt;
    return title;
}

// inRun records whether the last thing written was the blank of a white space run, so "a", tab,
// line feed, "b" becomes "a b". A single tab also turns into a blank.
std::string collapseWhitespace(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool inRun = false;
    for (std::size_t at = 0; at < text.size();) {
        // Printable ASCII is copied a run at a time; only other bytes are decoded.
        std::size_t plain = at;
        // The blank itself, 0x20, is left out of the fast path so that it reaches the run logic
        // below.
        while (plain < text.size() && static_cast<unsigned char>(text[plain]) > 0x20 &&
               static_cast<unsigned char>(text[plain]) < 0x7F)
            ++plain;
        if (plain > at) {
            out.append(text.substr(at, plain - at));
            inRun = false;
            at = plain;
            continue;
        }
        const auto decoded = decodeScalar(text, at);
        if (JSText::isWhitespace(decoded.scalar)) {
            if (!inRun) out += ' ';
            inRun = true;
        } else {
            // Ill-formed bytes are copied as they stand; only white space changes.
            out.append(text.substr(at, decoded.length));
            inRun = false;
        }
        at += decoded.length;
    }
    return out;
}

// Builds the schema from the same shape the checker enforces. All properties are required at every
// object level, and unknown values are expressed as null rather than by leaving a key out.
JSValue schema(const std::vector<std::string>& references, bool title) {
    // Built member by member and moved into place: the id list is large (up
    // to 50,000 ids) and is never copied as a value.
    const auto text = [](const char* value) { return JSValue(value); };
    const auto nullableString = [&] {
        JSObject object;
        object.set("type", JSValue(JSValue::Array{text("string"), text("null")}));
        return JSValue(std::move(object));
    };
    const auto factList = [&](bool action) {
        // Made from the texts for each list: cheaper than copying values.
        JSValue::Array ids;
        ids.reserve(references.size());
        for (const auto& reference : references) ids.emplace_back(reference);
        JSObject items;
        items.set("type", text("string"));
        items.set("enum", JSValue(std::move(ids)));
        JSObject referenceList;
        referenceList.set("type", text("array"));
        referenceList.set("items", JSValue(std::move(items)));
        referenceList.set("minItems", JSValue(1));
        // This 8 and the 16 for the list below equal maximumFactReferences and
        // maximumSectionFacts; a change to those constants has to be made here as well.
        referenceList.set("maxItems", JSValue(8));
        JSObject properties;
        properties.set("text", JSValue(JSObject{{"type", text("string")}}));
        properties.set("references", JSValue(std::move(referenceList)));
        JSValue::Array required{text("text"), text("references")};
        if (action) {
            properties.set("owner", nullableString());
            properties.set("deadline", nullableString());
            required.push_back(text("owner"));
            required.push_back(text("deadline"));
        }
        JSObject fact;
        fact.set("type", text("object"));
        fact.set("properties", JSValue(std::move(properties)));
        fact.set("required", JSValue(std::move(required)));
        fact.set("additionalProperties", JSValue(false));
        JSObject list;
        list.set("type", text("array"));
        list.set("items", JSValue(std::move(fact)));
        list.set("maxItems", JSValue(16));
        return JSValue(std::move(list));
    };
    JSObject properties;
    JSObject version;
    version.set("type", text("integer"));
    version.set("enum", JSValue(JSValue::Array{JSValue(1)}));
    properties.set("schemaVersion", JSValue(std::move(version)));
    if (title) properties.set("suggestedTitle", nullableString());
    properties.set("summary", factList(false));
    properties.set("decisions", factList(false));
    properties.set("actionItems", factList(true));
    properties.set("openQuestions", factList(false));
    JSValue::Array required;
    // Must run before properties is moved into the schema below, since the required list is read
    // from its keys.
    for (const auto& key : properties.keys()) required.emplace_back(key);
    JSObject schema;
    schema.set("type", text("object"));
    schema.set("properties", JSValue(std::move(properties)));
    schema.set("required", JSValue(std::move(required)));
    schema.set("additionalProperties", JSValue(false));
    return JSValue(std::move(schema));
}

// Produces the compact schema by filling the id list into a prepared text. The result has to stay
// identical to printing schema directly, so a change there must keep the empty id lists
// recognisable.
std::string schemaText(const std::vector<std::string>& references, bool title) {
    // The schema without ids holds "enum":[] exactly where the four id lists
    // go (the version's list is [1]); nothing else in it is outside text.
    static const std::string untitled = schema({}, false).compact();
    static const std::string titled = schema({}, true).compact();
    const std::string& skeleton = title ? titled : untitled;
    // Ids of letters, digits, "-" and "_" print as themselves in quotes, so
    // the list of the usual "S<n>" ids is written without building values;
    // any other id is printed as a value.
    const auto plain = [](const std::string& id) {
        return std::all_of(id.begin(), id.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        });
    };
    std::string list;
    // Two brackets, then two quotes and a comma for each id. For S1 and S2 that is 2 + 5 + 5 = 12,
    // one more than the 11 characters written, as the last id has no comma.
    std::size_t length = 2;
    for (const auto& reference : references) length += reference.size() + 3;
    list.reserve(length);
    list += '[';
    for (std::size_t n = 0; n < references.size(); ++n) {
        if (n > 0) list += ',';
        const std::string& reference = references[n];
        if (plain(reference)) {
            list += '"';
            list += reference;
            list += '"';
        } else {
            JSValue(reference).writeCompact(list);
        }
    }
    list += ']';
    constexpr std::string_view marker = "\"enum\":[]";
    std::string out;
    out.reserve(skeleton.size() + 4 * list.size());
    std::size_t from = 0;
    for (std::size_t at = skeleton.find(marker); at != std::string::npos; at = skeleton.find(marker, from)) {
        // Copies up to and including the colon; the minus 2 leaves off the empty brackets, which
        // the full list replaces.
        out.append(skeleton, from, at + marker.size() - 2 - from);
        out += list;
        // Resuming behind the marker in the skeleton, not in the output, keeps the inserted ids
        // from being searched.
        from = at + marker.size();
    }
    out.append(skeleton, from);
    return out;
}

// Tries the plain text first and unwraps only when that fails, so a valid JSON answer is never
// altered because its strings contain a fence or think tag.
std::optional<JSValue> parseAnswer(std::string_view text) {
    using namespace briefoutput_detail;
    if (!startsWithByteOrderMark(text)) {
        if (auto value = parsed(text)) return value;
    }
    std::string t = JSText::trim(text);
    if (startsWith(t, "<think>")) {
        // Eight is the length of the closing tag. A block that is never closed stays in place, and
        // the text is then tried as it is.
        if (const auto close = t.find("</think>"); close != std::string::npos) {
            t = JSText::trim(std::string_view(t).substr(close + 8));
        }
    }
    // Seven clusters is the shortest complete fence: three backticks, a line break, three
    // backticks. The line feed must exist because the body starts after it.
    if (startsWith(t, "```") && endsWith(t, "```") && t.find('\n') != std::string::npos && hasGraphemes(t, 7)) {
        const auto lineFeed = t.find('\n');
        // Drops the whole opening line, language tag included. For a json fence around {} the line
        // feed is at 7 of 14 bytes, so 3 bytes are taken from 8: the braces and a line feed, which
        // trim removes. The closing backticks lie behind the line feed, so the length cannot go
        // below zero.
        t = JSText::trim(std::string_view(t).substr(lineFeed + 1, t.size() - 3 - (lineFeed + 1)));
    }
    if (startsWithByteOrderMark(t)) return std::nullopt;
    return parsed(t);
}

// Prints every heading even when its list is missing or empty. An action reads "- Send the draft —
// Owner: Design team; Deadline: Unknown. [S3]".
std::string render(const JSValue& extraction) {
    using namespace briefoutput_detail;
    std::string out;
    for (std::size_t index = 0; index < sections.size(); ++index) {
        const Section& section = sections[index];
        if (index > 0) out += "\n\n";
        out += "## ";
        out += section.heading;
        out += "\n\n";
        const auto* items = extraction.arrayMember(section.key);
        if (items == nullptr || items->empty()) {
            out += "None identified.";
            continue;
        }
        bool first = true;
        for (const auto& item : *items) {
            if (!first) out += '\n';
            first = false;
            out += "- ";
            // Model text is escaped but the citations are not, so a bare bracket in a fact line
            // comes from appendCitations alone.
            out += markdownText(item.stringMemberCopy("text").value_or(""));
            if (section.action) {
                const auto attribution = [&](std::string_view key) {
                    const std::string* text = item.stringMember(key);
                    // A null owner or deadline is no string, which is how it comes to be printed
                    // as Unknown.
                    return text ? markdownText(*text) : std::string("Unknown");
                };
                out += " \u2014 Owner: ";
                out += attribution("owner");
                out += "; Deadline: ";
                out += attribution("deadline");
                out += ".";
            }
            out += ' ';
            appendCitations(out, item);
        }
    }
    return out;
}

// Works byte by byte. The escaped characters are all ASCII, and no byte of a multi-byte UTF-8
// sequence can equal one of them.
std::string markdownText(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '\\':
            case '`':
            case '*':
            case '_':
            case '[':
            case ']':
            case '<':
            case '>':
            case '&':
            case '~':
                out += '\\';
                break;
            default:
                break;
        }
        out += c;
    }
    return out;
}

// Callers share this one value by reference. Its keys follow the order that the checker gives its
// results.
const JSValue& emptyExtraction() {
    static const JSValue value = JSValue::obj({{"schemaVersion", JSValue(1)},
                                               {"summary", JSValue(JSValue::Array{})},
                                               {"decisions", JSValue(JSValue::Array{})},
                                               {"actionItems", JSValue(JSValue::Array{})},
                                               {"openQuestions", JSValue(JSValue::Array{})}});
    return value;
}

}  // namespace MeetingBriefOutput
}  // namespace orvane
