/*
 * Checks a language tag and rewrites it in one canonical spelling, so that iw-il becomes he-IL.
 * canonical lowers the text, splits it at dashes and lets the readers consume the pieces from left
 * to right through a shared position, at, before aliases are replaced, extensions sorted and the
 * tag printed. The order of the readers is the grammar: a piece that none of them accepts ends in
 * an empty result. validate wraps this for JSON values and turns a rejection into a
 * TranscriptDataError.
 */
#include "CoreDomain/Transcripts/TranscriptLocale.hpp"

#include <algorithm>
#include <vector>

#include "CoreDomain/Transcripts/TranscriptDataError.hpp"
#include "CoreJS/JSText.hpp"
#include "CoreJS/JSValue.hpp"

namespace orvane {
namespace transcript_locale_detail {

bool isLetter(char c) { return c >= 'a' && c <= 'z'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool allLetters(std::string_view s) { return std::all_of(s.begin(), s.end(), isLetter); }
bool allDigits(std::string_view s) { return std::all_of(s.begin(), s.end(), isDigit); }

// One singleton letter or digit with the subtags that follow it, such as u with ca and gregory.
struct Extension {
    char singleton;
    std::vector<std::string_view> subtags;
};

// A tag's subtags by kind, each in its canonical case; the views point into
// the lower-case text the tag was read from.
struct Tag {
    std::string language;
    std::string script;
    std::string region;
    std::vector<std::string_view> variants;
    std::vector<Extension> extensions;
    std::vector<std::string_view> privateUse;
};

// The text in lower case; nothing when it holds anything but ASCII letters,
// digits and dashes.
std::optional<std::string> lowered(std::string_view text) {
    // Lowering everything first lets later steps compare bytes directly and capitalise only where
    // the canonical form needs it. An underscore, as in en_us, is refused here.
    std::string lower;
    lower.reserve(text.size());
    for (char c : text) {
        if (c >= 'A' && c <= 'Z') {
            lower.push_back(static_cast<char>(c - 'A' + 'a'));
        } else if (isLetter(c) || isDigit(c) || c == '-') {
            lower.push_back(c);
        } else {
            return std::nullopt;
        }
    }
    return lower;
}

// The pieces between dashes; nothing when one is empty.
std::optional<std::vector<std::string_view>> subtagsOf(std::string_view text) {
    std::vector<std::string_view> pieces;
    std::string_view rest(text);
    for (;;) {
        const auto dash = rest.find('-');
        std::string_view piece = rest.substr(0, dash);
        // Catches a leading, doubled or trailing dash and empty text: after en- the remainder is
        // empty, so the last piece is too. A returned list therefore has at least one piece.
        if (piece.empty()) return std::nullopt;
        pieces.push_back(piece);
        if (dash == std::string_view::npos) break;
        rest.remove_prefix(dash + 1);
    }
    return pieces;
}

// The optional script (title case) and region (upper case or three digits).
void readScriptAndRegion(const std::vector<std::string_view>& pieces, std::size_t& at, Tag& tag) {
    // at moves only when a piece is accepted, so both parts are optional and an unknown piece is
    // left for the next reader. zh-hant-tw gives Hant and TW, while es-419 skips the script and
    // takes 419 as the region.
    if (at < pieces.size() && pieces[at].size() == 4 && allLetters(pieces[at])) {
        tag.script = std::string(pieces[at++]);
        tag.script[0] = static_cast<char>(tag.script[0] - 'a' + 'A');
    }
    if (at < pieces.size()) {
        const auto piece = pieces[at];
        if (piece.size() == 2 && allLetters(piece)) {
            tag.region = std::string(piece);
            for (char& c : tag.region) c = static_cast<char>(c - 'a' + 'A');
            ++at;
        } else if (piece.size() == 3 && allDigits(piece)) {
            tag.region = std::string(piece);
            ++at;
        }
    }
}

// False for a variant given twice.
bool readVariants(const std::vector<std::string_view>& pieces, std::size_t& at, Tag& tag) {
    while (at < pieces.size()) {
        const auto piece = pieces[at];
        // Four characters count only with a leading digit, as in de-1996. A four-letter piece in
        // this position is not a variant and later fails in readExtensions.
        const bool variant = (piece.size() >= 5 && piece.size() <= 8) || (piece.size() == 4 && isDigit(piece[0]));
        if (!variant) break;
        // Everything is in lower case by now, so spellings that differ only in case count as the
        // same variant.
        if (std::find(tag.variants.begin(), tag.variants.end(), piece) != tag.variants.end()) return false;
        tag.variants.push_back(piece);
        ++at;
    }
    return true;
}

// A Unicode extension keeps no "true" value of a key.
void dropTrueValues(Extension& extension) {
    std::vector<std::string_view> kept;
    for (std::size_t i = 0; i < extension.subtags.size(); ++i) {
        // Looks back in the original list, not in kept. A key has two characters, so kn followed
        // by true shrinks to kn. The first subtag is never dropped, so a filled extension cannot
        // become empty.
        const bool afterKey = i > 0 && extension.subtags[i - 1].size() == 2;
        if (afterKey && extension.subtags[i] == "true") continue;
        kept.push_back(extension.subtags[i]);
    }
    extension.subtags = std::move(kept);
}

// Extensions, each singleton once, then private use up to the end; false
// for anything else left over.
bool readExtensions(const std::vector<std::string_view>& pieces, std::size_t& at, Tag& tag) {
    while (at < pieces.size()) {
        const auto piece = pieces[at++];
        // Pieces left by the earlier readers arrive here too, so a three-letter piece straight
        // after the language, as in zh-yue, makes the tag invalid.
        if (piece.size() != 1) return false;
        const char singleton = piece[0];
        // Private use needs at least one subtag and takes everything that remains, including
        // single characters that would otherwise open an extension.
        if (singleton == 'x') {
            if (at == pieces.size()) return false;
            for (; at < pieces.size(); ++at) {
                if (pieces[at].size() > 8) return false;
                tag.privateUse.push_back(pieces[at]);
            }
            break;
        }
        for (const auto& extension : tag.extensions) {
            if (extension.singleton == singleton) return false;
        }
        Extension extension{singleton, {}};
        // Any one-character piece ends the current extension and is read as a singleton on the
        // next pass.
        while (at < pieces.size() && pieces[at].size() != 1) {
            if (pieces[at].size() > 8) return false;
            extension.subtags.push_back(pieces[at++]);
        }
        // A singleton with nothing after it, as in en-u, is invalid.
        if (extension.subtags.empty()) return false;
        if (singleton == 'u') dropTrueValues(extension);
        tag.extensions.push_back(std::move(extension));
    }
    return true;
}

// Legacy language codes as their current ones.
void replaceLegacyLanguage(Tag& tag) {
    // This code also implies a script, so sh becomes sr-Latn, but a script given in the tag wins:
    // sh-cyrl becomes sr-Cyrl.
    if (tag.language == "sh") {
        tag.language = "sr";
        if (tag.script.empty()) tag.script = "Latn";
        return;
    }
    static constexpr std::pair<std::string_view, std::string_view> kAliases[] = {
        {"iw", "he"}, {"in", "id"}, {"ji", "yi"}, {"jw", "jv"}, {"mo", "ro"}, {"tl", "fil"}, {"cmn", "zh"},
    };
    for (const auto& [legacy, current] : kAliases) {
        if (tag.language == legacy) {
            tag.language = std::string(current);
            break;
        }
    }
}

// Only joins the parts in their fixed order, since letter case was settled while reading. Private
// use comes last because, when the text is read again, everything after x belongs to it.
std::string printed(const Tag& tag) {
    std::string out = tag.language;
    const auto append = [&out](std::string_view piece) {
        out.push_back('-');
        out.append(piece);
    };
    if (!tag.script.empty()) append(tag.script);
    if (!tag.region.empty()) append(tag.region);
    for (auto variant : tag.variants) append(variant);
    for (const auto& extension : tag.extensions) {
        append(std::string_view(&extension.singleton, 1));
        for (auto subtag : extension.subtags) append(subtag);
    }
    if (!tag.privateUse.empty()) {
        append("x");
        for (auto subtag : tag.privateUse) append(subtag);
    }
    return out;
}

}  // namespace transcript_locale_detail

std::optional<std::string> TranscriptLocale::canonical(std::string_view text) {
    using namespace transcript_locale_detail;
    if (text.empty()) return std::nullopt;
    // The pieces, variants and extension subtags are views into this string, so it must outlive
    // tag up to the printed call.
    const std::optional<std::string> lower = lowered(text);
    if (!lower) return std::nullopt;
    const std::optional<std::vector<std::string_view>> pieces = subtagsOf(*lower);
    if (!pieces) return std::nullopt;

    std::size_t at = 0;
    Tag tag;
    tag.language = std::string((*pieces)[at++]);
    const std::size_t languageLength = tag.language.size();
    // The language has 2, 3 or 5 to 8 letters; a four-letter first piece is refused.
    if (!allLetters(tag.language) || languageLength < 2 || languageLength == 4 || languageLength > 8)
        return std::nullopt;
    readScriptAndRegion(*pieces, at, tag);
    if (!readVariants(*pieces, at, tag) || !readExtensions(*pieces, at, tag)) return std::nullopt;

    replaceLegacyLanguage(tag);
    // Singletons are unique by now, so the order is fully determined, with digits before letters.
    // Extensions given in a different order therefore print the same.
    std::sort(tag.extensions.begin(), tag.extensions.end(),
              [](const Extension& a, const Extension& b) { return a.singleton < b.singleton; });
    return printed(tag);
}

std::string TranscriptLocale::validate(const JSValue* value) {
    const std::string* text = JSValue::stringOf(value);
    // The limit applies to the text as given, before aliases are replaced. Missing text, text over
    // the limit and a malformed tag all reach the same error below.
    if (text && JSText::length(*text) <= 64) {
        if (auto tag = canonical(*text)) return std::move(*tag);
    }
    throw TranscriptDataError("Choose a valid transcription language.");
}

}  // namespace orvane
