#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvane {

// The process-wide locale override, given as a Windows-style locale name
// ("en-US_phoneb"). Empty until set; set before the server starts or never.
class CoreLocale {
public:
    CoreLocale() = delete;

    // A locale identifier: the part of the name before the first "_", when it
    // is not empty and holds only ASCII letters, digits and "-".
    static std::optional<std::string> locale(std::string_view windowsName);

    // Sets the override to locale(name); a refused name clears it.
    static void useWindowsName(std::string_view name);

    // The override, if one is set.
    static std::optional<std::string> current();
};

}  // namespace orvane
