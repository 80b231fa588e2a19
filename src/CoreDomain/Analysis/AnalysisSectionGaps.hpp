#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace orvane {

// Which refused sections an attempt may skip while the others go on, and the
// sentence about the skipped ones.
struct AnalysisSectionGaps {
    // "invalid_category_result" for a category result refused after its
    // identity was accepted; "invalid_response_json" for unreadable output.
    static std::optional<std::string> categoryResponseGap(const std::exception& error);
    // "invalid_response_json" for unreadable output only.
    static std::optional<std::string> topicResponseGap(const std::exception& error);

    // Throws AnalysisInvalid "Invalid processing section coverage." for impossible counts.
    static std::string message(std::string_view feature, std::int64_t skipped, std::int64_t completed,
                               std::int64_t total, bool continuing, bool partialAvailable);
};

}  // namespace orvane
