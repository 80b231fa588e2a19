#pragma once

#include <exception>

namespace orvane {

// Speaker results, annotations or spans that do not fit the passages. It
// carries no message: each caller words its own failure.
struct SpeakerAnnotationsInvalid : std::exception {
    const char* what() const noexcept override { return "speaker annotations do not fit the passages"; }
};

}  // namespace orvane
