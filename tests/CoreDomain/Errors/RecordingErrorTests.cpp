#include <gtest/gtest.h>

#include <string>

#include "CoreDomain/Errors/RecordingError.hpp"

namespace orvane {
namespace {

// The server answers with what CoreRPCFailure holds; a second, writable copy
// of the message or the code could tell the peer something else.
template <typename Error>
concept HasOwnWritableCopies = requires(Error error) {
    error.message = std::string();
}
|| requires(Error error) { error.rpcCode = 0; };
static_assert(!HasOwnWritableCopies<RecordingError>, "message and code have one source: CoreRPCFailure");

TEST(RecordingErrorTest, TheFailureTheServerReadsIsTheOneSourceOfMessageAndCode) {
    RecordingError error("Microphone audio packets arrived out of order.", -32602);
    const CoreRPCFailure& failure = error;
    EXPECT_EQ(failure.message(), "Microphone audio packets arrived out of order.");
    EXPECT_EQ(failure.rpcCode(), -32602);
    EXPECT_STREQ(failure.what(), "Microphone audio packets arrived out of order.");

    error = RecordingError("The microphone audio encoder failed.", -32000);
    EXPECT_EQ(failure.message(), "The microphone audio encoder failed.");
    EXPECT_EQ(failure.rpcCode(), -32000);

    EXPECT_EQ(error, RecordingError("The microphone audio encoder failed.", -32000));
    EXPECT_FALSE(error == RecordingError("The microphone audio encoder failed.", -32602));
    EXPECT_FALSE(error == RecordingError("Another sentence.", -32000));
}

}  // namespace
}  // namespace orvane
