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

struct Extension {
    char singleton;
    std::vector<std::string_view> subtags;
};

}  // namespace transcript_locale_detail

std::optional<std::string> TranscriptLocale::canonical(std::string_view text) {
    using namespace transcript_locale_detail;
    if (text.empty()) return std::nullopt;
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

    std::vector<std::string_view> pieces;
    std::string_view rest(lower);
    for (;;) {
        const auto dash = rest.find('-');
        std::string_view piece = rest.substr(0, dash);
        if (piece.empty()) return std::nullopt;
        pieces.push_back(piece);
        if (dash == std::string_view::npos) break;
        rest.remove_prefix(dash + 1);
    }

    std::size_t at = 0;
    std::string language(pieces[at++]);
    const std::size_t languageLength = language.size();
    if (!allLetters(language) || languageLength < 2 || languageLength == 4 || languageLength > 8) return std::nullopt;

    std::string script;
    std::string region;
    std::vector<std::string_view> variants;
    std::vector<Extension> extensions;
    std::vector<std::string_view> privateUse;

    if (at < pieces.size() && pieces[at].size() == 4 && allLetters(pieces[at])) {
        script = std::string(pieces[at++]);
        script[0] = static_cast<char>(script[0] - 'a' + 'A');
    }
    if (at < pieces.size()) {
        const auto piece = pieces[at];
        if (piece.size() == 2 && allLetters(piece)) {
            region = std::string(piece);
            for (char& c : region) c = static_cast<char>(c - 'a' + 'A');
            ++at;
        } else if (piece.size() == 3 && allDigits(piece)) {
            region = std::string(piece);
            ++at;
        }
    }
    while (at < pieces.size()) {
        const auto piece = pieces[at];
        const bool variant = (piece.size() >= 5 && piece.size() <= 8) || (piece.size() == 4 && isDigit(piece[0]));
        if (!variant) break;
        if (std::find(variants.begin(), variants.end(), piece) != variants.end()) return std::nullopt;
        variants.push_back(piece);
        ++at;
    }
    while (at < pieces.size()) {
        const auto piece = pieces[at++];
        if (piece.size() != 1) return std::nullopt;
        const char singleton = piece[0];
        if (singleton == 'x') {
            if (at == pieces.size()) return std::nullopt;
            for (; at < pieces.size(); ++at) {
                if (pieces[at].size() > 8) return std::nullopt;
                privateUse.push_back(pieces[at]);
            }
            break;
        }
        for (const auto& extension : extensions) {
            if (extension.singleton == singleton) return std::nullopt;
        }
        Extension extension{singleton, {}};
        while (at < pieces.size() && pieces[at].size() != 1) {
            if (pieces[at].size() > 8) return std::nullopt;
            extension.subtags.push_back(pieces[at++]);
        }
        if (extension.subtags.empty()) return std::nullopt;
        if (singleton == 'u') {
            std::vector<std::string_view> kept;
            for (std::size_t i = 0; i < extension.subtags.size(); ++i) {
                const bool afterKey = i > 0 && extension.subtags[i - 1].size() == 2;
                if (afterKey && extension.subtags[i] == "true") continue;
                kept.push_back(extension.subtags[i]);
            }
            extension.subtags = std::move(kept);
        }
        extensions.push_back(std::move(extension));
    }

    if (language == "sh") {
        language = "sr";
        if (script.empty()) script = "Latn";
    } else {
        static constexpr std::pair<std::string_view, std::string_view> kAliases[] = {
            {"iw", "he"}, {"in", "id"}, {"ji", "yi"}, {"jw", "jv"}, {"mo", "ro"}, {"tl", "fil"}, {"cmn", "zh"},
        };
        for (const auto& [legacy, current] : kAliases) {
            if (language == legacy) {
                language = std::string(current);
                break;
            }
        }
    }
    std::sort(extensions.begin(), extensions.end(),
              [](const Extension& a, const Extension& b) { return a.singleton < b.singleton; });

    std::string out = language;
    const auto append = [&out](std::string_view piece) {
        out.push_back('-');
        out.append(piece);
    };
    if (!script.empty()) append(script);
    if (!region.empty()) append(region);
    for (auto variant : variants) append(variant);
    for (const auto& extension : extensions) {
        append(std::string_view(&extension.singleton, 1));
        for (auto subtag : extension.subtags) append(subtag);
    }
    if (!privateUse.empty()) {
        append("x");
        for (auto subtag : privateUse) append(subtag);
    }
    return out;
}

std::string TranscriptLocale::validate(const JSValue* value) {
    const std::string* text = value ? value->string() : nullptr;
    if (text && JSText::length(*text) <= 64) {
        if (auto tag = canonical(*text)) return std::move(*tag);
    }
    throw TranscriptDataError("Choose a valid transcription language.");
}

}  // namespace orvane
