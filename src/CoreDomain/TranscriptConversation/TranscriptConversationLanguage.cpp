/*
 * Decides two things about transcript parts: whether a run of them is a short reaction such as "uh
 * huh", and whether a part's text ends a sentence. The reaction test runs its checks in order:
 * part eligibility, time span, word count, then a lookup of the joined text in a fixed set. That
 * lookup works on a normalized form, so case and punctuation do not matter. The sentence test
 * reads the text backward from its end. The only shared state is the constant word set.
 */
#include <cstddef>
#include <string>

#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "CoreDomain/Analysis/AnalysisRecordChecks.hpp"
#include "CoreDomain/TranscriptConversation/TranscriptConversation.hpp"
#include "CoreJS/JSIntl.hpp"
#include "CoreJS/JSText.hpp"
#include "CoreJS/JSUnicode.hpp"
#include "CoreJS/UnicodeText.hpp"

namespace orvane::TranscriptConversation {

namespace conversation_language_detail {

constexpr double reactionSpanMs = 1500;
constexpr std::int64_t reactionWords = 3;

bool isSymbol(char32_t scalar) {
    switch (u_charType(static_cast<UChar32>(scalar))) {
        case U_MATH_SYMBOL:
        case U_CURRENCY_SYMBOL:
        case U_MODIFIER_SYMBOL:
        case U_OTHER_SYMBOL:
            return true;
        default:
            return false;
    }
}

// The full, locale-independent lower-case mapping of the whole text.
std::string lowerCased(std::string_view text) {
    if (isASCII(text)) {
        std::string lowered(text);
        for (char& c : lowered) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
        return lowered;
    }
    icu::UnicodeString wide =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    // The root locale keeps the result the same on every machine; under Turkish rules "I" would
    // become a dotless i and miss the word set.
    wide.toLower(icu::Locale::getRoot());
    std::string lowered;
    wide.toUTF8String(lowered);
    return lowered;
}

// Lower case, punctuation and symbols as spaces, white space collapsed.
std::string reactionForm(std::string_view text) {
    const std::string lowered = lowerCased(text);
    std::string spaced;
    spaced.reserve(lowered.size());
    for (std::size_t at = 0; at < lowered.size();) {
        const DecodedScalar decoded = decodeScalar(lowered, at);
        // A space, not nothing, replaces the mark so the words on either side stay apart: "Mm-hmm"
        // becomes "mm hmm", which is in the set, and not "mmhmm", which is not.
        if (JSUnicode::isPunctuation(decoded.scalar) || isSymbol(decoded.scalar)) {
            spaced.push_back(' ');
        } else {
            spaced.append(lowered, at, decoded.length);
        }
        at += decoded.length;
    }
    return AnalysisRecordChecks::collapseWhitespace(spaced);
}

bool isClosingMark(char32_t scalar) {
    switch (scalar) {
        case U'"':
        case U'\'':
        case U'\u201D':
        case U'\u2019':
        case U')':
        case U']':
        case U'}':
            return true;
        default:
            return false;
    }
}

bool isSentenceMark(char32_t scalar) {
    return scalar == U'.' || scalar == U'!' || scalar == U'?' || scalar == U'\u2026';
}

}  // namespace conversation_language_detail

bool detail::reactionCandidate(const ConversationPart& part) {
    return readable(part) && part.timingOrigin == "measured" && part.speakerStatus != SpeakerStatus::overlap &&
           !part.speakerEdited;
}

// Entries must already be in the form reactionForm produces (lower case, no punctuation, single
// spaces), or they can never match.
const std::unordered_set<std::string>& reactions() {
    static const std::unordered_set<std::string> words{"oh",    "ah",     "aha",      "huh",     "hmm",   "hm",
                                                       "mhm",   "mm hmm", "uh huh",   "ha",      "ha ha", "haha",
                                                       "laugh", "laughs", "laughter", "chuckles"};
    return words;
}

std::int64_t words(std::string_view text) {
    std::int64_t count = 0;
    for (const JSIntl::Segment& segment : JSIntl::segments(JSText::units(text), JSIntl::wordBreak)) {
        if (segment.isWordLike) ++count;
    }
    return count;
}

bool reaction(const std::vector<ConversationPartRef>& parts) {
    using namespace conversation_language_detail;
    // Also guards the front() and back() calls below, which need at least one part.
    if (parts.empty()) return false;
    for (const ConversationPartRef& part : parts) {
        if (!detail::reactionCandidate(*part)) return false;
    }
    // Measured from the first start to the last end, so pauses between parts count too; exactly
    // 1500 passes.
    if (parts.back()->endMs - parts.front()->startMs > reactionSpanMs) return false;
    std::string joined;
    for (const ConversationPartRef& part : parts) {
        // Comparing addresses finds the first part because the loop binds references into the
        // vector. The space lets "ha" and "ha" in two parts match "ha ha".
        if (&part != &parts.front()) joined.push_back(' ');
        joined += part->text();
    }
    // A low count is not enough: "ha ha ha" has three words and passes here, but is not in the
    // set.
    if (words(joined) > reactionWords) return false;
    return detail::reactionText(joined);
}

bool detail::reactionText(std::string_view joined) {
    return reactions().contains(conversation_language_detail::reactionForm(joined));
}

bool sentenceEnd(const ConversationPart& part) {
    using namespace conversation_language_detail;
    const std::string text = part.text();
    std::size_t at = text.size();
    while (at > 0) {
        // Back to the lead byte of the last scalar; the slice is well formed.
        std::size_t lead = at - 1;
        while (lead > 0 && (static_cast<unsigned char>(text[lead]) & 0xC0) == 0x80) --lead;
        const char32_t scalar = decodeScalar(text, lead).scalar;
        // Moves before the continue, so a skipped scalar is not read again. For a text ending in a
        // question mark, a quote and a space, the space and quote are skipped and the question
        // mark gives true.
        at = lead;
        if (JSText::isWhitespace(scalar) || isClosingMark(scalar)) continue;
        return isSentenceMark(scalar);
    }
    // Reached when the text is empty or holds only white space and closing marks.
    return false;
}

}  // namespace orvane::TranscriptConversation
