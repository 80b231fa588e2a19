/*
 * Covers native messages framed as a four-byte length followed by JSON, in both directions, and
 * the manifest that names which Chrome extensions may connect. The decoder takes chunks cut at
 * arbitrary places, returns the values completed by each push and holds the rest. A failure, or a
 * call to finish, closes it, after which push and finish both fail. The encoder has a lower size
 * limit than the decoder's largest bound, so its largest message can be read back.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "CoreDomain/Calendar/Assistant/Observers/ChromeNativeMessageDecoder.hpp"
#include "CoreDomain/Calendar/Assistant/Observers/ChromeNativeMessaging.hpp"
#include "CoreDomain/Calendar/Assistant/Observers/ValidatedChromeNativeClient.hpp"
#include "CoreDomain/Errors/CalendarError.hpp"
#include "CoreDomain/Calendar/Assistant/Observers/ObserverFixtures.hpp"
#include "CoreJS/JSONParseError.hpp"

namespace orvane {
namespace chrome_native_messaging_tests {

using observer_fixtures::failure;

std::string header(std::uint32_t length) {
    std::string bytes(4, '\0');
    // Least significant byte first: a length of 8192, hex 2000, becomes the bytes 00 20 00 00.
    for (int i = 0; i < 4; ++i) bytes[i] = static_cast<char>((length >> (8 * i)) & 0xff);
    return bytes;
}

// The length counts bytes, not characters. The payload is not checked, so the tests can frame
// broken JSON and bad UTF-8 too.
std::string frame(const std::string& payload) { return header(static_cast<std::uint32_t>(payload.size())) + payload; }

TEST(ChromeNativeMessageDecoderTest, SplitsAndJoinsFramesAtEveryBoundary) {
    const std::string stream = frame(R"({"a":[1,"\u00e9"]})");
    // The stream is 22 bytes, 4 of header and 18 of payload, and both end cuts are included. Cuts
    // 1 to 3 split the header, cut 4 falls between header and payload, and cuts 0 and 22 leave one
    // half empty.
    for (std::size_t cut = 0; cut <= stream.size(); ++cut) {
        ChromeNativeMessageDecoder decoder(16384);
        EXPECT_TRUE(decoder.push("").empty());
        auto first = decoder.push(std::string_view(stream).substr(0, cut));
        // An empty push in the middle of a frame must neither complete it nor lose the bytes held
        // so far.
        EXPECT_TRUE(decoder.push("").empty());
        auto second = decoder.push(std::string_view(stream).substr(cut));
        first.insert(first.end(), second.begin(), second.end());
        ASSERT_EQ(first.size(), 1u) << cut;
        // The escape is decoded on the way in and printed as the letter itself.
        EXPECT_EQ(first[0].compact(), R"({"a":[1,"é"]})");
        EXPECT_EQ(failure([&] { decoder.finish(); }), "");
    }
}

TEST(ChromeNativeMessageDecoderTest, KeepsAPartialHeaderPendingAcrossFinish) {
    ChromeNativeMessageDecoder decoder(16384);
    // Two whole frames and two of the four bytes of a third header. The finished values are still
    // returned; the leftover becomes an error when finish is called.
    auto values = decoder.push(frame("1") + frame("[true]") + header(5).substr(0, 2));
    ASSERT_EQ(values.size(), 2u);
    EXPECT_EQ(values[0].compact(), "1");
    EXPECT_EQ(values[1].compact(), "[true]");
    EXPECT_EQ(failure([&] { decoder.finish(); }), "Incomplete native messaging stream.");
}

TEST(ChromeNativeMessageDecoderTest, FailuresCloseTheStream) {
    // 16 frames of 16,384 bytes: exactly the largest chunk.
    std::string sixteenFrames;
    // 16,379 spaces and one digit make a payload of 16,380 bytes, and the header brings the frame
    // to 16,384. Sixteen of them are 262,144 bytes, one less than the chunk refused below.
    for (int i = 0; i < 16; ++i) sixteenFrames += frame(std::string(16379, ' ') + "1");
    struct Case {
        std::string name;
        long long bound;
        std::vector<std::string> chunks;
        std::string message;  // of the last chunk; "" when every chunk passes
    };
    // Lengths are judged as soon as the header is complete, before a payload arrives. The
    // oversized chunk is all spaces, whose first four bytes would read as a huge length, so its
    // message shows that the chunk size is checked first. The byte ff cannot occur in UTF-8, and
    // c0 af is a two-byte form of a character that fits in one.
    const std::vector<Case> cases{
        {"zero length fails on the header alone", 100, {header(0)}, "Invalid native message length."},
        {"one over the bound fails on the header", 100, {header(101)}, "Invalid native message length."},
        {"exactly the bound passes", 100, {header(100), std::string(99, ' ') + "7"}, ""},
        {"largest chunk passes", 16384, {sixteenFrames}, ""},
        {"chunk one over the limit",
         16384,
         {std::string(262145, ' ')},
         "Native message chunk exceeds the local limit."},
        {"payload not UTF-8", 100, {frame("\"\xff\"")}, "Invalid native message."},
        {"overlong UTF-8", 100, {frame("\"\xc0\xaf\"")}, "Invalid native message."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ChromeNativeMessageDecoder decoder(c.bound);
        std::string message;
        // Overwritten by each chunk, so the last one decides. An earlier failure would still show,
        // because it closes the stream for the chunks after it.
        for (const auto& chunk : c.chunks) message = failure([&] { decoder.push(chunk); });
        EXPECT_EQ(message, c.message);
        if (!c.message.empty()) {
            // Even an empty push is refused once the stream is closed.
            EXPECT_EQ(failure([&] { decoder.push(""); }), "Native messaging stream is closed.");
            EXPECT_EQ(failure([&] { decoder.push(frame("1")); }), "Native messaging stream is closed.");
            EXPECT_EQ(failure([&] { decoder.finish(); }), "Incomplete native messaging stream.");
        }
    }
}

TEST(ChromeNativeMessageDecoderTest, AFailureLaterInAChunkReturnsNothingFromIt) {
    ChromeNativeMessageDecoder decoder(16384);
    // One placeholder element: if push throws, the assignment does not happen and the size stays
    // 1. The two good frames ahead of the bad header are lost with it.
    std::vector<JSValue> values{JSValue(1)};
    EXPECT_EQ(failure([&] { values = decoder.push(frame("1") + frame("2") + header(0)); }),
              "Invalid native message length.");
    EXPECT_EQ(values.size(), 1u);  // untouched: nothing came back
    ChromeNativeMessageDecoder parsing(16384);
    // Malformed JSON comes out as the parser's own exception, but closes the stream like the other
    // failures.
    EXPECT_THROW(parsing.push(frame("1") + frame("2") + frame("{")), JSONParseError);
    EXPECT_EQ(failure([&] { parsing.push(frame("1")); }), "Native messaging stream is closed.");
}

TEST(ChromeNativeMessageDecoderTest, FinishAndBounds) {
    ChromeNativeMessageDecoder decoder(1);
    EXPECT_EQ(decoder.push(frame("5")).at(0).compact(), "5");
    EXPECT_EQ(failure([&] { decoder.finish(); }), "");
    // A successful finish closes the stream too, so a second one fails.
    EXPECT_EQ(failure([&] { decoder.finish(); }), "Incomplete native messaging stream.");
    EXPECT_EQ(failure([&] { decoder.push(""); }), "Native messaging stream is closed.");
    // The bound must lie from 1 to 16,384; both ends are used successfully in this test.
    for (long long bound : {0LL, -1LL, 16385LL})
        EXPECT_EQ(failure([&] { ChromeNativeMessageDecoder{bound}; }), "Invalid native message bound.") << bound;
    EXPECT_EQ(failure([&] { ChromeNativeMessageDecoder{16384}; }), "");
}

TEST(ChromeNativeMessagingTest, EncodeFramesUpToTheLimit) {
    // A JSON text of n bytes: a string of n - 2 letters.
    auto text = [](std::size_t n) { return JSValue(std::string(n - 2, 'x')); };
    std::string encoded = ChromeNativeMessaging::encode(text(8192));
    ASSERT_EQ(encoded.size(), 8196u);
    // The length is passed explicitly because the text contains zero bytes, which would otherwise
    // end it at once.
    EXPECT_EQ(encoded.substr(0, 4), std::string("\x00\x20\x00\x00", 4));
    EXPECT_EQ(failure([&] { ChromeNativeMessaging::encode(text(8193)); }),
              "Native message exceeds the local size limit.");
    // Members keep the order they were given, b before a.
    EXPECT_EQ(ChromeNativeMessaging::encode(JSObject{{"b", 1}, {"a", JSValue::Array{}}}), frame(R"({"b":1,"a":[]})"));

    // What is encoded decodes back.
    ChromeNativeMessageDecoder decoder(16384);
    EXPECT_EQ(decoder.push(encoded).at(0), text(8192));
}

TEST(ChromeNativeMessagingTest, HostManifest) {
    // The letters a and p are the two ends of the accepted range: the cases below refuse q and a
    // capital A.
    const std::string a(32, 'a'), p(32, 'p');
    auto client = [](std::string id) { return ValidatedChromeNativeClient{std::move(id), "1", "Default", "req"}; };
    // Clients p, a, p give the origins p, a: repeats are dropped and the first appearance sets the
    // order, without sorting.
    EXPECT_EQ(ChromeNativeMessaging::hostManifest("/opt/relay", {client(p), client(a), client(p)}).compact(),
              R"({"name":"app.orvane.desktop.meeting_bridge","description":"Orvane local Meet observation bridge",)"
              R"("path":"/opt/relay","type":"stdio","allowed_origins":["chrome-extension://)" +
                  p + R"(/","chrome-extension://)" + a + R"(/"]})");
    EXPECT_EQ(ChromeNativeMessaging::hostManifest("/r", {}).object()->get("allowed_origins")->compact(), "[]");
    // The production client list leads to a manifest that allows no extension.
    EXPECT_TRUE(ChromeNativeMessaging::hostManifest("/r", ValidatedChromeNativeClient::production())
                    .object()
                    ->get("allowed_origins")
                    ->array()
                    ->empty());

    struct Case {
        std::string path, id, message;
    };
    // An id must be 32 letters long. The row with both a relative path and a bad id expects the
    // path message, so the path is checked first.
    const std::vector<Case> cases{
        {"/r", std::string(31, 'a'), "Invalid Chrome extension identity."},
        {"/r", std::string(31, 'a') + "q", "Invalid Chrome extension identity."},
        {"/r", std::string(31, 'a') + "A", "Invalid Chrome extension identity."},
        {"relay", a, "Native host path must be absolute."},
        {"", a, "Native host path must be absolute."},
        {"relay", "bad", "Native host path must be absolute."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(failure([&] {
                      // The valid client comes first, so a bad id must be found beyond the start
                      // of the list.
                      ChromeNativeMessaging::hostManifest(c.path, {client(a), client(c.id)});
                  }),
                  c.message)
            << c.path << " " << c.id;
}

}  // namespace chrome_native_messaging_tests
}  // namespace orvane
