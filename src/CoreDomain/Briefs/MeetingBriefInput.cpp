// The prepared input of one brief: passages, source ids, speaker aliases and
// conversation spans.
#include <algorithm>
#include <unordered_map>

#include "CoreDomain/Briefs/BriefValues.hpp"
#include "CoreDomain/Briefs/MeetingBriefPlanning.hpp"
#include "CoreDomain/Generation/GenerationProviderError.hpp"
#include "CoreDomain/TranscriptComposition/TranscriptConversation.hpp"
#include "CoreDomain/TranscriptDocument/SpeakerAnnotationsInvalid.hpp"
#include "CoreDomain/Transcripts/SavedTranscript.hpp"
#include "CoreDomain/Transcripts/TranscriptDataError.hpp"
#include "CoreJS/JSSort.hpp"
#include "CoreJS/JSText.hpp"
#include "CoreJS/JSTruthy.hpp"

namespace orvane::MeetingBriefPlanning {

using BriefValues::arrayOr;
using BriefValues::textOr;

namespace {

[[noreturn]] void mismatch() { throw GenerationProviderError(BriefValues::contextMismatch); }

bool isTruthy(const JSValue* value) { return JSText::isTruthy(value); }



// Runs a step, mapping the transcript and annotation failures to the
// provider's failure; anything else passes through.
template <typename Step>
auto mapped(Step&& step) {
    try {
        return step();
    } catch (const TranscriptDataError& error) {
        throw GenerationProviderError(error.message());
    } catch (const SpeakerAnnotationsInvalid&) {
        throw GenerationProviderError("The speaker annotations do not match this transcript and audio analysis.");
    }
}

int textOrder(std::string_view a, std::string_view b) {
    if (JSText::lessByCodeUnits(a, b)) return -1;
    if (JSText::lessByCodeUnits(b, a)) return 1;
    return 0;
}

std::string aliasKey(const JSValue* speaker) {
    const JSValue* id = speaker ? (*speaker)["id"] : nullptr;
    return id ? id->compact() : "null";
}

JSValue aliased(const JSValue* speaker, const SpeakerAliases& aliases) {
    JSObject copy = speaker && speaker->object() ? *speaker->object() : JSObject();
    auto alias = aliases.find(aliasKey(speaker));
    if (alias == aliases.end()) {
        copy.set("id", std::nullopt);
    } else {
        copy.set("id", JSValue(alias->second));
    }
    return JSValue(std::move(copy));
}

bool highSurrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool lowSurrogate(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

bool splitsPair(const std::u16string& units, std::int64_t at) {
    if (at <= 0 || at >= static_cast<std::int64_t>(units.size())) return false;
    return highSurrogate(units[at - 1]) && lowSurrogate(units[at]);
}

// The conversation spans of the kept passages, by passage key.
std::unordered_map<std::string, JSValue::Array> conversationSpans(const std::vector<const JSValue*>& kept,
                                                                  const MeetingBriefOptions::Conversation& conversation) {
    std::vector<SpeakerSegment> segments;
    segments.reserve(kept.size());
    for (const JSValue* passage : kept) segments.push_back(SpeakerSegment::parse(*passage));
    const auto* annotations = conversation.annotations ? &*conversation.annotations : nullptr;
    const auto parts = TranscriptConversation::parts(segments, annotations);
    const TranscriptConversation::Result result = TranscriptConversation::assemble(parts, conversation.intervals);

    std::unordered_map<std::string, std::string> references;
    for (std::size_t i = 0; i < result.turns.size(); ++i)
        references.insert_or_assign(result.turns[i]->id, "T" + std::to_string(i + 1));

    std::unordered_map<std::string, JSValue::Array> spans;
    for (const ConversationTurnRef& turn : result.turns) {
        for (const ConversationPartRef& part : turn->parts) {
            const JSValue source(part->source);
            const JSValue segmentId(part->segmentId);
            JSObject span{{"textRange", JSValue::obj({{"start", JSValue(part->start)}, {"end", JSValue(part->end)}})},
                          {"startMs", JSValue(part->startMs)},
                          {"endMs", JSValue(part->endMs)}};
            if (part->timingOrigin) span.set("timingOrigin", JSValue(*part->timingOrigin));
            if (auto reference = references.find(turn->id); reference != references.end())
                span.set("turnId", JSValue(reference->second));
            span.set("role", JSValue(turn->role));
            if (turn->asideOf) {
                if (auto host = references.find(*turn->asideOf); host != references.end())
                    span.set("asideOf", JSValue(host->second));
            }
            spans[segmentKey(&source, &segmentId)].emplace_back(std::move(span));
        }
    }
    return spans;
}

}  // namespace

JSObject Input::json() const {
    JSObject object{{"system", JSValue(system)},
                    {"prompt", JSValue(prompt)},
                    {"warnings", JSValue(warnings)},
                    {"sourceReferences", JSValue(sourceReferences)},
                    {"templateId", JSValue("meeting-brief")},
                    {"templateVersion", JSValue(templateVersion)}};
    if (templateVersion == 3) object.set("outputKind", JSValue("final"));
    return object;
}

Input prepareInput(const JSValue& transcript, const JSValue* title, const MeetingBriefOptions& options) {
    const JSValue parsed = mapped([&] { return SavedTranscript::parse(transcript); });
    if (!JSText::isBounded(title, 200, true)) throw GenerationProviderError("Choose a valid meeting title.");

    const JSValue::Array& all = arrayOr(parsed["segments"]);
    std::vector<const JSValue*> kept;
    bool drafts = false;
    for (const JSValue& segment : all) {
        const JSValue* isFinal = segment["isFinal"];
        const bool final = isFinal && isFinal->boolean().value_or(false);
        if (!final) {
            drafts = true;
            continue;
        }
        if (!JSText::trimView(textOr(segment["text"])).empty()) kept.push_back(&segment);
    }
    std::stable_sort(kept.begin(), kept.end(), [](const JSValue* a, const JSValue* b) {
        return jsOr((*a)["startMs"]->number().value_or(0) - (*b)["startMs"]->number().value_or(0),
                    textOrder(textOr((*a)["source"]), textOr((*b)["source"])),
                    textOrder(textOr((*a)["id"]), textOr((*b)["id"]))) < 0;
    });
    if (kept.empty()) throw GenerationProviderError("The saved transcript has no finalized speech to summarize.");

    Input input;
    input.templateVersion = options.templateVersion;
    input.warnings = {JSValue("Microphone and system audio identify capture sources, not individual speakers."),
                      JSValue("Generated notes can contain mistakes. Check their transcript references before acting.")};
    if (const JSValue* status = parsed["status"]; status && status->string() && *status->string() == "incomplete")
        input.warnings.emplace_back("The source transcript is incomplete; some conversation may be missing.");
    if (drafts) input.warnings.emplace_back("Provisional transcript drafts were omitted.");

    // The speaker-context passages by passage key (the last wins), keys in
    // order of first appearance, and the aliases of their speakers.
    std::vector<std::string> contextKeys;
    std::unordered_map<std::string, const JSValue*> contextPassages;
    SpeakerAliases aliases;
    const bool withSpeakers = options.speakerContext && isTruthy(&*options.speakerContext);
    if (withSpeakers) {
        for (const JSValue& element : arrayOr((*options.speakerContext)["passages"])) {
            std::string key = segmentKey(element["source"], element["segmentId"]);
            auto [at, added] = contextPassages.insert_or_assign(key, &element);
            if (added) contextKeys.push_back(std::move(key));
        }
        const auto alias = [&](const JSValue* speaker) {
            if (!isTruthy(speaker)) return;
            std::string key = aliasKey(speaker->object() ? speaker : nullptr);
            if (!aliases.contains(key)) {
                std::string name = "P" + std::to_string(aliases.size() + 1);
                aliases.emplace(std::move(key), std::move(name));
            }
        };
        for (const std::string& key : contextKeys) {
            const JSValue& element = *contextPassages.at(key);
            alias(element["speaker"]);
            if (const JSValue::Array* spans = element["spans"] ? element["spans"]->array() : nullptr) {
                for (const JSValue& span : *spans) alias(span["speaker"]);
            }
        }
    }

    std::unordered_map<std::string, JSValue::Array> conversation;
    if (options.conversation) conversation = mapped([&] { return conversationSpans(kept, *options.conversation); });

    input.segments.reserve(kept.size());
    input.sourceReferences.reserve(kept.size());
    for (std::size_t n = 0; n < kept.size(); ++n) {
        const JSValue& passage = *kept[n];
        const std::string reference = "S" + std::to_string(n + 1);
        JSObject sourceReference{{"id", JSValue(reference)}};
        sourceReference.set("segmentId", passage["id"] ? std::optional<JSValue>(*passage["id"]) : std::nullopt);
        sourceReference.set("source", passage["source"] ? std::optional<JSValue>(*passage["source"]) : std::nullopt);
        sourceReference.set("startMs", passage["startMs"] ? std::optional<JSValue>(*passage["startMs"]) : std::nullopt);
        sourceReference.set("endMs", passage["endMs"] ? std::optional<JSValue>(*passage["endMs"]) : std::nullopt);
        input.sourceReferences.emplace_back(std::move(sourceReference));

        JSObject prepared{{"reference", JSValue(reference)}};
        for (std::string_view member : {"source", "startMs", "endMs", "text"}) {
            if (const JSValue* value = passage[member]) prepared.set(member, *value);
        }
        const std::string key = segmentKey(passage["source"], passage["id"]);
        if (auto spans = conversation.find(key); spans != conversation.end())
            prepared.set("conversationSpans", JSValue(std::move(spans->second)));
        if (auto found = contextPassages.find(key); found != contextPassages.end()) {
            const JSValue& p = *found->second;
            const auto sameTime = [&](std::string_view member) {
                const JSValue* a = p[member];
                const JSValue* b = passage[member];
                return a && b ? *a == *b : !a && !b;
            };
            if (!sameTime("startMs") || !sameTime("endMs")) mismatch();
            if (const JSValue* status = p["status"]) prepared.set("speakerStatus", *status);
            if (const JSValue* corrected = p["corrected"]) prepared.set("corrected", *corrected);
            if (isTruthy(p["speaker"])) prepared.set("speaker", aliased(p["speaker"], aliases));
            if (isTruthy(p["spans"])) prepared.set("speakerSpans", JSValue(speakerSpans(passage, p, aliases)));
        }
        input.segments.emplace_back(std::move(prepared));
    }

    input.head.set("title", JSValue(JSText::trim(*title->string())));
    if (const JSValue* locale = parsed["locale"]) input.head.set("locale", *locale);
    if (const JSValue* status = parsed["status"]) input.head.set("transcriptStatus", *status);
    if (options.conversation) input.head.set("conversationGroupingVersion", JSValue(TranscriptConversation::version));
    input.system = system(options.templateVersion, options);
    JSObject whole = input.head;
    whole.set("segments", JSValue(input.segments));
    input.prompt = JSValue(std::move(whole)).compact();
    return input;
}

JSValue::Array speakerSpans(const JSValue& passage, const JSValue& p, const SpeakerAliases& aliases) {
    const JSValue* status = p["status"];
    const JSValue::Array* spans = p["spans"] ? p["spans"]->array() : nullptr;
    if (isTruthy(p["corrected"]) || (status && status->string() && *status->string() == "known") ||
        isTruthy(p["speaker"]) || !spans || spans->empty())
        mismatch();
    const std::u16string units = JSText::units(textOr(passage["text"]));
    const std::int64_t length = static_cast<std::int64_t>(units.size());
    const std::optional<double> passageStart = passage["startMs"] ? passage["startMs"]->number() : std::nullopt;
    const std::optional<double> passageEnd = passage["endMs"] ? passage["endMs"]->number() : std::nullopt;
    std::int64_t cursor = 0;
    JSValue::Array result;
    for (const JSValue& span : *spans) {
        const JSValue* range = span["textRange"];
        const std::optional<std::int64_t> start = integer(range ? (*range)["start"] : nullptr);
        const std::optional<std::int64_t> end = integer(range ? (*range)["end"] : nullptr);
        if (!start || !end || *start != cursor || *start >= *end || *end > length) mismatch();
        if (splitsPair(units, *start) || splitsPair(units, *end)) mismatch();
        const std::optional<double> startMs = span["startMs"] ? span["startMs"]->number() : std::nullopt;
        const std::optional<double> endMs = span["endMs"] ? span["endMs"]->number() : std::nullopt;
        if (!startMs || !endMs || !passageStart || !passageEnd || !(*passageStart <= *startMs) ||
            !(*startMs < *endMs) || !(*endMs <= *passageEnd))
            mismatch();
        const std::string_view spanStatus = textOr(span["status"]);
        if (spanStatus != "known" && spanStatus != "unknown" && spanStatus != "overlap") mismatch();
        const bool known = spanStatus == "known";
        if (known != isTruthy(span["speaker"])) mismatch();
        JSObject prompt{{"textRange", JSValue::obj({{"start", JSValue(*start)}, {"end", JSValue(*end)}})},
                        {"text", JSValue(JSText::slice(units, *start, *end))},
                        {"speakerStatus", JSValue(spanStatus)}};
        if (known) prompt.set("speaker", aliased(span["speaker"], aliases));
        result.emplace_back(std::move(prompt));
        cursor = *end;
    }
    if (cursor != length) mismatch();
    return result;
}

}  // namespace orvane::MeetingBriefPlanning
