/*
 * Checks the gateway methods for categories, topics, chapters and analysis jobs from the outside:
 * a test calls a "ui." method on a rig, fakes the service behind it, and compares both the answer
 * and the calls that went out. The rig records those calls in order, so a refused request must
 * leave the record empty. Handlers may be replaced in the middle of a test, and some change the
 * library root while a call is running, which is how a library that closes during a start is
 * played. Failures are compared by their exact sentences, and failure() yields an empty string for
 * a call that went through.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "CoreDomain/Analysis/MeetingAnalysisError.hpp"
#include "CoreDomain/UI/UIAnalysisServiceMethods.hpp"
#include "CoreDomain/UI/UIMeetingAnalysisMethods.hpp"
#include "CoreDomain/UI/UITopicsPanelMethods.hpp"
#include "CoreProtocol/JSONValue.hpp"
#include "CoreDomain/UI/GatewayCalleeRig.hpp"

namespace orvane {
namespace analysis_families_tests {
namespace {

using testing::GatewayCalleeRig;

// Has the form of a UUID because the topics panel refuses other ids: "m1" is turned down further
// below before a call goes out.
const std::string kMeeting = "4f1c2a9e-8b7d-4e21-9c3a-0d5e6f7a8b9c";
const std::string kSha(64, 'a');

// Yields 29 names: library.get, seven verbs for each of three domains, and seven for analysisJobs.
// The Rig constructor hands them to its base.
std::vector<std::string> serviceCallees() {
    std::vector<std::string> names{"library.get"};
    for (const char* domain : {"categories", "topics", "chapters"})
        for (const char* verb : {"readiness", "get", "start", "cancel", "edit", "close", "update"})
            names.push_back(std::string(domain) + "." + verb);
    for (const char* verb : {"getPreferences", "savePreferences", "list", "enqueue", "retry", "run", "cancel"})
        names.push_back(std::string("analysisJobs.") + verb);
    return names;
}

// The smallest state the start and get paths here accept. The attempts array has to be present
// even when empty: leaving it out, or sending an object in its place, turns the chapter answer
// into a failure.
JSValue stateAnswer(const std::string& meetingId = kMeeting) {
    return JSObject{{"state", JSObject{{"meetingId", JSValue(meetingId)}, {"attempts", JSValue::Array{}}}}};
}

JSValue wrapped(JSValue request) { return JSObject{{"request", std::move(request)}}; }

// Answers the common verbs with a valid state, so a test sets up just the calls it cares about.
// Readiness and the analysisJobs callees get no handler here, so tests that expect their answers
// add one first. The library.get handler echoes the meetingId it was asked for, since the topics
// panel needs a detail that belongs to the requested meeting.
struct Rig : GatewayCalleeRig {
    Rig() : GatewayCalleeRig(serviceCallees()) {
        for (const char* domain : {"categories", "topics", "chapters"})
            for (const char* verb : {"get", "start", "cancel", "edit"})
                on(std::string(domain) + "." + verb, [](const JSValue&) { return stateAnswer(); });
        on("topics.close", [](const JSValue&) { return JSValue(JSObject()); });
        on("categories.close", [](const JSValue&) { return JSValue(JSObject()); });
        on("library.get", [](const JSValue& params) {
            return JSValue(JSObject{
                {"detail", JSObject{{"id", *params["meetingId"]}, {"recordingStatus", JSValue("completed")}}}});
        });
    }
};

// The comparison is ordered, so moving a table entry breaks it as much as dropping one. The
// expected list has 26 names: three services with five verbs, then four panel methods, then seven
// job methods. The panel methods share the "ui.meetingTopics." prefix with the topics service, so
// their verbs must not collide.
TEST(UIAnalysisServices, FamiliesListTheirMethodsInTableOrder) {
    Rig rig;
    std::vector<std::string> names;
    for (const auto& entry : UIAnalysisServiceMethods::entries(*rig.gateway)) names.push_back(entry.name);
    for (const auto& entry : UITopicsPanelMethods::entries(*rig.gateway)) names.push_back(entry.name);
    for (const auto& entry : UIMeetingAnalysisMethods::entries(*rig.gateway)) names.push_back(entry.name);
    std::vector<std::string> expected;
    for (const char* api : {"meetingCategories", "meetingTopics", "meetingChapters"})
        for (const char* verb : {"readiness", "get", "start", "cancel", "update"})
            expected.push_back(std::string("ui.") + api + "." + verb);
    for (const char* verb : {"topics", "change", "analyze", "stop"})
        expected.push_back(std::string("ui.meetingTopics.") + verb);
    for (const char* verb : {"getPreferences", "savePreferences", "list", "enqueue", "retry", "run", "cancel"})
        expected.push_back(std::string("ui.meetingAnalysis.") + verb);
    EXPECT_EQ(names, expected);
}

TEST(UIAnalysisServices, ChecksParamsAndMapsVerbsOntoTheService) {
    Rig rig;
    // Three ways to get the parameters wrong: a request given to readiness, which takes none; a
    // missing request; and an extra key beside the request. Each is refused with the sentence of
    // its own domain, before the service is called.
    EXPECT_EQ(rig.failure("ui.meetingTopics.readiness", wrapped(JSObject())), "Invalid meeting topic request.");
    EXPECT_EQ(rig.failure("ui.meetingChapters.get", JSValue(JSObject())), "Invalid meeting chapter request.");
    EXPECT_EQ(rig.failure("ui.meetingCategories.cancel", JSValue(JSObject{{"request", JSValue(1)}, {"x", JSValue(2)}})),
              "Invalid meeting category request.");
    EXPECT_TRUE(rig.calls().empty());

    rig.on("topics.readiness", [](const JSValue&) { return JSValue(JSObject{{"status", JSValue("available")}}); });
    EXPECT_EQ(rig.call("ui.meetingTopics.readiness", JSValue(JSObject())).compact(), R"({"status":"available"})");
    // The update verb goes out as topics.edit, and its request passes through unread, so even a
    // plain string arrives as it was sent. A start also gains an attemptId that the caller did not
    // supply. Readiness goes out without a root.
    rig.call("ui.meetingTopics.update", wrapped(JSValue("anything")));
    rig.call("ui.meetingChapters.start", wrapped(JSObject{{"meetingId", JSValue(kMeeting)}}));
    EXPECT_EQ(rig.calls(),
              (std::vector<std::string>{
                  "topics.readiness {}", R"(topics.edit {"root":"/library/one","request":"anything"})",
                  R"(chapters.start {"root":"/library/one","attemptId":"attempt-1","request":{"meetingId":")" +
                      kMeeting + R"("}})"}));

    // Readiness needs an open library although its service call carries no root. The null request
    // in the second check counts as present: it gets past the parameter check and fails on the
    // closed library instead.
    rig.setRoot(std::nullopt);
    EXPECT_EQ(rig.failure("ui.meetingChapters.readiness"),
              "The meeting library is closing. Reopen it before using chapters.");
    EXPECT_EQ(rig.failure("ui.meetingCategories.get", wrapped(JSValue(nullptr))),
              "The meeting library is closing. Reopen it before using categories.");
}

TEST(UIAnalysisServices, WordsFailuresOfTheService) {
    Rig rig;
    const std::string chapterFailed = "The meeting chapter operation failed. Reopen the meeting and try again.";
    struct Case {
        const char* name;
        GatewayCalleeRig::Answer answer;
        std::string message;
    };
    // Sentences thrown as MeetingAnalysisError reach the user, cut to 1000 characters: 1200 go in
    // and 1000 come out. An RPC failure with code -32603, another exception or a malformed state
    // is replaced by the general chapter sentence, so "Inner detail." and "boom" stay hidden.
    const std::vector<Case> cases = {
        {"no attempts",
         [](const JSValue&) {
             return JSValue(JSObject{{"state", JSObject{{"meetingId", JSValue(kMeeting)}}}});
         },
         chapterFailed},
        {"attempts as an object",
         [](const JSValue&) {
             return JSValue(JSObject{{"state", JSObject{{"meetingId", JSValue(kMeeting)}, {"attempts", JSObject()}}}});
         },
         chapterFailed},
        {"service sentence cut", [](const JSValue&) -> JSValue { throw MeetingAnalysisError(std::string(1200, 'm')); },
         std::string(1000, 'm')},
        {"other code", [](const JSValue&) -> JSValue { throw CoreRPCFailure("Inner detail.", -32603); }, chapterFailed},
        {"not an RPC failure", [](const JSValue&) -> JSValue { throw std::runtime_error("boom"); }, chapterFailed},
    };
    for (const auto& c : cases) {
        rig.on("chapters.get", c.answer);
        EXPECT_EQ(rig.failure("ui.meetingChapters.get", wrapped(JSObject())), c.message) << c.name;
    }

    // Readiness never fails once params and library pass.
    rig.on("categories.readiness", [](const JSValue&) -> JSValue { throw MeetingAnalysisError("Down."); });
    // The answer is a normal result with status "unavailable", not an error, and the thrown
    // "Down." does not appear in it.
    EXPECT_EQ(rig.call("ui.meetingCategories.readiness").compact(),
              R"({"status":"unavailable","providerId":"apple-foundation-models","processingLocation":"on-device",)"
              R"("code":"readiness_failed","message":"Apple category readiness could not be checked. Try again."})");
}

TEST(UIAnalysisServices, LeasesReadsButNotStarts) {
    Rig rig;
    // While this library lease is held, work that needs a conflicting lease is refused. The
    // generation lease tried next is there to obtain the exact refusal sentence, which the gateway
    // methods must repeat.
    auto held = rig.work->acquire(AudioWork::Kind::library);
    std::string busy;
    try {
        rig.work->acquire(AudioWork::Kind::generation).release();
    } catch (const AudioWork::Busy& refusal) {
        busy = refusal.message();
    }
    // Without this stop an empty sentence would make the loop below pass for methods that were not
    // refused at all, because failure() also returns an empty string on success.
    ASSERT_FALSE(busy.empty());
    for (const char* method :
         {"ui.meetingCategories.get", "ui.meetingCategories.cancel", "ui.meetingCategories.update"})
        EXPECT_EQ(rig.failure(method, wrapped(JSObject())), busy) << method;
    EXPECT_TRUE(rig.calls().empty());
    // A start goes through under the same held lease that turned away get, cancel and update.
    EXPECT_EQ(rig.failure("ui.meetingCategories.start", wrapped(JSObject())), "");
    held.release();
}

TEST(UIAnalysisServices, ClosesAStartWhoseLibraryClosedMeanwhile) {
    Rig rig;
    // The root disappears after the start went out with "/library/one" but before its answer is
    // back. The caller still receives the state, taken out of its "state" wrapper, and the attempt
    // is closed with the root it was started under, as the current one is gone by then.
    rig.on("categories.start", [&rig](const JSValue&) {
        rig.setRoot(std::nullopt);
        return stateAnswer();
    });
    EXPECT_EQ(rig.call("ui.meetingCategories.start", wrapped(JSObject())).compact(),
              R"({"meetingId":")" + kMeeting + R"(","attempts":[]})");
    EXPECT_EQ(rig.calls().back(), R"(categories.close {"root":"/library/one"})");
}

// Builds the two fields the panel requests here share, then sets the extra ones on top, so an
// extra key with the same name would win.
JSValue topicsRequest(JSObject extra = {}) {
    JSObject request{{"meetingId", JSValue(kMeeting)}, {"transcriptSha256", JSValue(kSha)}};
    for (const auto& [key, value] : extra.entries()) request.set(key, value);
    return wrapped(JSValue(std::move(request)));
}

// The label is a JSValue rather than a string so that a test can also pass null.
JSValue changeRequest(JSValue label) {
    return topicsRequest(JSObject{{"attemptId", JSValue("a1")},
                                  {"topicId", JSValue("t1")},
                                  {"expectedOverrideVersion", JSValue(2)},
                                  {"label", std::move(label)}});
}

TEST(UITopicsPanel, ReadsThePanelAfterItsAction) {
    Rig rig;
    const JSValue panel = rig.call("ui.meetingTopics.topics", topicsRequest());
    EXPECT_TRUE(rig.gateway->schemas.accepts(JSONValue::from(panel), "MeetingTopicsAnswer")) << panel.compact();
    // The panel is put together from two answers, and their order is part of the check: the topic
    // state first, then the library detail.
    EXPECT_EQ(rig.methods(), (std::vector<std::string>{"topics.get", "library.get"}));
    EXPECT_EQ(rig.calls()[1],
              R"(library.get {"root":"/library/one","meetingId":")" + kMeeting + R"(","preferCurrent":true})");

    Rig change;
    change.call("ui.meetingTopics.change", changeRequest(JSValue("  Budget review  ")));
    change.call("ui.meetingTopics.change", changeRequest(JSValue(nullptr)));
    // The edit differs from the request in three ways: topicId is renamed tagId, the label loses
    // its outer spaces, and transcriptSha256 is left out.
    EXPECT_EQ(change.calls()[0],
              R"(topics.edit {"root":"/library/one","request":{"meetingId":")" + kMeeting +
                  R"(","attemptId":"a1","tagId":"t1","expectedOverrideVersion":2,"label":"Budget review"}})");
    // A null label is sent as null, not dropped or turned into an empty text. The second edit is
    // expected at index 3, so two more calls lie between the edits.
    EXPECT_EQ(change.calls()[3], R"(topics.edit {"root":"/library/one","request":{"meetingId":")" + kMeeting +
                                     R"(","attemptId":"a1","tagId":"t1","expectedOverrideVersion":2,"label":null}})");

    Rig refused;
    // Six words in 27 bytes: the text is well within the 64 bytes, so it is the limit of five
    // words that refuses it.
    EXPECT_EQ(refused.failure("ui.meetingTopics.change", changeRequest(JSValue("one two three four five six"))),
              "Use a short label of up to five words and 64 bytes, without links or markup.");
    JSValue notUUID = topicsRequest();
    notUUID =
        JSValue(JSObject{{"request", JSValue(notUUID["request"]->object()->setting("meetingId", JSValue("m1")))}});
    EXPECT_EQ(refused.failure("ui.meetingTopics.topics", notUUID), "Invalid meeting topic request.");
    // Stop needs an attemptId, which the plain request lacks. The test after this one supplies
    // "a1" and reaches topics.cancel.
    EXPECT_EQ(refused.failure("ui.meetingTopics.stop", topicsRequest()), "Invalid meeting topic request.");
    EXPECT_TRUE(refused.calls().empty());
}

TEST(UITopicsPanel, StopsAndAnalyzes) {
    Rig rig;
    rig.on("topics.cancel", [](const JSValue&) -> JSValue { throw MeetingAnalysisError(std::string(1100, 's')); });
    EXPECT_EQ(rig.failure("ui.meetingTopics.stop", topicsRequest(JSObject{{"attemptId", JSValue("a1")}})),
              std::string(1000, 's'));
    // A failed cancel ends the method there: no library.get follows, so the panel is not read.
    EXPECT_EQ(rig.methods(), std::vector<std::string>{"topics.cancel"});

    Rig other;
    // This detail has an id that differs from kMeeting in its first digit, and it has no
    // recordingStatus. The panel answers with the general sentence rather than show it.
    other.on("library.get", [](const JSValue&) {
        return JSValue(JSObject{{"detail", JSObject{{"id", JSValue("5f1c2a9e-8b7d-4e21-9c3a-0d5e6f7a8b9c")}}}});
    });
    EXPECT_EQ(other.failure("ui.meetingTopics.topics", topicsRequest()),
              "The meeting topic operation failed. Reopen the meeting and try again.");

    Rig closing;
    // Here the library is replaced by another one while the start runs. The analysis still
    // succeeds, but the attempt begun in "/library/one" is closed there.
    closing.on("topics.start", [&closing](const JSValue&) {
        closing.setRoot(std::string("/library/two"));
        return stateAnswer();
    });
    EXPECT_EQ(
        closing.failure("ui.meetingTopics.analyze", topicsRequest(JSObject{{"transcriptRevisionId", JSValue("r1")}})),
        "");
    EXPECT_EQ(closing.calls()[0],
              R"(topics.start {"root":"/library/one","attemptId":"attempt-1","request":{"meetingId":")" + kMeeting +
                  R"(","transcriptRevisionId":"r1"}})");
    EXPECT_EQ(closing.calls()[1], R"(topics.close {"root":"/library/one"})");
    // With no library left after the start, analyze fails, unlike the categories start above,
    // which still hands back its state.
    closing.on("topics.start", [&closing](const JSValue&) {
        closing.setRoot(std::nullopt);
        return stateAnswer();
    });
    EXPECT_EQ(closing.failure("ui.meetingTopics.analyze", topicsRequest()),
              "The meeting library is closing. Reopen it before using topics.");

    Rig leased;
    auto held = leased.work->acquire(AudioWork::Kind::library);
    EXPECT_NE(leased.failure("ui.meetingTopics.topics", topicsRequest()), "");
    EXPECT_TRUE(leased.calls().empty());
    held.release();
}

TEST(UIMeetingAnalysisJobs, BuildsParamsAndChecksAnswers) {
    Rig rig;
    rig.on("analysisJobs.list", [](const JSValue&) { return JSValue(JSObject{{"jobs", JSValue::Array{}}}); });
    rig.on("analysisJobs.savePreferences", [](const JSValue&) {
        return JSValue(JSObject{{"preferences", JSObject{{"enabled", JSValue(true)}}}});
    });
    rig.on("analysisJobs.getPreferences", [](const JSValue&) {
        return JSValue(JSObject{{"preferences", JSObject()}});
    });
    // The jobs and preferences are taken out of their wrappers: {"jobs":[]} becomes [].
    EXPECT_EQ(rig.call("ui.meetingAnalysis.list").compact(), "[]");
    EXPECT_EQ(rig.call("ui.meetingAnalysis.savePreferences", JSValue(JSObject())).compact(), R"({"enabled":true})");
    rig.call("ui.meetingAnalysis.getPreferences", wrapped(JSObject{{"x", JSValue(1)}}));
    // Missing parts are filled in rather than refused: list sends an empty request and
    // savePreferences sends null preferences. The request given to getPreferences is dropped.
    EXPECT_EQ(rig.calls(),
              (std::vector<std::string>{R"(analysisJobs.list {"request":{},"root":"/library/one"})",
                                        R"(analysisJobs.savePreferences {"preferences":null,"root":"/library/one"})",
                                        R"(analysisJobs.getPreferences {"root":"/library/one"})"}));

    const std::string generic = "The meeting analysis operation failed. Reopen the meeting and try again.";
    EXPECT_EQ(rig.failure("ui.meetingAnalysis.run", JSValue(JSObject{{"meetingId", JSValue(kMeeting)}})), generic);
    struct Case {
        const char* name;
        GatewayCalleeRig::Answer answer;
        std::string message;
    };
    // Messages with code -32000 are shown here only if they are fit to display. A line break, an
    // invisible U+200B or an empty text brings the general sentence, and 700 characters are cut to
    // 512, a lower limit than the 1000 of the other families. The last case is an answer, not an
    // error: a job in the list must not be a plain string.
    const std::vector<Case> cases = {
        {"line break", [](const JSValue&) -> JSValue { throw CoreRPCFailure("Two\nlines.", -32000); }, generic},
        {"format character", [](const JSValue&) -> JSValue { throw CoreRPCFailure("Hidden\u200b.", -32000); }, generic},
        {"empty", [](const JSValue&) -> JSValue { throw CoreRPCFailure("", -32000); }, generic},
        {"cut to 512", [](const JSValue&) -> JSValue { throw CoreRPCFailure(std::string(700, 'j'), -32000); },
         std::string(512, 'j')},
        {"string job",
         [](const JSValue&) {
             return JSValue(JSObject{{"jobs", JSValue::Array{JSValue("x")}}});
         },
         generic},
    };
    for (const auto& c : cases) {
        rig.on("analysisJobs.list", c.answer);
        EXPECT_EQ(rig.failure("ui.meetingAnalysis.list"), c.message) << c.name;
    }
    // A single job is checked as well: the text "done" in its place makes the cancel fail although
    // the service answered.
    rig.on("analysisJobs.cancel", [](const JSValue&) { return JSValue(JSObject{{"job", JSValue("done")}}); });
    EXPECT_EQ(rig.failure("ui.meetingAnalysis.cancel", wrapped(JSObject{{"jobId", JSValue("j")}})), generic);

    // The job methods have their own sentence for a closed library, without the advice to reopen
    // it.
    rig.setRoot(std::nullopt);
    EXPECT_EQ(rig.failure("ui.meetingAnalysis.enqueue", wrapped(JSObject())),
              "Automatic meeting analysis has stopped.");
}

}  // namespace
}  // namespace analysis_families_tests
}  // namespace orvane
