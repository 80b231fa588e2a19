#include "CoreDomain/Account/WWWAuthenticate.hpp"

#include <unicode/regex.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <memory>
#include <optional>

namespace orvane {

namespace www_authenticate_detail {

std::unique_ptr<icu::RegexPattern> compiled(const char* pattern) {
    UErrorCode status = U_ZERO_ERROR;
    UParseError where{};
    std::unique_ptr<icu::RegexPattern> out(
        icu::RegexPattern::compile(icu::UnicodeString::fromUTF8(pattern), UREGEX_DOTALL, where, status));
    if (U_FAILURE(status)) out.reset();
    return out;
}

// Each expression is compiled on first use and shared by every thread
// (a compiled pattern is immutable; matchers are per call).
const icu::RegexPattern* schemeExpression() {
    static const auto pattern = compiled(R"re(^[,\s]*([a-zA-Z0-9!#$%&\'\*\+\-\.\^_`\|~]+))re");
    return pattern.get();
}
const icu::RegexPattern* afterSchemeExpression() {
    static const auto pattern = compiled(R"re(^[\s,])re");
    return pattern.get();
}
const icu::RegexPattern* spacesExpression() {
    static const auto pattern = compiled(R"re(^\s+(.*)$)re");
    return pattern.get();
}
const icu::RegexPattern* quotedParameterExpression() {
    static const auto pattern =
        compiled(R"re(^[,\s]*([a-zA-Z0-9!#$%&\'\*\+\-\.\^_`\|~]+)\s*=\s*"((?:[^"\\]|\\[\s\S])*)"[,\s]*(.*))re");
    return pattern.get();
}
const icu::RegexPattern* parameterExpression() {
    static const auto pattern = compiled(
        R"re(^[,\s]*([a-zA-Z0-9!#$%&\'\*\+\-\.\^_`\|~]+)\s*=\s*([a-zA-Z0-9!#$%&\'\*\+\-\.\^_`\|~]+)[,\s]*(.*))re");
    return pattern.get();
}
const icu::RegexPattern* token68ParameterExpression() {
    static const auto pattern = compiled(R"re(^([a-zA-Z0-9\-\._\~\+\/]+={0,2})(?:$|[,\s])(.*))re");
    return pattern.get();
}

// The expressions in reading order.
enum Expression { scheme, afterScheme, spaces, quotedParameter, parameter, token68Parameter, expressionCount };

const icu::RegexPattern* patternOf(Expression which) {
    switch (which) {
        case scheme:
            return schemeExpression();
        case afterScheme:
            return afterSchemeExpression();
        case spaces:
            return spacesExpression();
        case quotedParameter:
            return quotedParameterExpression();
        case parameter:
            return parameterExpression();
        case token68Parameter:
            return token68ParameterExpression();
        default:
            return nullptr;
    }
}

// Applies the expressions to the remaining text, which is the value from an
// offset on. The remaining text is never copied: each matcher works on a
// region of the one value, so reading a long value stays linear.
class Reader {
public:
    explicit Reader(std::string_view value)
        : text_(icu::UnicodeString::fromUTF8(icu::StringPiece(value.data(), static_cast<int32_t>(value.size())))) {}

    int32_t length() const { return text_.length(); }

    // Where each group starts (-1 for a group that took no part) and where
    // the whole match ends.
    struct Groups {
        int32_t end0 = 0;
        int32_t start[4] = {-1, -1, -1, -1};
    };

    std::optional<Groups> match(Expression which, int32_t offset) {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::RegexMatcher>& matcher = matchers_[which];
        if (!matcher) {
            const icu::RegexPattern* pattern = patternOf(which);
            if (pattern == nullptr) return std::nullopt;
            matcher.reset(pattern->matcher(text_, status));
            if (U_FAILURE(status)) {
                matcher.reset();
                return std::nullopt;
            }
            // The backtracking stack grows on the heap with the input instead
            // of failing at a fixed size on a long quoted value.
            matcher->setStackLimit(0, status);
        }
        matcher->region(offset, text_.length(), status);
        if (U_FAILURE(status) || !matcher->lookingAt(status) || U_FAILURE(status)) return std::nullopt;
        Groups groups;
        groups.end0 = matcher->end(status);
        const int32_t count = std::min<int32_t>(matcher->groupCount(), 3);
        for (int32_t g = 0; g <= count; ++g) groups.start[g] = matcher->start(g, status);
        if (U_FAILURE(status)) return std::nullopt;
        return groups;
    }

private:
    icu::UnicodeString text_;
    std::unique_ptr<icu::RegexMatcher> matchers_[expressionCount];
};

}  // namespace www_authenticate_detail

std::size_t WWWAuthenticate::challenges(std::string_view value) {
    using namespace www_authenticate_detail;
    Reader reader(value);
    const int32_t length = reader.length();
    int32_t offset = 0;
    std::size_t count = 0;
    while (offset < length) {
        const auto schemeMatch = reader.match(scheme, offset);
        if (!schemeMatch) return 0;
        offset = schemeMatch->end0;
        if (offset < length && !reader.match(afterScheme, offset)) return 0;
        if (const auto spacesMatch = reader.match(spaces, offset)) {
            offset = spacesMatch->start[1];
            std::size_t parameters = 0;
            while (offset < length) {
                if (const auto quotedMatch = reader.match(quotedParameter, offset)) {
                    offset = quotedMatch->start[3];
                    ++parameters;
                } else if (const auto parameterMatch = reader.match(parameter, offset)) {
                    offset = parameterMatch->start[3];
                    ++parameters;
                } else {
                    const auto token68 = reader.match(token68Parameter, offset);
                    if (!token68) return 0;
                    // After parameters, this token begins the next challenge.
                    if (parameters == 0) offset = token68->start[2];
                    break;
                }
            }
        }
        ++count;
    }
    return count;
}

}  // namespace orvane
