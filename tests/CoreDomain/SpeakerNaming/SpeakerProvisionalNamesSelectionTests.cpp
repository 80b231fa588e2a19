/*
 * Checks how a suggested name becomes a speaker's provisional name and when it stops holding.
 * select weighs suggestions against speakers, rivals and conflicts and gives one JSON object per
 * chosen speaker id. speakerWith puts such an object on a speaker, and matches checks it again
 * against the passages, annotations, attempt, revision and transcript fingerprint it is given. The
 * last test runs the whole path from attribution to that second check, then repeats it on an
 * edited meeting.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "CoreDomain/SpeakerAttribution/SpeakerProvisionalNames.hpp"
#include "NamingMeetings.hpp"

namespace orvane {
namespace {

using namespace naming_meetings;
namespace names = SpeakerNameSuggestions;
namespace provisional = SpeakerProvisionalNames;

// Calls here pass no revision unless a case says so, which makes this id a mismatch when just one
// side carries it.
const std::string revisionOfTest = speakerUUID(8);

provisional::Speaker speakerOf(const std::string& provider) {
    return {voice(provider), "microphone", attemptOfTest, false, false, false};
}
// The order matters: withSpeaker edits index 1, which must be B, the speaker that the name Anna is
// suggested for.
const std::vector<provisional::Speaker> everyone = {speakerOf("A"), speakerOf("B"), speakerOf("C"), speakerOf("D")};

// A addresses Anna twice and B answers, then twice more and C answers.
std::vector<Line> annaForTwo() {
    std::vector<Line> lines = twoExchanges();
    lines.push_back({"a3", "A", 60'000, 63'000, "Anna, how was the trip?"});
    lines.push_back({"c3", "C", 65'000, 68'000, "It was long."});
    lines.push_back({"a4", "A", 90'000, 93'000, "Anna, can you share the slides?"});
    lines.push_back({"c4", "C", 95'000, 98'000, "Here they are."});
    return lines;
}

// "B=Anna/2/0" per chosen speaker: the name, support and conflict count.
std::string chosen(const std::map<std::string, JSValue>& names) {
    // The map is ordered by speaker id, so the expected strings list speakers in that order and
    // not by time or support.
    std::string out;
    for (const auto& [id, object] : names) {
        if (!out.empty()) out += " ";
        out += letter(id) + "=" + *object["name"]->string() + "/" + object["supportCount"]->compact() + "/" +
               object["conflictCount"]->compact();
    }
    return out;
}

TEST(SpeakerProvisionalNamesSelect, EligibilityRivalsAndConflicts) {
    const Conversation base = conversation(twoExchanges());
    const NameSuggestion anna = names::suggestOrThrow(inputOf(base)).front();
    const Conversation two = conversation(annaForTwo());
    const auto forTwo = names::suggestOrThrow(inputOf(two));  // B's and C's, each with the other's conflict
    // Later cases index forTwo and set supports by position, so the order B, C is pinned first; a
    // mismatch ends the test here.
    ASSERT_EQ(printed(forTwo), "B:Anna:2:2 different-speaker/Anna/C/2; C:Anna:2:2 different-speaker/Anna/B/2");
    std::vector<Line> twoNamesLines = twoExchanges();
    twoNamesLines.push_back({"a3", "A", 60'000, 63'000, "Maria, what do you think?"});
    twoNamesLines.push_back({"b3", "B", 65'000, 68'000, "I agree."});
    twoNamesLines.push_back({"a4", "A", 90'000, 93'000, "Maria, how was the trip?"});
    twoNamesLines.push_back({"b4", "B", 95'000, 98'000, "It was long."});
    const Conversation twoNames = conversation(twoNamesLines);
    const auto forOne = names::suggestOrThrow(inputOf(twoNames));  // Anna and Maria for B

    const auto changed = [](NameSuggestion s, auto edit) {
        edit(s);
        return s;
    };
    // Changes the support alone: the conflicts keep their two exchanges, so a rival's support can
    // be set apart from the conflict count. counts needs an entry for each suggestion.
    const auto supported = [&](std::vector<NameSuggestion> list, std::vector<std::int64_t> counts) {
        for (std::size_t i = 0; i < list.size(); ++i) list[i].supportCount = counts[i];
        return list;
    };
    const auto withSpeaker = [&](auto edit) {
        std::vector<provisional::Speaker> speakers = everyone;
        edit(speakers[1]);
        return speakers;
    };
    // Anna is saved for C, so B's suggestion carries a saved-name conflict, whose printed count is
    // 0.
    NameSuggestion savedName = names::suggestOrThrow([&] {
                                   names::Input input = inputOf(base);
                                   input.existingNames = {{voice("C"), "Anna"}};
                                   return input;
                               }())
                                   .front();

    struct Case {
        const char* name;
        const Conversation* meeting;
        std::vector<NameSuggestion> suggestions;
        std::string expected;
        std::vector<provisional::Speaker> speakers = everyone;
    };
    // A name needs more support than its rivals. With 3 against 3 the conflict still has two
    // exchanges, which support 3 outweighs, so it is the tie between the suggestions that leaves
    // both out. With 3 against 2 Anna is chosen, and Maria's two exchanges show as the conflict
    // count in B=Anna/3/2. A conflict also blocks on its own: two exchanges equal support 2, one
    // does not. A saved name blocks without any exchanges, so there the kind decides.
    const std::vector<Case> cases = {
        {"an uncontested name", &base, {anna}, "B=Anna/2/0"},
        {"an edited speaker", &base, {anna}, "", withSpeaker([](provisional::Speaker& s) { s.edited = true; })},
        {"a stale speaker", &base, {anna}, "", withSpeaker([](provisional::Speaker& s) { s.stale = true; })},
        {"a speaker with an introduction", &base, {anna}, "", withSpeaker([](provisional::Speaker& s) {
             s.hasIntroduction = true;
         })},
        {"a speaker of another attempt", &base, {anna}, "", withSpeaker([](provisional::Speaker& s) {
             s.attemptId = speakerUUID(9);
         })},
        {"a missing speaker", &base, {anna}, "", {speakerOf("A"), speakerOf("C")}},
        {"an answer on another source", &base, {anna}, "", withSpeaker([](provisional::Speaker& s) {
             s.source = "system-audio";
         })},
        {"another attempt", &base, {changed(anna, [](NameSuggestion& s) { s.attemptId = speakerUUID(9); })}, ""},
        {"another revision",
         &base,
         {changed(anna, [](NameSuggestion& s) { s.transcriptRevisionId = revisionOfTest; })},
         ""},
        {"another transcript",
         &base,
         {changed(anna, [](NameSuggestion& s) { s.transcriptSha256 = fingerprint('e'); })},
         ""},
        {"another policy",
         &base,
         {changed(anna, [](NameSuggestion& s) { s.policyVersion = "conversational-turns-v2"; })},
         ""},
        {"support 1", &base, {changed(anna, [](NameSuggestion& s) { s.supportCount = 1; })}, ""},
        {"one speaker, support 3 against 2", &twoNames, supported(forOne, {3, 2}), "B=Anna/3/2"},
        {"one speaker, support 3 against 3", &twoNames, supported(forOne, {3, 3}), ""},
        {"one name, support 4 against 2", &two, supported(forTwo, {4, 2}), "B=Anna/4/2"},
        {"one name, support 3 against 3", &two, supported(forTwo, {3, 3}), ""},
        {"a conflict of two exchanges against support 2", &two, {forTwo[0]}, ""},
        {"a conflict of one exchange against support 2",
         &two,
         {changed(forTwo[0], [](NameSuggestion& s) { s.conflicts[0].exchanges.resize(1); })},
         "B=Anna/2/1"},
        {"a saved name", &base, {savedName}, ""},
        {"four supporting exchanges",
         &base,
         {changed(anna,
                  [](NameSuggestion& s) {
                      // Support is raised along with the list so that the two agree. Four listed
                      // exchanges are one more than suggestOrThrow lists even for five independent
                      // ones.
                      s.supportCount = 4;
                      s.exchanges.push_back(s.exchanges[0]);
                      s.exchanges.push_back(s.exchanges[1]);
                  })},
         ""},
    };
    for (const Case& c : cases) {
        // The attempt, the absent revision and the fixture transcript are the reference: a
        // suggestion that differs in one of them is dropped.
        const auto names = provisional::select(c.meeting->passages, c.meeting->annotations, c.speakers, c.suggestions,
                                               attemptOfTest, std::nullopt, fixtureTranscript);
        EXPECT_EQ(chosen(names), c.expected) << c.name;
    }
}

TEST(SpeakerProvisionalNamesSelect, TheObjectItBuilds) {
    const Conversation base = conversation(twoExchanges());
    NameSuggestion anna = names::suggestOrThrow(inputOf(base)).front();
    // acoustic-boundary stands in both exchanges, and the object lists it once.
    anna.exchanges[0].uncertainty = {"acoustic-boundary"};
    anna.exchanges[1].uncertainty = {"intervening-speech", "acoustic-boundary"};
    const auto names = provisional::select(base.passages, base.annotations, everyone, {anna}, attemptOfTest,
                                           std::nullopt, fixtureTranscript);
    ASSERT_EQ(names.size(), 1u);
    const JSValue& object = names.at(voice("B"));
    // Without a revision the key is absent, not null.
    EXPECT_FALSE(object.object()->has("transcriptRevisionId"));
    EXPECT_EQ(object["uncertainty"]->compact(), R"(["acoustic-boundary","intervening-speech"])");
    // An anchor holds source, segment and times but neither speaker nor text; textRange appears
    // when the passage has one.
    EXPECT_EQ((*object["evidence"]->array())[0].compact(),
              R"({"address":{"source":"microphone","segmentId":"a1","startMs":0,"endMs":3000},)"
              R"("response":{"source":"microphone","segmentId":"b1","startMs":5000,"endMs":8000}})");

    // The suggestion and the call have to name the same revision for select to accept it.
    anna.transcriptRevisionId = revisionOfTest;
    const auto revised = provisional::select(base.passages, base.annotations, everyone, {anna}, attemptOfTest,
                                             revisionOfTest, fixtureTranscript);
    EXPECT_EQ(*revised.at(voice("B"))["transcriptRevisionId"]->string(), revisionOfTest);
    EXPECT_EQ(provisional::anchor({"microphone", "b2", voice("B"), 1, 2, "x", NamePassage::TextRange{4, 17}}).compact(),
              R"({"source":"microphone","segmentId":"b2","startMs":1,"endMs":2,"textRange":{"start":4,"end":17}})");
}

// The id is B's whatever the name, so a caller with another speaker's object has to replace it.
// The label must equal the name in the object for matches to hold.
JSValue speakerWith(const JSValue& provisionalName, const std::string& label = "Anna") {
    return JSObject{
        {"id", JSValue(voice("B"))}, {"source", JSValue("microphone")}, {"attemptId", JSValue(attemptOfTest)},
        {"label", JSValue(label)},   {"edited", JSValue(false)},        {"provisional", provisionalName}};
}

TEST(SpeakerProvisionalNamesMatches, AStoredNameHoldsOnlyWhileItsEvidenceDoes) {
    const Conversation base = conversation(twoExchanges());
    // Kept by value: the map from select is a temporary that ends with this statement, and a
    // reference into it would dangle.
    const JSValue stored =
        provisional::select(base.passages, base.annotations, everyone, names::suggestOrThrow(inputOf(base)),
                            attemptOfTest, std::nullopt, fixtureTranscript)
            .at(voice("B"));
    const JSValue speaker = speakerWith(stored);
    // Builds a conflict that names the speaker as its own rival. The conflict count goes to 1 to
    // fit the added entry, so that a wrong count is not the reason for the refusal.
    const auto selfConflict = [&] {
        JSValue object =
            edited(stored, {"conflicts", 0},
                   JSValue(JSObject{{"kind", JSValue("different-speaker")},
                                    {"name", JSValue("Anna")},
                                    {"speakerId", JSValue(voice("B"))},
                                    {"evidence", JSValue(JSValue::Array{(*stored["evidence"]->array())[0]})}}));
        return edited(std::move(object), {"conflictCount"}, JSValue(1));
    };
    // The second addressing 9,999 ms after the first, the stored anchor moved with it.
    std::vector<Line> closer = twoExchanges();
    closer[2].startMs = 9'999;
    closer[2].endMs = 12'999;
    // The anchors hold times, so they have to move with the passage; otherwise the lost anchor,
    // not the short gap, would decide.
    JSValue closerName = edited(stored, {"evidence", 1, "address", "startMs"}, JSValue(9'999));
    closerName = edited(std::move(closerName), {"evidence", 1, "address", "endMs"}, JSValue(12'999));
    std::vector<Line> apart = closer;
    // One millisecond more is enough: 9,999 ms between the addressings is refused and 10,000
    // holds.
    apart[2].startMs = 10'000;
    apart[2].endMs = 13'000;
    JSValue apartName = edited(closerName, {"evidence", 1, "address", "startMs"}, JSValue(10'000));
    apartName = edited(std::move(apartName), {"evidence", 1, "address", "endMs"}, JSValue(13'000));
    std::vector<Line> editedLines = twoExchanges();
    // The new question keeps the name, the segment id and the times, so the anchors would still
    // fit; the other transcript fingerprint is what ends the match.
    editedLines[2].text = "Anna, what about the costs?";

    struct Case {
        const char* name;
        JSValue speaker;
        Conversation meeting;
        bool holds;
        std::optional<std::string> revision = std::nullopt;
        std::string sha256 = fixtureTranscript;
    };
    // edited, stale and introduction block with values other than a plain true: the text "no", the
    // number 1 and an empty object. The label compares with its letter case, so anna is not Anna.
    // Support 1 keeps the object from parsing as a provisional name, which counts as no match and
    // not as an error.
    const std::vector<Case> cases = {
        {"unchanged", speaker, base, true},
        {"edited as any text", edited(speaker, {"edited"}, JSValue("no")), base, false},
        {"an introduction", edited(speaker, {"introduction"}, JSValue(JSObject{})), base, false},
        {"stale", edited(speaker, {"stale"}, JSValue(1)), base, false},
        {"a label in other letter case", speakerWith(stored, "anna"), base, false},
        {"a revision the object lacks", speaker, base, false, revisionOfTest},
        {"no provisional name", edited(speaker, {"provisional"}, std::nullopt), base, false},
        {"a provisional name that does not parse", edited(speaker, {"provisional", "supportCount"}, JSValue(1)), base,
         false},
        {"another attempt", edited(speaker, {"attemptId"}, JSValue(speakerUUID(9))), base, false},
        {"another source", edited(speaker, {"source"}, JSValue("system-audio")), base, false},
        {"a different-speaker conflict naming the speaker", speakerWith(selfConflict()), base, false},
        {"addressings 9,999 ms apart", speakerWith(closerName), conversation(closer), false},
        {"addressings 10,000 ms apart", speakerWith(apartName), conversation(apart), true},
        // An edit makes a new transcript; the anchors hold times, not texts.
        {"an addressing passage edited", speaker, conversation(editedLines), false, std::nullopt, fingerprint('e')},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(provisional::matches(c.meeting.passages, c.meeting.annotations, c.speaker, attemptOfTest, c.revision,
                                       c.sha256),
                  c.holds)
            << c.name;
    }
}

TEST(SpeakerProvisionalNamesMatches, TheLabelComparesUnderCanonicalEquivalence) {
    std::vector<Line> lines = twoExchanges();
    lines[0].text = "Zo\u00e9, what do you think?";
    lines[2].text = "Zo\u00e9, what about the budget?";
    const Conversation c = conversation(lines);
    const auto names = provisional::select(c.passages, c.annotations, everyone, names::suggestOrThrow(inputOf(c)),
                                           attemptOfTest, std::nullopt, fixtureTranscript);
    ASSERT_EQ(chosen(names), "B=Zo\u00e9/2/0");
    // This label writes the last letter as e plus a combining accent, other code points for the
    // same character, so comparing the raw strings would tell them apart.
    EXPECT_TRUE(provisional::matches(c.passages, c.annotations, speakerWith(names.at(voice("B")), "Zoe\u0301"),
                                     attemptOfTest, std::nullopt, fixtureTranscript));
}

// Four speakers in two rounds: each speaker answers the one before, then,
// after a pause, asks the next speaker by name. `withoutName` drops the name
// from the question of that turn.
std::vector<Line> roundTable(int withoutName = -1) {
    const std::vector<std::string> providers = {"A", "B", "C", "D"};
    const std::vector<std::string> names = {"Anna", "Maria", "Tom", "Dana"};
    std::vector<Line> lines;
    // The ninth turn is there for A's second answer: A is asked in turns 3 and 7 and answers in 4
    // and 8. That last turn asks nothing.
    for (int turn = 0; turn < 9; ++turn) {
        const std::size_t k = static_cast<std::size_t>(turn % 4);
        const std::string id = std::to_string(turn);
        const double at = turn * 10'000.0;
        // The turn number makes the two questions to one speaker differ in wording; alike
        // questions would count once and leave too little support.
        std::string ask = names[(k + 1) % 4] + ", what do you think about part " + id + "?";
        if (turn == withoutName) ask = "So, what do you think about part " + id + "?";
        // The question starts 3 s after the answer ends, a gap long enough to open a new turn, and
        // ends 1 s before the next speaker begins.
        lines.push_back({"t" + id + "a", providers[k], at, at + 3'000, "Here is part " + id + "."});
        if (turn < 8) lines.push_back({"t" + id + "b", providers[k], at + 6'000, at + 9'000, ask});
    }
    return lines;
}

TEST(SpeakerProvisionalNamesRoad, FromAttributionToARecheckedName) {
    const Conversation meeting = conversation(roundTable());
    const auto suggestions = names::suggestOrThrow(inputOf(meeting));
    const auto chosenNames = provisional::select(meeting.passages, meeting.annotations, everyone, suggestions,
                                                 attemptOfTest, std::nullopt, fixtureTranscript);
    ASSERT_EQ(chosen(chosenNames), "A=Anna/2/0 B=Maria/2/0 C=Tom/2/0 D=Dana/2/0") << printed(suggestions);
    for (const auto& [id, object] : chosenNames) {
        JSValue speaker = speakerWith(object, *object["name"]->string());
        // speakerWith wrote B's id, so without this the names of A, C and D would be checked as if
        // they were B's.
        speaker.object()->set("id", JSValue(id));
        EXPECT_TRUE(provisional::matches(meeting.passages, meeting.annotations, speaker, attemptOfTest, std::nullopt,
                                         fixtureTranscript))
            << letter(id);
    }

    // Turn 4 (A's, second round) no longer names Maria: a new transcript.
    const Conversation edited = conversation(roundTable(4));
    names::Input input = inputOf(edited);
    input.transcriptSha256 = fingerprint('e');
    // Without the name in turn 4, Maria is left with the question of turn 0, one exchange where
    // two are needed, so B drops out. The other three keep both of theirs.
    EXPECT_EQ(printed(names::suggestOrThrow(input)), "C:Tom:2:2; D:Dana:2:2; A:Anna:2:2");
    // The name chosen for B from the first meeting no longer holds against the new transcript
    // either.
    EXPECT_FALSE(provisional::matches(edited.passages, edited.annotations,
                                      speakerWith(chosenNames.at(voice("B")), "Maria"), attemptOfTest, std::nullopt,
                                      fingerprint('e')));
}

}  // namespace
}  // namespace orvane
