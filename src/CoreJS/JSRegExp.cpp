/*
 * Rewrites a JavaScript pattern into ICU syntax, compiles it once, and runs searches, replacements
 * and splits over UTF-8 text. The constructor decodes the pattern into scalars and passes them
 * through Translator, which throws on syntax it does not take; it then stores the compiled pattern
 * with a map from JavaScript group numbers to the engine's. Each operation converts its text to
 * UTF-16 and makes its own bounded matcher, so operations share only the pattern and the map.
 * Listings go through eachMatch and throw when a search fails, while single-match calls report a
 * failure as no match. Offsets are UTF-16 units throughout; text handed back is UTF-8 again.
 */
#include "CoreJS/JSRegExp.hpp"

#include <unicode/regex.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <utility>

namespace orvane {

// Filled in by the constructor before it is stored in regex_; the operations afterwards only read
// it, since all state that changes during a search lives in their matchers.
struct JSRegExp::Compiled {
    std::unique_ptr<icu::RegexPattern> pattern;
    // The engine's group of each JavaScript group (element 0 is the whole
    // match); empty when they are the same.
    std::vector<int32_t> groups;
};

namespace {

// ICU's own \w, \d, \s and \b are Unicode-wide, its "." also stops at U+0085,
// U+000B and U+000C, and its "$" also matches before a final line break; so a
// JavaScript pattern is rewritten into ICU syntax with the JavaScript classes
// spelled out.
constexpr const char* wordSet = "A-Za-z0-9_";
// The three sets carry no brackets of their own, so the same text can be put into "[...]", into
// "[^...]", or beside other items of a larger class.
constexpr const char* digitSet = "0-9";
constexpr const char* spaceSet =
    "\\x{9}-\\x{D}\\x{20}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}"
    "\\x{202F}\\x{205F}\\x{3000}\\x{FEFF}";
constexpr const char* anyButLineTerminator = "[^\\x{A}\\x{D}\\x{2028}\\x{2029}]";
// A boundary is a word character behind and none ahead, or the reverse. The look-arounds are
// negative on the empty side so that the start and end of the input count as non-word.
constexpr const char* wordBoundary = "(?:(?<=[A-Za-z0-9_])(?![A-Za-z0-9_])|(?<![A-Za-z0-9_])(?=[A-Za-z0-9_]))";
constexpr const char* notWordBoundary = "(?:(?<=[A-Za-z0-9_])(?=[A-Za-z0-9_])|(?<![A-Za-z0-9_])(?![A-Za-z0-9_]))";

// The longest scalar gives \x{10FFFF}, ten characters, and even eight hex digits would fit the
// buffer with its terminator.
std::string hexEscape(char32_t c) {
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "\\x{%X}", static_cast<unsigned>(c));
    return buffer;
}

// Appends in order; GCC 12 misreports "text" + std::string at -O3 (-Wrestrict).
template <typename... Parts>
std::string cat(const Parts&... parts) {
    std::string out;
    (out.append(parts), ...);
    return out;
}

bool isAsciiAlnum(char32_t c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// Everything but ASCII letters and digits is escaped, so no literal can act as ICU syntax: "#"
// goes out as \x{23}. The translated pattern therefore stays pure ASCII.
std::string literal(char32_t c) { return isAsciiAlnum(c) ? std::string(1, static_cast<char>(c)) : hexEscape(c); }

int hexValue(char32_t c) {
    if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
    if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
    if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
    return -1;
}

// The characters that may follow a backslash to stand for themselves; under the u flag other
// identity escapes are errors.
bool isSyntaxCharacter(char32_t c) {
    switch (c) {
        case '^':
        case '$':
        case '\\':
        case '.':
        case '*':
        case '+':
        case '?':
        case '(':
        case ')':
        case '[':
        case ']':
        case '{':
        case '}':
        case '|':
        case '/':
            return true;
        default:
            return false;
    }
}

// JavaScript's binary properties usable in \p{..} (exact names and aliases).
constexpr std::string_view regexBinaryProperties[] = {
    "ASCII",
    "ASCII_Hex_Digit",
    "AHex",
    "Alphabetic",
    "Alpha",
    "Any",
    "Assigned",
    "Bidi_Control",
    "Bidi_C",
    "Bidi_Mirrored",
    "Bidi_M",
    "Case_Ignorable",
    "CI",
    "Cased",
    "Changes_When_Casefolded",
    "CWCF",
    "Changes_When_Casemapped",
    "CWCM",
    "Changes_When_Lowercased",
    "CWL",
    "Changes_When_NFKC_Casefolded",
    "CWKCF",
    "Changes_When_Titlecased",
    "CWT",
    "Changes_When_Uppercased",
    "CWU",
    "Dash",
    "Default_Ignorable_Code_Point",
    "DI",
    "Deprecated",
    "Dep",
    "Diacritic",
    "Dia",
    "Emoji",
    "Emoji_Component",
    "EComp",
    "Emoji_Modifier",
    "EMod",
    "Emoji_Modifier_Base",
    "EBase",
    "Emoji_Presentation",
    "EPres",
    "Extended_Pictographic",
    "ExtPict",
    "Extender",
    "Ext",
    "Grapheme_Base",
    "Gr_Base",
    "Grapheme_Extend",
    "Gr_Ext",
    "Hex_Digit",
    "Hex",
    "IDS_Binary_Operator",
    "IDSB",
    "IDS_Trinary_Operator",
    "IDST",
    "ID_Continue",
    "IDC",
    "ID_Start",
    "IDS",
    "Ideographic",
    "Ideo",
    "Join_Control",
    "Join_C",
    "Logical_Order_Exception",
    "LOE",
    "Lowercase",
    "Lower",
    "Math",
    "Noncharacter_Code_Point",
    "NChar",
    "Pattern_Syntax",
    "Pat_Syn",
    "Pattern_White_Space",
    "Pat_WS",
    "Quotation_Mark",
    "QMark",
    "Radical",
    "Regional_Indicator",
    "RI",
    "Sentence_Terminal",
    "STerm",
    "Soft_Dotted",
    "SD",
    "Terminal_Punctuation",
    "Term",
    "Unified_Ideograph",
    "UIdeo",
    "Uppercase",
    "Upper",
    "Variation_Selector",
    "VS",
    "White_Space",
    "space",
    "XID_Continue",
    "XIDC",
    "XID_Start",
    "XIDS",
};

// True when `name` is exactly one of the engine's names of a value of the
// property: JavaScript takes property values case-sensitively, with no
// loose matching.
bool regexIsExactValueName(UProperty property, const std::string& name) {
    // This lookup is loose about case and separators, so it only finds the candidate value.
    // "greek" finds the Greek script here, but equals neither "Grek" nor "Greek" below and is
    // refused.
    const int32_t value = u_getPropertyValueEnum(property, name.c_str());
    if (value == UCHAR_INVALID_CODE) return false;
    for (int choice = 0;; ++choice) {
        const char* alias = u_getPropertyValueName(property, value, static_cast<UPropertyNameChoice>(choice));
        if (alias == nullptr) {
            // A value may lack a short name, so a gap at that choice is skipped; a gap at the long
            // name or beyond ends the list.
            if (choice >= U_LONG_PROPERTY_NAME) return false;
            continue;
        }
        if (name == alias) return true;
    }
}

bool regexIsGeneralCategory(const std::string& name) {
    // The mask property also knows the grouped categories, such as L for all letters, which the
    // plain category property does not.
    return regexIsExactValueName(UCHAR_GENERAL_CATEGORY_MASK, name);
}

bool regexIsScript(const std::string& name) {
    // JavaScript leaves out the script value that names no characters of its own.
    return name != "Katakana_Or_Hiragana" && name != "Hrkt" && regexIsExactValueName(UCHAR_SCRIPT, name);
}

// A single pass over the pattern: i_ is the read position, out_ the ICU text so far, and each
// helper consumes exactly the syntax it translates. An object serves one run(), and groupMap() is
// meaningful only after it.
class Translator {
public:
    Translator(std::u32string pattern, bool ignoreCase)
        : p_(std::move(pattern)), ignoreCase_(ignoreCase), references_(hasReferences(p_)) {}

    // References are resolved last because one may point to a group that opens later. The check
    // for open groups comes first, so by then each capturing group has been closed and has its
    // marker.
    std::string run() {
        while (i_ < p_.size()) atom();
        if (!groups_.empty()) fail("unterminated group");
        resolveReferences();
        return out_;
    }

    // The engine's group of each JavaScript group; empty when they are the same.
    std::vector<int32_t> groupMap() const { return references_ ? engineGroups_ : std::vector<int32_t>{}; }

private:
    // One item of a bracketed class: a single scalar, or a set (\d, \W, \p{..}).
    struct ClassItem {
        // When true, `set` holds ICU class text and `value` is unused; otherwise `value` is the
        // scalar and `set` is empty.
        bool isSet = false;
        char32_t value = 0;
        std::string set;
    };

    [[noreturn]] static void fail(const char* what) { throw JSRegExp::InvalidPattern(what); }

    // False at the end of the pattern, so loops such as "until the closing bracket" do not stop
    // there by themselves: the take() in their body throws instead.
    bool at(char32_t c) const { return i_ < p_.size() && p_[i_] == c; }

    char32_t take() {
        if (i_ >= p_.size()) fail("pattern ends inside an escape or class");
        return p_[i_++];
    }

    // Translates one item and leaves quantifiable_ telling whether a quantifier may follow it.
    // Each branch has to set it, or a stale value from the item before would decide.
    void atom() {
        const char32_t c = take();
        switch (c) {
            case '\\':
                escape();
                return;
            case '[':
                out_ += bracketClass();
                quantifiable_ = true;
                return;
            case '.':
                out_ += anyButLineTerminator;
                quantifiable_ = true;
                return;
            case '^':
                out_ += "^";
                quantifiable_ = false;
                return;
            case '$':
                // With no multiline mode, "$" means the very end of the input: a$ does not match
                // "a" followed by a line feed.
                out_ += "\\z";
                quantifiable_ = false;
                return;
            case '|':
                out_ += "|";
                quantifiable_ = false;
                return;
            case '(':
                group();
                return;
            case ')': {
                if (groups_.empty()) fail("unbalanced parenthesis");
                // Copied, not referenced, because the entry is popped before its kind and number
                // are used.
                const OpenGroup closing = groups_.back();
                groups_.pop_back();
                // JavaScript refuses a quantifier on a look-around.
                quantifiable_ = closing.kind != GroupKind::lookaround;
                // The marker sits last inside the group, so it is set only when the group's
                // content has matched. Its engine number is taken here, after those of the groups
                // nested inside: (a(b))\1 becomes (a(b())()) before the reference, with groups 1
                // and 2 and markers 4 and 3.
                if (closing.kind == GroupKind::capturing && references_) {
                    out_ += "()";
                    markers_[closing.number] = ++engineCount_;
                }
                out_ += ")";
                return;
            }
            case '*':
            case '+':
            case '?':
                quantifier(std::string(1, static_cast<char>(c)));
                return;
            case '{':
                braceQuantifier();
                return;
            case '}':
            case ']':
                // Reached only for brackets no group, class or quantifier has consumed; under the
                // u flag these are errors, not literals.
                fail("lone bracket");
            default:
                out_ += caseLiteral(c);
                quantifiable_ = true;
                return;
        }
    }

    // ICU folds literal text with full case folding ("ss" would match U+00DF);
    // JavaScript folds one scalar at a time, as ICU does for a one-scalar set.
    std::string caseLiteral(char32_t c) const { return ignoreCase_ ? cat("[", hexEscape(c), "]") : literal(c); }

    // Writes the repetition and a following "?" that makes it lazy. Clearing quantifiable_
    // afterwards refuses a** and also a*+, which ICU would otherwise read as a possessive
    // quantifier with another meaning.
    void quantifier(const std::string& text) {
        if (!quantifiable_) fail("nothing to repeat");
        out_ += text;
        if (at('?')) {
            ++i_;
            out_ += "?";
        }
        quantifiable_ = false;
    }

    // Reads decimal digits, or returns nothing and consumes nothing when there are none.
    std::optional<std::uint32_t> number() {
        std::optional<std::uint32_t> value;
        while (i_ < p_.size() && p_[i_] >= '0' && p_[i_] <= '9') {
            const std::uint32_t next = (value ? *value : 0) * 10 + (p_[i_] - '0');
            // Checked after each digit, so the value is at most 100000 before the next
            // multiplication and cannot overflow 32 bits.
            if (next > 100000) fail("repetition count too large");
            value = next;
            ++i_;
        }
        return value;
    }

    // Takes {2}, {2,} and {2,5}; {,5} fails since no lower bound is read. The text is built whole
    // and handed to quantifier(), which checks that there is something to repeat and handles a
    // lazy "?".
    void braceQuantifier() {
        const auto low = number();
        if (!low) fail("lone brace");
        std::string text = cat("{", std::to_string(*low));
        if (at(',')) {
            ++i_;
            text += ",";
            if (const auto high = number()) {
                if (*high < *low) fail("repetition range out of order");
                text += std::to_string(*high);
            }
        }
        if (!at('}')) fail("lone brace");
        ++i_;
        quantifier(cat(text, "}"));
    }

    // The list's size before the push is the group's JavaScript number, because element 0 stands
    // for the whole match. The marker entry is pushed as a placeholder in step with it, and is
    // filled in when the group closes.
    void openCapturing() {
        const std::size_t number = engineGroups_.size();
        engineGroups_.push_back(++engineCount_);
        markers_.push_back(0);
        groups_.push_back({GroupKind::capturing, number});
        out_ += "(";
    }

    void group() {
        // Nothing has been written inside the group yet, so (*a) is refused.
        quantifiable_ = false;
        if (!at('?')) {
            openCapturing();
            return;
        }
        ++i_;
        const char32_t kind = take();
        if (kind == ':' || kind == '=' || kind == '!') {
            // Number 0 is a filler: these kinds capture nothing, and the closing branch reads the
            // number of capturing groups only.
            groups_.push_back({kind == ':' ? GroupKind::plain : GroupKind::lookaround, 0});
            out_ += "(?";
            out_ += static_cast<char>(kind);
            return;
        }
        if (kind == '<') {
            // "(?<" begins either a look-behind or a named group; only the next character tells
            // them apart.
            if (at('=') || at('!')) {
                groups_.push_back({GroupKind::lookaround, 0});
                out_ += "(?<";
                out_ += static_cast<char>(take());
                return;
            }
            // Named groups are numbered like the others; references to them are
            // resolved to numbers.
            const std::string groupName = name();
            // Registered before openCapturing() adds its entry, so the size is still the number
            // this group is about to get. The name itself is not written to the ICU pattern.
            if (!names_.emplace(groupName, engineGroups_.size()).second) fail("duplicate group name");
            openCapturing();
            return;
        }
        fail("unsupported group");
    }

    // A group name up to and past its closing ">".
    std::string name() {
        std::string text;
        while (!at('>')) {
            const char32_t c = take();
            // Stricter than JavaScript, which also takes "$", "_" and non-ASCII letters in names;
            // those patterns are refused.
            if (!isAsciiAlnum(c)) fail("unsupported group name");
            text.push_back(static_cast<char>(c));
        }
        ++i_;
        if (text.empty() || (text[0] >= '0' && text[0] <= '9')) fail("unsupported group name");
        return text;
    }

    void escape() {
        const char32_t e = take();
        // Set for the common case; the two word-boundary escapes match no text and clear it again.
        quantifiable_ = true;
        switch (e) {
            case 'd':
                out_ += cat("[", digitSet, "]");
                return;
            case 'D':
                out_ += cat("[^", digitSet, "]");
                return;
            case 'w':
                out_ += cat("[", wordSet, "]");
                return;
            case 'W':
                out_ += cat("[^", wordSet, "]");
                return;
            case 's':
                out_ += cat("[", spaceSet, "]");
                return;
            case 'S':
                out_ += cat("[^", spaceSet, "]");
                return;
            case 'b':
                out_ += wordBoundary;
                quantifiable_ = false;
                return;
            case 'B':
                out_ += notWordBoundary;
                quantifiable_ = false;
                return;
            case 'p':
            case 'P':
                out_ += property(e);
                return;
            case 'k':
                if (!at('<')) fail("invalid named reference");
                ++i_;
                // Nothing is written yet, only the place in out_ is noted. A quantifier that
                // follows is appended at that same place, so the text inserted later lands before
                // it and is repeated as a whole.
                pending_.push_back({out_.size(), 0, name()});
                return;
            default:
                break;
        }
        if (e >= '1' && e <= '9') {
            // All following digits belong to the number: \12 is group 12, never group 1 and a "2".
            // Whether such a group exists is checked once the whole pattern has been read.
            std::size_t number = e - '0';
            while (i_ < p_.size() && p_[i_] >= '0' && p_[i_] <= '9') {
                number = number * 10 + (p_[i_++] - '0');
                if (number > 100000) fail("reference to a missing group");
            }
            pending_.push_back({out_.size(), number, {}});
            return;
        }
        // Going through caseLiteral() makes an escaped letter ignore case like a plain one: with
        // ignoreCase, \x41 becomes [\x{41}].
        out_ += caseLiteral(characterEscape(e, false));
    }

    // Only what JavaScript takes under the u flag: a general category, a
    // binary property, or General_Category=, Script= or Script_Extensions=
    // with a value, every name exactly as Unicode spells it or its alias.
    std::string property(char32_t kind) {
        if (!at('{')) fail("invalid property escape");
        ++i_;
        std::string name;
        std::string value;
        bool hasValue = false;
        while (!at('}')) {
            const char32_t c = take();
            // Only the first "=" separates name and value; a second one falls through to the check
            // below and fails.
            if (c == '=' && !hasValue) {
                hasValue = true;
                continue;
            }
            if (!isAsciiAlnum(c) && c != '_') fail("invalid property escape");
            (hasValue ? value : name).push_back(static_cast<char>(c));
        }
        ++i_;
        const std::string open = kind == 'p' ? "\\p{" : "\\P{";
        // The names are compared exactly here because ICU's own lookup would be looser than
        // JavaScript's.
        if (hasValue) {
            if (name.empty() || value.empty()) fail("invalid property escape");
            if ((name == "General_Category" || name == "gc") && regexIsGeneralCategory(value))
                return cat(open, "gc=", value, "}");
            if ((name == "Script" || name == "sc") && regexIsScript(value)) return cat(open, "sc=", value, "}");
            if ((name == "Script_Extensions" || name == "scx") && regexIsScript(value))
                return cat(open, "scx=", value, "}");
            fail("invalid property escape");
        }
        // Written with an explicit "gc=", so \p{Lu} becomes \p{gc=Lu}. A bare script name such as
        // \p{Greek} is neither a category nor a binary property and is refused.
        if (regexIsGeneralCategory(name)) return cat(open, "gc=", name, "}");
        if (std::find(std::begin(regexBinaryProperties), std::end(regexBinaryProperties), name) !=
            std::end(regexBinaryProperties)) {
            return cat(open, name, "}");
        }
        fail("invalid property escape");
    }

    // Reads exactly `count` digits; too few, or the end of the pattern, is an error.
    std::uint32_t hexDigits(int count) {
        std::uint32_t value = 0;
        for (int k = 0; k < count; ++k) {
            const int digit = hexValue(take());
            if (digit < 0) fail("invalid hexadecimal escape");
            value = value * 16 + static_cast<std::uint32_t>(digit);
        }
        return value;
    }

    // The scalar of a character escape (after the backslash and e).
    char32_t characterEscape(char32_t e, bool inClass) {
        switch (e) {
            case 't':
                return 0x09;
            case 'n':
                return 0x0A;
            case 'v':
                return 0x0B;
            case 'f':
                return 0x0C;
            case 'r':
                return 0x0D;
            case '0':
                // \0 is the null character only when no digit follows; \01 would be an octal
                // escape, which the u flag forbids.
                if (i_ < p_.size() && p_[i_] >= '0' && p_[i_] <= '9') fail("octal escape");
                return 0;
            case 'c': {
                const char32_t letter = take();
                if (!((letter >= 'a' && letter <= 'z') || (letter >= 'A' && letter <= 'Z'))) {
                    fail("invalid control escape");
                }
                // Upper and lower case give the same control character: "J" is 74 and "j" is 106,
                // and both leave 10, the line feed.
                return letter % 32;
            }
            case 'x':
                return hexDigits(2);
            case 'u': {
                if (at('{')) {
                    ++i_;
                    std::uint32_t value = 0;
                    bool empty = true;
                    while (!at('}')) {
                        const int digit = hexValue(take());
                        if (digit < 0) fail("invalid unicode escape");
                        value = value * 16 + static_cast<std::uint32_t>(digit);
                        // Tested inside the loop, before the next multiplication, so a long run of
                        // digits cannot wrap around to a valid value. Leading zeros do no harm.
                        if (value > 0x10FFFF) fail("invalid unicode escape");
                        empty = false;
                    }
                    ++i_;
                    if (empty) fail("invalid unicode escape");
                    return value;
                }
                const std::uint32_t unit = hexDigits(4);
                // A pair of escaped surrogates names one scalar.
                if (unit >= 0xD800 && unit <= 0xDBFF && i_ + 5 < p_.size() && p_[i_] == '\\' && p_[i_ + 1] == 'u') {
                    // Looks ahead without moving i_, so when the second escape is not a low
                    // surrogate it is left to be translated on its own. The bound above guarantees
                    // the six characters read here.
                    std::uint32_t low = 0;
                    bool hex = true;
                    for (std::size_t k = i_ + 2; k < i_ + 6; ++k) {
                        const int digit = hexValue(p_[k]);
                        hex = hex && digit >= 0;
                        low = low * 16 + static_cast<std::uint32_t>(digit < 0 ? 0 : digit);
                    }
                    if (hex && low >= 0xDC00 && low <= 0xDFFF) {
                        i_ += 6;
                        return 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
                    }
                }
                return unit;
            }
            default:
                // An escaped hyphen is taken only inside a class, where a bare one can mean a
                // range.
                if (isSyntaxCharacter(e) || (inClass && e == '-')) return e;
                fail("invalid escape");
        }
    }

    ClassItem classItem() {
        const char32_t c = take();
        if (c != '\\') return {false, c, {}};
        const char32_t e = take();
        switch (e) {
            case 'd':
                // Positive sets go in bare and negated ones as a nested bracket, which ICU joins
                // to the class as a union: [\d\W] becomes [0-9[^A-Za-z0-9_]].
                return {true, 0, digitSet};
            case 'D':
                return {true, 0, cat("[^", digitSet, "]")};
            case 'w':
                return {true, 0, wordSet};
            case 'W':
                return {true, 0, cat("[^", wordSet, "]")};
            case 's':
                return {true, 0, spaceSet};
            case 'S':
                return {true, 0, cat("[^", spaceSet, "]")};
            case 'p':
            case 'P':
                return {true, 0, property(e)};
            case 'b':
                // Inside a class \b is the backspace character, not a word boundary.
                return {false, 0x08, {}};
            default:
                if (e >= '1' && e <= '9') fail("reference inside a class");
                return {false, characterEscape(e, true), {}};
        }
    }

    std::string bracketClass() {
        const bool negated = at('^');
        if (negated) ++i_;
        std::string body;
        while (!at(']')) {
            const ClassItem first = classItem();
            // A hyphen just before the closing bracket is a literal: in [a-] it is left for the
            // next round as an item of its own. A leading one is taken as the first item in the
            // same way.
            if (at('-') && i_ + 1 < p_.size() && p_[i_ + 1] != ']') {
                ++i_;
                const ClassItem last = classItem();
                // A set has no single end point, so [\w-z] is an error, as it is under the u flag.
                if (first.isSet || last.isSet) fail("class range with a class escape");
                if (first.value > last.value) fail("class range out of order");
                body += cat(hexEscape(first.value), "-", hexEscape(last.value));
            } else {
                // Each single scalar is escaped, since ICU gives "[", "&&" and "--" a meaning
                // inside a class that JavaScript does not.
                body += first.isSet ? first.set : hexEscape(first.value);
            }
        }
        ++i_;
        // JavaScript allows both empty forms: [] matches nothing and [^] any character, line
        // breaks included. Each is spelled out over the full scalar range.
        if (body.empty()) return negated ? "[\\x{0}-\\x{10FFFF}]" : "[^\\x{0}-\\x{10FFFF}]";
        return cat(negated ? "[^" : "[", body, "]");
    }

    // A pattern with back-references: every capturing group then closes with
    // an empty marker group of its own, set only once the group has matched.
    static bool hasReferences(const std::u32string& pattern) {
        // Has to run before translation, since the first group to close must already know whether
        // to add a marker.
        for (std::size_t k = 0; k + 1 < pattern.size(); ++k) {
            if (pattern[k] != '\\') continue;
            // Stepping over the escaped character keeps pairs aligned: in \\1 the second backslash
            // is consumed, so the "1" is plain text.
            const char32_t next = pattern[++k];
            if ((next >= '1' && next <= '9') || next == 'k') return true;
        }
        return false;
    }

    // JavaScript's reference to a group that took no part matches empty; the
    // engine's fails. The reference becomes "the group's text, or nothing
    // when its marker is unset".
    void resolveReferences() {
        // References were noted while out_ only grew, so their positions ascend and one pass can
        // copy the text between them. For (a)\1b, out_ is (a())b with the reference at 5, and the
        // result is (a())(?:\1|(?!\2))b.
        std::string resolved;
        std::size_t copied = 0;
        for (const Reference& reference : pending_) {
            std::size_t group = reference.group;
            if (!reference.name.empty()) {
                const auto named = names_.find(reference.name);
                if (named == names_.end()) fail("reference to a missing group name");
                group = named->second;
            }
            if (group == 0 || group >= engineGroups_.size()) fail("reference to a missing group");
            resolved.append(out_, copied, reference.at - copied);
            // If the group matched, its marker holds an empty match, so (?!\2) fails and only the
            // group's text will do. If it took no part, \1 and \2 both fail, so the look-ahead
            // succeeds and matches empty.
            resolved +=
                cat("(?:\\", std::to_string(engineGroups_[group]), "|(?!\\", std::to_string(markers_[group]), "))");
            copied = reference.at;
        }
        // With no references out_ already is the result, and `resolved` is empty.
        if (pending_.empty()) return;
        resolved.append(out_, copied, std::string::npos);
        out_ = std::move(resolved);
    }

    // Plain and look-around groups are kept apart because only the latter refuse a quantifier.
    enum class GroupKind { plain, capturing, lookaround };
    struct Reference {
        std::size_t at;     // position in out_
        std::size_t group;  // JavaScript group number, or 0 with a name
        std::string name;
    };

    // Must stay declared ahead of references_, whose initialiser scans it after the pattern has
    // been moved in.
    std::u32string p_;
    bool ignoreCase_;
    bool references_;
    std::size_t i_ = 0;
    std::string out_;
    struct OpenGroup {
        GroupKind kind;
        std::size_t number;  // JavaScript group number of a capturing group
    };
    std::vector<OpenGroup> groups_;
    bool quantifiable_ = false;
    // The last number the engine will have given, counting opening parentheses of captures and
    // markers alike; each "(" or "()" written for one must raise it, or later references point to
    // the wrong group.
    int32_t engineCount_ = 0;
    // Both lists are indexed by JavaScript group number and grow together; element 0, the whole
    // match, maps to itself.
    std::vector<int32_t> engineGroups_{0};
    std::vector<int32_t> markers_{0};
    std::map<std::string, std::size_t> names_;
    std::vector<Reference> pending_;
};

std::u32string scalars(const icu::UnicodeString& text) {
    std::u32string out;
    for (int32_t i = 0; i < text.length();) {
        // Steps by whole scalars, so a surrogate pair becomes one element and the translator never
        // sees its halves.
        const UChar32 c = text.char32At(i);
        out.push_back(static_cast<char32_t>(c));
        i += U16_LENGTH(c);
    }
    return out;
}

// Bytes that are not valid UTF-8 become U+FFFD here.
icu::UnicodeString unicode(std::string_view text) {
    return icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

std::string utf8(const icu::UnicodeString& text) {
    std::string out;
    text.toUTF8String(out);
    return out;
}

// Converts one engine match: the UTF-16 index of its start and every group.
JSRegExp::Match match(const icu::RegexMatcher& matcher, const std::vector<int32_t>& groups) {
    UErrorCode status = U_ZERO_ERROR;
    JSRegExp::Match result;
    result.index = matcher.start64(status);
    // The map's element 0 is the whole match, so it holds one entry more than there are groups;
    // ICU's own count leaves out group 0.
    const int32_t count = groups.empty() ? matcher.groupCount() : static_cast<int32_t>(groups.size()) - 1;
    result.groups.reserve(static_cast<std::size_t>(count) + 1);
    for (int32_t g = 0; g <= count; ++g) {
        // Going through the map leaves the marker groups out of the result. For (a)(b)\1 the map
        // is 0, 1, 3, since engine group 2 is the first group's marker.
        const int32_t engineGroup = groups.empty() ? g : groups[static_cast<std::size_t>(g)];
        UErrorCode groupStatus = U_ZERO_ERROR;
        // A start of -1 means the group took no part, which is reported as nothing and so stays
        // distinct from a group that matched empty text.
        if (matcher.start64(engineGroup, groupStatus) < 0 || U_FAILURE(groupStatus)) {
            result.groups.emplace_back(std::nullopt);
        } else {
            result.groups.emplace_back(utf8(matcher.group(engineGroup, groupStatus)));
        }
    }
    return result;
}

// A half-open span in UTF-16 units: `end` is the first unit after the match.
struct Range {
    int32_t start;
    int32_t end;
};

// Bounds of every search. A backtracking engine can take exponential time
// (or, on ICU 72, never return on some patterns); the time limit (in the
// engine's steps, roughly milliseconds) stops one search, the deadline a
// whole listing of many searches, and the stack limit the memory its
// backtracking may take. Hitting any of them fails the search.
constexpr int32_t searchTimeLimit = 1000;
// In bytes: 8 MiB.
constexpr int32_t searchStackLimit = 8 << 20;
// Counted from the construction of the matcher, so it covers all the searches made with it, on top
// of the limit for each one.
constexpr std::chrono::milliseconds operationTimeLimit{2000};

struct RegexSearchDeadline {
    std::chrono::steady_clock::time_point at;
};

// ICU calls this from time to time during a match; returning false makes it abandon the search
// with an error status.
UBool regexBeforeDeadline(const void* context, int32_t) {
    return std::chrono::steady_clock::now() < static_cast<const RegexSearchDeadline*>(context)->at;
}

// One bounded matcher over the input; null when the engine cannot make one.
class BoundedRegexMatcher {
public:
    // The ICU matcher refers to `input` instead of copying it, so the string must outlive this
    // object; callers keep it in a local variable declared first.
    BoundedRegexMatcher(const icu::RegexPattern& pattern, const icu::UnicodeString& input)
        : deadline_{std::chrono::steady_clock::now() + operationTimeLimit} {
        UErrorCode status = U_ZERO_ERROR;
        matcher_.reset(pattern.matcher(input, status));
        if (U_SUCCESS(status) && matcher_) {
            // ICU calls do nothing once the status holds a failure, so the single check at the end
            // covers all the settings. A matcher whose limits could not be set is dropped, not
            // used without them.
            matcher_->setTimeLimit(searchTimeLimit, status);
            matcher_->setStackLimit(searchStackLimit, status);
            matcher_->setMatchCallback(regexBeforeDeadline, &deadline_, status);
        }
        if (U_FAILURE(status)) matcher_.reset();
    }
    // The engine holds a pointer to deadline_, which a copied or moved object would leave pointing
    // at the old one.
    BoundedRegexMatcher(const BoundedRegexMatcher&) = delete;
    BoundedRegexMatcher& operator=(const BoundedRegexMatcher&) = delete;

    explicit operator bool() const { return matcher_ != nullptr; }
    // To be used only after the bool test has succeeded, since the pointer may be null.
    icu::RegexMatcher& operator*() const { return *matcher_; }
    icu::RegexMatcher* operator->() const { return matcher_.get(); }

private:
    RegexSearchDeadline deadline_;
    std::unique_ptr<icu::RegexMatcher> matcher_;
};

[[noreturn]] void failRegexSearch() { throw JSRegExp::SearchFailed(); }

// Successive matches, each search starting where the previous match ended, or
// one scalar further after an empty match. A failed search fails the listing:
// a partial list would look like a complete one.
template <typename Visit>
void eachMatch(const BoundedRegexMatcher& bounded, const icu::UnicodeString& input, Visit visit) {
    if (!bounded) failRegexSearch();
    icu::RegexMatcher& matcher = *bounded;
    const int32_t length = input.length();
    int32_t from = 0;
    // The end position itself is searched too, because an empty match can lie there, as for "$".
    while (from <= length) {
        UErrorCode status = U_ZERO_ERROR;
        const bool found = matcher.find(from, status);
        if (U_FAILURE(status)) failRegexSearch();
        if (!found) return;
        const auto start = static_cast<int32_t>(matcher.start64(status));
        const auto end = static_cast<int32_t>(matcher.end64(status));
        if (U_FAILURE(status)) failRegexSearch();
        // Runs while the matcher still stands on this match, so the visitor may read its groups;
        // it must not start another search on it.
        visit(Range{start, end});
        // x* on "axb" gives the spans 0-0, 1-2, 2-2 and 3-3: each empty match moves on by one
        // scalar, and without that step the same match would be found forever.
        if (end > start) {
            from = end;
        } else if (end >= length) {
            return;
        } else {
            // One or two units, so the next search does not start in the middle of a surrogate
            // pair.
            from = end + U16_LENGTH(input.char32At(end));
        }
    }
}

// The first match; nothing when there is none or the search fails.
bool findFirstRegexMatch(const BoundedRegexMatcher& matcher) {
    if (!matcher) return false;
    UErrorCode status = U_ZERO_ERROR;
    const bool found = matcher->find(0, status);
    return found && U_SUCCESS(status);
}

}  // namespace

JSRegExp::JSRegExp(std::string_view pattern, bool ignoreCase) {
    const auto source = unicode(pattern);
    Translator translator(scalars(source), ignoreCase);
    // Throws InvalidPattern for syntax it refuses, before ICU sees anything.
    const std::string translated = translator.run();
    UParseError parseError{};
    UErrorCode status = U_ZERO_ERROR;
    auto compiled = std::make_shared<Compiled>();
    compiled->pattern.reset(icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(translated),
                                                       ignoreCase ? UREGEX_CASE_INSENSITIVE : 0, parseError, status));
    // Catches what the translator lets through but ICU cannot compile, so both kinds of failure
    // reach the caller as InvalidPattern.
    if (U_FAILURE(status) || !compiled->pattern) {
        throw InvalidPattern(cat("invalid regular expression: ", u_errorName(status)));
    }
    // Only complete after run(), which numbers the groups as it meets them.
    compiled->groups = translator.groupMap();
    regex_ = std::move(compiled);
}

std::optional<JSRegExp::Match> JSRegExp::exec(std::string_view text) const {
    const auto input = unicode(text);
    const BoundedRegexMatcher matcher(*regex_->pattern, input);
    if (!findFirstRegexMatch(matcher)) return std::nullopt;
    return match(*matcher, regex_->groups);
}

bool JSRegExp::test(std::string_view text) const {
    const auto input = unicode(text);
    // The temporary matcher lives until the end of the full expression, long enough for the
    // search.
    return findFirstRegexMatch(BoundedRegexMatcher(*regex_->pattern, input));
}

std::vector<JSRegExp::Match> JSRegExp::all(std::string_view text) const {
    const auto input = unicode(text);
    std::vector<Match> matches;
    const BoundedRegexMatcher matcher(*regex_->pattern, input);
    // The span is ignored: match() reads index and groups from the matcher's current state.
    eachMatch(matcher, input, [&](Range) { matches.push_back(match(*matcher, regex_->groups)); });
    return matches;
}

// The replacement goes in as it stands, so "$1" or "$&" in it is plain text. Without `global` only
// the first match is replaced.
std::string JSRegExp::replace(std::string_view text, std::string_view replacement, bool global) const {
    const auto input = unicode(text);
    const BoundedRegexMatcher matcher(*regex_->pattern, input);
    std::vector<Range> ranges;
    if (global) {
        eachMatch(matcher, input, [&](Range range) { ranges.push_back(range); });
    } else if (findFirstRegexMatch(matcher)) {
        UErrorCode status = U_ZERO_ERROR;
        const auto start = static_cast<int32_t>(matcher->start64(status));
        const auto end = static_cast<int32_t>(matcher->end64(status));
        if (U_SUCCESS(status)) ranges.push_back({start, end});
    }
    // Returning the original bytes skips the round trip through UTF-16, so text without a match
    // comes back unchanged even where it is not valid UTF-8.
    if (ranges.empty()) return std::string(text);
    std::string out;
    int32_t previous = 0;
    for (const Range& range : ranges) {
        // Copies the text between the previous match and this one. Replacing "-" by "+" in "a-b-c"
        // has the spans 1-2 and 3-4, so "a", "b" and the tail "c" are copied around two
        // replacements.
        out += utf8(icu::UnicodeString(input, previous, range.start - previous));
        out += replacement;
        previous = range.end;
    }
    out += utf8(icu::UnicodeString(input, previous));
    return out;
}

// Gives one piece more than there are matches: "," cuts "a,b," into "a", "b" and an empty last
// piece, and text without a match comes back as a single piece. Captured groups are not added to
// the pieces.
std::vector<std::string> JSRegExp::split(std::string_view text) const {
    const auto input = unicode(text);
    std::vector<std::string> pieces;
    int32_t previous = 0;
    const BoundedRegexMatcher matcher(*regex_->pattern, input);
    eachMatch(matcher, input, [&](Range range) {
        pieces.push_back(utf8(icu::UnicodeString(input, previous, range.start - previous)));
        previous = range.end;
    });
    // The tail after the last match, added even when it is empty.
    pieces.push_back(utf8(icu::UnicodeString(input, previous)));
    return pieces;
}

}  // namespace orvane
