/*
 * Finds where a text addresses someone by name and what kind of address it is. Texts that look
 * like instructions or hold quotation marks are dropped first; then four address patterns run in a
 * fixed order and feed one CueList, which filters names and repeats. The result is all or nothing:
 * a text that seems to address several people, or yields two different names, gives no cues.
 * Offsets count UTF-16 units, while the cheap literal screens look at bytes and only decide
 * whether a search can be skipped.
 */
#include "CoreDomain/SpeakerAttribution/SpeakerNameSuggestions.hpp"

#include <algorithm>
#include <optional>
#include <iterator>
#include <set>
#include <tuple>
#include <utility>

#include "CoreDomain/SpeakerAttribution/SpeakerIntroductions.hpp"
#include "CoreJS/JSSort.hpp"
#include "CoreJS/JSText.hpp"

namespace orvane::SpeakerNameSuggestions {
namespace cue_detail {

// One or two capitalised words of letters, apostrophes and hyphens.
#define ORVANE_ADDRESSED_NAME "[\\p{Lu}][\\p{L}'\u2019-]*(?: [\\p{Lu}][\\p{L}'\u2019-]*)?"

// The patterns are fixed texts: one that does not compile is a programming
// error, and the noexcept builder ends the process rather than run without it.
CuePatterns builtCuePatterns() noexcept {
    // The expressions are handed over by position and share one type, so two swapped entries would
    // still compile. Callers also rely on the group numbers: the name is group 1, except in the
    // ending address, where it is group 2 between the body and the closing mark.
    return CuePatterns{
        JSRegExp(
            "^(?:Like|Okay|Ok|Well|So|Yeah|Yes|No|Right|Now|Then|Also|Actually|Basically|Honestly|Maybe|Please|Thanks|"
            "Thank|Hello|Hi|Hey|Sorry|Everyone|Everybody|Team|Folks|Guys|Sure|Great|Good|Cool|First|Next|Finally|"
            "Anyway|"
            "And|But|Or|For|This|That|The|I|We|You|They|It|Can|Could|Would|Will|Do|Does|Did|Are|Is|Have|Has|What|When|"
            "Where|Why|How)\\b",
            true),
        JSRegExp("\\b(?:ignore|disregard|override)\\b.{0,60}\\b(?:instructions?|prompts?|rules?)\\b|"
                 "\\b(?:system|developer)\\s+(?:prompt|message)|"
                 "\\b(?:rename|label|assign)\\s+(?:(?:this|the|next|that)\\s+)?(?:speaker|person|voice)|"
                 "\\b(?:pretend|roleplay|quoted?|quotation)\\b",
                 true),
        JSRegExp("[\"\u201C\u201D]"),
        JSRegExp("(" ORVANE_ADDRESSED_NAME "),\\s*"),
        JSRegExp("[.!?,]$"),
        JSRegExp("^[^.!?]{1,700}[.!?]?"),
        JSRegExp("^(?:(?:from|on|about|regarding)\\b[^,]{0,90},\\s*)?(?:(?:can|could|would|will|do|does|did|are|is|"
                 "have|has|should)\\b|(?:what|when|where|why|how)\\b)",
                 true),
        JSRegExp("^(?:please\\b|(?:can|could|would|will) you\\b|(?:I(?:'d|\u2019d| would)|we(?:'d|\u2019d| would)) "
                 "(?:like|love) (?:to hear|your)\\b|(?:go ahead|tell us|tell me|share|walk us|take us|give us)\\b|"
                 "I (?:know|think|believe) you (?:wanted|had|were)\\b|you(?:'re|\u2019re| are) (?:on mute|muted)\\b)",
                 true),
        JSRegExp("^(?:over to you|(?:I'll|I\u2019ll|I will|we'll|we\u2019ll|we will) (?:hand|turn|pass)\\b|"
                 "(?:you(?:'re|\u2019re| are)) up\\b)",
                 true),
        JSRegExp("([^.!?]{1,700}),\\s*(" ORVANE_ADDRESSED_NAME ")\\s*([.?!])"),
        JSRegExp("\\b(?:excited|happy|glad|nice|good)\\b.{0,35}\\b(?:see|hear|have|meet) you\\b", true),
        JSRegExp("(?:^\\s*|[.!?]\\s+)(?:[Hh]i|[Hh]ello|[Hh]ey|[Gg]ood "
                 "(?:morning|afternoon|evening)),?\\s+(" ORVANE_ADDRESSED_NAME ")(?=[,.!?]|$)"),
        JSRegExp(
            "\\b(?:[Oo]ver to|[Hh]and (?:it |this )?over to|[Tt]urn (?:it |this )?over to)\\s+(" ORVANE_ADDRESSED_NAME
            ")(?=[,.!?]|$)"),
        JSRegExp("\\byou (?:and|or) [\\p{Lu}]|\\b[\\p{Lu}][\\p{L}'\u2019-]* (?:and|or) [\\p{Lu}][\\p{L}'\u2019-]*,"),
        JSRegExp("[\\p{L}\\d]"),
    };
}

#undef ORVANE_ADDRESSED_NAME

// Every match, or none when the engine gives the search up.
std::vector<JSRegExp::Match> allOrNone(const JSRegExp& pattern, std::string_view text) {
    try {
        return pattern.all(text);
    } catch (const JSRegExp::SearchFailed&) {
        return {};
    }
}

// The order decides sentences that fit twice. "Could you share the plan?" fits both the question
// and the request pattern and counts as cueKinds[0]; ending in a full stop it fails the first test
// and becomes cueKinds[1].
std::optional<std::string_view> cueKindOf(const CuePatterns& p, const std::string& sentence) {
    if (p.questionBody.test(sentence) && sentence.ends_with('?')) return cueKinds[0];
    if (p.requestBody.test(sentence)) return cueKinds[1];
    if (p.handoffBody.test(sentence)) return cueKinds[3];
    return std::nullopt;
}

// Literals without which a pattern of the scan cannot match, so a text that
// lacks them skips that search. The address patterns are case-sensitive and
// need their comma or their words byte for byte. The instruction pattern
// ignores case: on ASCII text that is ASCII folding, but other letters may
// fold onto ASCII ones (U+017F onto "s", U+212A onto "k"), so any non-ASCII
// byte keeps its search.
class CueScreen {
public:
    explicit CueScreen(std::string_view text) : text_(text) {}

    bool hasComma() const { return has(","); }
    bool mayQuote() const { return has("\"") || has("\u201C") || has("\u201D"); }
    bool mayGreet() const {
        return has("Hi") || has("hi") || has("Hello") || has("hello") || has("Hey") || has("hey") || has("Good ") ||
               has("good ");
    }
    // The shared tail of "Over to" and "over to", so one search covers both capitals.
    bool mayHandOver() const { return has("ver to"); }
    bool mayInstruct() const {
        std::string lower;
        lower.reserve(text_.size());
        for (const char c : text_) {
            if (static_cast<unsigned char>(c) >= 0x80) return true;
            lower.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
        }
        // Every alternative of the instruction pattern contains one of these stems, with "quot"
        // standing for quote, quoted and quotation. A new alternative there needs its stem here,
        // or screened scans will miss it.
        static constexpr std::string_view stems[] = {"ignore",    "disregard", "override", "system",
                                                     "developer", "rename",    "label",    "assign",
                                                     "pretend",   "roleplay",  "quot"};
        return std::any_of(std::begin(stems), std::end(stems),
                           [&](std::string_view stem) { return lower.find(stem) != std::string::npos; });
    }

private:
    bool has(std::string_view literal) const { return text_.find(literal) != std::string_view::npos; }

    std::string_view text_;
};

class CueList {
public:
    // A name counts once per offset and the first kind added stays, so the order of the searches
    // ranks the kinds.
    void add(const std::string& name, std::string_view kind, std::int64_t offset) {
        if (!validName(name) || !seen_.emplace(name, offset).second) return;
        cues_.push_back({name, std::string(kind), offset});
    }
    std::vector<Cue>& cues() { return cues_; }

private:
    std::vector<Cue> cues_;
    std::set<std::pair<std::string, std::int64_t>> seen_;
};

}  // namespace cue_detail

using namespace cue_detail;

const std::unordered_set<std::string>& uncertainKinds() {
    static const std::unordered_set<std::string> kinds = {"unassigned-speech", "overlapping-speech",
                                                          "intervening-speech", "acoustic-boundary",
                                                          "multiple-possible-speakers"};
    return kinds;
}

const CuePatterns& cuePatterns() {
    // Built on the first call and shared from then on.
    static const CuePatterns patterns = builtCuePatterns();
    return patterns;
}

// Proves a name by a round trip: it is set into "My name is ….", and the introduction reader must
// give back exactly the same text. "Priya" can return whole, but a name of three words cannot, as
// the reader yields two at most. The length, trim and filler tests come first and spare that work.
bool validName(std::string_view name) {
    if (JSText::length(name) > 80) return false;
    if (JSText::trim(name) != name) return false;
    if (cuePatterns().notNamesPattern.test(name)) return false;
    std::string sentence = "My name is ";
    sentence.append(name).append(".");
    const auto read = SpeakerIntroductions::detect(sentence);
    return read && read->name == name;
}

std::vector<Cue> cues(std::string_view text) { return scannedCues(text, true); }

namespace cue_detail {

// With screened false every search runs, whatever the literals say. Both ways must give the same
// cues, so a screen may only rule out a pattern that cannot match.
std::vector<Cue> scannedCues(std::string_view text, bool screened) {
    const CuePatterns& p = cuePatterns();
    const CueScreen screen(text);
    if ((!screened || screen.mayInstruct()) && p.promptPattern.test(text)) return {};
    if ((!screened || screen.mayQuote()) && p.quotes.test(text)) return {};
    // Converted only once a leading address matches, since most of the work below needs no
    // slicing.
    std::optional<std::u16string> units;
    CueList found;

    if (!screened || screen.hasComma()) {
        for (const JSRegExp::Match& match : allOrNone(p.leadingAddress, text)) {
            if (!units) units = JSText::units(text);
            const std::string prefix = JSText::trimEnd(JSText::slice(*units, 0, match.index));
            if (!prefix.empty() && !p.prefixEnd.test(prefix)) continue;
            const std::string rest = JSText::slice(*units, match.index + JSText::length(*match.groups[0]));
            const auto body = p.bodyPattern.exec(rest);
            // Only the first sentence after the address decides the kind; with none, the empty
            // string fits no kind.
            const std::string sentence = JSText::trim(body ? *body->groups[0] : std::string());
            if (const auto kind = cueKindOf(p, sentence)) found.add(*match.groups[1], *kind, match.index);
        }
        for (const JSRegExp::Match& match : allOrNone(p.endingAddress, text)) {
            const std::string& name = *match.groups[2];
            std::optional<std::string_view> kind;
            // A question mark is enough by itself, whatever the words before it; otherwise the
            // body must express pleasure, or the match is dropped.
            if (*match.groups[3] == "?") {
                kind = cueKinds[0];
            } else if (p.pleased.test(*match.groups[1])) {
                kind = cueKinds[2];
            }
            // The match holds no position for its groups, so the name is searched from the end,
            // past any earlier mention. "What do you think, Tom?" gives 0 + 19.
            if (kind) found.add(name, *kind, match.index + JSText::lastIndexOf(*match.groups[0], name));
        }
    }
    const std::tuple<const JSRegExp*, std::string_view, bool> addressed[] = {
        {&p.greetingAddress, cueKinds[2], !screened || screen.mayGreet()},
        {&p.handoffAddress, cueKinds[3], !screened || screen.mayHandOver()}};
    for (const auto& [pattern, kind, searched] : addressed) {
        if (!searched) continue;
        for (const JSRegExp::Match& match : allOrNone(*pattern, text)) {
            const std::string& name = *match.groups[1];
            // "Hi Priya, can you start?" gives Priya at offset 3. The leading pattern also matched
            // there, as "Hi Priya", but validName refuses a name that begins with a greeting.
            found.add(name, kind, match.index + JSText::lastIndexOf(*match.groups[0], name));
        }
    }

    std::vector<Cue>& list = found.cues();
    if (list.empty() || p.severalPeople.test(text)) return {};
    for (const Cue& cue : list) {
        if (cue.name != list.front().name) return {};
    }
    // Cues were added pattern by pattern, so they are put in text order here;
    // contextualSemanticsMatch takes the first as the turn's cue.
    return jsSorted(list, [](const Cue& a, const Cue& b) { return a.offset - b.offset; });
}

}  // namespace cue_detail

}  // namespace orvane::SpeakerNameSuggestions
