#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "CoreDomain/Analysis/AnalysisFailure.hpp"

namespace orvane {

// What a topic attempt records when a section fails, and the sentences the
// user reads about topic failures and refusals.
struct TopicDiagnostics {
    static AnalysisFailure failure(const std::exception& error, const std::string& stage);

    // The failure sentence for a code; without a chunk number it names the
    // whole transcript.
    static std::string message(std::string_view code, std::optional<std::int64_t> chunkNumber, std::int64_t totalChunks,
                               std::int64_t completedChunks, bool partialAvailable);

    // Throws AnalysisInvalid "Invalid topic refusal counts." for impossible counts.
    static std::string refusalMessage(std::int64_t declined, std::int64_t total, std::int64_t completed,
                                      std::string_view phase, bool partialAvailable);
};

}  // namespace orvane
