// The bounded partial brief of an attempt that did not finish.
#include <cmath>
#include <set>

#include "CoreDomain/Briefs/BriefValues.hpp"
#include "CoreDomain/Briefs/MeetingBriefPlanning.hpp"
#include "CoreDomain/Generation/MeetingBriefOutput.hpp"
#include "CoreJS/JSTruthy.hpp"

namespace orvane::MeetingBriefPlanning {

namespace {

// A fact is kept only if it fits all three limits: 48 facts in the whole brief, 16 in its section
// and 65,536 bytes of counted text overall. A fact over a limit is dropped whole and never
// shortened.
constexpr std::int64_t maximumKeptFacts = 48;
constexpr std::size_t maximumSectionFacts = 16;
constexpr std::size_t maximumKeptBytes = 65'536;

// Counts UTF-8 bytes of these three members only. A member that is absent or not a string costs
// nothing, and references are not charged, so the byte limit bounds the wording and not the
// serialized size.
std::size_t factCost(const JSValue& fact) {
    std::size_t cost = 0;
    for (std::string_view key : {"text", "owner", "deadline"}) {
        if (const JSValue* value = fact[key]; value && value->string()) cost += value->string()->size();
    }
    return cost;
}

}  // namespace

// Accepts "chunk-1" to "chunk-99" and nothing else: "chunk-0", "chunk-07" and "chunk-100" all give
// no number. Refusing leading zeros leaves one spelling per number.
std::optional<int> chunkNumber(std::string_view id) {
    constexpr std::string_view prefix = "chunk-";
    if (!id.starts_with(prefix)) return std::nullopt;
    const std::string_view digits = id.substr(prefix.size());
    if (digits.empty() || digits.size() > 2 || digits[0] == '0') return std::nullopt;
    int number = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        number = number * 10 + (c - '0');
    }
    return number;
}

std::optional<JSValue> projectPartial(const JSValue* totalChunks, const JSValue* steps) {
    const std::optional<double> total = JSValue::numberOf(totalChunks);
    if (!total || !std::isfinite(*total) || std::trunc(*total) != *total || *total < 1 || *total > 64)
        return std::nullopt;

    std::vector<const JSValue*> completed;
    std::int64_t k = 0;
    for (const JSValue& step : JSValue::arrayOrEmpty(steps)) {
        if (!step.object() || step.stringMemberOr("kind", "") != "extract") continue;
        ++k;
        const JSValue* id = step["id"];
        // Extraction steps must be numbered by their position among extraction steps, unfinished
        // ones included: the third must be "chunk-3". Steps of other kinds do not advance k. One
        // mismatch gives up the whole partial brief.
        if (!id || !id->string() || *id->string() != "chunk-" + std::to_string(k)) return std::nullopt;
        const JSValue* status = step["status"];
        if (status && status->string() && *status->string() == "completed" && JSText::isTruthy(step["extraction"]))
            completed.push_back(&step);
    }
    if (completed.empty()) return std::nullopt;

    JSValue::Array merged[sections.size()];
    std::set<std::string, std::less<>> seen;
    std::vector<std::string> references;
    std::set<int> numbers;
    std::int64_t kept = 0;
    std::size_t bytes = 0;
    std::int64_t omitted = 0;
    for (const JSValue* step : completed) {
        const std::optional<int> number = chunkNumber(*(*step)["id"]->string());
        if (!number || *number > *total || !numbers.insert(*number).second) return std::nullopt;
        const JSValue& extraction = *(*step)["extraction"];
        for (std::size_t s = 0; s < sections.size(); ++s) {
            for (const JSValue& fact : JSValue::arrayOrEmpty(extraction[sections[s]])) {
                const std::size_t cost = factCost(fact);
                // Skipping with continue lets a later, smaller fact still fit: at 65,500 bytes a
                // fact of 50 is omitted, while a following one of 30 is kept.
                if (kept >= maximumKeptFacts || merged[s].size() >= maximumSectionFacts ||
                    bytes + cost > maximumKeptBytes) {
                    ++omitted;
                    continue;
                }
                bytes += cost;
                merged[s].push_back(fact);
                // Only kept facts reach this point, so the list given to validation holds no
                // reference cited solely by an omitted fact.
                for (const JSValue& reference : JSValue::arrayOrEmpty(fact["references"])) {
                    if (reference.string() && seen.insert(*reference.string()).second)
                        references.push_back(*reference.string());
                }
                ++kept;
            }
        }
    }
    JSObject extraction{{"schemaVersion", JSValue(1)}};
    for (std::size_t s = 0; s < sections.size(); ++s) extraction.set(sections[s], JSValue(std::move(merged[s])));
    JSValue validated = MeetingBriefOutput::validateExtraction(JSValue(std::move(extraction)), references);
    // The set iterates in ascending order, so the numbers come out sorted.
    JSValue::Array chunkNumbers(numbers.begin(), numbers.end());
    // The omitted count covers facts dropped by the limits above. Chunks that did not complete
    // show only as gaps in completedChunkNumbers.
    return JSValue(JSObject{{"schemaVersion", JSValue(1)},
                            {"extraction", std::move(validated)},
                            {"totalChunks", JSValue(*total)},
                            {"completedChunkNumbers", JSValue(std::move(chunkNumbers))},
                            {"omittedFactCount", JSValue(omitted)}});
}

}  // namespace orvane::MeetingBriefPlanning
