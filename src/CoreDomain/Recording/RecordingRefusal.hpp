#pragma once

#include <exception>
#include <optional>
#include <string>

namespace orvane {

// The text of another handler's failure a user may see: its message when it
// is a domain failure (code -32000) with a non-empty message, else `fallback`.
std::string recordingRefusal(const std::exception& error, const std::string& fallback);
// The same for a captured error of any type.
std::string recordingRefusal(const std::exception_ptr& error, const std::string& fallback);

// Joins automation warnings with one space, at most 2,000 UTF-16 units in
// all. An absent or empty new warning leaves `existing` as it is; without an
// existing warning the new one is taken whole.
std::optional<std::string> addAutomationWarning(const std::optional<std::string>& existing,
                                                const std::optional<std::string>& warning);

}  // namespace orvane
