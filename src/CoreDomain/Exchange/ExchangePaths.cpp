/*
 * Splits and normalises paths as text alone, without asking the file system. dirname and basename
 * work on the ascending separator offsets from GraphemePath and share trimmedEnd to ignore
 * trailing separators; resolve works on its pieces. extname instead walks Unicode scalars from the
 * end.
 */
#include "CoreDomain/Exchange/ExchangePaths.hpp"

#include <optional>
#include <vector>

#include "CoreJS/GraphemePath.hpp"
#include "CoreJS/UnicodeText.hpp"

namespace orvane::ExchangePaths {

namespace {

// Byte length of `path` once trailing separators are dropped while more than
// one character remains; `k` is left at the count of separators before that end.
std::size_t trimmedEnd(const std::vector<std::size_t>& separators, std::size_t end, std::size_t& k) {
    k = separators.size();
    while (k > 0 && separators[k - 1] >= end) --k;
    while (end > 1 && k > 0 && separators[k - 1] == end - 1) {
        --end;
        --k;
    }
    return end;
}

}  // namespace

// For "/a//b/" the separators are 0, 2, 3 and 5. The first trim ends at 5 and leaves 3 as the last
// separator; the second trims the text before it to length 2, giving "/a". A path with no
// separator before its end gives ".".
std::string dirname(std::string_view path) {
    const std::vector<std::size_t> separators = GraphemePath::separators(path);
    std::size_t k = 0;
    trimmedEnd(separators, path.size(), k);
    if (k == 0) return ".";
    const std::size_t last = separators[k - 1];
    std::size_t before = 0;
    const std::size_t head = trimmedEnd(separators, last, before);
    // The last separator is the root itself, as in "/a".
    if (head == 0) return "/";
    return std::string(path.substr(0, head));
}

std::string basename(std::string_view path) {
    const std::vector<std::size_t> separators = GraphemePath::separators(path);
    std::size_t k = 0;
    const std::size_t end = trimmedEnd(separators, path.size(), k);
    const std::string_view s = path.substr(0, end);
    // A path of separators alone is trimmed to "/" and has no name.
    if (s == "/") return "";
    if (k == 0) return std::string(s);
    return std::string(s.substr(separators[k - 1] + 1));
}

// The result is absolute even for relative input, counted from the root: "a/./b/../c" gives
// "/a/c". A ".." at the root is ignored, and an empty path gives "/".
std::string resolve(std::string_view path) {
    std::vector<std::string_view> kept;
    for (std::string_view piece : GraphemePath::pieces(path)) {
        if (piece.empty() || piece == ".") continue;
        if (piece == "..") {
            if (!kept.empty()) kept.pop_back();
            continue;
        }
        kept.push_back(piece);
    }
    std::string result = "/";
    for (std::size_t i = 0; i < kept.size(); ++i) {
        if (i > 0) result.push_back('/');
        result.append(kept[i]);
    }
    return result;
}

std::string extname(std::string_view path) {
    // Scalar start offsets, so the scan can walk backwards by scalar.
    std::vector<std::size_t> starts;
    starts.reserve(path.size());
    for (std::size_t at = 0; at < path.size();) {
        starts.push_back(at);
        at += decodeScalar(path, at).length;
    }
    // `dot`, `end` and `componentStart` index `starts` and are not byte offsets. `dotState` tells
    // what precedes the last dot: 0 nothing, 1 another dot as the component's first character, -1
    // some other character there.
    std::optional<std::size_t> dot;
    std::size_t componentStart = 0;
    std::optional<std::size_t> end;
    int dotState = 0;
    for (std::size_t i = starts.size(); i-- > 0;) {
        const char32_t scalar = decodeScalar(path, starts[i]).scalar;
        if (scalar == U'/') {
            // Separators before `end` is set are trailing ones and are skipped.
            if (end) {
                componentStart = i + 1;
                break;
            }
            continue;
        }
        if (!end) end = i + 1;
        if (scalar == U'.') {
            if (!dot) {
                dot = i;
            } else {
                dotState = 1;
            }
        } else if (dot) {
            dotState = -1;
        }
    }
    // A leading dot is no extension, so ".profile" gives "", and the last test does the same for
    // "..". "a.." gives "." and "a.tar.gz" gives ".gz".
    if (!dot || !end || dotState == 0 || (dotState == 1 && *dot == *end - 1 && *dot == componentStart + 1)) return "";
    const std::size_t from = starts[*dot];
    // Back to byte offsets: "é.md" has starts 0, 2, 3 and 4, so the dot at index 1 is byte 2, and
    // an end past the last start means the path's size.
    const std::size_t to = *end < starts.size() ? starts[*end] : path.size();
    return std::string(path.substr(from, to - from));
}

}  // namespace orvane::ExchangePaths
