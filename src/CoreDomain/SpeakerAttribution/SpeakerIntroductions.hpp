#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "CoreDomain/SpeakerAttribution/SpeakerAnnotation.hpp"
#include "CoreDomain/SpeakerAttribution/SpeakerSegment.hpp"

namespace orvane {

// Self-introductions ("I'm Priya", "my name's Tom", "this is Dana from ...",
// "Sam here") read out of what one diarized speaker said, by fixed text rules.
// Pure functions; the word sets and expressions are built once, on first use,
// and shared read-only between threads.
namespace SpeakerIntroductions {

inline constexpr std::string_view direct = "direct";
inline constexpr std::string_view indirect = "indirect";

// One reading of one text.
struct SelfIntroduction {
    std::string name;      // one word, or two joined by one space
    std::string strength;  // "direct" or "indirect"

    bool operator==(const SelfIntroduction&) const = default;
};

// One speaker's introduction and the passage that holds it.
struct Introduction {
    std::string name;
    std::string strength;
    std::string source;
    std::string segmentId;
    double startMs = 0;

    bool operator==(const Introduction&) const = default;
};

// A name read from the start of a text, and the lower-case word after it.
struct ReadName {
    std::string name;
    std::optional<std::string> nextWord;

    bool operator==(const ReadName&) const = default;
};

using WordSet = std::unordered_set<std::string>;

// Words that may follow the name of a direct introduction ("I'm Priya from").
const WordSet& afterNameWords();
// Words after a presented name that make the phrase the speaker's own.
const WordSet& selfMarkerWords();
// Whole words never read as names, whatever their capitals. Not the
// suggestions' pattern of leading fillers (SpeakerNameSuggestions).
const WordSet& notNameWords();

// The text split at JavaScript white space, empty pieces dropped.
std::vector<std::string> words(std::string_view text);

// Longer than one unit, not possessive, not a word of notNameWords, and not
// all capitals.
bool isName(std::string_view word);

// One or two capitalised words at the start of the trimmed text.
std::optional<ReadName> readName(std::string_view text);

// The introduction in one passage text: a direct one anywhere wins, else the
// first accepted indirect one.
std::optional<SelfIntroduction> detect(std::string_view text);

namespace introduction_detail {
// The pieces of a text between its clause breaks (runs of . ! ? ; : , and
// the words "and", "but", "so" in any case), as the break expression splits
// them; `searched` false splits ASCII text without the expression.
std::vector<std::string> clausePieces(std::string_view text, bool searched);
// Whether a text, its apostrophes and white space already normalized, holds
// what one of the readings needs: "my name" or an opening such as "i'm" or
// "this is" in any case, or the bytes "here" or "speaking".
bool mayIntroduce(std::string_view normalized);
// detect(); `screened` false searches every clause even when mayIntroduce
// rules the text out.
std::optional<SelfIntroduction> detect(std::string_view text, bool screened);
}  // namespace introduction_detail

// At most one introduction per known speaker of one attempt, in the order the
// speakers first introduce themselves; speakers whose readings disagree, or
// that clash with another speaker on the same source, get none.
std::vector<std::pair<std::string, Introduction>> names(const std::vector<SpeakerSegment>& passages,
                                                        const std::vector<SpeakerAnnotation>& annotations);

}  // namespace SpeakerIntroductions
}  // namespace orvane
