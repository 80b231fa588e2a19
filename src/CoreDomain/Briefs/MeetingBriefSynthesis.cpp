// Synthesis rounds: consecutive extractions grouped into requests that fit.
#include <algorithm>
#include <set>

#include "CoreDomain/Briefs/BriefValues.hpp"
#include "CoreDomain/Briefs/MeetingBriefPlanning.hpp"
#include "CoreDomain/Generation/GenerationProviderError.hpp"
#include "CoreDomain/Generation/MeetingBriefOutput.hpp"

namespace orvane::MeetingBriefPlanning {

namespace {

// The static array is built on the first call; planSynthesis copies it into every request it
// makes.
const JSValue::Array& fixedSynthesisWarnings() {
    static const JSValue::Array warnings{
        JSValue("Microphone and system audio identify capture sources, not individual speakers."),
        JSValue("Generated notes can contain mistakes. Check their transcript references before acting.")};
    return warnings;
}

// Reads "id" without a check, which holds because synthesisInputs gives every element it returns a
// valid one. The ids keep the order of the group.
JSValue idsOf(std::span<const JSValue> group) {
    JSValue::Array ids;
    for (const JSValue& input : group) ids.push_back(*input["id"]);
    return JSValue(std::move(ids));
}

// The refusals of grouped: single when one input does not fit alone, combine when two neighbours
// do not fit together, reduce when there are not fewer groups than inputs.
struct Messages {
    const char* single;
    const char* combine;
    const char* reduce;
};

// Groups consecutive inputs while `fits` holds; a group of one may stand
// only at the end.
template <typename Fits>
std::vector<std::pair<std::size_t, std::size_t>> grouped(const JSValue::Array& list, Fits fits,
                                                         const Messages& messages) {
    // Each pair is (first index, count) into the list. The grouping is greedy and never reorders:
    // five inputs of which two fit at a time give (0,2), (2,2), (4,1).
    std::vector<std::pair<std::size_t, std::size_t>> groups;
    std::size_t first = 0;
    std::size_t count = 0;
    for (std::size_t i = 0; i < list.size(); ++i) {
        // Each input is tried alone first, so an oversized one is reported as such and not as a
        // pair that cannot be combined.
        if (!fits(std::span<const JSValue>(&list[i], 1))) throw GenerationProviderError(messages.single);
        if (count > 0 && !fits(std::span<const JSValue>(&list[first], count + 1))) {
            // Closing a group of one here would send an extraction through the round unmerged, so
            // the round is refused. Only the remainder after the loop may hold a single input.
            if (count < 2) throw GenerationProviderError(messages.combine);
            groups.emplace_back(first, count);
            first = i;
            count = 0;
        }
        if (count == 0) first = i;
        ++count;
    }
    if (count > 0) groups.emplace_back(first, count);
    // Every group closed inside the loop holds at least two inputs, so a list of two or more
    // always shrinks. A list of none or one ends here, which is why callers check the size
    // beforehand.
    if (groups.size() >= list.size()) throw GenerationProviderError(messages.reduce);
    return groups;
}

// Takes references that already passed validateSourceReferences: the text id of each is read
// without a check.
std::vector<std::string> idsOfReferences(const JSValue::Array& references) {
    std::vector<std::string> ids;
    ids.reserve(references.size());
    for (const JSValue& reference : references) ids.push_back(*reference["id"]->string());
    return ids;
}

}  // namespace

// Accepts 1 to 100 ASCII characters: a letter or digit first, then letters, digits, "_" or "-". So
// "a-1" passes and "-a" does not. The explicit ranges keep the result independent of the locale
// and turn away bytes of multi-byte UTF-8 characters.
bool isInputId(std::string_view text) {
    if (text.empty() || text.size() > 100) return false;
    const auto alphanumeric = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    };
    if (!alphanumeric(text[0])) return false;
    for (char c : text.substr(1)) {
        if (!alphanumeric(c) && c != '_' && c != '-') return false;
    }
    return true;
}

namespace detail {

// Rebuilds each input with nothing but its id and its validated extraction, so other members never
// reach a prompt. The planners rely on this afterwards when they read both members without checks.
JSValue::Array synthesisInputs(const JSValue* inputs, const JSValue::Array& references, const char* countMessage,
                               const char* idMessage) {
    const JSValue::Array* list = JSValue::arrayOf(inputs);
    if (!list || list->size() < 2 || list->size() > maximumChunks) throw GenerationProviderError(countMessage);
    const std::vector<std::string> allowed = idsOfReferences(references);
    std::set<std::string, std::less<>> seen;
    JSValue::Array result;
    result.reserve(list->size());
    for (const JSValue& element : *list) {
        const JSValue* id = element["id"];
        // The order of the tests matters: the id is known to be a text before it is read, and it
        // enters the set only when it is well formed. A failed insertion means a duplicate.
        if (!id || !id->string() || !isInputId(*id->string()) || !seen.insert(*id->string()).second)
            throw GenerationProviderError(idMessage);
        // An absent extraction goes to the validator as a default JSValue, so the validator alone
        // decides about it.
        const JSValue* extraction = element["extraction"];
        JSValue validated = MeetingBriefOutput::validateExtraction(extraction ? *extraction : JSValue(), allowed);
        result.push_back(JSValue::obj({{"id", *id}, {"extraction", std::move(validated)}}));
    }
    return result;
}

// Collects the cited ids first and then filters the references, so the result keeps their order
// and not that of the citations. With references s1, s2, s3 and facts citing s3, s1, s3, the
// result is s1, s3.
JSValue::Array usedReferences(std::span<const JSValue> inputs, const JSValue::Array& references) {
    std::set<std::string, std::less<>> cited;
    for (const JSValue& input : inputs) {
        const JSValue* extraction = input["extraction"];
        if (!extraction) continue;
        for (std::string_view section : sections) {
            for (const JSValue& fact : JSValue::arrayOrEmpty((*extraction)[section])) {
                for (const JSValue& reference : JSValue::arrayOrEmpty(fact["references"])) {
                    if (reference.string()) cited.insert(*reference.string());
                }
            }
        }
    }
    JSValue::Array used;
    for (const JSValue& reference : references) {
        if (cited.contains(reference.stringMemberOr("id", ""))) used.push_back(reference);
    }
    return used;
}

// Drops the member names to shorten the prompt, so position carries the meaning: [text,
// references], or [text, references, owner, deadline] when the fact has an owner. A missing value
// is filled with a default JSValue, so an owner without a deadline still gives four places.
JSValue compactFact(const JSValue& fact) {
    const auto valueOr = [&](std::string_view key) {
        const JSValue* value = fact[key];
        return value ? *value : JSValue();
    };
    JSValue::Array compact{valueOr("text"), valueOr("references")};
    if (fact["owner"]) {
        compact.push_back(valueOr("owner"));
        compact.push_back(valueOr("deadline"));
    }
    return JSValue(std::move(compact));
}

}  // namespace detail

JSValue::Array planSynthesis(const JSValue* inputs, const JSValue* sourceReferences, const JSValue* config,
                             int templateVersion) {
    const MeetingBriefBudget budget = requestBudget("", "", config);
    const bool automatic = isAutomatic(config);
    // In automatic mode the room held back for the answer is capped, so that a large output
    // maximum does not crowd out the extractions. Otherwise the full maximum is held back.
    const std::int64_t reserve =
        automatic ? std::min(budget.maxOutputTokens, automaticReserveCap) : budget.maxOutputTokens;
    const JSValue::Array references = validateSourceReferences(sourceReferences);
    const JSValue::Array list =
        detail::synthesisInputs(inputs, references, "Synthesis needs between 2 and 64 completed extractions.",
                                "The synthesis input identifiers are invalid or duplicated.");
    const std::string titled = withSuggestedTitle(synthesisSystem());
    // Whether one group is enough is known only after grouping, so every group is measured with
    // the system text that a final request would carry.
    const std::string& fitSystem = templateVersion == 3 ? titled : synthesisSystem();
    const auto make = [&](std::span<const JSValue> group, const std::string& system) {
        JSValue::Array extractions(group.begin(), group.end());
        return JSObject{{"phase", JSValue("synthesize")},
                        {"system", JSValue(system)},
                        {"prompt", JSValue(JSValue::obj({{"extractions", JSValue(std::move(extractions))}}).compact())},
                        {"sourceReferences", JSValue(detail::usedReferences(group, references))},
                        {"warnings", JSValue(fixedSynthesisWarnings())},
                        {"templateId", JSValue("meeting-brief")},
                        {"templateVersion", JSValue(templateVersion)}};
    };
    // Builds the whole request for each trial, so the count covers the real JSON prompt. For
    // example, with a window of 8000, a system text of 500, a prompt of 5000, an overhead of 100
    // and a reserve of 2400, the sum is exactly 8000 and fits; one more token does not.
    const auto fits = [&](std::span<const JSValue> group) {
        const JSObject request = make(group, fitSystem);
        return budget.count(fitSystem) + budget.count(request.stringMemberOr("prompt", "")) + requestOverhead +
                   reserve <=
               budget.contextWindowTokens;
    };
    const auto groups = grouped(
        list, fits,
        {"One extraction exceeds the configured synthesis context budget. Completed extractions are retained; create a "
         "new brief using a provider configuration with sufficient context.",
         "The configured context cannot combine two adjacent extractions. Completed extractions are retained; create a "
         "new brief using a provider configuration with sufficient context.",
         "Synthesis did not reduce the number of extractions. Completed extractions are retained; create a new brief "
         "using a provider configuration with sufficient context."});

    JSValue::Array steps;
    // A single group covers all inputs, so its answer is the final brief. With several groups the
    // answers are intermediate, and the system text goes without the title addition.
    const bool single = groups.size() == 1;
    for (const auto& [first, count] : groups) {
        const std::span<const JSValue> group(&list[first], count);
        JSObject request = withinBudget(make(group, single ? fitSystem : synthesisSystem()), config);
        request.set("outputKind", JSValue(single ? "final" : "intermediate"));
        steps.push_back(JSValue::obj({{"inputIds", idsOf(group)}, {"prepared", JSValue(std::move(request))}}));
    }
    return steps;
}

JSValue::Array appleSynthesis(const JSValue* inputs, const JSValue* sourceReferences, const JSValue* config,
                              int templateVersion) {
    // Unlike planSynthesis, this path shortens the facts, uses one system text for every group and
    // stores the budget in each request.
    const MeetingBriefBudget budget = appleBudget(config);
    const JSValue::Array references = validateSourceReferences(sourceReferences);
    const JSValue::Array list =
        detail::synthesisInputs(inputs, references, "Apple synthesis needs between 2 and 64 accepted extractions.",
                                "The Apple synthesis input identifiers are invalid or duplicated.");
    const auto make = [&](std::span<const JSValue> group) {
        JSValue::Array compactInputs;
        for (const JSValue& input : group) {
            JSObject compact{{"id", *input["id"]}};
            // Every section is set even when it has no facts, so all inputs in the prompt have the
            // same shape.
            for (std::string_view section : sections) {
                JSValue::Array facts;
                for (const JSValue& fact : JSValue::arrayOrEmpty((*input["extraction"])[section]))
                    facts.push_back(detail::compactFact(fact));
                compact.set(section, JSValue(std::move(facts)));
            }
            compactInputs.emplace_back(std::move(compact));
        }
        return JSObject{
            {"system", JSValue(appleSynthesisSystem())},
            {"prompt", JSValue(JSValue::obj({{"extractions", JSValue(std::move(compactInputs))}}).compact())},
            {"phase", JSValue("synthesize")},
            {"outputKind", JSValue("intermediate")},
            {"sourceReferences", JSValue(detail::usedReferences(group, references))},
            {"warnings",
             JSValue(JSValue::Array{
                 JSValue("Generated notes can contain mistakes. Check their transcript references before acting.")})},
            {"templateId", JSValue("meeting-brief")},
            {"templateVersion", JSValue(templateVersion)},
            {"budget", budget.json()}};
    };
    // The trial measures the same request that make later returns for the step, built again from
    // the same group.
    const auto groups = grouped(
        list, [&](std::span<const JSValue> group) { return detail::appleFits(make(group), budget); },
        {"An accepted extraction exceeds the Apple synthesis budget. Saved work remains available; use another "
         "provider "
         "for a new brief.",
         "Apple cannot combine two adjacent extractions within its budget. Saved work remains available; use another "
         "provider for a new brief.",
         "Apple synthesis did not reduce the extractions. Saved work remains available."});
    JSValue::Array steps;
    for (const auto& [first, count] : groups) {
        const std::span<const JSValue> group(&list[first], count);
        JSObject request = make(group);
        // make marks every request intermediate; one group means that nothing is left to merge, so
        // the mark is replaced.
        if (groups.size() == 1) request.set("outputKind", JSValue("final"));
        steps.push_back(JSValue::obj({{"inputIds", idsOf(group)}, {"prepared", JSValue(std::move(request))}}));
    }
    return steps;
}

}  // namespace orvane::MeetingBriefPlanning
