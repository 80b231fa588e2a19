#include "CoreDomain/Speakers/InstalledAsset.hpp"

#include "CoreJS/JSText.hpp"
#include "CoreJS/UnicodeText.hpp"

namespace orvane::InstalledAsset {

bool hasUnsafeCharacter(std::string_view text) { return JSText::hasControlFormatOrBreak(text); }

bool isCanonicalAbsolutePath(std::string_view path) {
    if (path.empty() || path.front() != '/' || utf16Length(path) > 8'192 || hasUnsafeCharacter(path)) return false;
    if (path == "/") return true;
    std::size_t start = 1;
    while (true) {
        const std::size_t end = path.find('/', start);
        const std::string_view component = path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (component.empty() || component == "." || component == "..") return false;
        if (end == std::string_view::npos) return true;
        start = end + 1;
    }
}

} // namespace orvane::InstalledAsset
