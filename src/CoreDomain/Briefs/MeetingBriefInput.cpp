// The prepared input of one brief: passages, source ids, speaker aliases and
// conversation spans.
#include <algorithm>
#include <array>
#include <unordered_map>

#include "CoreDomain/Briefs/BriefValues.hpp"
#include "CoreDomain/Briefs/MeetingBriefPlanning.hpp"
#include "CoreDomain/Generation/GenerationProviderError.hpp"
#include "CoreDomain/TranscriptConversation/TranscriptConversation.hpp"
#include "CoreDomain/SpeakerAttribution/SpeakerAnnotationsInvalid.hpp"
#include "CoreDomain/Transcripts/SavedTranscript.hpp"
#include "CoreDomain/Transcripts/TranscriptDataError.hpp"
#include "CoreJS/JSSort.hpp"
#include "CoreJS/JSText.hpp"
#include "CoreJS/JSTruthy.hpp"

namespace orvane::MeetingBriefPlanning {

namespace {

// Used where the speaker context disagrees with the transcript. Because it is marked noreturn,
// code after a failed check may read the optionals and pointers that the check covered.
[[noreturn]] void mismatch() { throw GenerationProviderError(BriefValues::contextMismatch); }

bool isTruthy(const JSValue* value) { return JSText::isTruthy(value); }

// Runs a step, mapping the transcript and annotation failures to the
// provider's failure; anything else passes through.
template <typename Step>
auto mapped(Step&& step) {
    // Only these two failure types are translated. A GenerationProviderError raised inside the
    // step, such as one from mismatch(), leaves unchanged.
    try {
        return step();
    } catch (const TranscriptDataError& error) {
        throw GenerationProviderError(error.message());
    } catch (const SpeakerAnnotationsInvalid&) {
        throw GenerationProviderError("The speaker annotations do not match this transcript and audio analysis.");
    }
}

// Builds a three-way result from two less-than tests, with 0 when neither text comes first. The
// zero matters to keptPassages, which moves on to the next sort key only on a tie.
int textOrder(std::string_view a, std::string_view b) {
    if (JSText::lessByCodeUnits(a, b)) return -1;
    if (JSText::lessByCodeUnits(b, a)) return 1;
    return 0;
}

// Printable ASCII other than quote and backslash prints as itself.
bool printsPlain(std::string_view text) {
    // The bytes of a multi-byte UTF-8 character fail this test on either kind of platform: where
    // char is signed they are negative and so below 0x20, and where it is unsigned they are above
    // 0x7E. Empty text passes.
    for (const char c : text) {
        if (c < 0x20 || c > 0x7E || c == '"' || c == '\\') return false;
    }
    return true;
}

// The key is the id as JSON text, so ids of different types stay apart: the string "7" gives a key
// with quotes around it and the number 7 gives one without. A missing speaker and a speaker
// without an id both give null, unquoted, and so share one alias. readSpeakerContext and aliased
// must both build keys here, or the lookup would miss.
std::string aliasKey(const JSValue* speaker) {
    const JSValue* id = speaker ? (*speaker)["id"] : nullptr;
    if (!id) return "null";
    if (const std::string* text = id->string(); text && printsPlain(*text)) {
        std::string key;
        key.reserve(text->size() + 2);
        ((key += '"') += *text) += '"';
        return key;
    }
    return id->compact();
}

// Replaces the speaker's id with its alias and keeps the other members as they are. A speaker that
// is not an object starts from an empty one.
JSValue aliased(const JSValue* speaker, const SpeakerAliases& aliases) {
    JSObject copy = speaker && speaker->object() ? *speaker->object() : JSObject();
    auto alias = aliases.find(aliasKey(speaker));
    // An aliased "id" takes the place of the present one: the copy keeps
    // sharing the speaker's key list instead of getting its own.
    if (alias != aliases.end()) {
        // The loop finds nothing when the speaker has no "id" member. Such a speaker can still
        // have an alias, under the key null, and then gets its id from the set call at the end.
        const std::vector<std::string>& keys = copy.keys();
        for (std::size_t i = 0; i < keys.size(); ++i) {
            if (keys[i] == "id") {
                copy.valueAt(i) = JSValue(alias->second);
                return JSValue(std::move(copy));
            }
        }
    }
    if (alias == aliases.end()) {
        copy.set("id", std::nullopt);
    } else {
        copy.set("id", JSValue(alias->second));
    }
    return JSValue(std::move(copy));
}

// A member of a copy of a template object, by its position in the
// template's key list.
JSValue& member(JSObject& object, std::size_t position) { return object.valueAt(position); }

// The second hash is mixed with shifted bits of the first, so swapping source and id normally
// gives another value. A collision costs time only, because the map still compares the texts
// themselves.
struct TextPairHash {
    std::size_t operator()(const std::pair<std::string_view, std::string_view>& pair) const noexcept {
        const std::size_t first = std::hash<std::string_view>{}(pair.first);
        return first ^
               (std::hash<std::string_view>{}(pair.second) + 0x9e3779b97f4a7c15ULL + (first << 6) + (first >> 2));
    }
};

bool highSurrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool lowSurrogate(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Tells whether a cut before unit `at` would part the two halves of one character. In the text a😀b
// the units are a, D83D, DE00 and b: a cut at 2 splits the pair, while cuts at 1 and 3 do not. The
// first test also keeps both indexes in range, and a cut at either end of the text splits nothing.
bool splitsPair(const std::u16string& units, std::int64_t at) {
    if (at <= 0 || at >= static_cast<std::int64_t>(units.size())) return false;
    return highSurrogate(units[at - 1]) && lowSurrogate(units[at]);
}

// The conversation spans of the kept passages, by passage key.
std::unordered_map<std::string, JSValue::Array> conversationSpans(
    const std::vector<const JSValue*>& kept, const MeetingBriefOptions::Conversation& conversation) {
    // The kept passages are parsed again as speaker segments, and that parse, like the grouping
    // after it, can fail on bad annotations. The caller therefore runs this function inside
    // mapped().
    std::vector<SpeakerSegment> segments;
    segments.reserve(kept.size());
    for (const JSValue* passage : kept) segments.push_back(SpeakerSegment::parse(*passage));
    const auto* annotations = conversation.annotations ? &*conversation.annotations : nullptr;
    const auto parts = TranscriptConversation::parts(segments, annotations);
    const TranscriptConversation::Result result = TranscriptConversation::assemble(parts, conversation.intervals);

    // Turns are numbered T1, T2 and so on in a pass of their own. An aside may name a host turn
    // that stands later in the list, and a single pass would not yet have a number for it.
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
            // Spans are filed under the passage they came from, in turn order, so a passage shared
            // by two turns collects a span from both. passageExtras looks them up with the same
            // segmentKey call on source and id.
            spans[segmentKey(&source, &segmentId)].emplace_back(std::move(span));
        }
    }
    return spans;
}

// The members of every kept passage, read once. The parse guarantees
// each segment's "id", "source" and "text" strings and finite times.
struct Kept {
    // The pointers lead into the parsed transcript. They hold only while that value lives and its
    // segment array is neither resized nor reordered, which is why sorting is done on these
    // records and not on the segments.
    JSValue* segment;
    const JSValue* id;
    const JSValue* source;
    const JSValue* startMs;
    const JSValue* endMs;
    JSValue* text;
    // The start time as a plain number, kept for sorting; it is 0 when startMs is absent or not a
    // number.
    double start;
};

// The final passages with text, in time order; `drafts` says whether any
// draft was left out.
std::vector<Kept> keptPassages(JSValue& parsed, bool& drafts) {
    // Nothing is checked for null here: the function relies on a value that SavedTranscript::parse
    // returned, with an array under "segments".
    JSValue::Array* all = parsed.object()->get("segments")->array();
    std::vector<Kept> kept;
    kept.reserve(all->size());
    drafts = false;
    BriefValues::MemberReader<6> segmentMembers({"isFinal", "text", "startMs", "id", "source", "endMs"});
    for (JSValue& segment : *all) {
        // Its text moves out later: taken for writing first, so that the
        // segment's members are this call's own (the parse may share them
        // with the caller's transcript) and the members read below are those.
        JSValue* text = segment.object()->get("text");
        const auto [isFinal, textMember, startMs, id, source, endMs] = segmentMembers.read(*segment.object());
        // A missing or non-boolean isFinal counts as false, so such a passage is treated as a
        // draft.
        const bool final = isFinal && isFinal->boolean().value_or(false);
        if (!final) {
            drafts = true;
            continue;
        }
        // A final passage with blank text is dropped without setting `drafts`, so it does not
        // cause the warning about omitted drafts.
        if (BriefValues::isBlank(JSValue::stringOr(textMember, ""))) continue;
        kept.push_back({&segment, id, source, startMs, endMs, text, startMs ? startMs->number().value_or(0) : 0});
    }
    // Orders by start time, then source, then id, which makes the S numbers independent of the
    // order in the saved file unless all three are equal. Two passages starting at 1000 are thus
    // placed by their sources, and by their ids if the sources match too. Equal passages compare
    // as not less, as the sort requires.
    const auto before = [](const Kept& a, const Kept& b) {
        if (a.start != b.start) return a.start < b.start;
        return jsOr(textOrder(JSValue::stringOr(a.source, ""), JSValue::stringOr(b.source, "")),
                    textOrder(JSValue::stringOr(a.id, ""), JSValue::stringOr(b.id, ""))) < 0;
    };
    // Saved passages mostly come in order already; a stable sort keeps them so.
    if (!std::is_sorted(kept.begin(), kept.end(), before)) std::stable_sort(kept.begin(), kept.end(), before);
    if (kept.empty()) throw GenerationProviderError("The saved transcript has no finalized speech to summarize.");
    return kept;
}

// The last context passage of each passage key, in order of the key's
// first appearance, and the aliases of their speakers.
struct SpeakerContext {
    // Both the pointers here and the string views in textPositions borrow from the speaker context
    // passed to readSpeakerContext, so that value must outlive this struct.
    std::vector<const JSValue*> passages;
    SpeakerAliases aliases;
    // Two strings give the same key exactly when their bytes match, and never
    // the key of a pair with any other kind of member. Kept passages have
    // string sources and ids, so only these keys can match one.
    std::unordered_map<std::pair<std::string_view, std::string_view>, std::size_t, TextPairHash> textPositions;
};

// Works in two passes: the first settles which passage stands for each key, the second names the
// speakers. A speaker who appears only in a replaced passage therefore gets no alias and uses up
// no number.
void readSpeakerContext(SpeakerContext& context, const JSValue& speakerContext) {
    std::vector<const JSValue*>& contextPassages = context.passages;
    const JSValue::Array& elements = JSValue::arrayOrEmpty(speakerContext["passages"]);
    std::unordered_map<std::string, std::size_t> positions;
    context.textPositions.reserve(elements.size());
    contextPassages.reserve(elements.size());
    for (const JSValue& element : elements) {
        const JSValue* source = element["source"];
        const JSValue* segmentId = element["segmentId"];
        // Gives the passage's place in contextPassages and whether its key is new. With passages
        // A, B and a second A, the first two take places 0 and 1; the last finds place 0 and
        // overwrites it, leaving the second A followed by B. Both maps hold indexes into the same
        // list, so each new entry must be followed by the push_back below.
        const auto [position, added] = [&]() -> std::pair<std::size_t, bool> {
            if (source && source->string() && segmentId && segmentId->string()) {
                auto [at, fresh] = context.textPositions.try_emplace({*source->string(), *segmentId->string()},
                                                                     contextPassages.size());
                return {at->second, fresh};
            }
            auto [at, fresh] = positions.try_emplace(segmentKey(source, segmentId), contextPassages.size());
            return {at->second, fresh};
        }();
        if (added) {
            contextPassages.push_back(&element);
        } else {
            contextPassages[position] = &element;
        }
    }
    SpeakerAliases& aliases = context.aliases;
    // Names run P1, P2 and so on in the order speakers are first met, and a known key keeps its
    // name. A truthy speaker that is not an object falls under the key null. A falsy one is
    // ignored.
    const auto alias = [&](const JSValue* speaker) {
        if (!isTruthy(speaker)) return;
        std::string key = aliasKey(speaker->object() ? speaker : nullptr);
        if (!aliases.contains(key)) {
            std::string name = "P" + std::to_string(aliases.size() + 1);
            aliases.emplace(std::move(key), std::move(name));
        }
    };
    for (const JSValue* element : contextPassages) {
        alias((*element)["speaker"]);
        if (const JSValue::Array* spans = element->arrayMember("spans")) {
            for (const JSValue& span : *spans) alias(span["speaker"]);
        }
    }
}

// The order is shared by several places: the indexes into Extras in passageExtras, the bits in
// PassageShapes, the positions filled by preparedPassage and the extra(n) calls in prepareInput.
// Moving a name means changing those indexes with it.
constexpr std::array<std::string_view, 5> optionalMembers{"conversationSpans", "speakerStatus", "corrected", "speaker",
                                                          "speakerSpans"};
using Extras = std::array<std::optional<JSValue>, optionalMembers.size()>;

// A passage's conversation spans and speaker members, where it has them.
Extras passageExtras(const Kept& passage, std::unordered_map<std::string, JSValue::Array>& conversation,
                     const SpeakerContext& context) {
    Extras extras;
    if (!conversation.empty()) {
        // The spans are moved out, leaving an emptied array in the map, so a passage's entry is
        // meant to be taken once. The loop in prepareInput asks once per passage.
        if (auto spans = conversation.find(segmentKey(passage.source, passage.id)); spans != conversation.end())
            extras[0] = JSValue(std::move(spans->second));
    }
    if (!context.textPositions.empty()) {
        const std::pair<std::string_view, std::string_view> key(*passage.source->string(), *passage.id->string());
        if (auto found = context.textPositions.find(key); found != context.textPositions.end()) {
            const JSValue& p = *context.passages[found->second];
            // Two absent times agree, but a time present on one side only is a mismatch. The check
            // ensures that the speaker data was made for this very passage and not for another
            // version under the same id.
            const auto sameTime = [&](std::string_view member, const JSValue* b) {
                const JSValue* a = p[member];
                return a && b ? *a == *b : !a && !b;
            };
            if (!sameTime("startMs", passage.startMs) || !sameTime("endMs", passage.endMs)) mismatch();
            if (const JSValue* status = p["status"]) extras[1] = *status;
            if (const JSValue* corrected = p["corrected"]) extras[2] = *corrected;
            if (const JSValue* speaker = p["speaker"]; isTruthy(speaker)) extras[3] = aliased(speaker, context.aliases);
            // speakerSpans reads the passage's text from the parsed segment. It must therefore run
            // before preparedPassage moves that text away.
            if (isTruthy(p["spans"])) extras[4] = JSValue(speakerSpans(*passage.segment, p, context.aliases));
        }
    }
    return extras;
}

// Every passage with the same optional members has the same keys: copies of
// one object share its key list.
class PassageShapes {
public:
    // Bit i of `present` stands for optionalMembers[i]. A passage with "corrected" and "speaker"
    // has bits 2 and 3, so its mask is 4 + 8 = 12, and its shape holds the five fixed members
    // followed by those two. A shape is built on first use and then reused; callers copy it before
    // filling in values.
    const JSObject& of(unsigned present) {
        std::optional<JSObject>& shape = shapes_[present];
        if (!shape) {
            shape.emplace(JSObject{{"reference", JSValue()},
                                   {"source", JSValue()},
                                   {"startMs", JSValue()},
                                   {"endMs", JSValue()},
                                   {"text", JSValue()}});
            for (std::size_t i = 0; i < optionalMembers.size(); ++i) {
                if (present & (1u << i)) shape->set(optionalMembers[i], JSValue());
            }
        }
        return *shape;
    }

private:
    // One slot for each combination of the five optional members, 32 in total.
    std::array<std::optional<JSObject>, 1u << optionalMembers.size()> shapes_;
};

JSObject preparedPassage(const Kept& passage, const JSValue& reference, Extras& extras, PassageShapes& shapes) {
    unsigned present = 0;
    for (std::size_t i = 0; i < extras.size(); ++i) {
        if (extras[i]) present |= 1u << i;
    }

    JSObject prepared = shapes.of(present);
    member(prepared, 0) = reference;
    member(prepared, 1) = *passage.source;
    member(prepared, 2) = *passage.startMs;
    member(prepared, 3) = *passage.endMs;
    // Positions 0 to 4 are the fixed members, and the extras follow in the order the shape added
    // them. Only present extras advance the position, so with "corrected" and "speaker" they land
    // at 5 and 6.
    std::size_t position = 5;
    for (std::optional<JSValue>& extra : extras) {
        if (extra) member(prepared, position++) = std::move(*extra);
    }
    // The parsed transcript is this call's own: its text moves over.
    member(prepared, 4) = std::move(*passage.text);
    return prepared;
}

// The head with the passages as its last member, printed in place rather
// than through a copy of every passage.
std::string jsonPrompt(const JSObject& head, const JSValue::Array& segments) {
    // The closing brace is cut off and the array is appended as one more member, turning
    // {"title":"Sync"} into {"title":"Sync","segments":[...]}. The leading comma requires a head
    // with at least one member, which holds because prepareInput sets the title first.
    std::string prompt = JSValue(head).compact();
    prompt.pop_back();
    prompt += ",\"segments\":[";
    for (std::size_t i = 0; i < segments.size(); ++i) {
        if (i) prompt += ',';
        segments[i].writeCompact(prompt);
    }
    prompt += "]}";
    return prompt;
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
    return detail::prepareInput(transcript, title, options, {});
}

namespace detail {

MeetingBriefOptions promptOptions(const MeetingBriefOptions& options, int templateVersion, bool conversation) {
    // The prompt texts read only whether a truthy speaker context and a
    // conversation are given, so neither is copied.
    MeetingBriefOptions light{templateVersion, options.transcriptLines, std::nullopt, std::nullopt};
    if (options.speakerContext && isTruthy(&*options.speakerContext)) light.speakerContext = JSValue(true);
    if (conversation && options.conversation) light.conversation.emplace();
    return light;
}

// Checks the input, fixes the order of the passages, then builds either passage objects or text
// lines from them. `parsed` owns what the Kept records point to, so it has to live until the end.
// When lines are asked for, the texts stay in `parsed` and input.segments stays empty; otherwise
// each text moves into its passage object.
Input prepareInput(const JSValue& transcript, const JSValue* title, const MeetingBriefOptions& options,
                   PreparedParts parts) {
    JSValue parsed = mapped([&] { return SavedTranscript::parse(transcript); });
    // Trimming the title further down dereferences its string without another test and relies on
    // this check.
    if (!JSText::isBounded(title, 200, true)) throw GenerationProviderError("Choose a valid meeting title.");
    const MeetingBriefOptions::Conversation* conversationOptions =
        parts.conversation && options.conversation ? &*options.conversation : nullptr;

    bool drafts = false;
    const std::vector<Kept> kept = keptPassages(parsed, drafts);

    Input input;
    input.templateVersion = options.templateVersion;
    input.warnings = {
        JSValue("Microphone and system audio identify capture sources, not individual speakers."),
        JSValue("Generated notes can contain mistakes. Check their transcript references before acting.")};
    if (const JSValue* status = parsed["status"]; status && status->string() && *status->string() == "incomplete")
        input.warnings.emplace_back("The source transcript is incomplete; some conversation may be missing.");
    if (drafts) input.warnings.emplace_back("Provisional transcript drafts were omitted.");

    SpeakerContext context;
    const bool withSpeakers = options.speakerContext && isTruthy(&*options.speakerContext);
    if (withSpeakers) readSpeakerContext(context, *options.speakerContext);

    std::unordered_map<std::string, JSValue::Array> conversation;
    if (conversationOptions) {
        std::vector<const JSValue*> passages;
        passages.reserve(kept.size());
        for (const Kept& passage : kept) passages.push_back(passage.segment);
        conversation = mapped([&] { return conversationSpans(passages, *conversationOptions); });
    }

    // Every reference has the same keys: copies of one object share its key list.
    const JSObject referenceShape{{"id", JSValue()},
                                  {"segmentId", JSValue()},
                                  {"source", JSValue()},
                                  {"startMs", JSValue()},
                                  {"endMs", JSValue()}};
    PassageShapes passageShapes;
    // Passage lines read the passages' members where they are, so no
    // passage object is built for them.
    // Only passages with speaker members keep theirs, by passage position.
    constexpr std::size_t noExtras = static_cast<std::size_t>(-1);
    std::vector<Extras> lineExtras;
    std::vector<std::size_t> lineExtrasAt;
    if (parts.lines) {
        lineExtras.reserve(context.textPositions.size());
        lineExtrasAt.assign(kept.size(), noExtras);
    } else {
        input.segments.reserve(kept.size());
    }
    input.sourceReferences.reserve(kept.size());
    for (std::size_t n = 0; n < kept.size(); ++n) {
        const Kept& passage = kept[n];
        // References S1, S2 and so on follow the sorted order. The same index n ties together
        // kept, lineExtrasAt and sourceReferences, so no passage may be skipped inside this loop.
        JSValue reference("S" + std::to_string(n + 1));
        Extras extras = passageExtras(passage, conversation, context);
        if (parts.lines) {
            if (std::any_of(extras.begin(), extras.end(), [](const auto& extra) { return extra.has_value(); })) {
                lineExtrasAt[n] = lineExtras.size();
                lineExtras.push_back(std::move(extras));
            }
        } else {
            input.segments.emplace_back(preparedPassage(passage, reference, extras, passageShapes));
        }

        JSObject sourceReference = referenceShape;
        // This is the last use of the reference, so it can be moved. preparedPassage has already
        // taken its copy by then.
        member(sourceReference, 0) = std::move(reference);
        member(sourceReference, 1) = *passage.id;
        member(sourceReference, 2) = *passage.source;
        member(sourceReference, 3) = *passage.startMs;
        member(sourceReference, 4) = *passage.endMs;
        input.sourceReferences.emplace_back(std::move(sourceReference));
    }

    input.head.set("title", JSValue(JSText::trim(*title->string())));
    if (const JSValue* locale = parsed["locale"]) input.head.set("locale", *locale);
    if (const JSValue* status = parsed["status"]) input.head.set("transcriptStatus", *status);
    if (conversationOptions) input.head.set("conversationGroupingVersion", JSValue(TranscriptConversation::version));
    if (parts.lines) {
        // These records hold pointers into sourceReferences, `parsed` and lineExtras. They are
        // built in a second loop, once those vectors have stopped growing, because a reallocation
        // would leave the pointers dangling.
        std::vector<PassageMembers> members(kept.size());
        for (std::size_t n = 0; n < kept.size(); ++n) {
            const Extras* extras = lineExtrasAt[n] == noExtras ? nullptr : &lineExtras[lineExtrasAt[n]];
            // Yields null for a passage without extras as well as for a single absent member. The
            // calls below use optionalMembers positions: 4 is speakerSpans, 1 speakerStatus, 3
            // speaker and 2 corrected.
            const auto extra = [&](std::size_t i) { return extras && (*extras)[i] ? &*(*extras)[i] : nullptr; };
            members[n] = {&input.sourceReferences[n].object()->values()[0],
                          kept[n].source,
                          kept[n].startMs,
                          kept[n].text,
                          extra(4),
                          extra(1),
                          extra(3),
                          extra(2)};
        }
        *parts.lines = lines(members, input.head);
    }
    if (parts.jsonPrompt) {
        input.system =
            system(options.templateVersion, promptOptions(options, options.templateVersion, parts.conversation));
        input.prompt = jsonPrompt(input.head, input.segments);
    }
    return input;
}

}  // namespace detail

// Requires the spans to cover the passage text completely, in order, without gap or overlap. For
// "Hello there", 11 units long, the ranges 0 to 6 and 6 to 11 pass, whereas 0 to 5 and 6 to 11
// fail because the second does not start at the cursor, 5. Any violation ends in mismatch(), so no
// partial result is returned.
JSValue::Array speakerSpans(const JSValue& passage, const JSValue& p, const SpeakerAliases& aliases) {
    const JSValue* status = p["status"];
    const JSValue::Array* spans = p.arrayMember("spans");
    // Spans are accepted only where the passage has no single speaker. A corrected or known
    // passage, or one with a speaker of its own, must not carry them.
    if (isTruthy(p["corrected"]) || (status && status->string() && *status->string() == "known") ||
        isTruthy(p["speaker"]) || !spans || spans->empty())
        mismatch();
    // Offsets count UTF-16 units, so the text is converted before it is measured or cut. Byte
    // offsets would differ as soon as the text leaves ASCII.
    const std::u16string units = JSText::units(passage.stringMemberOr("text", ""));
    const std::int64_t length = static_cast<std::int64_t>(units.size());
    const std::optional<double> passageStart = passage.numberMember("startMs");
    const std::optional<double> passageEnd = passage.numberMember("endMs");
    std::int64_t cursor = 0;
    JSValue::Array result;
    for (const JSValue& span : *spans) {
        const JSValue* range = span["textRange"];
        const std::optional<std::int64_t> start = integer(range ? (*range)["start"] : nullptr);
        const std::optional<std::int64_t> end = integer(range ? (*range)["end"] : nullptr);
        if (!start || !end || *start != cursor || *start >= *end || *end > length) mismatch();
        if (splitsPair(units, *start) || splitsPair(units, *end)) mismatch();
        const std::optional<double> startMs = span.numberMember("startMs");
        const std::optional<double> endMs = span.numberMember("endMs");
        // The comparisons are written as negations so that a NaN time fails them too. Unlike the
        // text ranges, the times need not touch: each span must only last longer than zero and lie
        // within the passage.
        if (!startMs || !endMs || !passageStart || !passageEnd || !(*passageStart <= *startMs) ||
            !(*startMs < *endMs) || !(*endMs <= *passageEnd))
            mismatch();
        const std::string_view spanStatus = span.stringMemberOr("status", "");
        if (spanStatus != "known" && spanStatus != "unknown" && spanStatus != "overlap") mismatch();
        const bool known = spanStatus == "known";
        // A speaker must be present exactly when the status is "known"; a named speaker on an
        // "unknown" or "overlap" span is refused as well.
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
