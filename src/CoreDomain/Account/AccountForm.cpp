/*
 * Reads and writes form-encoded pairs. parse() cuts the text at its separators first and decodes
 * each part afterwards, so an escaped "&" or "=" stays inside its name or value; serialize()
 * encodes each part before adding separators, for the same reason.
 */
#include "CoreDomain/Account/AccountForm.hpp"

#include <algorithm>

#include "CoreJS/UnicodeText.hpp"

namespace orvane {

namespace account_form_detail {
int hexValue(char c) noexcept {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}
}  // namespace account_form_detail

std::string AccountForm::decode(std::string_view text) {
    using account_form_detail::hexValue;
    std::string bytes;
    bytes.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // Both digits must lie inside the text, so the "%" of "100%" or "%4" stays literal.
        if (c == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0) {
            // "%2B" gives 2 * 16 + 11 = 43, a "+" that stays one, because only a "+" in the input
            // becomes a space.
            bytes.push_back(static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2])));
            i += 2;
        } else if (c == '+') {
            bytes.push_back(' ');
        } else {
            bytes.push_back(c);
        }
    }
    // Checked only after all escapes are resolved, since one character may span several: "%C3%A9"
    // is a single letter.
    if (isValidUTF8(bytes)) return bytes;
    std::string repaired;
    repaired.reserve(bytes.size() + 8);
    for (std::size_t at = 0; at < bytes.size();) {
        const DecodedScalar scalar = decodeScalar(bytes, at);
        appendUTF8(repaired, scalar.scalar);
        at += scalar.length;
    }
    return repaired;
}

std::string AccountForm::encode(std::string_view text) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size() * 3);
    for (const char c : text) {
        // Where char is signed, a byte such as 0xC3 would be negative and index outside kHex after
        // the shift.
        const auto byte = static_cast<unsigned char>(c);
        const bool kept = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                          (byte >= '0' && byte <= '9') || byte == '*' || byte == '-' || byte == '.' || byte == '_';
        if (kept) {
            out.push_back(c);
        } else if (byte == ' ') {
            out.push_back('+');
        } else {
            out.push_back('%');
            out.push_back(kHex[byte >> 4]);
            out.push_back(kHex[byte & 0x0F]);
        }
    }
    return out;
}

AccountForm::Pairs AccountForm::parse(std::string_view text) {
    Pairs pairs;
    std::size_t start = 0;
    // With "a=1&" the last round starts at 4, the size, and finds an empty piece; start then
    // becomes 5 and the loop ends.
    while (start <= text.size()) {
        const std::size_t end = std::min(text.find('&', start), text.size());
        const std::string_view piece = text.substr(start, end - start);
        if (!piece.empty()) {
            const std::size_t equals = piece.find('=');
            if (equals == std::string_view::npos) {
                // A name without "=" gets an empty value, so "a" is written back as "a=".
                pairs.emplace_back(decode(piece), std::string());
            } else {
                pairs.emplace_back(decode(piece.substr(0, equals)), decode(piece.substr(equals + 1)));
            }
        }
        start = end + 1;
    }
    return pairs;
}

std::string AccountForm::serialize(const Pairs& pairs) {
    std::string out;
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        if (i > 0) out.push_back('&');
        out += encode(pairs[i].first);
        out.push_back('=');
        out += encode(pairs[i].second);
    }
    return out;
}

}  // namespace orvane
