// The extraction plan of every provider but the on-device one, and the
// request budgets the planning family shares.
#include <algorithm>

#include "CoreDomain/Briefs/MeetingBriefPlanning.hpp"
#include "CoreDomain/Generation/GenerationProviderError.hpp"

namespace orvane::MeetingBriefPlanning {

namespace {

// Thrown when a passage does not fit even in a chunk of its own.
const char* const segmentTooLarge =
    "One transcript segment exceeds the configured context budget. No text was truncated or sent. Use a shorter "
    "transcript or a provider configuration with sufficient context.";
// The number in the text is fixed, while close() checks maximumChunks; keep them equal.
const char* const tooManyChunks =
    "This transcript needs more than 64 extraction chunks. No text was truncated or sent. Use a shorter transcript or "
    "a provider configuration with sufficient context.";

// The pieces every chunk shares and the running measure of the open chunk.
class ChunkWalk {
public:
    // `chunkOptions` are the options of the chunk prompts (template 2).
    ChunkWalk(const Input& prepared, const Lines* lines, const MeetingBriefOptions& chunkOptions, const JSValue* config,
              const MeetingBriefBudget& budget, std::int64_t reserve)
        : prepared_(prepared), lines_(lines), config_(config), budget_(budget) {
        // The fixed parts are prepared and measured once. For JSON the closing brace of the
        // printed head is removed so that the passages can be written straight into it:
        // {"title":"X"} becomes {"title":"X","segments":[ and the suffix ]} closes it. An empty
        // head needs no comma.
        if (lines) {
            chunkSystem_ = linesSystem(2, chunkOptions);
            prefix_ = lines->prefix({});
            separator_ = "\n";
        } else {
            chunkSystem_ = system(2, chunkOptions);
            prefix_ = JSValue(prepared.head).compact();
            prefix_.pop_back();
            prefix_ += prepared.head.empty() ? "\"segments\":[" : ",\"segments\":[";
            separator_ = ",";
            suffix_ = "]}";
        }
        // What a chunk costs before its first passage, with the room reserved for the answer
        // already included.
        overhead_ =
            budget.count(prepared.system) + budget.count(prefix_) + budget.count(suffix_) + requestOverhead + reserve;
        separatorCost_ = budget.count(separator_);
        if (lines) {
            // The heading is charged once per chunk and each listing once per speaker, so both are
            // measured apart from the lines.
            speakersCost_ = budget.count("Speakers:\n");
            for (const auto& [id, listing] : lines->speakerTable)
                listingCosts_.emplace(id, budget.count(listing + "\n"));
        }
    }

    // Fills chunks greedily in transcript order, adding up costs instead of measuring the whole
    // prompt again for every passage. With a window of 1000, an overhead of 400, a separator of 1
    // and passages of 300, 250 and 200 without speakers, the size grows to 700 and then 951. The
    // third would make 1152, so the chunk is closed and the next one starts at 600. The walk moves
    // its chunks out at the end, so it can run only once.
    std::vector<JSValue> walk() {
        const std::int64_t ctx = budget_.contextWindowTokens;
        size_ = overhead_;
        // With lines the prepared input holds no passage objects.
        const std::size_t count = lines_ ? lines_->entries.size() : prepared_.segments.size();
        for (std::size_t i = 0; i < count; ++i) {
            // Lines are read in place; JSON passages are printed once here.
            std::string json = lines_ ? std::string() : prepared_.segments[i].compact();
            const std::string_view text = lines_ ? std::string_view(lines_->entries[i].line) : std::string_view(json);
            const std::vector<std::string> none;
            const std::vector<std::string>& speakers = lines_ ? lines_->entries[i].speakers : none;
            const std::int64_t y = budget_.count(text);
            // Tests the passage in an otherwise empty chunk. This also guarantees that the test
            // below cannot ask to close an empty chunk, where close() would read the front of an
            // empty list.
            if (ctx < overhead_ + y + speakerCost(speakers, {})) throw GenerationProviderError(segmentTooLarge);
            // The first passage of a chunk has no separator, and speakers already named in the
            // chunk cost nothing more.
            std::int64_t added = (texts_.empty() ? 0 : separatorCost_) + y + speakerCost(speakers, named_);
            if (ctx < size_ + added) {
                close();
                // After close() the chunk is empty, so the separator goes and every speaker has to
                // be paid for again.
                added = y + speakerCost(speakers, {});
            }
            size_ += added;
            named_.insert(speakers.begin(), speakers.end());
            // With lines this pushes an empty string, which keeps texts_ usable as the sign that a
            // chunk is open.
            texts_.push_back(std::move(json));
            rows_.push_back(i);
        }
        if (!texts_.empty()) close();
        return std::move(chunks_);
    }

private:
    // What the chunk's prompt gains by naming these speakers.
    std::int64_t speakerCost(const std::vector<std::string>& speakers,
                             const std::set<std::string, std::less<>>& named) const {
        if (speakers.empty()) return 0;
        std::int64_t cost = 0;
        for (const std::string& id : speakers) {
            if (named.contains(id)) continue;
            auto listing = listingCosts_.find(id);
            if (listing != listingCosts_.end()) cost += listing->second;
        }
        if (cost > 0 && named.empty()) cost += speakersCost_;
        return cost;
    }

    // Writes the open chunk as a request and resets the running state, so the next passage starts
    // from the bare overhead.
    void close() {
        if (chunks_.size() > maximumChunks - 1) throw GenerationProviderError(tooManyChunks);
        std::string prompt;
        if (lines_) {
            std::vector<Lines::Row> rows;
            rows.reserve(rows_.size());
            for (std::size_t i : rows_) rows.push_back({lines_->entries[i].line, lines_->entries[i].speakers});
            prompt = lines_->prompt(rows);
        } else {
            prompt = prefix_;
            for (std::size_t i = 0; i < texts_.size(); ++i) {
                if (i) prompt += separator_;
                prompt += texts_[i];
            }
            prompt += suffix_;
        }
        // The prepared request with the chunk's members set over it, built in
        // place so the whole reference list is not copied for every chunk.
        const auto first = prepared_.sourceReferences.begin() + static_cast<std::ptrdiff_t>(rows_.front());
        JSObject request;
        request.set("system", JSValue(chunkSystem_));
        request.set("prompt", JSValue(std::move(prompt)));
        request.set("warnings", JSValue(prepared_.warnings));
        request.set("sourceReferences",
                    JSValue(JSValue::Array(first, first + static_cast<std::ptrdiff_t>(rows_.size()))));
        request.set("templateId", JSValue("meeting-brief"));
        request.set("templateVersion", JSValue(prepared_.templateVersion));
        if (prepared_.templateVersion == 3) request.set("outputKind", JSValue("intermediate"));
        request.set("phase", JSValue("extract"));
        request.set("outputKind", JSValue("intermediate"));
        // The finished request is measured once more here, and a chunk that does not fit throws
        // instead of being returned.
        chunks_.emplace_back(withinBudget(std::move(request), config_));
        texts_.clear();
        rows_.clear();
        named_.clear();
        size_ = overhead_;
    }

    const Input& prepared_;
    const Lines* lines_;
    const JSValue* config_;
    const MeetingBriefBudget& budget_;
    std::string chunkSystem_;
    std::string prefix_;
    std::string separator_;
    std::string suffix_;
    std::int64_t overhead_ = 0;
    std::int64_t separatorCost_ = 0;
    std::int64_t speakersCost_ = 0;
    std::unordered_map<std::string, std::int64_t> listingCosts_;

    std::vector<JSValue> chunks_;
    std::vector<std::string> texts_;
    std::vector<std::size_t> rows_;
    std::set<std::string, std::less<>> named_;
    std::int64_t size_ = 0;
};

}  // namespace

// A missing config or mode means manual. Any other value than the two known strings, including one
// that is not a string, is an error rather than a default.
bool isAutomatic(const JSValue* config) {
    const JSObject* object = JSValue::objectOf(config);
    const JSValue* mode = object ? object->get("outputBudgetMode") : nullptr;
    if (!mode) return false;
    if (const std::string* text = mode->string()) {
        if (*text == "automatic") return true;
        if (*text == "manual") return false;
    }
    throw GenerationProviderError("Choose automatic or manual output budgeting.");
}

// In manual mode the budget must fit as configured and is returned unchanged. In automatic mode
// the configured output is only a ceiling: the smaller reserve has to fit, and the answer then
// gets what is left of the window.
MeetingBriefBudget requestBudget(std::string_view system, std::string_view prompt, const JSValue* config) {
    const MeetingBriefBudget budget = MeetingBriefBudget::validate(config);
    if (!isAutomatic(config)) {
        budget.assertFits(system, prompt);
        return budget;
    }
    // The reserve is what must remain; the allowance is all that remains, capped.
    MeetingBriefBudget reserved = budget;
    reserved.maxOutputTokens = std::min(budget.maxOutputTokens, automaticReserveCap);
    reserved.assertFits(system, prompt);
    std::int64_t input = MeetingBriefBudget::inputBytes(system, prompt);
    if (budget.estimate == MeetingBriefBudget::InputEstimate::text)
        input = MeetingBriefBudget::estimatedTokens(system) + MeetingBriefBudget::estimatedTokens(prompt);
    MeetingBriefBudget result = budget;
    // Once the reserve fits, a window of 10000 with 7000 taken by input and overhead and a ceiling
    // of 8000 gives 3000. With only 1000 taken it gives the full 8000.
    result.maxOutputTokens = std::min(budget.contextWindowTokens - requestOverhead - input, budget.maxOutputTokens);
    return result;
}

// Throws when the request does not fit, in either mode. Only automatic mode writes the budget into
// the request, since there it differs from one request to the next.
JSObject withinBudget(JSObject request, const JSValue* config) {
    const MeetingBriefBudget budget =
        requestBudget(request.stringMemberOr("system", ""), request.stringMemberOr("prompt", ""), config);
    if (isAutomatic(config)) request.set("budget", budget.json());
    return request;
}

JSValue plan(const JSValue& transcript, const JSValue* title, const JSValue* config,
             const MeetingBriefOptions& options) {
    // Empty texts check the configuration itself before any transcript work is done.
    const MeetingBriefBudget budget = requestBudget("", "", config);
    const bool automatic = isAutomatic(config);
    const std::int64_t reserve =
        automatic ? std::min(budget.maxOutputTokens, automaticReserveCap) : budget.maxOutputTokens;

    // Passage lines carry no conversation spans and replace the JSON prompt.
    const bool json = !options.transcriptLines;
    std::optional<Lines> lined;
    // Created empty first, because prepareInput is handed its address. linedInput has to come
    // second, as it takes over the prepared input.
    if (options.transcriptLines) lined.emplace();
    Input prepared = detail::prepareInput(transcript, title, options, {json, json, lined ? &*lined : nullptr});
    if (lined) prepared = linedInput(std::move(prepared), *lined, options);

    JSValue::Array chunks;
    // The same sum as the walk's overhead, with the whole prompt in place of the passages. An
    // exact fit still goes out as one request.
    if (budget.contextWindowTokens >=
        budget.count(prepared.system) + budget.count(prepared.prompt) + requestOverhead + reserve) {
        chunks.emplace_back(withinBudget(prepared.json(), config));
    } else {
        // The walk reads prepared, lined and budget by reference, so none of them may be moved
        // from until it has returned.
        chunks = ChunkWalk(prepared, lined ? &*lined : nullptr, detail::promptOptions(options, 2, json), config, budget,
                           reserve)
                     .walk();
    }
    // Everything is built: the prepared parts move into the plan.
    JSObject input;
    input.set("system", JSValue(std::move(prepared.system)));
    input.set("prompt", JSValue(std::move(prepared.prompt)));
    // Members are set one by one: a braced list would copy each value.
    JSObject result;
    result.set("sourceReferences", JSValue(std::move(prepared.sourceReferences)));
    result.set("warnings", JSValue(std::move(prepared.warnings)));
    result.set("templateId", JSValue("meeting-brief"));
    result.set("templateVersion", JSValue(prepared.templateVersion));
    result.set("input", JSValue(std::move(input)));
    result.set("chunks", JSValue(std::move(chunks)));
    return JSValue(std::move(result));
}

// Proposes a larger output budget: twice the current one, at least 4096, but no more than half the
// window or 16384. An output of 1024 in a window of 32768 gives 4096, and 12000 in 200000 gives
// 16384. An output of 4096 in 8192 gives nothing, because half the window is no increase.
std::optional<std::int64_t> largerOutputBudget(const JSValue* maxOutputTokens, const JSValue* contextWindowTokens) {
    // Lets the shared validation judge the pair of values and turns its refusal into an empty
    // result, so a bad configuration yields no proposal instead of an error.
    const auto budgetOf = [&](JSValue output) -> std::optional<MeetingBriefBudget> {
        JSObject candidate;
        candidate.set("contextWindowTokens",
                      contextWindowTokens ? std::optional<JSValue>(*contextWindowTokens) : std::nullopt);
        candidate.set("maxOutputTokens", std::move(output));
        const JSValue value(std::move(candidate));
        try {
            return MeetingBriefBudget::validate(&value);
        } catch (const GenerationProviderError&) {
            return std::nullopt;
        }
    };
    const std::optional<MeetingBriefBudget> current = budgetOf(maxOutputTokens ? *maxOutputTokens : JSValue());
    if (!current) return std::nullopt;
    const std::int64_t candidate = std::min({std::max<std::int64_t>(2 * current->maxOutputTokens, 4096),
                                             current->contextWindowTokens / 2, std::int64_t{16384}});
    if (candidate <= current->maxOutputTokens) return std::nullopt;
    // The proposal must pass the same validation as a configured value before it is offered.
    if (!budgetOf(JSValue(candidate))) return std::nullopt;
    return candidate;
}

}  // namespace orvane::MeetingBriefPlanning
