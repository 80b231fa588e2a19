// The extraction plan of the on-device model: small requests, lighter
// passage forms and lighter option tiers when the richer ones do not fit.
#include <set>
#include <unordered_map>

#include "CoreDomain/Briefs/BriefValues.hpp"
#include "CoreDomain/Briefs/MeetingBriefPlanning.hpp"
#include "CoreDomain/Generation/GenerationProviderError.hpp"
#include "CoreJS/JSTruthy.hpp"

namespace orvane::MeetingBriefPlanning {

namespace {

// This text and the next one double as identifiers: isFitError compares them with the caught
// message to decide whether applePlan may try a lighter tier. Throw them through these constants,
// or the match is lost.
const char* const onePassageTooLarge =
    "One transcript passage exceeds the Apple request budget. No text was truncated or sent. Use another provider for "
    "this transcript.";
// The limit is spelled out in the text while the check reads maximumChunks, so the two have to
// change together.
const char* const tooManySections =
    "This transcript needs more than 64 Apple extraction sections. No text was truncated or sent. Use a shorter "
    "transcript or another provider.";

// One way to write a passage. labelsOmitted is true only when the richest form had speaker labels
// and this one has none.
struct Form {
    JSValue value;
    bool labelsOmitted = false;
};

// Tests presence, not truthiness: a member with an empty value still counts as a label.
bool holdsLabels(const JSValue& value) { return value["speaker"] || value["speakerStatus"] || value["speakerSpans"]; }

// Lists the forms from richest to lightest, and the caller takes the first that fits. A passage
// with a speaker and conversation spans gives three: the full one, one without times and spans,
// and one with only reference and text. Only the third has labelsOmitted set.
std::vector<Form> lighterForms(const JSValue& passage) {
    std::vector<Form> forms;
    const bool labelled = holdsLabels(passage);
    const auto add = [&](JSValue form) {
        const bool omitted = labelled && !holdsLabels(form);
        forms.push_back({std::move(form), omitted});
    };
    add(passage);
    if (passage.object() && passage["conversationSpans"]) {
        JSObject lighter = *passage.object();
        for (std::string_view key : {"startMs", "endMs", "conversationSpans"}) lighter.set(key, std::nullopt);
        add(JSValue(std::move(lighter)));
    }
    JSObject minimal;
    for (std::string_view key : {"reference", "text"}) {
        if (const JSValue* value = passage[key]) minimal.set(key, *value);
    }
    JSValue last = JSValue(std::move(minimal));
    // A passage that already consists of just reference and text would repeat itself here, so it
    // keeps a single form.
    if (!(last == forms.back().value)) add(std::move(last));
    return forms;
}

// Copies only what the prompt needs, to save room. Empty labels are left out, "corrected" travels
// only with a speaker status, and the times travel only with conversation spans.
JSValue applePassage(const JSValue& segment) {
    JSObject passage;
    for (std::string_view key : {"reference", "text"}) {
        if (const JSValue* value = segment[key]) passage.set(key, *value);
    }
    const auto copy = [&](std::string_view key) {
        if (const JSValue* value = segment[key]) passage.set(key, *value);
    };
    if (JSText::isTruthy(segment["speaker"])) copy("speaker");
    if (JSText::isTruthy(segment["speakerStatus"])) {
        copy("speakerStatus");
        copy("corrected");
    }
    if (JSText::isTruthy(segment["speakerSpans"])) copy("speakerSpans");
    if (JSText::isTruthy(segment["conversationSpans"])) {
        copy("startMs");
        copy("endMs");
        copy("conversationSpans");
    }
    return JSValue(std::move(passage));
}

// Carries a finished transcript line through the same section code as JSON passages.
// SectionMaker::prompt reads "line" and "speakers" back out, so these keys must match there.
JSValue linePassage(const JSValue* reference, const std::string& line, const std::vector<std::string>& speakers) {
    JSValue::Array ids(speakers.begin(), speakers.end());
    JSObject passage;
    passage.set("reference", reference ? std::optional<JSValue>(*reference) : std::nullopt);
    passage.set("line", JSValue(line));
    passage.set("speakers", JSValue(std::move(ids)));
    return JSValue(std::move(passage));
}

// Builds and measures section requests. It keeps references to the prepared input and the budget,
// and references_ points into prepared.sourceReferences, so both must outlive it and that list
// must not change meanwhile.
class SectionMaker {
public:
    SectionMaker(const Input& prepared, const Lines* lines, std::string system, const MeetingBriefBudget& budget)
        : prepared_(prepared), lines_(lines), system_(std::move(system)), budget_(budget) {
        for (const JSValue& reference : prepared.sourceReferences) {
            // When two references share an id, try_emplace keeps the first.
            if (const JSValue* id = reference["id"]; id && id->string())
                references_.try_emplace(*id->string(), &reference);
        }
    }

    std::string prompt(const std::vector<const JSValue*>& passages) const {
        if (lines_) {
            // Given its full size before the loop, so that no element moves while the rows are
            // built from it.
            std::vector<std::vector<std::string>> speakers(passages.size());
            std::vector<Lines::Row> rows;
            rows.reserve(passages.size());
            for (std::size_t i = 0; i < passages.size(); ++i) {
                for (const JSValue& id : JSValue::arrayOrEmpty((*passages[i])["speakers"])) {
                    if (id.string()) speakers[i].push_back(*id.string());
                }
                rows.push_back({JSValue::stringOr((*passages[i])["line"], ""), speakers[i]});
            }
            return lines_->prompt(rows);
        }
        JSValue::Array list;
        list.reserve(passages.size());
        for (const JSValue* passage : passages) list.push_back(*passage);
        // The head is copied for each prompt, so every section repeats the meeting metadata in
        // front of its own passages.
        JSObject whole = prepared_.head;
        whole.set("segments", JSValue(std::move(list)));
        return JSValue(std::move(whole)).compact();
    }

    // Cites only the references its passages name, once each and in passage order. A passage
    // without a reference, or with one that is not in the source list, adds no citation.
    JSObject make(const std::vector<const JSValue*>& passages) const {
        JSValue::Array cited;
        std::set<std::string, std::less<>> seen;
        for (const JSValue* passage : passages) {
            const std::string_view reference = passage->stringMemberOr("reference", "");
            if (!(*passage)["reference"] || !seen.emplace(reference).second) continue;
            if (auto found = references_.find(std::string(reference)); found != references_.end())
                cited.push_back(*found->second);
        }
        return JSObject{{"system", JSValue(system_)},
                        {"prompt", JSValue(prompt(passages))},
                        {"phase", JSValue("extract")},
                        {"outputKind", JSValue("intermediate")},
                        {"sourceReferences", JSValue(std::move(cited))},
                        {"warnings", JSValue(prepared_.warnings)},
                        {"templateId", JSValue("meeting-brief")},
                        {"templateVersion", JSValue(prepared_.templateVersion)},
                        {"budget", budget_.json()}};
    }

    // Measures the request exactly as it would be made, so a section that passes here has the same
    // prompt when it is closed.
    bool fits(const std::vector<const JSValue*>& passages) const { return detail::appleFits(make(passages), budget_); }

    const std::string& system() const { return system_; }

private:
    const Input& prepared_;
    const Lines* lines_;
    std::string system_;
    const MeetingBriefBudget& budget_;
    std::unordered_map<std::string, const JSValue*> references_;
};

// Only these two failures can be cured by lighter options. The budget, locale and metadata errors
// do not match and go straight to the caller.
bool isFitError(const GenerationProviderError& error) {
    return error.message() == onePassageTooLarge || error.message() == tooManySections;
}

}  // namespace

// Starts from the defaults and lets the config override them, then accepts only the on-device
// limits. An output of 700 passes, while 800 or a context window of 8192 is refused.
MeetingBriefBudget appleBudget(const JSValue* config) {
    JSObject merged{{"contextWindowTokens", JSValue(4096)}, {"maxOutputTokens", JSValue(512)}};
    if (const JSObject* object = JSValue::objectOf(config)) {
        for (auto [key, value] : object->entries()) merged.set(key, value);
    }
    const JSValue value(std::move(merged));
    const MeetingBriefBudget budget = MeetingBriefBudget::validate(&value);
    if (budget.contextWindowTokens != 4096 || budget.maxOutputTokens > 768)
        throw GenerationProviderError("Apple meeting briefs require the supported on-device budget.");
    return budget;
}

std::vector<JSValue> appleLighter(const JSValue& passage) {
    std::vector<JSValue> forms;
    for (Form& form : lighterForms(passage)) forms.push_back(std::move(form.value));
    return forms;
}

namespace detail {

// Two limits apply: the prompt's size in bytes, checked first because it is cheap, and the token
// budget. assertFits reports by throwing, which becomes false here; other exception types still
// pass through.
bool appleFits(const JSObject& request, const MeetingBriefBudget& budget) {
    const std::string_view prompt = request.stringMemberOr("prompt", "");
    if (prompt.size() > appleMaximumPromptBytes) return false;
    try {
        budget.assertFits(request.stringMemberOr("system", ""), prompt);
        return true;
    } catch (const GenerationProviderError&) {
        return false;
    }
}

// Makes one attempt with fixed options. It either returns a complete plan or throws, and applePlan
// decides from the error whether to try again.
AppleTierPlan applePlanTier(const JSValue& transcript, const JSValue* title, const JSValue* config,
                            const MeetingBriefOptions& options) {
    const MeetingBriefBudget budget = appleBudget(config);
    const Input prepared = prepareInput(transcript, title, options, {.conversation = true, .jsonPrompt = false});
    const JSValue* locale = prepared.head.get("locale");
    // The match is exact, so "en-GB" or a missing locale is refused as well.
    if (!locale || !locale->string() || *locale->string() != "en-US")
        throw GenerationProviderError("Apple meeting briefs currently require an English (US) transcript.");

    std::optional<Lines> lined;
    // Owns every form. The packing loop below keeps pointers into it, so it is filled completely
    // first and must not change afterwards.
    std::vector<std::vector<Form>> candidates;
    candidates.reserve(prepared.segments.size());
    if (options.transcriptLines) {
        lined = lines(prepared);
        for (std::size_t i = 0; i < prepared.segments.size(); ++i) {
            // Entries and segments are paired by index, one entry for each segment in the same
            // order.
            const Lines::Entry& entry = lined->entries[i];
            const JSValue* reference = prepared.segments[i]["reference"];
            std::vector<Form> forms{{linePassage(reference, entry.line, entry.speakers), false}};
            if (entry.plain) forms.push_back({linePassage(reference, *entry.plain, {}), true});
            candidates.push_back(std::move(forms));
        }
    } else {
        for (const JSValue& segment : prepared.segments) candidates.push_back(lighterForms(applePassage(segment)));
    }
    const SectionMaker maker(prepared, lined ? &*lined : nullptr, appleSystem(options.transcriptLines, options),
                             budget);

    // A passage of almost no length shows whether the system text and metadata alone fill the
    // budget. Without this check the failure would be blamed on the first real passage.
    const JSValue probe = options.transcriptLines ? JSValue::obj({{"reference", "S1"}, {"line", "S1 0:00 x"}})
                                                  : JSValue::obj({{"reference", "S1"}, {"text", "x"}});
    if (!maker.fits({&probe}))
        throw GenerationProviderError("The meeting metadata exceeds the Apple request budget. No text was sent.");

    std::vector<JSValue> sections;
    std::vector<const JSValue*> current;
    std::vector<const JSValue*> chosen;
    bool labelsOmitted = false;
    // Turns the open section into a request. With nothing open it does nothing, so the loop may
    // call it before the first passage has been placed. The limit is tested before adding, so
    // exactly maximumChunks sections are allowed.
    const auto close = [&] {
        if (current.empty()) return;
        if (sections.size() >= maximumChunks) throw GenerationProviderError(tooManySections);
        sections.emplace_back(maker.make(current));
        current.clear();
    };
    // Packs passages greedily in transcript order. Suppose A is open and B's richest form does not
    // fit beside it. If that form fits alone, A is closed and B starts a new section in full. If
    // only a lighter form fits alone, that form joins A when there is room and otherwise starts a
    // new section.
    for (const std::vector<Form>& forms : candidates) {
        current.push_back(&forms.front().value);
        if (maker.fits(current)) {
            chosen.push_back(&forms.front().value);
            continue;
        }
        current.pop_back();
        const Form* form = nullptr;
        // Each form is tried alone, so detail is given up only when the passage could not have it
        // even in a section of its own.
        for (const Form& candidate : forms) {
            if (maker.fits({&candidate.value})) {
                form = &candidate;
                break;
            }
        }
        if (!form) throw GenerationProviderError(onePassageTooLarge);
        bool joins = false;
        // The richest form has just failed beside the open section, so only a lighter one is worth
        // measuring again.
        if (form != &forms.front() && !current.empty()) {
            current.push_back(&form->value);
            joins = maker.fits(current);
            current.pop_back();
        }
        if (!joins) close();
        current.push_back(&form->value);
        chosen.push_back(&form->value);
        labelsOmitted = labelsOmitted || form->labelsOmitted;
    }
    close();
    // A single section already covers the whole transcript, so its output is the final one. An
    // empty transcript leaves the list empty and skips this.
    if (sections.size() == 1) sections.front().object()->set("outputKind", JSValue("final"));

    JSValue::Array warnings = prepared.warnings;
    if (labelsOmitted)
        warnings.emplace_back(
            "Apple read some passages without their speaker labels, because with them those passages were too long for "
            "it.");
    // The input prompt holds all passages in their chosen forms. It is not measured against the
    // budget and may be larger than any one section.
    JSObject plan{
        {"chunks", JSValue(std::move(sections))},
        {"sourceReferences", JSValue(prepared.sourceReferences)},
        {"warnings", JSValue(std::move(warnings))},
        {"templateId", JSValue("meeting-brief")},
        {"templateVersion", JSValue(prepared.templateVersion)},
        {"input", JSValue::obj({{"system", JSValue(maker.system())}, {"prompt", JSValue(maker.prompt(chosen))}})}};
    return {JSValue(std::move(plan)), labelsOmitted};
}

}  // namespace detail

// Tries up to three option tiers, from rich to light: as given, without conversation, and without
// both conversation and speaker context. Transcript lines drop conversation from the start, so
// they have at most two.
JSValue applePlan(const JSValue& transcript, const JSValue* title, const JSValue* config,
                  const MeetingBriefOptions& options) {
    std::vector<MeetingBriefOptions> tiers;
    MeetingBriefOptions first = options;
    if (options.transcriptLines) first.conversation.reset();
    tiers.push_back(first);
    if (first.conversation) {
        MeetingBriefOptions second = first;
        second.conversation.reset();
        tiers.push_back(std::move(second));
    }
    if (options.speakerContext && JSText::isTruthy(&*options.speakerContext)) {
        MeetingBriefOptions third = first;
        third.speakerContext.reset();
        third.conversation.reset();
        tiers.push_back(std::move(third));
    }

    // Holds a plan that fits but lost the labels of some passages, while the next tier is tried
    // for a better one.
    std::optional<JSValue> fallback;
    std::optional<JSValue> accepted;
    std::size_t acceptedTier = 0;
    for (std::size_t i = 0; i < tiers.size() && !accepted; ++i) {
        try {
            detail::AppleTierPlan tier = detail::applePlanTier(transcript, title, config, tiers[i]);
            const bool nextHasSpeakers =
                i + 1 < tiers.size() && tiers[i + 1].speakerContext && JSText::isTruthy(&*tiers[i + 1].speakerContext);
            // Dropping conversation may free enough room to keep the labels. This is worth trying
            // only if the next tier still has speakers; otherwise it would lose all labels instead
            // of some.
            if (tier.labelsOmitted && tiers[i].conversation && nextHasSpeakers) {
                fallback = std::move(tier.plan);
                continue;
            }
            accepted = std::move(tier.plan);
            acceptedTier = i;
        } catch (const GenerationProviderError& error) {
            if (!isFitError(error)) throw;
            // The saved plan wins over going on to the tier without any speakers.
            if (fallback) return std::move(*fallback);
            // After the last tier there is nothing lighter left, so its error reaches the caller.
            if (i + 1 == tiers.size()) throw;
        }
    }
    if (!accepted) return std::move(*fallback);
    // Tells the reader about the loss only when the caller did supply speakers and the accepted
    // tier went without them.
    if (!tiers[acceptedTier].speakerContext && options.speakerContext) {
        JSObject& plan = *accepted->object();
        JSValue::Array warnings = JSValue::arrayOrEmpty(plan.get("warnings"));
        warnings.emplace_back(
            "Apple read this meeting without speaker labels, because with them it was too long for Apple.");
        plan.set("warnings", JSValue(std::move(warnings)));
    }
    return std::move(*accepted);
}

}  // namespace orvane::MeetingBriefPlanning
