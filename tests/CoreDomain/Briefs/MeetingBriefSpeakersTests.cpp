/*
 * Checks how Speakers::context turns a transcript and a speaker state into the JSON passages and
 * speakers of a brief. Three outcomes are kept apart: a built context, an empty optional when the
 * state does not apply, and a GenerationProviderError when the state applies but contradicts the
 * transcript. The tests start from the meeting() fixture and change one value at a time with
 * edited(), which hands back a new value. CountingCheck is passed in where a test must see
 * whether, and with what, the name matcher was called.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "BriefSpeakerFixtures.hpp"
#include "CoreDomain/Briefs/MeetingBriefSpeakers.hpp"
#include "CoreDomain/Generation/GenerationProviderError.hpp"

namespace orvane {
namespace {

using namespace brief_speakers;
namespace Speakers = MeetingBriefSpeakers;

// The real matcher, counted; remembers what it was given last.
struct CountingCheck {
    int calls = 0;
    std::size_t segments = 0;
    // Starts with a text that no test passes as a revision, so a later std::nullopt proves that
    // the check ran and was handed an absent revision.
    std::optional<std::string> revision = "unset";

    // The returned callable holds a pointer to this object, so the object must outlive the call to
    // Speakers::context that uses it. Counts add up over calls; a test that needs a fresh zero
    // makes a second object.
    Speakers::ProvisionalCheck check() {
        return [this](const std::vector<SpeakerSegment>& s, const std::vector<SpeakerAnnotation>& a,
                      const JSValue& speaker, std::string_view attempt, const std::optional<std::string>& r,
                      std::string_view sha) {
            ++calls;
            segments = s.size();
            revision = r;
            // Returning the real verdict keeps refusal possible; a fixed true would let a test
            // pass with a name the matcher rejects.
            return SpeakerProvisionalNames::matches(s, a, speaker, attempt, r, sha);
        };
    }
};

// Gives the error text, or "built" when nothing was thrown. The result of the call is dropped, so
// an empty optional also reads as "built". An exception of another type is not caught here and
// fails the calling test.
std::string failure(const Meeting& m, const JSValue& state) {
    try {
        Speakers::context(m.transcript, fixtureTranscript, std::nullopt, &state);
    } catch (const GenerationProviderError& error) {
        return error.message();
    }
    return "built";
}

// Looks up by segment id, so the tests do not depend on passage order. The reference points into
// the given context, which must stay alive while it is used. An id that is not found throws and so
// fails the test.
const JSValue& passageOf(const JSValue& context, const std::string& segmentId) {
    for (const JSValue& passage : *context["passages"]->array()) {
        if (*passage["segmentId"]->string() == segmentId) return passage;
    }
    throw std::out_of_range(segmentId);
}

TEST(MeetingBriefSpeakersContext, PassagesSpeakersAndSpans) {
    const Meeting m = meeting();
    const auto context = Speakers::context(m.transcript, fixtureTranscript, std::nullopt, &m.state);
    // Stops the test on an empty optional, because the lines below dereference it.
    ASSERT_TRUE(context);
    const std::string a = voice("A");
    EXPECT_EQ(passageOf(*context, "a1").compact(),
              JSValue::obj({{"source", "microphone"},
                            {"segmentId", "a1"},
                            {"startMs", 0},
                            {"endMs", 3000},
                            {"status", "known"},
                            {"corrected", false},
                            {"speaker", JSValue::obj({{"id", a}, {"label", "Speaker A"}, {"origin", "anonymous"}})}})
                  .compact());
    EXPECT_EQ(passageOf(*context, "b1")["speaker"]->compact(),
              JSValue::obj({{"id", voice("B")},
                            {"label", "Anna"},
                            {"origin", "provisional"},
                            {"provisional", JSValue::parse(R"({"policyVersion":"corroborated-turns-v1",)"
                                                           R"("supportCount":2,"conflictCount":0,"uncertainty":[]})")}})
                  .compact());
    // m1 is unknown as a whole and has no speaker of its own, while its two spans carry the finer
    // answer: the second covers text positions 5 to 17 and 42000 to 44000 ms, and belongs to voice
    // C.
    const JSValue& split = passageOf(*context, "m1");
    EXPECT_EQ(split["status"]->compact(), R"("unknown")");
    EXPECT_EQ(split["speaker"], nullptr);
    ASSERT_EQ(split["spans"]->array()->size(), 2u);
    EXPECT_EQ(
        (*split["spans"]->array())[1].compact(),
        JSValue::obj({{"textRange", JSValue::obj({{"start", 5}, {"end", 17}})},
                      {"startMs", 42000},
                      {"endMs", 44000},
                      {"status", "known"},
                      {"speaker", JSValue::obj({{"id", voice("C")}, {"label", "Speaker C"}, {"origin", "anonymous"}})}})
            .compact());
    for (const char* known : {"a1", "b1", "a2", "b2"}) EXPECT_EQ(passageOf(*context, known)["spans"], nullptr) << known;
    // With start position 0, rfind can match at index 0 only, so this is a starts-with test. It
    // fixes the order of the first three keys as well as their values.
    EXPECT_EQ(
        context->compact().rfind(R"({"schemaVersion":1,"attemptId":")" + attemptOfTest + R"(","labelVersion":3,)", 0),
        0u);

    // The same inputs always print the same text.
    const auto again = Speakers::context(m.transcript, fixtureTranscript, std::nullopt, &m.state);
    EXPECT_EQ(again->compact(), context->compact());

    // An edited unknown passage carries no spans.
    const JSValue corrected = edited(m.state, {"annotations", 4, "edited"}, JSValue(true));
    const auto correctedContext = Speakers::context(m.transcript, fixtureTranscript, std::nullopt, &corrected);
    EXPECT_EQ(passageOf(*correctedContext, "m1")["spans"], nullptr);
    EXPECT_EQ(passageOf(*correctedContext, "m1")["corrected"]->compact(), "true");
}

// These states count as having no speaker information for this transcript: the caller gets an
// empty optional and must not have to catch anything.
TEST(MeetingBriefSpeakersContext, StatesThatDoNotApplyGiveNothing) {
    const Meeting m = meeting();
    struct Case {
        const char* name;
        JSValue state;
    };
    const std::vector<Case> cases{
        {"another transcript", edited(m.state, {"suggestion", "transcriptSha256"}, JSValue(fingerprint('e')))},
        {"stale", edited(m.state, {"stale"}, JSValue(true))},
        {"another meeting", edited(m.state, {"meetingId"}, JSValue(speakerUUID(3)))},
        {"no suggestion", edited(m.state, {"suggestion"}, std::nullopt)},
        {"null suggestion", edited(m.state, {"suggestion"}, JSValue())},
        {"false suggestion", edited(m.state, {"suggestion"}, JSValue(false))},
        {"empty suggestion", edited(m.state, {"suggestion"}, JSValue(""))},
        {"not an object", JSValue(JSValue::Array{})},
    };
    for (const Case& c : cases) {
        // Declared outside the macro so that the value assigned inside EXPECT_NO_THROW can still
        // be checked afterwards.
        std::optional<JSValue> context;
        EXPECT_NO_THROW(context = Speakers::context(m.transcript, fixtureTranscript, std::nullopt, &c.state)) << c.name;
        EXPECT_FALSE(context) << c.name;
    }
    EXPECT_FALSE(Speakers::context(m.transcript, fixtureTranscript, std::nullopt, nullptr));
}

// Unlike the states above, these do apply to the transcript but disagree with it in some detail,
// so building has to throw instead of quietly dropping the speakers.
TEST(MeetingBriefSpeakersContext, Failures) {
    const Meeting m = meeting();
    const char* mismatch = "Speaker context does not match the selected transcript.";
    struct Case {
        const char* name;
        JSValue state;
        std::string expected;
    };
    // The known speaker and the speaker of a span give the same message, so both routes to a
    // speaker are checked. The endMs of 2999 is one millisecond short of the 3000 at which a1
    // ends, which shows that annotation times must match exactly.
    const std::vector<Case> cases{
        {"known speaker of the other source", edited(m.state, {"speakers", 0, "source"}, JSValue("system-audio")),
         mismatch},
        {"known speaker missing", edited(m.state, {"speakers", 0}, std::nullopt), mismatch},
        {"known speaker stale", edited(m.state, {"speakers", 0, "stale"}, JSValue(true)), mismatch},
        {"known span speaker of the other source", edited(m.state, {"speakers", 2, "source"}, JSValue("system-audio")),
         mismatch},
        {"provisional name the matcher refuses",
         edited(m.state, {"speakers", 1, "provisional", "attemptId"}, JSValue(speakerUUID(9))),
         "Provisional speaker context does not match the selected transcript."},
        {"annotation that does not fit", edited(m.state, {"annotations", 0, "endMs"}, JSValue(2999)),
         "The speaker annotations do not match this transcript and audio analysis."},
        {"annotation that does not parse", edited(m.state, {"annotations", 0, "status"}, JSValue("maybe")),
         "The speaker annotations do not match this transcript and audio analysis."},
    };
    for (const Case& c : cases) EXPECT_EQ(failure(m, c.state), c.expected) << c.name;

    // Here the transcript itself is invalid. The exact text is left open: the error must be a
    // GenerationProviderError, since failure() catches nothing else, and must differ from the
    // speaker mismatch.
    Meeting broken = meeting();
    broken.transcript = edited(broken.transcript, {"segments", 0, "endMs"}, JSValue(-5));
    EXPECT_NE(failure(broken, broken.state), "built");
    EXPECT_NE(failure(broken, broken.state), mismatch);
}

TEST(MeetingBriefSpeakersContext, ProvisionalNameIsRecheckedOncePerSpeaker) {
    // A draft and a blank passage: left out of the passages, seen by the check.
    const Meeting m = meeting(
        {{"d1", std::nullopt, 50'000, 51'000, "draft", false}, {"e1", std::nullopt, 52'000, 53'000, " \n ", true}});
    CountingCheck counting;
    const auto context = Speakers::context(m.transcript, fixtureTranscript, std::nullopt, &m.state, counting.check());
    ASSERT_TRUE(context);
    EXPECT_EQ(counting.calls, 1);  // b1 and b2 share one speaker
    // The check receives the unfiltered list: the five segments that become passages plus d1 and
    // e1, hence 7 here against 5 passages below.
    EXPECT_EQ(counting.segments, 7u);
    EXPECT_EQ(context->compact().find(R"("d1")"), std::string::npos);
    EXPECT_EQ(context->compact().find(R"("e1")"), std::string::npos);
    EXPECT_EQ((*context)["passages"]->array()->size(), 5u);

    // Edited: the user's label wins, the name is not re-checked or shown.
    const JSValue editedState = edited(m.state, {"speakers", 1, "edited"}, JSValue(true));
    // A second counter, because the first already stands at 1 and could not show that no call was
    // made.
    CountingCheck none;
    const auto userNamed = Speakers::context(m.transcript, fixtureTranscript, std::nullopt, &editedState, none.check());
    EXPECT_EQ(none.calls, 0);
    EXPECT_EQ(passageOf(*userNamed, "b1")["speaker"]->compact(),
              JSValue::obj({{"id", voice("B")}, {"label", "Anna"}, {"origin", "user"}}).compact());
    const JSValue introduced = edited(m.state, {"speakers", 1, "introduction"}, JSValue(true));
    const auto introducedContext = Speakers::context(m.transcript, fixtureTranscript, std::nullopt, &introduced);
    EXPECT_EQ(*(*passageOf(*introducedContext, "b1")["speaker"])["origin"]->string(), "introduction");
}

TEST(MeetingBriefSpeakersContext, EmptyRevisionReachesTheCheckAsAbsent) {
    const Meeting m = meeting({}, "");
    CountingCheck counting;
    // std::string() makes an optional that holds an empty text, unlike the std::nullopt used in
    // the other tests. The context must turn it into an absent revision before calling the check.
    const auto context = Speakers::context(m.transcript, fixtureTranscript, std::string(), &m.state, counting.check());
    ASSERT_TRUE(context);
    EXPECT_EQ(counting.calls, 1);
    EXPECT_EQ(counting.revision, std::nullopt);
}

}  // namespace
}  // namespace orvane
