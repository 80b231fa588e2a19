#pragma once

#include <bit>
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <system_error>

#include "CoreJS/JSONParseError.hpp"
#include "CoreJS/JSONQuoting.hpp"
#include "CoreJS/UnicodeText.hpp"

namespace orvane {

namespace json_lexer_detail {

using Byte = unsigned char;

inline bool isDigit(Byte c) noexcept { return static_cast<unsigned>(c - '0') < 10; }

inline int hexValue(Byte c) noexcept {
    if (isDigit(c)) return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace json_lexer_detail

// The tokens of JSON text exactly as JSValue::parse reads them: its value
// parser is built on this, and so is any reader that checks a document
// without building its value, so that both accept the same strings and
// numbers. Every failure throws JSONParseError.
class JSONLexer {
public:
    using Byte = json_lexer_detail::Byte;

    explicit JSONLexer(std::string_view bytes) noexcept
        : p_(reinterpret_cast<const Byte*>(bytes.data())), end_(p_ + bytes.size()) {}
    JSONLexer(const JSONLexer&) = delete;
    JSONLexer& operator=(const JSONLexer&) = delete;

    [[noreturn]] static void fail() { throw JSONParseError(); }

    void skipSpace() noexcept {
        // Nothing to skip: the next byte is no space.
        if (p_ < end_ && (*p_ > ' ')) return;
#if defined(__SSE2__)
        // A line break and its indentation, sixteen bytes at a time.
        while (end_ - p_ >= 16) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p_));
            const __m128i space = _mm_or_si128(
                _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(' ')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\n'))),
                _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\r')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\t'))));
            const unsigned other = ~static_cast<unsigned>(_mm_movemask_epi8(space)) & 0xFFFFu;
            if (other != 0) {
                p_ += std::countr_zero(other);
                return;
            }
            p_ += 16;
        }
#endif
        while (p_ < end_) {
            const Byte c = *p_;
            if (c != ' ' && c != '\n' && c != '\r' && c != '\t') return;
            ++p_;
        }
    }

    bool atEnd() const noexcept { return p_ == end_; }
    // The byte at the position; fails at the end.
    Byte peek() const {
        if (p_ == end_) fail();
        return *p_;
    }
    void advance() noexcept { ++p_; }

    void literal(const char* text, std::size_t length) {
        if (static_cast<std::size_t>(end_ - p_) < length || std::memcmp(p_, text, length) != 0) fail();
        p_ += length;
    }

    // At the opening quotation mark: the checked text of the string. A view
    // into the input when it holds no escape, else into a buffer that the next
    // string with escapes reuses.
    std::string_view string() {
        ++p_;
        const Byte* start = p_;
        for (;;) {
            p_ = JSONQuoting::firstReadStop(p_, end_);
            if (p_ == end_) fail();
            const Byte c = *p_;
            if (c == '"') {
                const std::string_view text(reinterpret_cast<const char*>(start), static_cast<std::size_t>(p_ - start));
                ++p_;
                return text;
            }
            if (c == '\\') break;
            if (c < 0x20) fail();
            skipUTF8Sequence();
        }
        // Escapes present: decode into the shared buffer.
        buffer_.assign(reinterpret_cast<const char*>(start), static_cast<std::size_t>(p_ - start));
        for (;;) {
            const Byte c = *p_;
            if (c == '"') {
                ++p_;
                return buffer_;
            }
            if (c == '\\') {
                escape();
            } else if (c < 0x20) {
                fail();
            } else if (c >= 0x80) {
                const Byte* sequence = p_;
                skipUTF8Sequence();
                buffer_.append(reinterpret_cast<const char*>(sequence), static_cast<std::size_t>(p_ - sequence));
            }
            const Byte* run = p_;
            p_ = JSONQuoting::firstReadStop(p_, end_);
            buffer_.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(p_ - run));
            if (p_ == end_) fail();
        }
    }

    double number() {
        const Byte* start = p_;
        bool negative = false;
        if (*p_ == '-') {
            negative = true;
            ++p_;
        }
        if (p_ == end_) fail();
        std::uint64_t mantissa = 0;
        int integerDigits = 0;
        bool integerIsZero = false;
        if (*p_ == '0') {
            integerIsZero = true;
            ++p_;
        } else if (*p_ >= '1' && *p_ <= '9') {
            while (p_ < end_ && json_lexer_detail::isDigit(*p_)) {
                mantissa = mantissa * 10 + static_cast<std::uint64_t>(*p_ - '0');
                ++integerDigits;
                ++p_;
            }
        } else {
            fail();
        }
        const Byte* fraction = nullptr;
        bool plain = true;
        if (p_ < end_ && *p_ == '.') {
            ++p_;
            if (p_ == end_ || !json_lexer_detail::isDigit(*p_)) fail();
            fraction = p_;
            while (p_ < end_ && json_lexer_detail::isDigit(*p_)) ++p_;
            plain = false;
        }
        long long exponent = 0;
        if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
            ++p_;
            bool exponentNegative = false;
            if (p_ < end_ && (*p_ == '+' || *p_ == '-')) {
                exponentNegative = *p_ == '-';
                ++p_;
            }
            if (p_ == end_ || !json_lexer_detail::isDigit(*p_)) fail();
            // Saturates far beyond any count of digits a text can hold, so
            // that the digits and the exponent still settle which side of a
            // double's range the value falls on.
            while (p_ < end_ && json_lexer_detail::isDigit(*p_)) {
                if (exponent < kExponentLimit) exponent = exponent * 10 + (*p_ - '0');
                ++p_;
            }
            if (exponentNegative) exponent = -exponent;
            plain = false;
        }
        if (plain && integerDigits <= 15) {
            // Exact: at most 15 digits fit a double's significand.
            const double value = static_cast<double>(mantissa);
            return negative ? -value : value;
        }
        double value = 0;
        const auto [end, error] =
            std::from_chars(reinterpret_cast<const char*>(start), reinterpret_cast<const char*>(p_), value);
        if (error == std::errc::result_out_of_range) {
            // Beyond a double: overflow gives an infinity of the literal's sign,
            // as JSON.parse does; underflow rounds to zero.
            long long magnitude = exponent;
            if (!integerIsZero) {
                magnitude += integerDigits;
            } else if (fraction) {
                const Byte* q = fraction;
                while (q < p_ && *q == '0') {
                    --magnitude;
                    ++q;
                }
            }
            value = magnitude > 0 ? std::numeric_limits<double>::infinity() : 0.0;
            return negative ? -value : value;
        }
        if (error != std::errc() || end != reinterpret_cast<const char*>(p_)) fail();
        return value;
    }

protected:
    static constexpr long long kExponentLimit = 1000000000000000LL;

    // Checks one multi-byte UTF-8 sequence starting at p_ and steps past it.
    void skipUTF8Sequence() {
        const Byte lead = *p_;
        const std::ptrdiff_t left = end_ - p_;
        auto cont = [&](std::ptrdiff_t i) { return i < left && (p_[i] & 0xC0) == 0x80; };
        if (lead >= 0xC2 && lead <= 0xDF) {
            if (!cont(1)) fail();
            p_ += 2;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            if (left < 3) fail();
            const Byte second = p_[1];
            const Byte low = lead == 0xE0 ? 0xA0 : 0x80;
            const Byte high = lead == 0xED ? 0x9F : 0xBF;
            if (second < low || second > high || !cont(2)) fail();
            p_ += 3;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            if (left < 4) fail();
            const Byte second = p_[1];
            const Byte low = lead == 0xF0 ? 0x90 : 0x80;
            const Byte high = lead == 0xF4 ? 0x8F : 0xBF;
            if (second < low || second > high || !cont(2) || !cont(3)) fail();
            p_ += 4;
        } else {
            fail();
        }
    }

    std::uint32_t hex4() {
        if (end_ - p_ < 4) fail();
        std::uint32_t unit = 0;
        for (int i = 0; i < 4; ++i) {
            const int digit = json_lexer_detail::hexValue(p_[i]);
            if (digit < 0) fail();
            unit = (unit << 4) | static_cast<std::uint32_t>(digit);
        }
        p_ += 4;
        return unit;
    }

    // At a backslash: decodes one escape into buffer_.
    void escape() {
        ++p_;
        if (p_ == end_) fail();
        const Byte c = *p_++;
        switch (c) {
            case '"':
                buffer_.push_back('"');
                return;
            case '/':
                buffer_.push_back('/');
                return;
            case '\\':
                buffer_.push_back('\\');
                return;
            case 'b':
                buffer_.push_back('\b');
                return;
            case 'f':
                buffer_.push_back('\f');
                return;
            case 'n':
                buffer_.push_back('\n');
                return;
            case 'r':
                buffer_.push_back('\r');
                return;
            case 't':
                buffer_.push_back('\t');
                return;
            case 'u':
                break;
            default:
                fail();
        }
        std::uint32_t unit = hex4();
        if (unit >= 0xDC00 && unit <= 0xDFFF) fail();
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') fail();
            p_ += 2;
            const std::uint32_t low = hex4();
            if (low < 0xDC00 || low > 0xDFFF) fail();
            unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
        }
        appendUTF8(buffer_, unit);
    }

    const Byte* p_;
    const Byte* end_;
    std::string buffer_;
};

}  // namespace orvane
