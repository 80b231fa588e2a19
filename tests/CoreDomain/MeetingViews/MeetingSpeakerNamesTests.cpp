/*
 * Checks the panel that offers names for a meeting's speakers, from the saved speaker state to the
 * notes and cautions shown beside each name. The builders make one consistent state, in which the
 * speakers, the suggestion and the suggested name share an attempt and a transcript hash. The
 * tests alter a copy of it and pass it through panelOf(), which fixes the meeting and transcript
 * being shown. The result is either no panel or one whose first speaker the small readers inspect.
 * The last test calls the caution and exchange rules directly, without a panel.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "CoreDomain/MeetingViews/MeetingSpeakerNames.hpp"
#include "CoreJS/JSValue.hpp"
#include "support/SpeakerFixtures.hpp"

namespace orvane {
namespace speaker_names_tests {
namespace {

using namespace speaker_fixtures;

// The state's suggestion, its speakers and its suggested names must all carry this attempt id; a
// speaker or name from another attempt is dropped.
const std::string kAttempt = speakerUUID(11);
const std::string kRevision = speakerUUID(201);

// startMs is a plain number here; a case that needs a bad start or a blank text edits the finished
// passage instead.
JSValue spoken(double startMs, const char* text, std::optional<std::string> speakerId = std::nullopt) {
    std::optional<JSValue> id;
    if (speakerId) id = JSValue(*speakerId);
    return JSObject{{"startMs", JSValue(startMs)}, {"text", JSValue(text)}, {"speakerId", std::move(id)}};
}

// "spk-2" says the name and "spk-1" answers, which is what makes the exchange evidence for the
// name of "spk-1". The codes are those from which the exchange's note is written.
JSValue evidenceExchange(JSValue::Array codes = {}) {
    return JSObject{{"address", spoken(1000, "Thanks, Ana.", std::string("spk-2"))},
                    {"response", spoken(2000, "Sure.", std::string("spk-1"))},
                    {"context", JSObject{{"uncertainty", JSValue(std::move(codes))}}}};
}

// By default the suggestion matches the state's attempt and transcript and names no revision, so
// it is usable until a test changes one of these.
JSValue nameSuggestion(std::string name, std::string speakerId = "spk-1",
                       JSValue::Array exchanges = {evidenceExchange()}, JSValue::Array conflicts = {}) {
    return JSObject{{"speakerId", JSValue(std::move(speakerId))},     {"attemptId", JSValue(kAttempt)},
                    {"transcriptSha256", JSValue(fixtureTranscript)}, {"name", JSValue(std::move(name))},
                    {"exchanges", JSValue(std::move(exchanges))},     {"conflicts", JSValue(std::move(conflicts))}};
}

// The label and the provisional name are equal, which the panel reports as origin "provisional". A
// test that makes them differ gets "detected" instead.
JSValue speaker(std::string id, std::string label, const char* source = "microphone") {
    return JSObject{{"id", JSValue(std::move(id))},
                    {"label", JSValue(label)},
                    {"source", JSValue(source)},
                    {"stale", JSValue(false)},
                    {"attemptId", JSValue(kAttempt)},
                    {"edited", JSValue(false)},
                    {"provisional", JSObject{{"name", JSValue(label)}}}};
}

// Two speakers of one completed attempt; "spk-1" has one suggested name.
JSValue state() {
    return JSObject{{"meetingId", JSValue(fixtureMeetingId)},
                    {"stale", JSValue(false)},
                    {"suggestion", attempt(kAttempt)},
                    {"labelVersion", JSValue(2)},
                    {"speakers", JSValue::Array{speaker("spk-1", "Speaker 1"), speaker("spk-2", "Bo")}},
                    {"nameSuggestions", JSValue::Array{nameSuggestion("Ana")}},
                    {"annotations", JSValue::Array{JSObject{{"edited", JSValue(true)},
                                                            {"source", JSValue("microphone")},
                                                            {"segmentId", JSValue("seg-4")}}}}};
}

// The string_view points into the revision parameter, which lives until the call has returned.
// Without a revision the panel is asked for the transcript as first saved, under the same hash.
std::optional<JSValue> panelOf(const JSValue& value, std::optional<std::string> revision = std::nullopt) {
    return MeetingSpeakerNames::view(value, fixtureMeetingId,
                                     revision ? std::optional<std::string_view>(*revision) : std::nullopt,
                                     fixtureTranscript);
}

// The panel must hold a value and at least one speaker. The reference points into the panel, so it
// may not be kept after the panel is gone.
const JSValue& firstSpeaker(const std::optional<JSValue>& panel) { return (*(*panel)["speakers"]->array())[0]; }

// Lists the names offered to the first speaker in panel order. They are copied, so a temporary
// panel can be passed in.
std::vector<std::string> offered(const std::optional<JSValue>& panel) {
    std::vector<std::string> names;
    for (const auto& entry : *firstSpeaker(panel)["possibleNames"]->array()) names.push_back(*entry["name"]->string());
    return names;
}

TEST(MeetingSpeakerNamesPanel, GivesNoPanelForAStateOfAnotherTranscript) {
    struct Case {
        const char* name;
        JSValue state;
        bool shown;
    };
    // Each state but the first changes one member. Stale withholds the panel only as the boolean
    // true; the text "yes" lets it through. A label version must be a whole number that is not
    // negative, so -1, 1.5 and the text "2" are each refused.
    const std::vector<Case> cases = {
        {"matching", state(), true},
        {"another meeting", edited(state(), {"meetingId"}, JSValue(speakerUUID(2))), false},
        {"stale", edited(state(), {"stale"}, JSValue(true)), false},
        {"stale as text, left to the state check", edited(state(), {"stale"}, JSValue("yes")), true},
        {"no suggestion", edited(state(), {"suggestion"}, std::nullopt), false},
        {"empty suggestion id", edited(state(), {"suggestion", "id"}, JSValue("")), false},
        {"label version -1", edited(state(), {"labelVersion"}, JSValue(-1)), false},
        {"label version 1.5", edited(state(), {"labelVersion"}, JSValue(1.5)), false},
        {"label version text", edited(state(), {"labelVersion"}, JSValue("2")), false},
        {"suggestion of another hash", edited(state(), {"suggestion", "transcriptSha256"}, JSValue(fingerprint('e'))),
         false},
    };
    for (const auto& c : cases) EXPECT_EQ(panelOf(c.state).has_value(), c.shown) << c.name;
    // Pins the whole panel, member order included. A passage's speakerId now comes before its
    // text, an exchange without codes has no note, and "Bo" gets an empty list because the
    // suggestion is for "spk-1". A corrected line keeps its source and segment id alone.
    EXPECT_EQ(
        panelOf(state())->compact(),
        R"({"transcriptSha256":")" + fixtureTranscript + R"(","attemptId":")" + kAttempt +
            R"(","labelVersion":2,"speakers":[{"id":"spk-1","name":"Speaker 1","source":"microphone",)"
            R"("origin":"provisional","possibleNames":[{"name":"Ana","exchanges":[{"address":{"startMs":1000,)"
            R"("speakerId":"spk-2","text":"Thanks, Ana."},"response":{"startMs":2000,"speakerId":"spk-1",)"
            R"("text":"Sure."}}],"cautions":[]}]},{"id":"spk-2","name":"Bo","source":"microphone",)"
            R"("origin":"provisional","possibleNames":[]}],"corrected":[{"source":"microphone","segmentId":"seg-4"}]})");
}

TEST(MeetingSpeakerNamesPanel, OffersNamesOnlyWhereTheyAreUsable) {
    // Two more than the panel shows for one speaker, so the limit is reached with names that are
    // all usable.
    JSValue::Array ten;
    for (int i = 0; i < 10; ++i) ten.push_back(nameSuggestion("Name " + std::to_string(i)));
    JSValue::Array fiveExchanges(5, evidenceExchange());
    // Each of these spoils one thing in a good exchange. The first three make the exchange
    // unusable; the overlong speaker id costs the passage just that id.
    JSValue noResponse = edited(evidenceExchange(), {"response"}, std::nullopt);
    JSValue badStart = edited(evidenceExchange(), {"address", "startMs"}, JSValue(-5));
    JSValue blankText = edited(evidenceExchange(), {"response", "text"}, JSValue("   "));
    JSValue longSpeakerId = edited(evidenceExchange(), {"address", "speakerId"}, JSValue(std::string(1001, 's')));

    auto withSuggestions = [](JSValue::Array suggestions) {
        return edited(state(), {"nameSuggestions"}, JSValue(std::move(suggestions)));
    };
    // Each check runs on a panel that is known to exist: the cases here change what it offers, not
    // whether it is shown.
    struct Case {
        const char* name;
        JSValue state;
        std::function<void(const std::optional<JSValue>&)> check;
    };
    // Names are refused, not repaired: "Ana " with its trailing space, 81 characters, and a name
    // containing the line separator U+2028 all drop out, while 80 characters pass. A suggestion is
    // also dropped when its revision, hash or attempt differs from the panel's, even though the
    // panel itself is still shown.
    const std::vector<Case> cases = {
        {"saved name", edited(state(), {"speakers", 0, "edited"}, JSValue(true)),
         [](const auto& p) {
             // A saved name settles the matter, so the suggestion "Ana", still in the state, is no
             // longer offered.
             EXPECT_EQ(*firstSpeaker(p)["origin"]->string(), "saved");
             EXPECT_TRUE(offered(p).empty());
         }},
        {"introduced name",
         edited(state(), {"speakers", 0, "introduction"}, JSValue(JSObject{{"name", JSValue("Ana")}})),
         [](const auto& p) {
             // A name taken from an introduction ends the offers in the same way as a saved one.
             EXPECT_EQ(*firstSpeaker(p)["origin"]->string(), "introduction");
             EXPECT_TRUE(offered(p).empty());
         }},
        {"detected", edited(state(), {"speakers", 0, "provisional", "name"}, JSValue("Someone")),
         [](const auto& p) {
             // The label is still "Speaker 1" while the provisional name is now "Someone". Such a
             // speaker can still be offered names, unlike one whose name was saved or introduced.
             EXPECT_EQ(*firstSpeaker(p)["origin"]->string(), "detected");
             EXPECT_EQ(offered(p), std::vector<std::string>{"Ana"});
         }},
        {"ten usable, first eight", withSuggestions(ten),
         [](const auto& p) {
             // The limit keeps the first eight in the order of the state and drops "Name 8" and
             // "Name 9".
             EXPECT_EQ(offered(p), (std::vector<std::string>{"Name 0", "Name 1", "Name 2", "Name 3", "Name 4", "Name 5",
                                                             "Name 6", "Name 7"}));
         }},
        {"another revision", edited(state(), {"nameSuggestions", 0, "transcriptRevisionId"}, JSValue(kRevision)),
         [](const auto& p) { EXPECT_TRUE(offered(p).empty()); }},
        {"another hash", edited(state(), {"nameSuggestions", 0, "transcriptSha256"}, JSValue(fingerprint('e'))),
         [](const auto& p) { EXPECT_TRUE(offered(p).empty()); }},
        {"another attempt", edited(state(), {"nameSuggestions", 0, "attemptId"}, JSValue(speakerUUID(12))),
         [](const auto& p) { EXPECT_TRUE(offered(p).empty()); }},
        {"name lengths and trimming",
         withSuggestions({nameSuggestion("Ana "), nameSuggestion(std::string(81, 'n')),
                          nameSuggestion(std::string(80, 'm')), nameSuggestion("Line\u2028Break")}),
         [](const auto& p) { EXPECT_EQ(offered(p), std::vector<std::string>{std::string(80, 'm')}); }},
        {"no usable exchange", withSuggestions({nameSuggestion("Ana", "spk-1", {noResponse, badStart, blankText})}),
         [](const auto& p) { EXPECT_TRUE(offered(p).empty()); }},
        {"five exchanges show three", withSuggestions({nameSuggestion("Ana", "spk-1", fiveExchanges)}),
         [](const auto& p) {
             // All five exchanges are usable, so it is the limit that brings them down to three.
             EXPECT_EQ((*firstSpeaker(p)["possibleNames"]->array())[0]["exchanges"]->array()->size(), 3u);
         }},
        {"long speaker id dropped from the passage", withSuggestions({nameSuggestion("Ana", "spk-1", {longSpeakerId})}),
         [](const auto& p) {
             // The id of 1,001 characters is left out, but the passage keeps its start and text,
             // and the exchange still supports the name.
             const auto& address =
                 (*(*firstSpeaker(p)["possibleNames"]->array())[0]["exchanges"]->array())[0]["address"];
             EXPECT_EQ(address->compact(), R"({"startMs":1000,"text":"Thanks, Ana."})");
         }},
        {"speaker rules",
         edited(edited(state(), {"speakers", 0, "label"}, JSValue(std::string(1200, 'l'))), {"speakers", 1, "id"},
                JSValue(std::string(1001, 'i'))),
         [](const auto& p) {
             // The two overlong texts are treated differently: the label of 1,200 characters is
             // cut to 1,000, while the id of 1,001 removes its speaker altogether, since a
             // shortened id would no longer match anything.
             ASSERT_EQ((*p)["speakers"]->array()->size(), 1u);
             EXPECT_EQ(*firstSpeaker(p)["name"]->string(), std::string(1000, 'l'));
         }},
        {"stale or foreign speakers dropped",
         edited(edited(state(), {"speakers", 0, "stale"}, JSValue(true)), {"speakers", 1, "attemptId"},
                JSValue(speakerUUID(12))),
         [](const auto& p) { EXPECT_TRUE((*p)["speakers"]->array()->empty()); }},
        {"annotation edited as a number", edited(state(), {"annotations", 0, "edited"}, JSValue(1)),
         [](const auto& p) { EXPECT_TRUE((*p)["corrected"]->array()->empty()); }},
    };
    for (const auto& c : cases) {
        // The checks are lambdas that do not know their case, so the trace is what puts its name
        // into a failure message.
        SCOPED_TRACE(c.name);
        auto panel = panelOf(c.state);
        // The checks dereference the panel, so the test has to stop here if there is none.
        ASSERT_TRUE(panel.has_value());
        c.check(panel);
    }
}

TEST(MeetingSpeakerNamesPanel, OffersRevisionSuggestionsOnlyForThatRevision) {
    // The revision must be named in two places, on the state's suggestion and on the name. The
    // first decides whether there is a panel, the second whether "Ana" is offered in it.
    JSValue withRevision = edited(state(), {"suggestion", "transcriptRevisionId"}, JSValue(kRevision));
    withRevision = edited(std::move(withRevision), {"nameSuggestions", 0, "transcriptRevisionId"}, JSValue(kRevision));
    EXPECT_EQ(offered(panelOf(withRevision, kRevision)), std::vector<std::string>{"Ana"});
    EXPECT_EQ(*(*panelOf(withRevision, kRevision))["transcriptRevisionId"]->string(), kRevision);
    // The state's suggestion names a revision the panel does not show.
    EXPECT_FALSE(panelOf(withRevision).has_value());
}

TEST(MeetingSpeakerNamesPanel, WritesNotesAndCautions) {
    // Gives the speakers' shown names by id, so that a caution can say "Bo" instead of "spk-2".
    const MeetingSpeakerNames::Labels labels{{"spk-2", "Bo"}};
    // The exchanges are nulls because their number is what the wording depends on: two give "Other
    // exchanges suggest", one gives "Another exchange suggests".
    auto conflict = [](const char* kind, const char* name, std::optional<std::string> speakerId, int exchanges) {
        std::optional<JSValue> id;
        if (speakerId) id = JSValue(*speakerId);
        return JSValue(
            JSObject{{"kind", JSValue(kind)},
                     {"name", JSValue(name)},
                     {"speakerId", std::move(id)},
                     {"exchanges", JSValue(JSValue::Array(static_cast<std::size_t>(exchanges), JSValue(nullptr)))}});
    };
    // A text of nullopt means the conflict must produce no caution at all, not an empty one.
    struct Case {
        JSValue conflict;
        std::optional<std::string> text;
    };
    // The saved-name case points to "spk-9", which has no label, and its sentence speaks of
    // "another speaker"; the different-speaker case finds "spk-2" in the labels and names Bo. An
    // unknown kind or a blank name gives no caution.
    const std::vector<Case> cases = {
        {conflict("different-name", "Cy", std::nullopt, 2),
         "Other exchanges suggest Cy for this speaker. Check the voices before choosing a name."},
        {conflict("different-name", "Cy", std::nullopt, 1),
         "Another exchange suggests Cy for this speaker. Check the voices before choosing a name."},
        {conflict("self-address", "Cy", std::nullopt, 0),
         "A passage assigned to this speaker addresses Cy. Its speaker label may be wrong. Check the voices before "
         "choosing a name."},
        {conflict("saved-name", "Cy", std::string("spk-9"), 0),
         "Cy is already saved for another speaker. Check the voices before choosing a name."},
        {conflict("different-speaker", "Cy", std::string("spk-2"), 0),
         "Cy is also linked to Bo. Check the voices before choosing a name."},
        {conflict("unknown-kind", "Cy", std::nullopt, 0), std::nullopt},
        {conflict("saved-name", "  ", std::nullopt, 0), std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(MeetingSpeakerNames::caution(c.conflict, labels), c.text) << c.conflict.compact();
    // The limit covers the finished sentence: with a name of 1,200 characters the whole caution is
    // exactly 1,000 long, so its closing advice is cut off.
    EXPECT_EQ(
        MeetingSpeakerNames::caution(conflict("saved-name", std::string(1200, 'x').c_str(), std::nullopt, 0), labels)
            ->size(),
        1000u);

    struct NoteCase {
        JSValue::Array codes;
        std::optional<std::string> note;
    };
    // Sentences follow the order of the codes, and a repeated code repeats its sentence. Unknown
    // codes and values that are not strings are skipped; if nothing is left there is no note.
    const std::vector<NoteCase> notes = {
        {{JSValue("overlapping-speech"), JSValue("made-up"), JSValue("overlapping-speech")},
         "Some voices overlap. Some voices overlap."},
        {{JSValue("made-up"), JSValue(3)}, std::nullopt},
        {{JSValue("unassigned-speech"), JSValue("multiple-possible-speakers")},
         "Some speech has no speaker label. More than one speaker could be responding."},
    };
    for (const auto& n : notes) {
        auto made = MeetingSpeakerNames::exchange(evidenceExchange(n.codes));
        ASSERT_TRUE(made.has_value());
        const JSValue* note = (*made)["note"];
        // A missing note is a null pointer, turned into nullopt here so that one comparison covers
        // both outcomes.
        EXPECT_EQ(note ? std::optional<std::string>(*note->string()) : std::nullopt, n.note);
    }
}

}  // namespace
}  // namespace speaker_names_tests
}  // namespace orvane
