#pragma once

#include <exception>

namespace orvane {

// A malformed analysis record or member. It carries no text: the record store
// words it with the kind's own invalid-data sentence.
class AnalysisRecordInvalid : public std::exception {
public:
    const char* what() const noexcept override { return "invalid analysis record"; }
    friend bool operator==(const AnalysisRecordInvalid&, const AnalysisRecordInvalid&) { return true; }
};

}  // namespace orvane
