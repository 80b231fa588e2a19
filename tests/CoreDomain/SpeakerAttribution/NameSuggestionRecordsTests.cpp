/*
 * Pins the printed JSON and the equality of the records that carry a name suggestion. Two helpers
 * build passages and one question-and-answer exchange, which the tests place inside a suggestion
 * or a conflict before printing it. The main test compares the printed text as a whole, so key
 * order, number format and the treatment of absent values are all fixed by it. Equality is tested
 * apart from printing, because two passages can give equal JSON values and still be different
 * records.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CoreDomain/SpeakerAttribution/NameSuggestion.hpp"
#include "CoreDomain/SpeakerAttribution/SpeakerNameSuggestions.hpp"

namespace orvane {
namespace {

NamePassage whole(std::string segmentId, std::optional<std::string> speakerId, double startMs, std::string text) {
    return {"microphone",    std::move(segmentId), std::move(speakerId), startMs,
            startMs + 2'000, std::move(text),      std::nullopt};
}

NameExchange exchange() {
    // 1000.0625 is 1000 + 1/16, which a double holds exactly, so the end at 3000.0625 is exact too
    // and both can be compared as printed text.
    NamePassage address = whole("s1", "A", 1000.0625, "Maria, what do you think?");
    NamePassage answer = whole("s2", "B", 4'000, "Well, I think we should ship it.");
    NamePassage part = answer;
    part.text = "I think we should";
    part.textRange = NamePassage::TextRange{6, 23};
    return {address, part, "question", {address}, {answer}, {"overlapping-speech"}};
}

TEST(NameSuggestionRecords, PrintsTheWholeSuggestionInKeyOrder) {
    // The support count is 2 beside a single exchange, which shows that it is printed as stored
    // and not counted from the list.
    NameSuggestion suggestion{std::string(SpeakerNameSuggestions::policyVersion),
                              "attempt-1",
                              std::string(64, 'd'),
                              std::nullopt,
                              "B",
                              "Maria",
                              2,
                              {exchange()},
                              {}};
    suggestion.conflicts.push_back({"saved-name", "Maria", "C", {}});
    const std::string passageA =
        R"({"source":"microphone","segmentId":"s1","speakerId":"A","startMs":1000.0625,"endMs":3000.0625,)"
        R"("text":"Maria, what do you think?"})";
    const std::string expected =
        R"({"policyVersion":"conversational-turns-v3","attemptId":"attempt-1","transcriptSha256":")" +
        std::string(64, 'd') + R"(","speakerId":"B","name":"Maria","supportCount":2,"exchanges":[{"address":)" +
        passageA +
        R"(,"response":{"source":"microphone","segmentId":"s2","speakerId":"B","startMs":4000,"endMs":6000,)"
        R"("text":"I think we should","textRange":{"start":6,"end":23}},"kind":"question","context":{"address":[)" +
        passageA +
        R"(],"response":[{"source":"microphone","segmentId":"s2","speakerId":"B","startMs":4000,"endMs":6000,)"
        R"("text":"Well, I think we should ship it."}],"uncertainty":["overlapping-speech"]}}],)"
        R"("conflicts":[{"kind":"saved-name","name":"Maria","speakerId":"C","exchanges":[]}]})";
    EXPECT_EQ(suggestion.json().compact(), expected);

    // Without a revision id the key was missing from the text above; once set, it comes fourth,
    // right after transcriptSha256.
    suggestion.conflicts.clear();
    suggestion.transcriptRevisionId = "rev-2";
    const JSValue printed = suggestion.json();
    EXPECT_EQ(printed["conflicts"]->compact(), "[]");
    EXPECT_EQ(printed.object()->keys()[3], "transcriptRevisionId");
    EXPECT_EQ(*printed["transcriptRevisionId"]->string(), "rev-2");

    NameSuggestion::Conflict differentName{"different-name", "Mara", "B", {exchange()}};
    EXPECT_EQ(differentName.json().object()->keys(),
              (std::vector<std::string>{"kind", "name", "speakerId", "exchanges"}));
    EXPECT_EQ(differentName.json()["exchanges"]->array()->size(), 1u);
}

TEST(NameSuggestionRecords, PassageWithoutSpeakerPrintsNull) {
    // A missing speaker keeps its key and prints null, while a missing text range drops its key.
    EXPECT_EQ(whole("s9", std::nullopt, 0, "hi").json().compact(),
              R"({"source":"microphone","segmentId":"s9","speakerId":null,"startMs":0,"endMs":2000,"text":"hi"})");
}

TEST(NameSuggestionRecords, PassagesCompareCodeUnitByCodeUnit) {
    const NamePassage composed = whole("s1", "A", 0, "Caf\xC3\xA9");     // U+00E9
    const NamePassage decomposed = whole("s1", "A", 0, "Cafe\xCC\x81");  // e + U+0301
    EXPECT_NE(composed, decomposed);
    // JSValue equality would call them equal; the reference must not.
    EXPECT_EQ(composed.json(), decomposed.json());

    NamePassage ranged = composed;
    ranged.textRange = NamePassage::TextRange{0, 4};
    EXPECT_NE(ranged, composed);
    NamePassage otherSpeaker = composed;
    otherSpeaker.speakerId.reset();
    EXPECT_NE(otherSpeaker, composed);
    // -0.0 == 0.0 holds for doubles, whereas a comparison of their bytes would tell these two
    // passages apart.
    NamePassage negativeZero = composed;
    negativeZero.startMs = -0.0;
    EXPECT_EQ(negativeZero, composed);
    EXPECT_EQ((std::vector<NamePassage>{composed, ranged}), (std::vector<NamePassage>{composed, ranged}));
    EXPECT_NE((std::vector<NamePassage>{composed}), (std::vector<NamePassage>{composed, composed}));
}

}  // namespace
}  // namespace orvane
