/*
 * Works on paths purely as text, with GraphemePath deciding where the separators are. join glues
 * its parts and hands them to normalize; relative compares the lists made by segments, which
 * normalizes first. dirname instead cuts the given text at separator offsets and leaves "." and
 * ".." segments as they are.
 */
#include "CoreDomain/ProfileMigration/NodePath.hpp"

#include "CoreJS/GraphemePath.hpp"
#include "CoreJS/UnicodeText.hpp"

namespace orvane::NodePath {

namespace node_path_detail {

// Trailing separators removed while more than one character remains.
std::size_t trimmedEnd(const std::vector<std::size_t>& separators, std::size_t end) {
    // Expects ascending offsets, the last of them below `end`. For "/a//" the offsets 0, 2, 3 and
    // end 4 give 2, which leaves "/a".
    std::size_t k = separators.size();
    while (end > 1 && k > 0 && separators[k - 1] == end - 1) {
        --end;
        --k;
    }
    return end;
}

}  // namespace node_path_detail

std::string normalize(std::string_view path) {
    if (path.empty()) return ".";
    const std::vector<std::string_view> pieces = GraphemePath::pieces(path);
    // An empty first piece marks a leading separator and an empty last piece a trailing one. The
    // size test is needed because a single piece has no separator.
    const bool absolute = pieces.size() > 1 && pieces.front().empty();
    const bool trailing = pieces.size() > 1 && pieces.back().empty();
    std::vector<std::string_view> out;
    for (std::string_view segment : pieces) {
        if (segment.empty() || segment == ".") continue;
        if (segment == "..") {
            // A ".." cancels the real segment before it. With none left, it is kept in a relative
            // path and dropped at the root: "a/../../b" becomes "../b", "/../b" becomes "/b".
            if (!out.empty() && out.back() != "..") {
                out.pop_back();
            } else if (!absolute) {
                out.push_back(segment);
            }
            continue;
        }
        out.push_back(segment);
    }
    std::string result = absolute ? "/" : "";
    for (std::size_t i = 0; i < out.size(); ++i) {
        if (i > 0) result.push_back('/');
        result.append(out[i]);
    }
    if (result.empty()) result = ".";
    // Added after the "." fallback, so "a/../" becomes "./"; the root already ends in its
    // separator.
    if (trailing && result != "/") result.push_back('/');
    return result;
}

// A later part with a leading slash does not restart the path: "/a" and "/b" give "/a/b".
std::string join(const std::vector<std::string>& parts) {
    std::string joined;
    for (const std::string& part : parts) {
        if (part.empty()) continue;
        if (!joined.empty()) joined.push_back('/');
        joined.append(part);
    }
    return joined.empty() ? "." : normalize(joined);
}

std::string dirname(std::string_view path) {
    if (path.empty()) return ".";
    const std::vector<std::size_t> separators = GraphemePath::separators(path);
    const std::size_t end = node_path_detail::trimmedEnd(separators, path.size());
    std::size_t k = separators.size();
    while (k > 0 && separators[k - 1] >= end) --k;
    if (k == 0) return ".";
    const std::size_t last = separators[k - 1];
    if (last == 0) return "/";
    std::vector<std::size_t> before(separators.begin(), separators.begin() + static_cast<std::ptrdiff_t>(k - 1));
    // Repeated separators before the last name are dropped too: "a//b" has its last separator at
    // 2, which trims to 1 and gives "a".
    return std::string(path.substr(0, node_path_detail::trimmedEnd(before, last)));
}

std::vector<std::string> segments(std::string_view path) {
    std::string normalized = normalize(path);
    const std::vector<std::size_t> separators = GraphemePath::separators(normalized);
    // normalize keeps a trailing separator. Dropping it here turns "./" into ".", which the next
    // test recognises as having no segments.
    if (normalized.size() > 1 && !separators.empty() && separators.back() == normalized.size() - 1)
        normalized.pop_back();
    std::vector<std::string> result;
    if (normalized == "." || normalized == "/") return result;
    for (std::string_view piece : GraphemePath::pieces(normalized)) {
        if (!piece.empty()) result.emplace_back(piece);
    }
    return result;
}

// From "/a/b" to "/a/c/d" one segment is shared, so one ".." is written and then "c/d".
std::string relative(std::string_view from, std::string_view to) {
    const std::vector<std::string> a = segments(from);
    const std::vector<std::string> b = segments(to);
    std::size_t common = 0;
    while (common < a.size() && common < b.size() && canonicallyEqual(a[common], b[common])) ++common;
    std::string result;
    for (std::size_t i = common; i < a.size(); ++i) {
        if (!result.empty()) result.push_back('/');
        result.append("..");
    }
    for (std::size_t i = common; i < b.size(); ++i) {
        if (!result.empty()) result.push_back('/');
        result.append(b[i]);
    }
    return result;
}

}  // namespace orvane::NodePath
