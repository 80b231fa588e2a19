// The lenient half of MeetingBriefOutput: what can be saved of an answer that
// fails the strict check.

#include <algorithm>
#include <array>
#include <unordered_set>

#include <unicode/uchar.h>

#include "CoreDomain/Generation/MeetingBriefOutput.hpp"
#include "CoreJS/JSText.hpp"
#include "CoreJS/UnicodeText.hpp"

namespace orvane {

namespace briefrepair_detail {

// A fact list as the repair sees it: where to find it and whether its facts carry owner and
// deadline.
struct RepairSection {
    std::string_view key;
    bool action;
};
// The order matters beyond output: facts draw on one shared budget, so earlier lists are served
// first. If the first three keep 16 facts each, the 48 are used up and every open question is
// dropped.
constexpr std::array<RepairSection, 4> repairSections{
    {{"summary", false}, {"decisions", false}, {"actionItems", true}, {"openQuestions", false}}};
// These key lists serve the hints alone. An unlisted key costs nothing but a hint, since run and
// fact copy just the members they know.
constexpr std::array<std::string_view, 6> answerKeys{"schemaVersion", "summary",       "decisions",
                                                     "actionItems",   "openQuestions", "suggestedTitle"};
constexpr std::array<std::string_view, 2> plainFactKeys{"text", "references"};
constexpr std::array<std::string_view, 4> actionFactKeys{"text", "references", "owner", "deadline"};

// Tells by Unicode general category what the strict check would refuse. Format characters include
// the zero-width joiner, so joined emoji come apart into their members.
bool removedScalar(char32_t scalar) {
    switch (u_charType(static_cast<UChar32>(scalar))) {
        case U_CONTROL_CHAR:
        case U_FORMAT_CHAR:
        case U_LINE_SEPARATOR:
        case U_PARAGRAPH_SEPARATOR:
            return true;
        default:
            return false;
    }
}

// White space runs to one blank, control, format and break scalars removed,
// then trimmed. None when the value is not a string.
std::optional<std::string> cleaned(const JSValue* value) {
    const std::string* text = JSValue::stringOf(value);
    if (text == nullptr) return std::nullopt;
    // Collapsing has to come before removal. A line feed between two words then leaves a blank;
    // removed first, it would join them.
    const std::string collapsed = MeetingBriefOutput::collapseWhitespace(*text);
    std::string kept;
    kept.reserve(collapsed.size());
    for (std::size_t at = 0; at < collapsed.size();) {
        const auto decoded = decodeScalar(collapsed, at);
        if (!removedScalar(decoded.scalar)) appendUTF8(kept, decoded.scalar);
        at += decoded.length;
    }
    // Trimming comes last because removing a format character can bring a blank to the front or
    // the end.
    return JSText::trim(kept);
}

// Rebuilds an answer from the parts that can be kept, counting losses and remembering one hint.
// Counters and result build up during run, which moves the result out, so an instance serves one
// answer.
class Repairer {
public:
    // The set holds views of the caller's strings, so the references must outlive the repairer.
    // The example id for hints is copied.
    explicit Repairer(const std::vector<std::string>& references)
        : allowed_(references.begin(), references.end()), example_(references.empty() ? "S1" : references.front()) {}

    // Returns a candidate for every object, even when no fact survives and all four lists are
    // empty. Just an answer that is no object leaves the value unset.
    MeetingBriefOutput::Repair run(const JSValue& value) {
        const JSObject* object = value.object();
        if (object == nullptr) {
            note("the answer must be one JSON object");
            return std::move(result_);
        }
        // Runs before the lists are read, so a wrong top-level key takes the single hint ahead of
        // problems inside facts.
        checkKeys(*object, answerKeys.begin(), answerKeys.end());
        JSObject rebuilt;
        rebuilt.set("schemaVersion", JSValue(1));
        for (const auto& section : repairSections) rebuilt.set(section.key, JSValue(this->section(*object, section)));
        // Copied without cleaning, because validateOutput later judges the title and can drop it
        // without failing the answer.
        if (const JSValue* title = object->get("suggestedTitle")) rebuilt.set("suggestedTitle", *title);
        result_.value = JSValue(std::move(rebuilt));
        return std::move(result_);
    }

private:
    void note(std::string hint) {
        // Later problems are ignored once a hint is set, so the order of checks decides what the
        // model is told.
        if (!result_.hint) result_.hint = std::move(hint);
    }

    template <typename Iterator>
    void checkKeys(const JSObject& object, Iterator first, Iterator last) {
        for (const auto& key : object.keys()) {
            if (std::find(first, last, key) == last) {
                note("use only the keys the shape shows");
                return;
            }
        }
    }

    // A missing or null list counts as empty, with no hint. Any other value that is no list sets
    // malformed, as that loss cannot be counted in dropped facts.
    JSValue::Array section(const JSObject& object, const RepairSection& section) {
        JSValue::Array kept;
        const JSValue* member = object.get(section.key);
        if (member == nullptr || member->isNull()) return kept;
        const JSValue::Array* entries = member->array();
        if (entries == nullptr) {
            note("summary, decisions, actionItems and openQuestions must each be a list");
            result_.malformed = true;
            return kept;
        }
        for (const auto& entry : *entries) {
            // Compares the facts kept, not the entries read, so bad entries take up no room: of 20
            // entries with 5 unusable ones, the other 15 all stay. Past the limit the loop goes on
            // just to count what is dropped.
            if (kept.size() >= MeetingBriefOutput::maximumSectionFacts) {
                note("each list holds at most " + std::to_string(MeetingBriefOutput::maximumSectionFacts) + " facts");
                ++result_.dropped;
                continue;
            }
            if (auto repaired = fact(entry, section.action)) {
                kept.push_back(std::move(*repaired));
                ++result_.kept;
            } else {
                ++result_.dropped;
            }
        }
        return kept;
    }

    // Owner or deadline: none for absent, null or empty; a hint for the rest.
    std::optional<std::string> attribution(const JSValue* value) {
        const JSValue* present = JSValue::presentOf(value);
        if (!present) return std::nullopt;
        if (auto text = cleaned(present)) {
            if (text->empty()) return std::nullopt;
            // Measured after cleaning, so a text that was over-long merely through white space can
            // still be used.
            if (JSText::length(*text) <= MeetingBriefOutput::maximumAttributionUnits) return text;
        }
        note("owner and deadline must each be null or text of at most " +
             std::to_string(MeetingBriefOutput::maximumAttributionUnits) + " characters");
        // The fact survives with null in this place, so the flag is the sole count-like trace of
        // the loss besides the hint.
        result_.malformed = true;
        return std::nullopt;
    }

    // The candidates of "references": a text, or the texts of a list; each
    // split at commas, semicolons and blanks, brackets trimmed.
    JSValue::Array references(const JSValue* value) {
        // Views into the strings of the answer, which stay valid because the value is not changed
        // during the repair.
        std::vector<std::string_view> candidates;
        if (value != nullptr) {
            if (const std::string* text = value->string()) {
                candidates.push_back(*text);
            } else if (const auto* list = value->array()) {
                for (const auto& element : *list) {
                    if (const std::string* text = element.string()) candidates.push_back(*text);
                }
            }
        }
        JSValue::Array taken;
        std::vector<std::string_view> takenIds;
        const auto consider = [&](std::string_view piece) {
            while (!piece.empty() &&
                   (piece.front() == '[' || piece.front() == ']' || piece.front() == '(' || piece.front() == ')')) {
                piece.remove_prefix(1);
            }
            while (!piece.empty() &&
                   (piece.back() == '[' || piece.back() == ']' || piece.back() == '(' || piece.back() == ')')) {
                piece.remove_suffix(1);
            }
            // The match is exact after the brackets are gone. An unknown id is left out with a
            // hint, while the good ids beside it are still taken.
            if (!allowed_.contains(piece)) {
                note("references must be IDs of passages in this section, such as " + example_);
                return;
            }
            // Repeats and ids past the eighth are skipped without a hint. The strict check would
            // refuse the whole answer for either.
            if (std::find(takenIds.begin(), takenIds.end(), piece) != takenIds.end()) return;
            if (takenIds.size() >= MeetingBriefOutput::maximumFactReferences) return;
            takenIds.push_back(piece);
            taken.emplace_back(piece);
        };
        for (const std::string_view candidate : candidates) {
            std::size_t start = 0;
            // Runs one step past the end so that the last piece is closed like the others. "S1,
            // S2" gives S1 at position 2, nothing at 3 where the piece would be empty, and S2 at
            // 6.
            for (std::size_t at = 0; at <= candidate.size(); ++at) {
                if (at == candidate.size() || candidate[at] == ',' || candidate[at] == ';' || candidate[at] == ' ') {
                    if (at > start) consider(candidate.substr(start, at - start));
                    start = at + 1;
                }
            }
        }
        return taken;
    }

    // Repairs one fact or gives it up. Text and at least one valid reference are essential; owner
    // and deadline fall back to null.
    std::optional<JSValue> fact(const JSValue& value, bool action) {
        const JSObject* object = value.object();
        if (object == nullptr) {
            note("each fact must be an object with text and references");
            return std::nullopt;
        }
        if (action) {
            checkKeys(*object, actionFactKeys.begin(), actionFactKeys.end());
        } else {
            checkKeys(*object, plainFactKeys.begin(), plainFactKeys.end());
        }
        auto text = cleaned(object->get("text"));
        if (!text || text->empty() || JSText::length(*text) > MeetingBriefOutput::maximumTextUnits) {
            note("every fact needs plain single-line text of at most " +
                 std::to_string(MeetingBriefOutput::maximumTextUnits) + " characters");
            return std::nullopt;
        }
        JSValue::Array ids = references(object->get("references"));
        if (ids.empty()) {
            note("every fact needs 1 to 8 references to passages in this section, such as " + example_);
            return std::nullopt;
        }
        // Taken before the text is moved into the object on the next lines, after which its size
        // could no longer be relied on.
        std::size_t size = text->size();
        JSObject rebuilt;
        rebuilt.set("text", JSValue(std::move(*text)));
        rebuilt.set("references", JSValue(std::move(ids)));
        if (action) {
            for (const std::string_view key : {std::string_view("owner"), std::string_view("deadline")}) {
                auto attributed = attribution(object->get(key));
                if (attributed) {
                    size += attributed->size();
                    rebuilt.set(key, JSValue(std::move(*attributed)));
                } else {
                    // Written as null, not left out, because the strict check wants all four keys
                    // in an action.
                    rebuilt.set(key, JSValue(nullptr));
                }
            }
        }
        // Tested last, so that facts dropped for other reasons use none of the budget. A fact too
        // large for the bytes left is dropped, but a smaller one after it may still fit. The sizes
        // are those of the cleaned texts, the same bytes the strict check will count.
        if (keptFacts_ >= MeetingBriefOutput::maximumFacts ||
            usedBytes_ + size > MeetingBriefOutput::maximumTextBytes) {
            note("keep the answer brief, with at most " + std::to_string(MeetingBriefOutput::maximumFacts) +
                 " facts in all");
            return std::nullopt;
        }
        ++keptFacts_;
        usedBytes_ += size;
        return JSValue(std::move(rebuilt));
    }

    // Views into the caller's reference strings.
    std::unordered_set<std::string_view> allowed_;
    std::string example_;
    MeetingBriefOutput::Repair result_;
    // Facts and bytes accepted over all four lists, the running totals behind the shared limits.
    std::size_t keptFacts_ = 0;
    std::size_t usedBytes_ = 0;
};

}  // namespace briefrepair_detail

MeetingBriefOutput::Repair MeetingBriefOutput::repair(const JSValue& value,
                                                      const std::vector<std::string>& references) {
    // The temporary repairer ends with this statement, well within the life of the references it
    // views.
    return briefrepair_detail::Repairer(references).run(value);
}

}  // namespace orvane
