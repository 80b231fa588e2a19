#include "CoreDomain/Recording/RecordingRefusal.hpp"

#include "CoreDomain/Errors/CoreRPCFailure.hpp"
#include "CoreJS/JSText.hpp"

namespace orvane {

std::string recordingRefusal(const std::exception& error, const std::string& fallback) {
    auto* failure = dynamic_cast<const CoreRPCFailure*>(&error);
    if (failure && failure->rpcCode() == -32000 && !failure->message().empty()) return failure->message();
    return fallback;
}

std::string recordingRefusal(const std::exception_ptr& error, const std::string& fallback) {
    try {
        if (error) std::rethrow_exception(error);
    } catch (const std::exception& caught) {
        return recordingRefusal(caught, fallback);
    } catch (...) {
    }
    return fallback;
}

std::optional<std::string> addAutomationWarning(const std::optional<std::string>& existing,
                                                const std::optional<std::string>& warning) {
    constexpr std::int64_t longest = 2000;
    if (!warning || warning->empty()) return existing;
    if (!existing) return warning;
    std::string joined = *existing + " " + *warning;
    if (JSText::length(joined) > longest) joined = JSText::prefix(joined, longest);
    return joined;
}

}  // namespace orvane
