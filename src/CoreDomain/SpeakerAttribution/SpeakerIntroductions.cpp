/*
 * Finds the names by which speakers introduce themselves in their own passages. A text is
 * normalised, screened cheaply, cut into clauses, and each clause is tried against a few phrasings
 * that give a direct or an indirect reading. names() then gathers the readings per speaker,
 * settles on one name for each, and drops names that clash within a source. The quick screens
 * stand in front of the expressions and must let through whatever an expression could match, so
 * the phrases in both have to change together.
 */
#include "CoreDomain/SpeakerAttribution/SpeakerIntroductions.hpp"

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <unordered_map>

#include "CoreJS/JSRegExp.hpp"
#include "CoreJS/JSSort.hpp"
#include "CoreJS/JSText.hpp"
#include "CoreJS/UnicodeText.hpp"

namespace orvane::SpeakerIntroductions {
namespace introduction_detail {

// Upper-case first letter, then letters, apostrophes or hyphens, as in "O'Neil" or "Anne-Marie".
// The expressions using it respect case, since the capital is what marks a name.
constexpr std::string_view nameWord = "\\p{Lu}[\\p{Ll}\\p{Lu}'-]*";

// The filler words a clause may lead with, for the leading expression and
// for the quick look at a clause's first letter.
constexpr std::string_view leadingWords =
    "hi|hello|hey|hiya|morning|afternoon|evening|good|so|um|uh|oh|okay|ok|yeah|yes|and|well|everyone|"
    "everybody|all|folks|guys|team|there|y'all";

// The twelve expressions, compiled together on first use. They are fixed
// texts: one that does not compile is a programming error, and the noexcept
// builder ends the process rather than run without it.
struct Expressions {
    // The word boundary stops a filler from eating the front of a name: "Sophie" and "Andy" stay
    // whole although they begin with "so" and "and".
    JSRegExp leading{std::string("^(?:(?:").append(leadingWords).append(")\\b[\\s,]*)+"), true};
    JSRegExp greeting{"\\b(?:hi|hello|hey|hiya|morning|afternoon|evening)\\b", true};
    // Tried on the clause after a presented name: in "this is Anna, our designer" it matches "our
    // designer", which shows that somebody else is being presented.
    JSRegExp describesSomeone{"^(?:our|my|the|a|an|who|who's|she|she's|he|he's|they|they're|his|her|their|your)\\b",
                              true};
    // The two words are separate groups so that readName can keep the first and refuse the second.
    JSRegExp name{"^(\\p{Lu}[\\p{Ll}\\p{Lu}'-]*)(?:\\s+(\\p{Lu}[\\p{Ll}\\p{Lu}'-]*))?"};
    // Matches "Anna Smith here" and "Anna speaking from Leeds". Anything else after "here" or
    // "speaking" makes the match fail.
    JSRegExp nameHere{std::string("^(").append(nameWord).append("(?:\\s+").append(nameWord).append(
        ")?)\\s+(?:here|speaking)(?:\\s+(?:from|with|at)\\b.*)?$")};
    // asciiClausePieces does the same split by hand for ASCII texts; a mark or word added here
    // must be added there as well.
    JSRegExp clauseBreak{"[.!?;:,]+|\\b(?:and|but|so)\\b", true};
    JSRegExp whitespace{"\\s+"};
    JSRegExp myName{"\\bmy name(?: is|'s)\\s+(.*)$", true};
    JSRegExp selfName{"^(?:i'm|i am|i go by|(?:you can|please|just) call me)\\s+(.*)$", true};
    JSRegExp presented{"^(?:this is|it's|it is)\\s+(.*)$", true};
    JSRegExp nextWord{"^\\s*([\\p{L}']+)"};
    JSRegExp possessive{"'s$", true};
};

// The local static is built once, even when several threads ask for it first, and is only read
// afterwards.
const Expressions& builtExpressions() noexcept {
    static const Expressions expressions;
    return expressions;
}

WordSet wordSet(std::string_view literal) {
    const std::vector<std::string> list = words(literal);
    return WordSet(list.begin(), list.end());
}

// Group n of a match, or nothing when it took no part.
std::optional<std::string> group(std::optional<JSRegExp::Match>&& match, std::size_t n) {
    if (!match || match->groups.size() <= n) return std::nullopt;
    return std::move(match->groups[n]);
}

// The pieces between the matches; a search the engine gives up counts as no
// match, which leaves the text whole.
std::vector<std::string> splitOrWhole(const JSRegExp& pattern, std::string_view text) {
    try {
        return pattern.split(text);
    } catch (const JSRegExp::SearchFailed&) {
        return {std::string(text)};
    }
}

// True when collapsing white-space runs to one space would change nothing:
// the text's only white space (the expression's, JavaScript's) is single
// spaces.
bool collapsedAlready(std::string_view text) {
    bool previousSpace = false;
    for (std::size_t at = 0; at < text.size();) {
        const auto byte = static_cast<unsigned char>(text[at]);
        bool space = false;
        bool single = false;
        if (byte < 0x80) {
            // ASCII white space: tab to carriage return, and the space.
            space = byte == ' ' || (byte >= '\t' && byte <= '\r');
            single = byte == ' ';
            ++at;
        } else {
            const DecodedScalar decoded = decodeScalar(text, at);
            space = JSText::isWhitespace(decoded.scalar);
            at += decoded.length;
        }
        // Both "a  b" and a tab between two words return false. White space outside ASCII never
        // sets single, so one no-break space is enough to ask for a collapse.
        if (space && (!single || previousSpace)) return false;
        previousSpace = space;
    }
    return true;
}

bool isBreakMark(char c) { return c == '.' || c == '!' || c == '?' || c == ';' || c == ':' || c == ','; }
bool isWordByte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The break expression's split of an ASCII text, walked by hand: at each
// position a run of marks, else one of the words standing alone.
std::optional<std::vector<std::string>> asciiClausePieces(std::string_view text) {
    // A byte outside ASCII gives no result, which sends the caller to the expression; the byte
    // tests below would misjudge such letters.
    for (const char c : text) {
        if (static_cast<unsigned char>(c) >= 0x80) return std::nullopt;
    }
    std::vector<std::string> pieces;
    std::size_t from = 0;
    std::size_t at = 0;
    while (at < text.size()) {
        if (isBreakMark(text[at])) {
            std::size_t end = at;
            while (end < text.size() && isBreakMark(text[end])) ++end;
            pieces.emplace_back(text.substr(from, at - from));
            from = at = end;
            continue;
        }
        std::size_t length = 0;
        // Together with the check after the word, this demands a whole word: the "and" in "Brandy"
        // fails here, the one in "Andy" fails there.
        if (at == 0 || !isWordByte(text[at - 1])) {
            for (const std::string_view word :
                 {std::string_view("and"), std::string_view("but"), std::string_view("so")}) {
                if (text.size() - at < word.size()) continue;
                bool same = true;
                for (std::size_t i = 0; i < word.size() && same; ++i) {
                    const char c = text[at + i];
                    same = (c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c) == word[i];
                }
                if (same && (at + word.size() == text.size() || !isWordByte(text[at + word.size()]))) {
                    length = word.size();
                    break;
                }
            }
        }
        if (length == 0) {
            ++at;
            continue;
        }
        pieces.emplace_back(text.substr(from, at - from));
        from = at = at + length;
    }
    // The tail is added even when empty, as a split does: a text without breaks gives one piece,
    // and one ending in a mark gives an empty last piece.
    pieces.emplace_back(text.substr(from));
    return pieces;
}

// What a clause must hold for each reading to match. The readings that ignore
// case are screened on ASCII clauses only (lower-cased, ASCII letters fold as
// the expressions fold them); a clause with other letters is searched.
class ClauseScreen {
public:
    // Keeps a view, so the clause must outlive the screen. At the first byte outside ASCII, lower_
    // is left half filled, which is why the tests on it look at ascii_ first.
    explicit ClauseScreen(std::string_view clause) : clause_(clause) {
        lower_.reserve(clause.size());
        for (const char c : clause) {
            if (static_cast<unsigned char>(c) >= 0x80) {
                ascii_ = false;
                return;
            }
            lower_.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
        }
    }

    // Searches the whole clause because the "my name" expression is not tied to the start, unlike
    // the two readings below.
    bool mayName() const { return !ascii_ || lower_.find("my name") != std::string::npos; }
    // Must list each opening of the selfName expression. A needless true costs one search, but a
    // wrong false would lose the introduction without a trace.
    bool maySelfName() const {
        return opens({"i'm", "i am", "i go by", "you can call me", "please call me", "just call me"});
    }
    bool mayPresent() const { return opens({"this is", "it's", "it is"}); }
    // Case-sensitive: the bytes themselves must be there.
    bool mayBeHere() const {
        return clause_.find("here") != std::string_view::npos || clause_.find("speaking") != std::string_view::npos;
    }

private:
    bool opens(std::initializer_list<std::string_view> openings) const {
        if (!ascii_) return true;
        return std::any_of(openings.begin(), openings.end(),
                           [&](std::string_view opening) { return lower_.starts_with(opening); });
    }

    std::string_view clause_;
    std::string lower_;
    bool ascii_ = true;
};

// If the engine gives up on the search, the text comes back unchanged, so reading goes on with
// what is there.
std::string replaceEvery(const JSRegExp& pattern, std::string_view text, std::string_view replacement) {
    try {
        return pattern.replace(text, replacement, true);
    } catch (const JSRegExp::SearchFailed&) {
        return std::string(text);
    }
}

std::string replaceCurlyApostrophes(std::string_view text) {
    static constexpr std::string_view curly = "\xE2\x80\x99";  // U+2019
    if (text.find(curly) == std::string_view::npos) return std::string(text);
    std::string out;
    out.reserve(text.size());
    for (std::size_t at = 0; at < text.size();) {
        if (text.substr(at, curly.size()) == curly) {
            out.push_back('\'');
            at += curly.size();
        } else {
            out.push_back(text[at++]);
        }
    }
    return out;
}

// The first piece of a name split at single spaces, lower-cased.
std::string firstWordKey(std::string_view name) { return JSText::toLowerCase(name.substr(0, name.find(' '))); }

// Splits at each single space, so two spaces in a row would give an empty word. Names from
// readName hold at most one space.
std::vector<std::string> lowerWords(std::string_view name) {
    std::vector<std::string> pieces;
    const std::string lower = JSText::toLowerCase(name);
    std::size_t from = 0;
    for (;;) {
        const std::size_t space = lower.find(' ', from);
        pieces.push_back(lower.substr(from, space == std::string::npos ? std::string::npos : space - from));
        if (space == std::string::npos) return pieces;
        from = space + 1;
    }
}

// Compares whole words, so "ann" is no beginning of "anna". Equal lists count as a match, and an
// empty shorter list matches anything.
bool startsWithWords(const std::vector<std::string>& longer, const std::vector<std::string>& shorter) {
    if (shorter.size() > longer.size()) return false;
    for (std::size_t i = 0; i < shorter.size(); ++i) {
        if (longer[i] != shorter[i]) return false;
    }
    return true;
}

// One speaker's introduction chosen among its readings; nothing when two of
// them disagree.
std::optional<Introduction> chosenIntroduction(const std::vector<Introduction>& readings) {
    bool anyDirect = false;
    // One direct reading is enough to shut out the speaker's indirect ones, even earlier ones.
    for (const Introduction& reading : readings) anyDirect = anyDirect || reading.strength == direct;
    std::vector<Introduction> candidates;
    for (const Introduction& reading : readings) {
        if (!anyDirect || reading.strength == direct) candidates.push_back(reading);
    }
    candidates =
        jsSorted(candidates, [](const Introduction& a, const Introduction& b) { return a.startMs - b.startMs; });
    // Needs at least one reading; names() creates a speaker's entry only together with its first
    // reading.
    Introduction chosen = candidates.front();
    std::vector<std::string> reference = lowerWords(chosen.name);
    for (std::size_t i = 1; i < candidates.size(); ++i) {
        const std::vector<std::string> candidate = lowerWords(candidates[i].name);
        // A later, longer form extends the name but keeps the passage and time of the earliest
        // reading: "Anna" at 1000 ms and "Anna Smith" at 5000 ms give "Anna Smith" at 1000 ms. A
        // later plain "Anna" changes nothing, while "Anna Jones" contradicts "Anna Smith" and
        // leaves the speaker without a name.
        if (startsWithWords(candidate, reference)) {
            chosen.name = candidates[i].name;
            reference = candidate;
        } else if (!startsWithWords(reference, candidate)) {
            return std::nullopt;
        }
    }
    return chosen;
}

// With searched set, the hand-written split is bypassed and the expression does the work; both
// paths are meant to give the same pieces.
std::vector<std::string> clausePieces(std::string_view text, bool searched) {
    if (!searched) {
        if (auto pieces = asciiClausePieces(text)) return std::move(*pieces);
    }
    return splitOrWhole(builtExpressions().clauseBreak, text);
}

// Whether the leading-filler expression can match at all: only when the text
// starts with the first letter of one of its words. A text starting with
// another ASCII byte is left as it is; any other byte may fold to one of
// them, and is matched.
bool mayLead(std::string_view clause) {
    if (clause.empty()) return false;
    const auto first = static_cast<unsigned char>(clause.front());
    if (first >= 0x80) return true;
    const char lower = static_cast<char>(first >= 'A' && first <= 'Z' ? first + ('a' - 'A') : first);
    // Looks for the letter right after a bar, where a word of the list begins. The first word has
    // no bar before it and is compared separately. For "Nina" the search is for "|n", which the
    // list does not hold, so the clause is left alone.
    const char wordStart[] = {'|', lower};
    return leadingWords.front() == lower ||
           leadingWords.find(std::string_view(wordStart, sizeof wordStart)) != std::string_view::npos;
}

}  // namespace introduction_detail

using namespace introduction_detail;

const WordSet& afterNameWords() {
    static const WordSet set = wordSet("from with at here speaking joining on in for calling by");
    return set;
}

// A narrower set than afterNameWords, without "on", "in", "for" and "by". After "this is" these
// words can stand in for a greeting, so they have to point to the speaker more clearly.
const WordSet& selfMarkerWords() {
    static const WordSet set = wordSet("from with at here speaking joining calling");
    return set;
}

// isName lower-cases a word before looking it up, so an entry with a capital would never match.
// The line breaks inside the literal separate words: without them "but" and "or" would fuse into
// "butor".
const WordSet& notNameWords() {
    static const WordSet set = wordSet(
        "i a an the it this that he she we they you me my your our so and but\n"
        "or um uh oh ok okay yes yeah no not just also still only here there\n"
        "everyone everybody anyone anybody someone somebody nobody people all\n"
        "both hi hello hey thanks thank sorry well really actually basically\n"
        "probably maybe very pretty kind sort going gonna trying looking\n"
        "thinking doing working calling speaking joining back done fine good\n"
        "great glad happy sure ready excited new late on in at with from for\n"
        "to of by about over up down out mr mrs ms dr sir madam team guys folks\n"
        "nothing something anything everything question problem issue stuff\n"
        "things same right now then what who where why how is are was us them\n"
        "him her his its their let please one more\n"
        "zoom teams microsoft google webex slack\n"
        "muted unmuted away busy free online offline sick tired\n"
        "monday tuesday wednesday thursday friday saturday sunday today\n"
        "tomorrow yesterday\n"
        "american canadian british english french german spanish italian\n"
        "irish scottish australian indian chinese japanese korean mexican\n"
        "brazilian dutch swedish russian european asian african catholic\n"
        "jewish muslim hindu buddhist");
    return set;
}

// Runs of white space, also at either end, give no empty words. Order and duplicates are kept; it
// is wordSet that drops duplicates.
std::vector<std::string> words(std::string_view text) {
    std::vector<std::string> out;
    std::string current;
    for (std::size_t at = 0; at < text.size();) {
        const DecodedScalar decoded = decodeScalar(text, at);
        if (JSText::isWhitespace(decoded.scalar)) {
            if (!current.empty()) out.push_back(std::move(current));
            // After the move the string's content is unspecified, so it is cleared before the next
            // word is collected.
            current.clear();
        } else {
            current.append(text.substr(at, decoded.length));
        }
        at += decoded.length;
    }
    if (!current.empty()) out.push_back(std::move(current));
    return out;
}

bool isName(std::string_view word) {
    // Refuses single letters, such as the initial in "J Smith".
    if (JSText::length(word) <= 1) return false;
    if (builtExpressions().possessive.test(word)) return false;
    if (notNameWords().contains(JSText::toLowerCase(word))) return false;
    // A word equal to its own upper case is refused, which keeps out abbreviations such as "HR"
    // but also a name written "ANNA".
    return JSText::toUpperCase(word) != word;
}

// Reads one or two name words from the start of the text, plus the word after them, which callers
// use to judge whether the name really was one.
std::optional<ReadName> readName(std::string_view text) {
    const Expressions& x = builtExpressions();
    const std::string trimmed = JSText::trim(text);
    auto match = x.name.exec(trimmed);
    if (!match || !match->groups[1] || !isName(*match->groups[1])) return std::nullopt;
    ReadName read{*match->groups[1], std::nullopt};
    // A refused second word is not lost: "Anna Today" reads as the name "Anna" with "today" as the
    // next word.
    if (const auto& second = match->groups[2]; second && isName(*second)) read.name.append(" ").append(*second);
    // Cuts by the name's length in UTF-16 units. The name is rebuilt with one space between its
    // words, so the cut fits only text whose white space is already collapsed, as detect passes
    // it. "Anna Smith from Leeds" has a name of 10 units, leaving " from Leeds" and the next word
    // "from". A digit after the name gives no next word.
    const std::string rest = JSText::slice(JSText::units(trimmed), JSText::length(read.name));
    if (const auto next = group(x.nextWord.exec(rest), 1)) read.nextWord = JSText::toLowerCase(*next);
    return read;
}

std::optional<SelfIntroduction> detect(std::string_view text) { return introduction_detail::detect(text, true); }

namespace introduction_detail {

// May say true too often, since "where" contains "here", but must not say false for a text that a
// reading could match: detect stops at once on false.
bool mayIntroduce(std::string_view normalized) {
    if (normalized.find("here") != std::string_view::npos || normalized.find("speaking") != std::string_view::npos) {
        return true;
    }
    if (isASCII(normalized)) {
        // ASCII folds to its lower case: the eight openings below are
        // compared in place, at the positions whose letter starts one.
        const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        const auto opensAt = [&](std::size_t at, std::string_view opening) {
            if (normalized.size() - at < opening.size()) return false;
            // Starts at 1 because the switch has already compared the first letter. A new opening
            // therefore needs a case for its letter.
            for (std::size_t i = 1; i < opening.size(); ++i) {
                if (lower(normalized[at + i]) != opening[i]) return false;
            }
            return true;
        };
        for (std::size_t at = 0; at < normalized.size(); ++at) {
            switch (lower(normalized[at])) {
                case 'm':
                    if (opensAt(at, "my name")) return true;
                    break;
                case 'c':
                    if (opensAt(at, "call me")) return true;
                    break;
                case 't':
                    if (opensAt(at, "this is")) return true;
                    break;
                case 'i':
                    for (const std::string_view opening : {"i'm", "i am", "i go by", "it's", "it is"}) {
                        if (opensAt(at, opening)) return true;
                    }
                    break;
                default:
                    break;
            }
        }
        return false;
    }
    // The readings that ignore case match what folds to their openings.
    const std::string folded = JSText::foldCase(normalized);
    // The same eight openings as in the ASCII branch; the two lists must stay equal, or a text
    // would be judged differently for holding one accented letter.
    for (const std::string_view opening :
         {"my name", "i'm", "i am", "i go by", "call me", "this is", "it's", "it is"}) {
        if (folded.find(opening) != std::string::npos) return true;
    }
    return false;
}

// Walks the clauses in order. A direct reading returns at once, even after an indirect one was
// found; the first indirect reading is only remembered and returned if no direct one follows. With
// screened false the early exit is skipped and the clauses are examined regardless.
std::optional<SelfIntroduction> detect(std::string_view text, bool screened) {
    const Expressions& x = builtExpressions();
    // Most texts need neither change: they are read where they are.
    std::string changed;
    std::string_view normalized = text;
    if (normalized.find("\xE2\x80\x99") != std::string_view::npos) {
        changed = replaceCurlyApostrophes(normalized);
        // normalized views either the caller's text or changed, so it is set again after each
        // assignment to changed.
        normalized = changed;
    }
    if (!collapsedAlready(normalized)) {
        std::string collapsed = replaceEvery(x.whitespace, normalized, " ");
        changed = std::move(collapsed);
        normalized = changed;
    }
    // Most passages introduce nobody: one pass over the text settles that
    // before any clause is cut or searched.
    if (screened && !mayIntroduce(normalized)) return std::nullopt;
    std::vector<std::string> clauses;
    for (const std::string& piece : clausePieces(normalized, false)) {
        std::string clause = JSText::trim(piece);
        // Blank pieces are dropped, so the clause at i + 1 is the next one that says something.
        if (!clause.empty()) clauses.push_back(std::move(clause));
    }
    std::optional<SelfIntroduction> candidate;
    bool greetingHeard = false;
    bool contentHeard = false;
    for (std::size_t i = 0; i < clauses.size(); ++i) {
        const std::string& clause = clauses[i];
        const std::string stripped = mayLead(clause) ? x.leading.replace(clause, "", false) : clause;
        // Only a prefix was removed, so the difference in length is the length of the filler. "Hi
        // everyone this is Anna" loses 12 units, and the greeting is looked for in just those.
        const std::int64_t fillerLength = JSText::length(clause) - JSText::length(stripped);
        if (fillerLength > 0 && x.greeting.test(JSText::slice(JSText::units(clause), 0, fillerLength))) {
            greetingHeard = true;
        }
        // Saved before this clause is counted, because the "here" reading below asks about earlier
        // clauses only.
        const bool contentBefore = contentHeard;

        const ClauseScreen screen(stripped);
        if (const auto rest = screen.mayName() ? group(x.myName.exec(stripped), 1) : std::nullopt) {
            if (auto read = readName(*rest)) return SelfIntroduction{std::move(read->name), std::string(direct)};
        }
        if (const auto rest = screen.maySelfName() ? group(x.selfName.exec(stripped), 1) : std::nullopt) {
            auto read = readName(*rest);
            if (read && (!read->nextWord || afterNameWords().contains(*read->nextWord))) {
                return SelfIntroduction{std::move(read->name), std::string(direct)};
            }
        }
        // A clause made of filler alone is not content: in "Hello everyone, Anna here" the second
        // clause still counts as the first thing said.
        if (!stripped.empty()) contentHeard = true;
        // From here on only indirect readings follow, and the first one found stands.
        if (candidate) continue;

        if (const auto rest = screen.mayPresent() ? group(x.presented.exec(stripped), 1) : std::nullopt) {
            if (auto read = readName(*rest)) {
                const std::string following = i + 1 < clauses.size() ? clauses[i + 1] : std::string();
                // With a next word, that word decides: "this is Anna from sales" passes without a
                // greeting. With none, a greeting must have been heard in this clause or an
                // earlier one: "Hi, this is Anna" passes, "This is Anna" alone does not.
                const bool ownPhrase = read->nextWord ? selfMarkerWords().contains(*read->nextWord) : greetingHeard;
                if (!x.describesSomeone.test(following) && ownPhrase) {
                    candidate = SelfIntroduction{std::move(read->name), std::string(indirect)};
                }
            }
        }
        if (const auto named = screen.mayBeHere() ? group(x.nameHere.exec(stripped), 1) : std::nullopt) {
            auto read = readName(*named);
            // The matched words must be the name entirely: "Anna Today here" leaves "today" over
            // and is refused. After other content without a greeting, "Anna here" is not taken as
            // an introduction either.
            const bool accepted = read && !read->nextWord && !(contentBefore && !greetingHeard);
            // The reading above may have set a candidate from this same clause, and that one has
            // precedence.
            if (accepted && !candidate) candidate = SelfIntroduction{std::move(read->name), std::string(indirect)};
        }
    }
    return candidate;
}

}  // namespace introduction_detail

// Works in three steps: collect the readings per speaker, choose one introduction for each, then
// settle clashes between speakers. A speaker can drop out at any step and is then missing from the
// result.
std::vector<std::pair<std::string, Introduction>> names(const std::vector<SpeakerSegment>& passages,
                                                        const std::vector<SpeakerAnnotation>& annotations) {
    std::unordered_map<std::string, const SpeakerSegment*> byKey;
    byKey.reserve(passages.size());
    // Holds pointers into passages, which stay valid during the call. If two passages share a key,
    // the later one replaces the earlier.
    for (const SpeakerSegment& passage : passages) byKey[passage.key()] = &passage;

    // Remembers the order in which speakers first gave a reading; the unordered map has none, and
    // the result follows this list.
    std::vector<std::string> speakers;
    std::unordered_map<std::string, std::vector<Introduction>> readings;
    std::string key;
    for (const SpeakerAnnotation& annotation : annotations) {
        if (annotation.status != SpeakerStatus::known || !annotation.speakerId || annotation.speakerId->empty())
            continue;
        // annotation.key(), written into one buffer.
        key.assign(annotation.source).append(":").append(annotation.segmentId);
        const auto found = byKey.find(key);
        // Annotations without a passage are passed over, as are passages that are not final.
        if (found == byKey.end() || !found->second->isFinal) continue;
        const SpeakerSegment& passage = *found->second;
        auto read = detect(passage.text);
        if (!read) continue;
        auto [entry, added] = readings.try_emplace(*annotation.speakerId);
        if (added) speakers.push_back(*annotation.speakerId);
        entry->second.push_back(
            {std::move(read->name), std::move(read->strength), passage.source, passage.id, passage.startMs});
    }

    std::vector<std::pair<std::string, Introduction>> chosen;
    for (const std::string& speaker : speakers) {
        if (auto introduction = chosenIntroduction(readings.at(speaker)))
            chosen.emplace_back(speaker, std::move(*introduction));
    }

    // Two speakers of one source introduced by the same first word: a single
    // direct one keeps its name, otherwise nobody of the group does.
    struct Clash {
        std::size_t members = 0;
        std::size_t direct = 0;
        std::size_t directIndex = 0;
    };
    std::unordered_map<std::string, Clash> clashes;
    std::vector<std::string> keys;
    keys.reserve(chosen.size());
    for (std::size_t i = 0; i < chosen.size(); ++i) {
        const Introduction& introduction = chosen[i].second;
        // The source is part of the key, so two speakers called Anna on different sources do not
        // clash. On one source "Anna Smith" and "Anna Jones" do, because only the first word
        // counts.
        keys.push_back(introduction.source + ":" + firstWordKey(introduction.name));
        Clash& clash = clashes[keys.back()];
        ++clash.members;
        if (introduction.strength == direct) {
            ++clash.direct;
            clash.directIndex = i;
        }
    }
    std::vector<std::pair<std::string, Introduction>> kept;
    for (std::size_t i = 0; i < chosen.size(); ++i) {
        const Clash& clash = clashes.at(keys[i]);
        // Of two speakers called Anna on one source, one direct and one indirect, the direct one
        // is kept; if both are direct or both indirect, neither is. Moving out of chosen is fine
        // here, since the keys and counts were taken beforehand.
        if (clash.members == 1 || (clash.direct == 1 && clash.directIndex == i)) kept.push_back(std::move(chosen[i]));
    }
    return kept;
}

}  // namespace orvane::SpeakerIntroductions
