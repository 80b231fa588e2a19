/*
 * Decodes small JSON texts into generated records and checks the values, the text written back,
 * and the kind, message and path of each decoding error. Most tests go through json() to parse and
 * then a record's decode(); those that expect a refusal wrap the call in decodingError() to get
 * the error as a value. Two writers are exercised: encoded() gives a JSONValue to compare by
 * content, and ordered() keeps the declared key order for comparing exact text. The later tests
 * cover the date-time and base64 helpers on their own, with inputs placed at the edges of what is
 * accepted. The tests share no state and can run in any order.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "CoreProtocol/Generated/Appearance.hpp"
#include "CoreProtocol/Generated/Core.hpp"
#include "CoreProtocol/Generated/Transfers.hpp"
#include "CoreProtocol/Generated/WireShapes.hpp"
#include "CoreProtocol/WireTypes.hpp"
#include "CoreProtocol/WireRecordTesting.hpp"

namespace orvane {
namespace {

using wiretest::json;

// Runs the decode and returns its error; fails the test when it succeeds.
template <typename Decode>
WireDecodingError decodingError(Decode decode) {
    // Only WireDecodingError is caught. Any other exception leaves this function and fails the
    // test that called it.
    try {
        decode();
    } catch (const WireDecodingError& error) {
        return error;
    }
    // ADD_FAILURE records the failure but does not return, so a placeholder error follows to give
    // the caller something to inspect.
    ADD_FAILURE() << "decoding succeeded";
    return WireDecodingError(WireDecodingError::Kind::dataCorrupted, "", "");
}

TEST(WireRecords, UndeclaredKeyIsRefusedBeforeAnyFieldIsRead) {
    // Both declared fields are valid here, so the extra key alone causes the refusal.
    auto error =
        decodingError([] { CoreTransferAppendRequest::decode(json(R"({"transferId":"t","bytes":"QQ==","more":1})")); });
    EXPECT_EQ(error.message(), "Unsupported wire fields.");
    EXPECT_EQ(error.kind(), WireDecodingError::Kind::dataCorrupted);
    // Missing and mistyped fields do not matter once a key is undeclared.
    EXPECT_EQ(
        decodingError([] { CoreTransferReadRequest::decode(json(R"({"offset":"x","TransferId":"t"})")); }).message(),
        "Unsupported wire fields.");
}

TEST(WireRecords, ErrorsCarryThePathOfTheFailingValue) {
    std::string base = R"({"schemaVersion":2,"mode":"system","accent":"mulberry","background":"composition",)"
                       R"("font":"system","flairVisible":true,"stickers":[],"strokes":[)";
    // The base text stops inside the open strokes array, and each case adds one stroke and the
    // closing brackets. Here the second point has an extra "z". Indexes count from zero, and the
    // path names the object holding the key, not the key itself: strokes[0].points[1].
    auto unknown = decodingError([&] {
        Appearance::decode(
            json(base + R"({"id":"a","color":"ink","width":1,"points":[{"x":0,"y":0},{"x":0,"y":0,"z":1}]}]})"));
    });
    EXPECT_EQ(unknown.message(), "Unsupported wire fields.");
    EXPECT_EQ(unknown.path(), "strokes[0].points[1]");

    // A mistyped value is named down to its field, so the path ends in ".y".
    auto field = decodingError(
        [&] { Appearance::decode(json(base + R"({"id":"a","color":"ink","width":1,"points":[{"x":0,"y":"0"}]}]})")); });
    EXPECT_EQ(field.kind(), WireDecodingError::Kind::typeMismatch);
    EXPECT_EQ(field.path(), "strokes[0].points[0].y");

    // The stroke has no "points". A missing key has no value to point at, so the path stops at the
    // object that lacks it.
    auto missing = decodingError([&] { Appearance::decode(json(base + R"({"id":"a","color":"ink","width":1}]})")); });
    EXPECT_EQ(missing.kind(), WireDecodingError::Kind::keyNotFound);
    EXPECT_EQ(missing.path(), "strokes[0]");

    // A failure at the root has an empty path.
    auto notObject = decodingError([] { CoreShutdown::decode(json("[]")); });
    EXPECT_EQ(notObject.kind(), WireDecodingError::Kind::typeMismatch);
    EXPECT_EQ(notObject.path(), "");
}

TEST(WireRecords, PresenceKinds) {
    // May be absent: missing reads as absent, null is refused.
    auto absent = CoreTransferAppendRequest::decode(json(R"({"bytes":""})"));
    EXPECT_TRUE(absent.transferId.isAbsent());
    EXPECT_EQ(absent.encoded(), json(R"({"bytes":""})"));
    // The key is there, so the path names it, and the kind is valueNotFound where a missing key
    // would give keyNotFound.
    auto nulled = decodingError([] { CoreTransferAppendRequest::decode(json(R"({"transferId":null,"bytes":""})")); });
    EXPECT_EQ(nulled.kind(), WireDecodingError::Kind::valueNotFound);
    EXPECT_EQ(nulled.path(), "transferId");

    // May be absent or null: three different values, written back the same way.
    std::string health = R"({"status":"ready","startedAt":"2024-01-01T00:00:00Z","uptimeMs":1,"pid":2)";
    auto missing = CoreHealth::decode(json(health + "}"));
    auto null = CoreHealth::decode(json(health + R"(,"lastIssue":null})"));
    auto text = CoreHealth::decode(json(health + R"(,"lastIssue":"x"})"));
    EXPECT_TRUE(missing.lastIssue.isAbsent());
    // Presence and value are two layers: the field is present, and the optional inside it is
    // empty. Collapsing them would make an explicit null look like a missing key.
    ASSERT_TRUE(null.lastIssue.isPresent());
    EXPECT_EQ(null.lastIssue.value(), std::nullopt);
    EXPECT_EQ(text.lastIssue.value(), std::optional<std::string>("x"));
    EXPECT_NE(missing, null);
    EXPECT_NE(null, text);
    EXPECT_EQ(missing.encoded(), json(health + "}"));
    EXPECT_EQ(null.encoded(), json(health + R"(,"lastIssue":null})"));
    // Counts the key directly, to show that an absent field is left out of the object and not
    // written as null.
    EXPECT_EQ(missing.encoded().object()->count("lastIssue"), 0u);

    // Nullable: the key is required, null is kept and written back as null.
    std::string everything = R"({"text":"","flag":false,"count":1,"ratio":0,"data":"","at":"2000-01-01T00:00:00Z",)"
                             R"("anything":null,"tags":[],"scores":{},"grid":[],"media":"audio/wav","level":1,)"
                             R"("version":3,"pause":1,"tree":null)";
    // The shared text leaves out "note" and the closing brace, so closing it at once tests the
    // missing key, and the cases below append the key first.
    EXPECT_EQ(decodingError([&] { ShapeEverything::decode(json(everything + "}")); }).kind(),
              WireDecodingError::Kind::keyNotFound);
    auto kept = ShapeEverything::decode(json(everything + R"(,"note":null})"));
    EXPECT_EQ(kept.note, std::nullopt);
    EXPECT_EQ(kept.encoded(), json(everything + R"(,"note":null})"));

    // Any JSON: a required field takes null as its value; a may-be-absent one
    // given null is present and holds null.
    EXPECT_TRUE(kept.anything.isNull());
    auto anyNull = ShapeEverything::decode(json(everything + R"(,"note":null,"maybeAnything":null})"));
    ASSERT_TRUE(anyNull.maybeAnything.isPresent());
    EXPECT_TRUE(anyNull.maybeAnything.value().isNull());
}

TEST(WireRecords, RecordBuiltInCodeWritesMissingNullableFieldsAsNull) {
    // The constructor call passes nothing for "tree" or "note". Both must still appear in the
    // output as null, because a decoder refuses a record whose nullable key is missing.
    ShapeEverything built("t", true, 1, 0.5, {1, 2}, ISODateTime("2024-01-01T00:00:00Z"), JSONValue(nullptr),
                          WirePresence<JSONValue>::absent(), {}, {}, {}, ShapeMediaType::audioWebmCodecsOpus,
                          ShapeLevel::value2, ShapeVersion::value0, ShapePause(std::int64_t{5}),
                          WirePresence<ShapeChoice>::absent(), WirePresence<std::optional<std::string>>::absent());
    JSONValue encoded = built.encoded();
    ASSERT_NE(encoded["tree"], nullptr);
    EXPECT_TRUE(encoded["tree"]->isNull());
    ASSERT_NE(encoded["note"], nullptr);
    EXPECT_TRUE(encoded["note"]->isNull());
    // An absent field gives no key, so the lookup returns a null pointer. That differs from "tree"
    // and "note" above, where the pointer is valid and leads to a JSON null.
    EXPECT_EQ(encoded["class"], nullptr);
    EXPECT_EQ(*encoded["media"], JSONValue("audio/webm;codecs=opus"));
    // The number in an enumerator's name is not its wire value: value2 of this set is written as
    // 5, and value0 of the version is written as 3.
    EXPECT_EQ(*encoded["level"], JSONValue(5));
    EXPECT_EQ(*encoded["version"], JSONValue(3));
    // The bytes 1 and 2 split into the six-bit groups 0, 16 and 8, which are A, Q and I, and one
    // padding mark fills the quad.
    EXPECT_EQ(*encoded["data"], JSONValue("AQI="));
    EXPECT_EQ(ShapeEverything::decode(encoded), built);
}

TEST(WireRecords, IntegersPassThroughDoubles) {
    // Puts the number's text into the JSON unquoted, so each case controls exactly what the parser
    // reads.
    auto offset = [](std::string_view number) {
        return CoreTransferReadRequest::decode(json(R"({"transferId":"t","offset":)" + std::string(number) + "}"))
            .offset;
    };
    EXPECT_EQ(offset("3"), 3);
    EXPECT_EQ(offset("3.0"), 3);
    // The lowest 64-bit integer is a power of two, so a double holds it exactly and it survives.
    EXPECT_EQ(offset("-9223372036854775808"), INT64_MIN);
    // This is 2^53 + 1, which no double can hold. It rounds to the even neighbour 2^53, so the
    // decoded integer is one less than the text.
    EXPECT_EQ(offset("9007199254740993"), 9007199254740992);
    // 9223372036854775808 is 2^63, one above the largest 64-bit integer, and has to be refused
    // before any conversion. The others have a fraction, lie below the range, or are not numbers.
    for (const char* bad : {"3.5", "\"3\"", "9223372036854775808", "-1e19", "true", "null"}) {
        EXPECT_THROW(offset(bad), WireDecodingError) << bad;
    }
}

TEST(WireRecords, ConstantsAndValueSets) {
    // The constant is compared as a number, so 1.0 matches 1.
    EXPECT_EQ(CoreHello::decode(json(R"({"protocolVersion":1.0,"build":"b","identity":"production"})")).identity,
              CoreHelloIdentity::production);
    // Each text breaks one thing: another version number, the version as a string, a trailing
    // space, and different letter case. Value sets match exactly, with no trimming or case
    // folding.
    for (const char* bad : {R"({"protocolVersion":2,"build":"b","identity":"production"})",
                            R"({"protocolVersion":"1","build":"b","identity":"production"})",
                            R"({"protocolVersion":1,"build":"b","identity":"production "})",
                            R"({"protocolVersion":1,"build":"b","identity":"PRODUCTION"})"}) {
        EXPECT_THROW(CoreHello::decode(json(bad)), WireDecodingError) << bad;
    }
    EXPECT_EQ(rawValue(AppearanceBackground::solidInk), "solid-ink");
    EXPECT_EQ(appearanceBackgroundFromRawValue("solid-sky"), AppearanceBackground::solidSky);
    // Lookup goes by wire text only. The enumerator's own spelling is not a wire text and finds
    // nothing.
    EXPECT_EQ(appearanceBackgroundFromRawValue("solidSky"), std::nullopt);
    EXPECT_EQ(std::size(appearanceBackgroundAllCases), 9u);
    EXPECT_EQ(appearanceBackgroundAllCases[8], AppearanceBackground::doodles);
    EXPECT_EQ(rawValue(CoreHelloProtocolVersion::value0), 1);
    EXPECT_EQ(shapeLevelFromRawValue(2), ShapeLevel::value1);
    // The wire values have gaps: 2 is value1 and 5 is value2, so 3 belongs to no case and gives an
    // empty result.
    EXPECT_EQ(shapeLevelFromRawValue(3), std::nullopt);
    // "default" is a C++ keyword, so the enumerator carries an underscore that the wire text does
    // not have.
    EXPECT_EQ(rawValue(ShapeMediaType::default_), "default");
}

TEST(WireRecords, UnionsTryAlternativesInOrder) {
    // The JSON type picks the alternative: the string "7" and the number 7 stay different values
    // and are written back as they came.
    auto text = CoreRequestIdValue::decode(json(R"("7")"));
    auto integer = CoreRequestIdValue::decode(json("7"));
    ASSERT_NE(text.value0(), nullptr);
    EXPECT_EQ(*text.value0(), "7");
    ASSERT_NE(integer.value1(), nullptr);
    EXPECT_EQ(*integer.value1(), 7);
    EXPECT_NE(text, integer);
    EXPECT_EQ(text.encoded(), json(R"("7")"));
    EXPECT_EQ(integer.encoded(), json("7"));
    // 7.5 is a number but not a whole one, so the integer alternative refuses it as well. The
    // error speaks for the union as a whole and does not pass on what a single alternative
    // reported.
    for (const char* bad : {"7.5", "true", "null", "{}"}) {
        auto error = decodingError([&] { CoreRequestIdValue::decode(json(bad)); });
        EXPECT_EQ(error.message(), "No union variant matched.") << bad;
    }

    // The union's own path is reported, not that of an alternative's field.
    auto nested =
        decodingError([] { ShapeChoice::decode(json(R"({"name":"x","children":[{"name":1,"children":[]}]})")); });
    EXPECT_EQ(nested.message(), "No union variant matched.");
    EXPECT_EQ(nested.path(), "");

    // The earlier alternative wins where two could read the value.
    EXPECT_NE(ShapeChoice::decode(json("[]")).value0(), nullptr);
    EXPECT_NE(ShapeChoice::decode(json("null")).value3(), nullptr);
    // Two layers again: the pointer shows that the fourth alternative was chosen, and the optional
    // it leads to is empty because the value was null.
    EXPECT_EQ(*ShapeChoice::decode(json("null")).value3(), std::nullopt);
    // This union also holds an integer, as in the record built in code above, so the text form
    // must come back as text.
    EXPECT_EQ(ShapePause::decode(json(R"("until-resumed")")).encoded(), json(R"("until-resumed")"));
}

TEST(WireRecords, RecursiveRecords) {
    JSONValue value = json(R"({"name":"a","children":[{"name":"b","children":[{"name":"c","children":[]}]}],)"
                           R"("next":{"name":"n","children":[],"next":{"name":"m","children":[]}}})");
    // The sample nests in both ways a tree can: three levels through the children arrays and three
    // records along the "next" chain.
    ShapeTree tree = ShapeTree::decode(value);
    ASSERT_EQ(tree.children.size(), 1u);
    EXPECT_EQ(tree.children[0].children[0].name, "c");
    ASSERT_TRUE(tree.next.isPresent());
    EXPECT_EQ(tree.next.value()->next.value()->name, "m");
    // A copy must equal its source at every depth, including the records reached through "next".
    ShapeTree copy = tree;
    EXPECT_EQ(copy, tree);
    EXPECT_EQ(tree.encoded(), value);
    // The inner child has no "children" key, so the path runs through the "next" field and an
    // array index and stops at that child.
    EXPECT_EQ(
        decodingError([] {
            ShapeTree::decode(json(R"({"name":"a","children":[],"next":{"name":"b","children":[{"name":"c"}]}})"));
        }).path(),
        "next.children[0]");
}

TEST(WireRecords, OrderedEncodingKeepsDeclaredKeyOrder) {
    CoreHello hello(CoreHelloProtocolVersion::value0, "0.0.0", CoreHelloIdentity::development);
    // Compared as text, because key order is what counts here. Sorted keys would put "build"
    // first.
    EXPECT_EQ(hello.ordered().compact(), R"({"protocolVersion":1,"build":"0.0.0","identity":"development"})");
    CoreHealth health(CoreHealthStatus::ready, ISODateTime("2024-01-01T00:00:00.000Z"), 5, 42,
                      WirePresence<std::optional<std::string>>::absent());
    // The absent lastIssue leaves no key behind in the ordered form either.
    EXPECT_EQ(health.ordered().compact(),
              R"({"status":"ready","startedAt":"2024-01-01T00:00:00.000Z","uptimeMs":5,"pid":42})");
    // Both writers must describe the same content, so turning the ordered form into a plain value
    // has to give what encoded() gives.
    EXPECT_EQ(JSONValue::from(health.ordered()), health.encoded());

    // The input lists its keys backwards at every level, down to y before x. The output must
    // follow the declared order, which shows that nothing of the input order is kept, even in
    // nested records.
    auto appearance = Appearance::decode(json(
        R"({"strokes":[{"points":[{"y":0.5,"x":0.25}],"width":2,"color":"sage","id":"k"}],"stickers":[],)"
        R"("flairVisible":false,"font":"mono","background":"orbit","accent":"lagoon","mode":"light","schemaVersion":2})"));
    EXPECT_EQ(appearance.ordered().compact(),
              R"({"schemaVersion":2,"mode":"light","accent":"lagoon","background":"orbit","font":"mono",)"
              R"("flairVisible":false,"stickers":[],"strokes":[{"id":"k","color":"sage","width":2,)"
              R"("points":[{"x":0.25,"y":0.5}]}]})");
}

TEST(WireRecords, NonFiniteNumbersCannotBeEncoded) {
    // JSON has no way to write NaN. The constructor takes it without complaint, so the error comes
    // only when the record is written, and both writers must raise it.
    AppearanceStrokePointsItem point(std::nan(""), 0);
    EXPECT_THROW(point.encoded(), WireEncodingError);
    EXPECT_THROW(point.ordered(), WireEncodingError);
}

TEST(ISODateTime, AcceptsOnlyRealUTCInstants) {
    // February 29 exists in years divisible by 4, except centuries not divisible by 400. So 2024,
    // 2000 and year 0000 pass here, while 1900 and 2023 are refused below.
    for (const char* good : {"2024-02-29T23:59:59Z", "2024-02-29T23:59:59.123456Z", "2000-02-29T00:00:00Z",
                             "0000-02-29T00:00:00Z", "1999-12-31T23:59:59.9Z", "2024-04-30T12:00:00Z"}) {
        EXPECT_TRUE(ISODateTime::isValid(good)) << good;
        // The text is kept exactly as given, with its own number of fraction digits.
        EXPECT_EQ(ISODateTime(good).rawValue(), good);
    }
    // The list covers dates and times out of range, including second 60, then forms that are close
    // but not allowed: a numeric offset, lower-case letters, an empty fraction, a missing Z, stray
    // spaces, short fields, and multi-byte characters in place of the year's ASCII digits.
    for (const char* bad : {"2023-02-29T00:00:00Z",
                            "1900-02-29T00:00:00Z",
                            "2024-13-01T00:00:00Z",
                            "2024-00-01T00:00:00Z",
                            "2024-04-31T00:00:00Z",
                            "2024-01-00T00:00:00Z",
                            "2024-01-01T24:00:00Z",
                            "2024-01-01T00:60:00Z",
                            "2024-01-01T00:00:60Z",
                            "2024-01-01T00:00:00+00:00",
                            "2024-01-01t00:00:00z",
                            "2024-01-01T00:00:00.Z",
                            "2024-01-01T00:00:00",
                            "2024-01-01 00:00:00Z",
                            " 2024-01-01T00:00:00Z",
                            "2024-01-01T00:00:00Z ",
                            "24-01-01T00:00:00Z",
                            "2024-1-01T00:00:00Z",
                            "\xD9\xA2\xD9\xA0\xD9\xA2\xD9\xA4-01-01T00:00:00Z",
                            ""}) {
        EXPECT_FALSE(ISODateTime::isValid(bad)) << bad;
        // The constructor has to refuse exactly what isValid refuses, so an ISODateTime cannot be
        // built from a bad text.
        EXPECT_THROW(ISODateTime{bad}, WireError) << bad;
    }
    // Equality is on the text.
    EXPECT_NE(ISODateTime("2024-01-01T00:00:00Z"), ISODateTime("2024-01-01T00:00:00.000Z"));

    // A null date reports the date-time message, not the valueNotFound kind that a null transferId
    // gives above.
    auto error =
        decodingError([] { CoreHealth::decode(json(R"({"status":"ready","startedAt":null,"uptimeMs":1,"pid":1})")); });
    EXPECT_EQ(error.message(), "Invalid ISO date-time.");
    EXPECT_EQ(error.path(), "startedAt");
}

TEST(WireBase64, KnownVectorsAndEveryTailRoundTrip) {
    // Lengths 0 to 6 meet each tail: one byte left over takes two padding marks, two left over
    // take one, and none takes no mark.
    const std::pair<std::string, std::string> vectors[] = {{"", ""},
                                                           {"f", "Zg=="},
                                                           {"fo", "Zm8="},
                                                           {"foo", "Zm9v"},
                                                           {"foob", "Zm9vYg=="},
                                                           {"fooba", "Zm9vYmE="},
                                                           {"foobar", "Zm9vYmFy"}};
    for (const auto& [plain, encoded] : vectors) {
        const std::vector<std::uint8_t> bytes(plain.begin(), plain.end());
        EXPECT_EQ(wireBase64Encoded(bytes), encoded) << plain;
        EXPECT_EQ(wireBase64Decoded(encoded), bytes) << encoded;
    }
    // Bytes outside the alphabet anywhere: a high byte, a NUL, a padding mark inside.
    for (const std::string& bad :
         {std::string("QQ\xC3\xA9"), std::string("Q\0QQ", 4), std::string("QUJD\x80UJD"), std::string("QU=D")}) {
        // The text with the NUL is built with an explicit length, as it would otherwise end at its
        // first character. The check and the decoder must agree on each of these.
        EXPECT_FALSE(wireIsBase64(bad));
        EXPECT_EQ(wireBase64Decoded(bad), std::nullopt);
    }
    // Every byte value, and lengths around a transfer chunk's so each tail is seen.
    std::vector<std::uint8_t> bytes((2u << 20) + 2);
    // Since 7 is odd, i * 7 runs through all 256 byte values in every block of 256, and i / 256
    // shifts the pattern so that neighbouring blocks differ.
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 256);
    // 255, 256 and 257 leave 0, 1 and 2 bytes after whole groups of three. The three large
    // lengths, 2097152 to 2097154, leave 2, 0 and 1.
    for (const std::size_t length : {std::size_t{1}, std::size_t{255}, std::size_t{256}, std::size_t{257},
                                     bytes.size() - 2, bytes.size() - 1, bytes.size()}) {
        const std::span<const std::uint8_t> part(bytes.data(), length);
        const std::string encoded = wireBase64Encoded(part);
        // Each started group of three bytes becomes four characters: 257 bytes make 86 groups and
        // 344 characters.
        EXPECT_EQ(encoded.size(), (length + 2) / 3 * 4);
        EXPECT_EQ(wireBase64Decoded(encoded), std::vector<std::uint8_t>(part.begin(), part.end())) << length;
    }
}

// Each byte that borders the alphabet's ranges, and the far ones, at every
// place of texts that the check reads 16 bytes at a time, with tails of whole
// quads and a padded end.
TEST(WireBase64, EveryPlaceOfALongTextIsChecked) {
    const std::string digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    // Among these are the direct neighbours of each range, such as '@' before 'A' and '[' after
    // 'Z', where a range check that is off by one would slip.
    const char outside[] = {'@', '[', '`', '{', '.', ':', ',', '-', '*', '=', '\0', '\x7F', '\x80', '\xFF', ' ', '\n'};
    for (const std::size_t length : {std::size_t{16}, std::size_t{20}, std::size_t{36}, std::size_t{68}}) {
        for (const bool padded : {false, true}) {
            std::string text;
            // Steps of 11 visit all 64 digits before any repeats, because 11 and 64 share no
            // factor.
            for (std::size_t i = 0; i < length; ++i) text += digits[(i * 11) % 64];
            if (padded) text.replace(length - 2, 2, "==");
            ASSERT_TRUE(wireIsBase64(text)) << text;
            // The two marks of a padded text are left alone; only digit places are changed.
            const std::size_t body = padded ? length - 2 : length;
            for (std::size_t at = 0; at < body; ++at) {
                // In a padded text the last digit before the marks may carry spare bits that are
                // not zero. '/' there is still accepted, so the check does not insist on zero
                // bits.
                for (const char digit : {'A', 'Z', 'a', 'z', '0', '9', '+', '/'}) {
                    std::string changed = text;
                    changed[at] = digit;
                    EXPECT_TRUE(wireIsBase64(changed)) << length << " " << at << " " << digit;
                }
                for (const char byte : outside) {
                    // A mark in the last place is padding.
                    if (byte == '=' && !padded && at == length - 1) continue;
                    std::string changed = text;
                    changed[at] = byte;
                    EXPECT_FALSE(wireIsBase64(changed)) << length << " " << at << " " << static_cast<int>(byte);
                    // The decoder must refuse whatever the check refuses, at each place and for
                    // each byte.
                    EXPECT_EQ(wireBase64Decoded(changed), std::nullopt);
                }
            }
        }
    }
}

TEST(WireBase64, PaddedStandardAlphabetOnly) {
    EXPECT_EQ(wireBase64Encoded(std::vector<std::uint8_t>{}), "");
    EXPECT_EQ(wireBase64Encoded(std::vector<std::uint8_t>{'A'}), "QQ==");
    EXPECT_EQ(wireBase64Encoded(std::vector<std::uint8_t>{'A', 'B'}), "QUI=");
    // These bytes split into the groups 62, 63, 62 and 63, so the result uses only the last two
    // digits of the standard alphabet.
    EXPECT_EQ(wireBase64Encoded(std::vector<std::uint8_t>{0xFB, 0xFF, 0xBF}), "+/+/");
    EXPECT_EQ(wireBase64Decoded("+/+/"), (std::vector<std::uint8_t>{0xFB, 0xFF, 0xBF}));
    EXPECT_EQ(wireBase64Decoded("QUI="), (std::vector<std::uint8_t>{'A', 'B'}));
    // In order: a length that is not a multiple of four, three marks, a trailing newline, missing
    // padding, a mark between digits, the URL-safe digits, a leading mark, and two padded texts
    // joined together.
    for (const char* bad : {"QQ=", "Q===", "QQ==\n", "QQ", "Q=Q=", "QQ-_", "=QQQ", "QQ==QQ=="}) {
        EXPECT_EQ(wireBase64Decoded(bad), std::nullopt) << bad;
    }
}

}  // namespace
}  // namespace orvane
