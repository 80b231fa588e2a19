#include "CoreJS/JSRegExp.hpp"

#include <unicode/regex.h>
#include <unicode/unistr.h>
#include <unicode/utf16.h>

#include <cstdio>
#include <utility>

namespace orvane {

struct JSRegExp::Compiled {
  std::unique_ptr<icu::RegexPattern> pattern;
};

namespace {

// ICU's own \w, \d, \s and \b are Unicode-wide, its "." also stops at U+0085,
// U+000B and U+000C, and its "$" also matches before a final line break; so a
// JavaScript pattern is rewritten into ICU syntax with the JavaScript classes
// spelled out.
constexpr const char* wordSet = "A-Za-z0-9_";
constexpr const char* digitSet = "0-9";
constexpr const char* spaceSet =
    "\\x{9}-\\x{D}\\x{20}\\x{A0}\\x{1680}\\x{2000}-\\x{200A}\\x{2028}\\x{2029}"
    "\\x{202F}\\x{205F}\\x{3000}\\x{FEFF}";
constexpr const char* anyButLineTerminator = "[^\\x{A}\\x{D}\\x{2028}\\x{2029}]";
constexpr const char* wordBoundary =
    "(?:(?<=[A-Za-z0-9_])(?![A-Za-z0-9_])|(?<![A-Za-z0-9_])(?=[A-Za-z0-9_]))";
constexpr const char* notWordBoundary =
    "(?:(?<=[A-Za-z0-9_])(?=[A-Za-z0-9_])|(?<![A-Za-z0-9_])(?![A-Za-z0-9_]))";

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

bool isAsciiAlnum(char32_t c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

std::string literal(char32_t c) {
  return isAsciiAlnum(c) ? std::string(1, static_cast<char>(c)) : hexEscape(c);
}

int hexValue(char32_t c) {
  if (c >= '0' && c <= '9') return static_cast<int>(c - '0');
  if (c >= 'a' && c <= 'f') return static_cast<int>(c - 'a' + 10);
  if (c >= 'A' && c <= 'F') return static_cast<int>(c - 'A' + 10);
  return -1;
}

bool isSyntaxCharacter(char32_t c) {
  switch (c) {
  case '^': case '$': case '\\': case '.': case '*': case '+': case '?': case '(': case ')':
  case '[': case ']': case '{': case '}': case '|': case '/':
    return true;
  default:
    return false;
  }
}

class Translator {
public:
  Translator(std::u32string pattern, bool ignoreCase) : p_(std::move(pattern)), ignoreCase_(ignoreCase) {}

  std::string run() {
    while (i_ < p_.size()) atom();
    if (!groups_.empty()) fail("unterminated group");
    return out_;
  }

private:
  // One item of a bracketed class: a single scalar, or a set (\d, \W, \p{..}).
  struct ClassItem {
    bool isSet = false;
    char32_t value = 0;
    std::string set;
  };

  [[noreturn]] static void fail(const char* what) { throw JSRegExp::InvalidPattern(what); }

  bool at(char32_t c) const { return i_ < p_.size() && p_[i_] == c; }

  char32_t take() {
    if (i_ >= p_.size()) fail("pattern ends inside an escape or class");
    return p_[i_++];
  }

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
    case ')':
      if (groups_.empty()) fail("unbalanced parenthesis");
      // JavaScript refuses a quantifier on a look-around.
      quantifiable_ = !groups_.back();
      groups_.pop_back();
      out_ += ")";
      return;
    case '*': case '+': case '?':
      quantifier(std::string(1, static_cast<char>(c)));
      return;
    case '{':
      braceQuantifier();
      return;
    case '}': case ']':
      fail("lone bracket");
    default:
      out_ += caseLiteral(c);
      quantifiable_ = true;
      return;
    }
  }

  // ICU folds literal text with full case folding ("ss" would match U+00DF);
  // JavaScript folds one scalar at a time, as ICU does for a one-scalar set.
  std::string caseLiteral(char32_t c) const {
    return ignoreCase_ ? cat("[", hexEscape(c), "]") : literal(c);
  }

  void quantifier(const std::string& text) {
    if (!quantifiable_) fail("nothing to repeat");
    out_ += text;
    if (at('?')) {
      ++i_;
      out_ += "?";
    }
    quantifiable_ = false;
  }

  std::optional<std::uint32_t> number() {
    std::optional<std::uint32_t> value;
    while (i_ < p_.size() && p_[i_] >= '0' && p_[i_] <= '9') {
      const std::uint32_t next = (value ? *value : 0) * 10 + (p_[i_] - '0');
      if (next > 100000) fail("repetition count too large");
      value = next;
      ++i_;
    }
    return value;
  }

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

  void group() {
    quantifiable_ = false;
    if (!at('?')) {
      groups_.push_back(false);
      out_ += "(";
      return;
    }
    ++i_;
    const char32_t kind = take();
    groups_.push_back(kind == '=' || kind == '!' || (kind == '<' && (at('=') || at('!'))));
    if (kind == ':' || kind == '=' || kind == '!') {
      out_ += "(?";
      out_ += static_cast<char>(kind);
      return;
    }
    if (kind == '<') {
      if (at('=') || at('!')) {
        out_ += "(?<";
        out_ += static_cast<char>(take());
        return;
      }
      out_ += cat("(?<", name(), ">");
      return;
    }
    fail("unsupported group");
  }

  // A group name up to and past its closing ">".
  std::string name() {
    std::string text;
    while (!at('>')) {
      const char32_t c = take();
      if (!isAsciiAlnum(c)) fail("unsupported group name");
      text.push_back(static_cast<char>(c));
    }
    ++i_;
    if (text.empty() || (text[0] >= '0' && text[0] <= '9')) fail("unsupported group name");
    return text;
  }

  void escape() {
    const char32_t e = take();
    quantifiable_ = true;
    switch (e) {
    case 'd': out_ += cat("[", digitSet, "]"); return;
    case 'D': out_ += cat("[^", digitSet, "]"); return;
    case 'w': out_ += cat("[", wordSet, "]"); return;
    case 'W': out_ += cat("[^", wordSet, "]"); return;
    case 's': out_ += cat("[", spaceSet, "]"); return;
    case 'S': out_ += cat("[^", spaceSet, "]"); return;
    case 'b':
      out_ += wordBoundary;
      quantifiable_ = false;
      return;
    case 'B':
      out_ += notWordBoundary;
      quantifiable_ = false;
      return;
    case 'p': case 'P':
      out_ += property(e);
      return;
    case 'k':
      if (!at('<')) fail("invalid named reference");
      ++i_;
      out_ += cat("\\k<", name(), ">");
      return;
    default:
      break;
    }
    if (e >= '1' && e <= '9') {
      out_ += "\\";
      out_ += static_cast<char>(e);
      while (i_ < p_.size() && p_[i_] >= '0' && p_[i_] <= '9') out_ += static_cast<char>(p_[i_++]);
      return;
    }
    out_ += caseLiteral(characterEscape(e, false));
  }

  std::string property(char32_t kind) {
    if (!at('{')) fail("invalid property escape");
    ++i_;
    std::string text = kind == 'p' ? "\\p{" : "\\P{";
    bool empty = true;
    while (!at('}')) {
      const char32_t c = take();
      if (!isAsciiAlnum(c) && c != '_' && c != '=') fail("invalid property escape");
      text.push_back(static_cast<char>(c));
      empty = false;
    }
    ++i_;
    if (empty) fail("invalid property escape");
    return cat(text, "}");
  }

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
    case 't': return 0x09;
    case 'n': return 0x0A;
    case 'v': return 0x0B;
    case 'f': return 0x0C;
    case 'r': return 0x0D;
    case '0':
      if (i_ < p_.size() && p_[i_] >= '0' && p_[i_] <= '9') fail("octal escape");
      return 0;
    case 'c': {
      const char32_t letter = take();
      if (!((letter >= 'a' && letter <= 'z') || (letter >= 'A' && letter <= 'Z'))) {
        fail("invalid control escape");
      }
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
          if (value > 0x10FFFF) fail("invalid unicode escape");
          empty = false;
        }
        ++i_;
        if (empty) fail("invalid unicode escape");
        return value;
      }
      const std::uint32_t unit = hexDigits(4);
      // A pair of escaped surrogates names one scalar.
      if (unit >= 0xD800 && unit <= 0xDBFF && i_ + 5 < p_.size() && p_[i_] == '\\' &&
          p_[i_ + 1] == 'u') {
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
      if (isSyntaxCharacter(e) || (inClass && e == '-')) return e;
      fail("invalid escape");
    }
  }

  ClassItem classItem() {
    const char32_t c = take();
    if (c != '\\') return {false, c, {}};
    const char32_t e = take();
    switch (e) {
    case 'd': return {true, 0, digitSet};
    case 'D': return {true, 0, cat("[^", digitSet, "]")};
    case 'w': return {true, 0, wordSet};
    case 'W': return {true, 0, cat("[^", wordSet, "]")};
    case 's': return {true, 0, spaceSet};
    case 'S': return {true, 0, cat("[^", spaceSet, "]")};
    case 'p': case 'P': return {true, 0, property(e)};
    case 'b': return {false, 0x08, {}};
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
      if (at('-') && i_ + 1 < p_.size() && p_[i_ + 1] != ']') {
        ++i_;
        const ClassItem last = classItem();
        if (first.isSet || last.isSet) fail("class range with a class escape");
        if (first.value > last.value) fail("class range out of order");
        body += cat(hexEscape(first.value), "-", hexEscape(last.value));
      } else {
        body += first.isSet ? first.set : hexEscape(first.value);
      }
    }
    ++i_;
    if (body.empty()) return negated ? "[\\x{0}-\\x{10FFFF}]" : "[^\\x{0}-\\x{10FFFF}]";
    return cat(negated ? "[^" : "[", body, "]");
  }

  std::u32string p_;
  bool ignoreCase_;
  std::size_t i_ = 0;
  std::string out_;
  std::vector<bool> groups_; // open groups; true for a look-around
  bool quantifiable_ = false;
};

std::u32string scalars(const icu::UnicodeString& text) {
  std::u32string out;
  for (int32_t i = 0; i < text.length();) {
    const UChar32 c = text.char32At(i);
    out.push_back(static_cast<char32_t>(c));
    i += U16_LENGTH(c);
  }
  return out;
}

icu::UnicodeString unicode(std::string_view text) {
  return icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
}

std::string utf8(const icu::UnicodeString& text) {
  std::string out;
  text.toUTF8String(out);
  return out;
}

// Converts one engine match: the UTF-16 index of its start and every group.
JSRegExp::Match match(const icu::RegexMatcher& matcher) {
  UErrorCode status = U_ZERO_ERROR;
  JSRegExp::Match result;
  result.index = matcher.start64(status);
  const int32_t count = matcher.groupCount();
  result.groups.reserve(static_cast<std::size_t>(count) + 1);
  for (int32_t g = 0; g <= count; ++g) {
    UErrorCode groupStatus = U_ZERO_ERROR;
    if (matcher.start64(g, groupStatus) < 0 || U_FAILURE(groupStatus)) {
      result.groups.emplace_back(std::nullopt);
    } else {
      result.groups.emplace_back(utf8(matcher.group(g, groupStatus)));
    }
  }
  return result;
}

struct Range {
  int32_t start;
  int32_t end;
};

// Successive matches, each search starting where the previous match ended, or
// one scalar further after an empty match. A failed search ends the listing.
template <typename Visit>
void eachMatch(icu::RegexMatcher& matcher, const icu::UnicodeString& input, Visit visit) {
  const int32_t length = input.length();
  int32_t from = 0;
  while (from <= length) {
    UErrorCode status = U_ZERO_ERROR;
    if (!matcher.find(from, status) || U_FAILURE(status)) return;
    const auto start = static_cast<int32_t>(matcher.start64(status));
    const auto end = static_cast<int32_t>(matcher.end64(status));
    if (U_FAILURE(status)) return;
    visit(Range{start, end});
    if (end > start) {
      from = end;
    } else if (end >= length) {
      return;
    } else {
      from = end + U16_LENGTH(input.char32At(end));
    }
  }
}

std::unique_ptr<icu::RegexMatcher> matcherFor(const icu::RegexPattern& pattern,
                                              const icu::UnicodeString& input) {
  UErrorCode status = U_ZERO_ERROR;
  std::unique_ptr<icu::RegexMatcher> matcher(pattern.matcher(input, status));
  if (U_FAILURE(status)) return nullptr;
  return matcher;
}

} // namespace

JSRegExp::JSRegExp(std::string_view pattern, bool ignoreCase) {
  const auto source = unicode(pattern);
  const std::string translated = Translator(scalars(source), ignoreCase).run();
  UParseError parseError{};
  UErrorCode status = U_ZERO_ERROR;
  auto compiled = std::make_shared<Compiled>();
  compiled->pattern.reset(icu::RegexPattern::compile(
      icu::UnicodeString::fromUTF8(translated), ignoreCase ? UREGEX_CASE_INSENSITIVE : 0, parseError,
      status));
  if (U_FAILURE(status) || !compiled->pattern) {
    throw InvalidPattern(cat("invalid regular expression: ", u_errorName(status)));
  }
  regex_ = std::move(compiled);
}

std::optional<JSRegExp::Match> JSRegExp::exec(std::string_view text) const {
  const auto input = unicode(text);
  const auto matcher = matcherFor(*regex_->pattern, input);
  if (!matcher) return std::nullopt;
  UErrorCode status = U_ZERO_ERROR;
  if (!matcher->find(0, status) || U_FAILURE(status)) return std::nullopt;
  return match(*matcher);
}

bool JSRegExp::test(std::string_view text) const { return exec(text).has_value(); }

std::vector<JSRegExp::Match> JSRegExp::all(std::string_view text) const {
  const auto input = unicode(text);
  std::vector<Match> matches;
  const auto matcher = matcherFor(*regex_->pattern, input);
  if (!matcher) return matches;
  eachMatch(*matcher, input, [&](Range) { matches.push_back(match(*matcher)); });
  return matches;
}

std::string JSRegExp::replace(std::string_view text, std::string_view replacement, bool global) const {
  const auto input = unicode(text);
  const auto matcher = matcherFor(*regex_->pattern, input);
  if (!matcher) return std::string(text);
  std::vector<Range> ranges;
  if (global) {
    eachMatch(*matcher, input, [&](Range range) { ranges.push_back(range); });
  } else {
    UErrorCode status = U_ZERO_ERROR;
    if (matcher->find(0, status) && U_SUCCESS(status)) {
      const auto start = static_cast<int32_t>(matcher->start64(status));
      const auto end = static_cast<int32_t>(matcher->end64(status));
      if (U_SUCCESS(status)) ranges.push_back({start, end});
    }
  }
  if (ranges.empty()) return std::string(text);
  std::string out;
  int32_t previous = 0;
  for (const Range& range : ranges) {
    out += utf8(icu::UnicodeString(input, previous, range.start - previous));
    out += replacement;
    previous = range.end;
  }
  out += utf8(icu::UnicodeString(input, previous));
  return out;
}

std::vector<std::string> JSRegExp::split(std::string_view text) const {
  const auto input = unicode(text);
  std::vector<std::string> pieces;
  int32_t previous = 0;
  if (const auto matcher = matcherFor(*regex_->pattern, input)) {
    eachMatch(*matcher, input, [&](Range range) {
      pieces.push_back(utf8(icu::UnicodeString(input, previous, range.start - previous)));
      previous = range.end;
    });
  }
  pieces.push_back(utf8(icu::UnicodeString(input, previous)));
  return pieces;
}

} // namespace orvane
