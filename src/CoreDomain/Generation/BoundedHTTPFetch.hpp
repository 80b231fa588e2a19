#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "CoreDomain/Generation/GenerationCancellation.hpp"
#include "CoreDomain/Ports/HTTPTransport.hpp"
#include "CoreDomain/Work/WorkClock.hpp"

namespace orvane {

// One HTTP request that accepts only a successful JSON answer of bounded size
// from the URL it asked, before a deadline and unless cancelled. Every refusal
// is a GenerationProviderError whose message reaches the user.
class BoundedHTTPFetch {
public:
    static constexpr std::size_t maximumChunks = 16'384;

    explicit BoundedHTTPFetch(std::shared_ptr<HTTPTransport> transport) : transport_(std::move(transport)) {}

    // The body of the answer. Blocks the calling thread; after any failure the
    // exchange is cancelled and nothing of the body is returned.
    std::vector<std::uint8_t> fetch(HTTPRequest request, std::size_t maximumBytes,
                                    const std::shared_ptr<GenerationCancellation>& cancellation,
                                    WorkClock::TimePoint deadline) const;

    // Why this head is refused, or none when it is acceptable.
    static std::optional<std::string> refusal(const HTTPResponseHead& head, std::string_view url,
                                              std::size_t maximumBytes);
    // A JSON media type: "application/json" or a "+json" suffix, parameters
    // after a semicolon. Nothing is trimmed.
    static bool isJSONContentType(std::string_view value);

    const std::shared_ptr<HTTPTransport>& transport() const noexcept { return transport_; }

private:
    std::shared_ptr<HTTPTransport> transport_;
};

}  // namespace orvane
