/*
 * Drives the `ui.meetings.*` methods through a `Rig`, which takes a request by method name and
 * hands back either the answer or the refusal text. The library, job, journal and notes calls
 * behind them get scripted answers and are recorded, so a test can check the exact JSON forwarded
 * and that a refused request made no call. Tests tend to send bad input first, while the call
 * count is still zero, then script answers and compare compact JSON. Key order therefore matters
 * in the expected strings. The rig's open library, its work leases, its event log and the
 * gateway's describe counter are the shared state that the ordering tests lean on.
 */
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "CoreDomain/Calls/CoreLocalCalls.hpp"
#include "CoreDomain/Server/CoreOutput.hpp"
#include "CoreDomain/Journals/JournalStore.hpp"
#include "CoreDomain/Library/MeetingLibraryHandler.hpp"
#include "CoreDomain/Transcripts/TranscriptRevisionsHandler.hpp"
#include "CoreDomain/UI/UIPageRig.hpp"
#include "CoreJS/MutexLock.hpp"
#include "CoreProtocol/Generated/MeetingReading.hpp"
#include "CoreProtocol/JSONValue.hpp"
#include "CoreDomain/MeetingViews/MeetingReadingRules.hpp"
#include "CoreDomain/UI/UIGatewayHandler.hpp"
#include "CoreDomain/UI/UIMeetingsMethods.hpp"
#include "CoreDomain/Work/AudioWork.hpp"
#include "CorePlatform/Files/PosixCoreFileSystem.hpp"
#include "support/TempFiles.hpp"
#include "support/BoundedWaits.hpp"

namespace orvane {
namespace ui_meetings_tests {

using namespace ui_page_test;

// Expected both for a malformed or stale transcript digest and for a segment that cannot be
// served, so the correction and segment tests share it.
const std::string kReload = UIMeetingsMethods::reloadMeeting;

// A meeting detail the library would answer.
JSObject detail(std::string_view extra = "") {
    // Both segments carry the id `s1` on purpose: only `source` tells them apart, which the
    // segment test relies on. `extra` is pasted in just before the closing brace, so it must be
    // empty or start with a comma. The object is copied out before the parsed temporary is
    // destroyed.
    return *json(
                R"({"id":")" + std::string(kMeeting) +
                R"(","title":"Weekly","startedAt":"2026-03-01T10:00:00.000Z","recordingStatus":"completed",)"
                R"("titleOrigin":"placeholder","endedAt":null,"durationMs":2000,"segmentCount":2,)"
                R"("transcriptStatus":"completed","transcriptSha256":")" +
                kDigest +
                R"(","transcript":{"status":"completed","locale":"en-US","segments":[)"
                R"({"id":"s1","source":"microphone","isFinal":true,"text":"Hello.","startMs":0,"endMs":900},)"
                R"({"id":"s1","source":"system-audio","isFinal":true,"text":"Hi there.","startMs":1000,"endMs":2000}]})" +
                std::string(extra) + "}")
                .object();
}

// Missing params and an empty object are both accepted and both reach the library, hence the count
// of two. A `request` wrapper, which the other methods expect, is refused here.
TEST(UIMeetingsMethodsTest, ListChecksItsParamsTheOpenLibraryAndEveryEntry) {
    Rig rig;
    EXPECT_EQ(rig.call("ui.meetings.list", JSValue()).compact(), "[]");
    EXPECT_EQ(rig.call("ui.meetings.list", json("{}")).compact(), "[]");
    EXPECT_EQ(rig.calls->count("library.list"), 2u);
    EXPECT_EQ(rig.refusal("ui.meetings.list", json(R"({"request":{}})")), kInvalid);

    // The entry lacks `recordingStatus`. One malformed entry fails the whole list with the generic
    // text; it is not quietly left out.
    rig.calls->answer("library.list", json(R"({"entries":[{"id":"a","title":"t","startedAt":"s"}],"skipped":0})"));
    EXPECT_EQ(rig.refusal("ui.meetings.list", JSValue()), kGeneric);

    // With no library open, the refusal has to come before any call, so the recorded call count
    // must not move.
    rig.open(std::nullopt);
    const std::size_t before = rig.calls->size();
    EXPECT_EQ(rig.refusal("ui.meetings.list", JSValue()), kGone);
    EXPECT_EQ(rig.calls->size(), before);
}

TEST(UIMeetingsMethodsTest, GetForwardsTheKnownKeysAndDropsTheTranscriptDocument) {
    Rig rig;
    // `after` stands behind `transcriptDocument` to show that only the document is removed and
    // that a key the UI does not know still passes through in its place.
    rig.calls->answer("library.get",
                      JSValue(JSObject{{"detail", JSValue(detail(R"(,"transcriptDocument":{"x":1},"after":2)"))}}));
    const JSValue answer = rig.call("ui.meetings.get", request(R"({"extra":1,"preferCurrent":true,"meetingId":")" +
                                                               std::string(kMeeting) + R"("})"));
    ASSERT_EQ(rig.calls->count("library.get"), 1u);
    // `extra` is gone, and the keys follow the method's own order, not the request's: `meetingId`
    // comes first although `preferCurrent` was sent before it. `root` is added last from the open
    // library.
    EXPECT_EQ(rig.calls->params("library.get")[0].compact(),
              R"({"meetingId":")" + std::string(kMeeting) + R"(","preferCurrent":true,"root":")" + rig.root + R"("})");
    EXPECT_EQ(
        answer.object()->keys(),
        (std::vector<std::string>{"id", "title", "startedAt", "recordingStatus", "titleOrigin", "endedAt", "durationMs",
                                  "segmentCount", "transcriptStatus", "transcriptSha256", "transcript", "after"}));
    EXPECT_EQ(rig.refusal("ui.meetings.get", request(R"({"meetingId":"nope"})")), UIGatewayHandler::invalidMeetingId);
}

TEST(UIMeetingsMethodsTest, ReadAnswersThePageAndAnUnreadableBriefWhenAListFails) {
    Rig rig;
    const std::string id(kMeeting);
    EXPECT_EQ(rig.refusal("ui.meetings.read", request(R"({"meetingId":")" + id + R"(","summaryId":"x"})")), kInvalid);
    // This request has two faults, a bad id and an unknown key, and the answer is `kInvalid`, not
    // the `invalidMeetingId` text that `ui.meetings.get` gives for a bad id.
    EXPECT_EQ(rig.refusal("ui.meetings.read", request(R"({"meetingId":"bad","other":1})")), kInvalid);

    rig.calls->answer("library.get", JSValue(JSObject{{"detail", JSValue(detail())}}));
    // Failing notes must not take the page down: the entry and transcript still come back, and the
    // brief alone turns into the unreadable form.
    rig.calls->fail("briefJobs.listSummaries", -32000, "The notes could not be read.");
    const JSValue page = rig.call("ui.meetings.read", request(R"({"meetingId":")" + id + R"("})"));
    EXPECT_EQ(page.object()->keys(), (std::vector<std::string>{"entry", "transcript", "brief"}));
    EXPECT_EQ(*page["brief"], MeetingReadingRules::unreadableBrief());
    EXPECT_EQ(*page["entry"], MeetingReadingRules::entry(JSValue(detail())));
    EXPECT_EQ(*page["transcript"], MeetingReadingRules::transcript(JSValue(detail())));
    // Once the summaries have failed there is nothing to combine the jobs with, so the second list
    // is not requested.
    EXPECT_EQ(rig.calls->count("briefJobs.list"), 0u);

    // Versions go on the read's panel, never on readBrief's.
    rig.calls->clear("briefJobs.listSummaries");
    // The summary's id is the `summaryId` requested below, and its digest equals the one in
    // `detail()`, so the brief refers to the transcript being shown.
    const JSValue summaries =
        json(R"({"summaries":[{"id":")" + std::string(kSummary) +
             R"(","providerId":"codex-cli","status":"completed","createdAt":"2026-03-02T00:00:00.000Z",)"
             R"("text":"Brief.","transcriptSha256":")" +
             kDigest + R"("}]})");
    rig.calls->answer("briefJobs.listSummaries", summaries);
    rig.calls->answer("briefJobs.list", json(R"({"jobs":[]})"));
    const JSValue read =
        rig.call("ui.meetings.read", request(R"({"meetingId":")" + id + R"(","summaryId":")" + kSummary + R"("})"));
    EXPECT_EQ(*(*read["brief"])["state"], JSValue("saved"));
    // Both pages must satisfy the generated protocol decoder, the one with the unreadable brief
    // included.
    EXPECT_NO_THROW(MeetingReading::decode(JSONValue::from(read)));
    EXPECT_NO_THROW(MeetingReading::decode(JSONValue::from(page)));
    ASSERT_NE(read["brief"], nullptr);
    ASSERT_NE(read["brief"]->object(), nullptr);
    // `back()` on an empty vector is undefined, so the test stops here if the panel has no keys.
    ASSERT_FALSE(read["brief"]->object()->keys().empty());
    EXPECT_EQ((*read["brief"]).object()->keys().back(), "versions");
    ASSERT_FALSE(rig.calls->params("briefJobs.list").empty()) << "briefJobs.list was not called";
    // The job list takes the meeting id nested under `request` with `root` beside it, unlike the
    // library calls, where both sit at the same level.
    EXPECT_EQ(rig.calls->params("briefJobs.list").back().compact(),
              R"({"root":")" + rig.root + R"(","request":{"meetingId":")" + id + R"("}})");
    // The same scripted summaries give the bare state here, without the `versions` key that the
    // full read adds.
    EXPECT_EQ(rig.call("ui.meetings.readBrief", request(R"({"meetingId":")" + id + R"("})")).compact(),
              R"({"state":"saved"})");
    // `summaryId` belongs to `ui.meetings.read`; here it is an unknown key and is refused.
    EXPECT_EQ(rig.refusal("ui.meetings.readBrief",
                          request(R"({"meetingId":")" + id + R"(","summaryId":")" + kSummary + R"("})")),
              kInvalid);
    // A job that is a number and not an object makes the brief unreadable. The method still
    // answers and does not refuse.
    rig.calls->answer("briefJobs.list", json(R"({"jobs":[1]})"));
    EXPECT_EQ(rig.call("ui.meetings.readBrief", request(R"({"meetingId":")" + id + R"("})")),
              MeetingReadingRules::unreadableBrief());
}

TEST(UIMeetingsMethodsTest, ALibraryChangeRefusesEveryLeasedMethodBeforeItsCall) {
    Rig rig;
    // Holding a library lease stands for a library change in progress. It must stay held through
    // the loop, so it is released only at the end.
    const AudioWork::Lease change = rig.work->acquire(AudioWork::Kind::library);
    const std::string id(kMeeting);
    // Each request is well formed, so a refusal can come only from the held lease and not from
    // param checks.
    const std::vector<std::pair<std::string, JSValue>> leased{
        {"ui.meetings.list", JSValue()},
        {"ui.meetings.get", request(R"({"meetingId":")" + id + R"("})")},
        {"ui.meetings.read", request(R"({"meetingId":")" + id + R"("})")},
        {"ui.meetings.readBrief", request(R"({"meetingId":")" + id + R"("})")},
        {"ui.meetings.rename", request(R"({"meetingId":")" + id + R"(","title":"New"})")},
        {"ui.meetings.suggestTitle", request(R"({"meetingId":")" + id + R"("})")},
        {"ui.meetings.search", request(R"({"query":"x"})")},
    };
    for (const auto& [name, params] : leased) {
        const std::string message = rig.refusal(name, params);
        // Searches for the sentence inside the message, so the refusal may carry further text
        // around it.
        EXPECT_NE(message.find("The meeting library is being changed."), std::string::npos) << name << ": " << message;
    }
    EXPECT_EQ(rig.calls->size(), 0u);
    change.release();
}

TEST(UIMeetingsMethodsTest, RenameChecksTheTitleTypeAndTheAnswer) {
    Rig rig;
    const std::string id(kMeeting);
    // A title of the wrong type is refused locally, before the library is asked, as the zero call
    // count confirms.
    EXPECT_EQ(rig.refusal("ui.meetings.rename", request(R"({"meetingId":")" + id + R"(","title":5})")),
              UIMeetingsMethods::titleRefused);
    EXPECT_EQ(rig.calls->size(), 0u);
    // The content of a title is the library's to judge. The raw string leaves `\n` for the JSON
    // parser, so the title really holds a line break, and the library's -32000 message reaches the
    // caller word for word.
    rig.calls->fail("library.rename", -32000, "Meeting titles must not contain control characters or line breaks.");
    EXPECT_EQ(rig.refusal("ui.meetings.rename", request(R"({"meetingId":")" + id + R"(","title":"a\nb"})")),
              "Meeting titles must not contain control characters or line breaks.");
    rig.calls->clear("library.rename");
    // This answer has no `recordingStatus` and is refused; the next one differs only by that key
    // and passes.
    rig.calls->answer("library.rename", json(R"({"id":"x","title":"New","startedAt":"s"})"));
    EXPECT_EQ(rig.refusal("ui.meetings.rename", request(R"({"meetingId":")" + id + R"(","title":"New"})")), kGeneric);
    rig.calls->answer("library.rename",
                      json(R"({"id":"x","title":"New","startedAt":"s","recordingStatus":"completed"})"));
    EXPECT_EQ(
        rig.call("ui.meetings.rename", request(R"({"meetingId":")" + id + R"(","title":"New"})"))["title"]->compact(),
        R"("New")");
    ASSERT_FALSE(rig.calls->params("library.rename").empty()) << "library.rename was not called";
    EXPECT_EQ(rig.calls->params("library.rename").back().compact(),
              R"({"meetingId":")" + id + R"(","title":"New","root":")" + rig.root + R"("})");
    // Unlike the -32000 failure above, a -32603 message is internal and is replaced by the generic
    // text.
    rig.calls->fail("library.rename", -32603, "internal");
    EXPECT_EQ(rig.refusal("ui.meetings.rename", request(R"({"meetingId":")" + id + R"(","title":"New"})")), kGeneric);
}

TEST(UIMeetingsMethodsTest, CorrectionsCheckTheVersionAndAnnounceAPublishedTranscriptBeforeTheReply) {
    Rig rig;
    const std::string id(kMeeting);
    const std::string base = R"({"meetingId":")" + id + R"(","transcriptSha256":")";
    // A digest must be exactly 64 characters of lowercase hex. The three cases break one rule
    // each: uppercase letters, one character short, one too many.
    for (const std::string& digest : {std::string(64, 'A'), std::string(63, 'a'), std::string(65, 'a')}) {
        EXPECT_EQ(rig.refusal("ui.meetings.correctTranscript", request(base + digest + R"(","corrections":[]})")),
                  kReload);
    }
    // The digest `A` is malformed too, yet with a revision id in the request the answer is
    // `invalidVersion` and not the reload text.
    EXPECT_EQ(
        rig.refusal("ui.meetings.correctTranscript",
                    request(R"({"meetingId":")" + id + R"(","transcriptRevisionId":"rev","transcriptSha256":"A"})")),
        UIMeetingsMethods::invalidVersion);
    EXPECT_EQ(rig.refusal("ui.meetings.correctTranscript", request(base + kDigest + R"(","other":1})")),
              UIMeetingsMethods::invalidCorrection);
    EXPECT_EQ(rig.calls->size(), 0u);
    {
        // Drops whatever the refused requests logged, so the later comparison can be exact. The
        // block gives up `eventsLock` before the next call, which logs events of its own.
        std::lock_guard guard(rig.eventsLock);
        rig.events.clear();
    }

    rig.calls->answer("library.correctTranscript",
                      JSValue(JSObject{{"published", JSValue(true)}, {"detail", JSValue(detail())}}));
    rig.call("ui.meetings.correctTranscript", request(base + kDigest + R"("})"));
    ASSERT_FALSE(rig.calls->params("library.correctTranscript").empty()) << "library.correctTranscript was not called";
    // The request left out `corrections`, which is forwarded as an explicit null. `publishedAt` is
    // supplied by the method, not the caller, so this exact string depends on the rig's fixed
    // clock.
    EXPECT_EQ(rig.calls->params("library.correctTranscript")[0].compact(),
              R"({"meetingId":")" + id + R"(","transcriptSha256":")" + kDigest +
                  R"(","corrections":null,"publishedAt":"2023-11-14T22:13:20.000Z","root":")" + rig.root + R"("})");
    {
        // The change event must precede the reply, so a page that acts on the reply has already
        // been told that the transcript moved.
        std::lock_guard guard(rig.eventsLock);
        EXPECT_EQ(rig.events,
                  (std::vector<std::string>{"ui.meetings.transcriptChanged", "reply ui.meetings.correctTranscript"}));
        rig.events.clear();
    }
    // Nothing was published, so this call should log its reply and no change event.
    rig.calls->answer("library.correctTranscript",
                      JSValue(JSObject{{"published", JSValue(false)}, {"detail", JSValue(detail())}}));
    rig.call("ui.meetings.correctTranscript", request(base + kDigest + R"("})"));
    // The library moves while the correction runs: the detail comes back, nothing is announced.
    rig.calls->answer("library.correctTranscript",
                      JSValue(JSObject{{"published", JSValue(true)}, {"detail", JSValue(detail())}}));
    // The hook runs while the library call is in progress, so the open root differs by the time
    // the method decides whether to announce.
    rig.calls->onCall("library.correctTranscript", [&] { rig.open("/elsewhere"); });
    EXPECT_EQ(*rig.call("ui.meetings.correctTranscript", request(base + kDigest + R"("})"))["id"], JSValue(kMeeting));
    // The log was last cleared before the unpublished correction, so it covers two calls: two
    // replies and no change event between them.
    std::lock_guard guard(rig.eventsLock);
    EXPECT_EQ(rig.events,
              (std::vector<std::string>{"reply ui.meetings.correctTranscript", "reply ui.meetings.correctTranscript"}));
}

TEST(UIMeetingsMethodsTest, SegmentReadsTheMatchingSegmentOfTheHeldTranscript) {
    Rig rig;
    const std::string id(kMeeting);
    // The segment id is fixed at `s1`, leaving `source` to pick between the two segments that
    // share it.
    const auto ask = [&](const std::string& source, const std::string& digest) {
        return request(R"({"meetingId":")" + id + R"(","transcriptSha256":")" + digest + R"(","source":")" + source +
                       R"(","segmentId":"s1"})");
    };
    // An unknown source is refused before the transcript is fetched, with the same reload text as
    // a stale digest.
    EXPECT_EQ(rig.refusal("ui.meetings.segment", ask("computer-audio", kDigest)), kReload);
    EXPECT_EQ(rig.calls->size(), 0u);
    rig.calls->answer("library.get", JSValue(JSObject{{"detail", JSValue(detail())}}));
    EXPECT_EQ(rig.call("ui.meetings.segment", ask("system-audio", kDigest)).compact(),
              R"({"source":"system-audio","segmentId":"s1","startMs":1000,"endMs":2000,"text":"Hi there."})");
    ASSERT_FALSE(rig.calls->params("library.get").empty()) << "library.get was not called";
    // The library is asked for the meeting alone. The digest, source and segment id stay behind
    // and are matched against the detail it returns.
    EXPECT_EQ(rig.calls->params("library.get")[0].compact(),
              R"({"meetingId":")" + id + R"(","root":")" + rig.root + R"("})");
    // This digest is well formed but is not the one the held transcript has, so the segment might
    // belong to other text.
    EXPECT_EQ(rig.refusal("ui.meetings.segment", ask("microphone", std::string(64, 'b'))), kReload);
    // Digest and segment both match here; the `recording` status alone causes the refusal.
    JSObject recording = detail();
    recording.set("recordingStatus", JSValue("recording"));
    rig.calls->answer("library.get", JSValue(JSObject{{"detail", JSValue(recording)}}));
    EXPECT_EQ(rig.refusal("ui.meetings.segment", ask("microphone", kDigest)), kReload);
}

TEST(UIMeetingsMethodsTest, SuggestTitleAnswersFourShapesAndOneFailure) {
    Rig rig;
    const JSValue params = request(R"({"meetingId":")" + std::string(kMeeting) + R"(","x":1})");
    const std::string failure = UIMeetingsMethods::titleFailure;
    // `answer` is what the job service returns; `expected` is either the compact reply or the
    // failure message, whichever the call ends in.
    struct Case {
        std::string answer;
        std::string expected;
    };
    // Queued and in-progress keep only `status` and `attemptId`; ineligible and unavailable keep
    // `status` alone, so `a3` and its reason vanish. The last three fail for a missing attempt id,
    // an unknown status and a missing `result` wrapper.
    const std::vector<Case> cases{
        {R"({"result":{"status":"queued","attemptId":"a1","extra":true}})", R"({"status":"queued","attemptId":"a1"})"},
        {R"({"result":{"status":"in-progress","attemptId":"a2"}})", R"({"status":"in-progress","attemptId":"a2"})"},
        {R"({"result":{"status":"ineligible","attemptId":"a3","reason":"short"}})", R"({"status":"ineligible"})"},
        {R"({"result":{"status":"unavailable"}})", R"({"status":"unavailable"})"},
        {R"({"result":{"status":"queued"}})", failure},
        {R"({"result":{"status":"done"}})", failure},
        {R"({"status":"queued","attemptId":"a1"})", failure},
    };
    for (const Case& c : cases) {
        rig.calls->answer("analysisJobs.suggestTitle", json(c.answer));
        std::string result;
        // A reply and a refusal end up in the same string, so one comparison serves both kinds of
        // case.
        try {
            result = rig.call("ui.meetings.suggestTitle", params).compact();
        } catch (const CoreRPCFailure& error) {
            result = error.message();
        }
        EXPECT_EQ(result, c.expected) << c.answer;
    }
    rig.calls->clear("analysisJobs.suggestTitle");
    rig.calls->fail("analysisJobs.suggestTitle", -32000, "The title job could not start.");
    // Rename passes a -32000 message on, but here the job's own text is hidden behind the fixed
    // failure.
    EXPECT_EQ(rig.refusal("ui.meetings.suggestTitle", params), failure);
    ASSERT_FALSE(rig.calls->params("analysisJobs.suggestTitle").empty()) << "analysisJobs.suggestTitle was not called";
    EXPECT_EQ(rig.calls->params("analysisJobs.suggestTitle").back().compact(),
              R"({"root":")" + rig.root + R"(","meetingId":")" + std::string(kMeeting) + R"("})");
}

std::string uuid(int n) {
    // Eight hex digits and a 28-character tail make 36, plus the terminating null. For example,
    // `uuid(9)` is `00000009-0000-4000-8000-000000000000`.
    char text[37];
    std::snprintf(text, sizeof text, "%08x-0000-4000-8000-000000000000", n);
    return text;
}

std::string idList(int count, int repeat = -1) {
    std::string list;
    // The entry at index `repeat` becomes `uuid(0)`, so `idList(3, 2)` holds ids 0, 1, 0. The
    // default of -1 matches no index and leaves the ids distinct.
    for (int i = 0; i < count; ++i) list += (i ? "," : "") + ("\"" + uuid(i == repeat ? 0 : i) + "\"");
    return R"({"meetingIds":[)" + list + "]}";
}

TEST(UIMeetingsMethodsTest, DescribeChecksItsIdsAndSkipsWhatCannotBeDescribed) {
    Rig rig;
    const std::string invalid = UIMeetingsMethods::invalidDescribe;
    // The limit is 20: 21 ids are refused here, and 20 are accepted at the end of the test.
    EXPECT_EQ(rig.refusal("ui.meetings.describe", request(idList(21))), invalid);
    EXPECT_EQ(rig.refusal("ui.meetings.describe", request(idList(3, 2))), invalid);
    EXPECT_EQ(rig.refusal("ui.meetings.describe", request(R"({"meetingIds":["x"]})")), invalid);
    EXPECT_EQ(rig.refusal("ui.meetings.describe", request(R"({"meetingIds":[],"more":1})")), invalid);
    EXPECT_EQ(rig.calls->size(), 0u);
    // An empty list is valid and is answered without asking the library anything.
    EXPECT_EQ(rig.call("ui.meetings.describe", request(R"({"meetingIds":[]})")).compact(), "{}");
    EXPECT_EQ(rig.calls->size(), 0u);
    {
        MutexLock guard(rig.gateway->lock);
        // Four requests were refused and one accepted, so a refused request does not advance the
        // turn and cannot cut short a describe already running.
        EXPECT_EQ(rig.gateway->describeTurn, 1);
    }

    // uuid(0) is described; uuid(1) has a completed revision; uuid(2)'s read
    // fails; uuid(3) has no description.
    rig.scripted->script = [](std::string_view method, const JSValue& params) -> std::optional<JSValue> {
        const JSValue& id = *params["meetingId"];
        if (method == "library.read") {
            // One meeting's failure drops that meeting from the answer; the rest are still
            // described.
            if (id == JSValue(uuid(2))) throw CoreRPCFailure("Not found.", -32000);
            return json(R"({"detail":{"transcriptSha256":")" + kDigest + R"("}})");
        }
        if (method == "transcript.revisions.list") {
            // For `uuid(1)` the completed revision rules the meeting out even though a failed one
            // is listed first. A revision still processing, or one with no status, does not.
            return id == JSValue(uuid(1))
                       ? json(R"({"revisions":[{"status":"failed"},{"status":"completed"}],"unreadable":0})")
                       : json(R"({"revisions":[{"status":"processing"},{"id":"r"}],"unreadable":0})");
        }
        if (method == "notes.readListDescription") {
            // An empty description counts as none, so `uuid(3)` is left out and not mapped to an
            // empty string.
            return id == JSValue(uuid(3)) ? json(R"({"description":""})") : json(R"({"description":"A short talk."})");
        }
        return std::nullopt;
    };
    EXPECT_EQ(rig.call("ui.meetings.describe", request(idList(4))).compact(),
              R"({")" + uuid(0) + R"(":"A short talk."})");
    // Only ids 0 and 3 get this far: 1 stopped at its completed revision and 2 at its failed read.
    EXPECT_EQ(rig.calls->count("notes.readListDescription"), 2u);
    ASSERT_FALSE(rig.calls->params("notes.readListDescription").empty()) << "notes.readListDescription was not called";
    EXPECT_EQ(
        rig.calls->params("notes.readListDescription")[0].compact(),
        R"({"meetingId":")" + uuid(0) + R"(","transcriptSha256":")" + kDigest + R"(","root":")" + rig.root + R"("})");
    ASSERT_FALSE(rig.calls->params("library.read").empty()) << "library.read was not called";
    EXPECT_EQ(rig.calls->params("library.read")[0].compact(),
              R"({"meetingId":")" + uuid(0) + R"(","source":"original","root":")" + rig.root + R"("})");
    // Of the 20 ids, 1, 2 and 3 are skipped as before, which leaves 17.
    EXPECT_EQ(rig.call("ui.meetings.describe", request(idList(20))).object()->count(), 17u);
}

TEST(UIMeetingsMethodsTest, ANewerDescribeStopsAnOlderOneWithWhatItHadStored) {
    Rig rig;
    // Shared ownership lets the script's copy keep the gate alive for as long as the script
    // exists.
    auto held = std::make_shared<ui_test::Gate>();
    rig.scripted->script = [held](std::string_view method, const JSValue& params) -> std::optional<JSValue> {
        if (method == "library.read") return json(R"({"detail":{"transcriptSha256":")" + kDigest + R"("}})");
        if (method == "transcript.revisions.list") return json(R"({"revisions":[],"unreadable":0})");
        if (method == "notes.readListDescription") {
            // Blocks the older describe on its second meeting, after `uuid(0)` has been stored.
            if (*params["meetingId"] == JSValue(uuid(1))) held->pass();
            return json(R"({"description":"Described."})");
        }
        return std::nullopt;
    };
    // Runs on another thread and uses the rig by reference, so it has to finish before the test
    // ends.
    auto older = testing::aside([&] { return rig.call("ui.meetings.describe", request(idList(3))); });
    // Without this wait the newer describe could take its turn first and the older one would not
    // be overtaken.
    ASSERT_TRUE(held->awaitWaiting());
    // Even an empty list takes a new turn, so a page can stop earlier work without starting more.
    EXPECT_EQ(rig.call("ui.meetings.describe", request(R"({"meetingIds":[]})")).compact(), "{}");
    held->release();
    ASSERT_TRUE(testing::readyWithin(older, "`older` to end"));
    // The description for `uuid(1)` arrives after the turn has moved on and is discarded, while
    // the one stored earlier is kept.
    EXPECT_EQ(older.get().compact(), R"({")" + uuid(0) + R"(":"Described."})");
    // Ids 0 and 1 were read; the older call stopped before reading `uuid(2)`.
    EXPECT_EQ(rig.calls->count("library.read"), 2u);
}

TEST(UIMeetingsMethodsTest, SearchResolvesTheJournalBeforeTheRoot) {
    Rig rig;
    // The journal exists but holds no meetings, which must be kept apart from a journal that
    // cannot be found.
    JournalBook book;
    Journal empty;
    empty.id = "aaaaaaaa-0000-4000-8000-000000000000";
    empty.name = "Empty";
    empty.createdAtMs = kNow;
    book.journals.push_back(empty);
    rig.calls->answer("journals.get", JournalStore::json(book));
    rig.calls->answer("library.search", json(R"({"results":[],"total":0})"));
    EXPECT_EQ(rig.call("ui.meetings.search", request(R"({"query":"plan","journalId":")" + empty.id + R"(","limit":5})"))
                  .compact(),
              R"({"results":[],"total":0})");
    ASSERT_FALSE(rig.calls->params("library.search").empty()) << "library.search was not called";
    // `journalId` is replaced by the journal's meeting ids. For the empty journal that is an
    // explicit empty list; leaving the key out would lose the restriction to the journal.
    EXPECT_EQ(rig.calls->params("library.search")[0].compact(),
              R"({"query":"plan","limit":5,"meetingIds":[],"root":")" + rig.root + R"("})");

    // No library is open, yet the unknown journal is what gets reported and not `kGone`, which
    // proves the order of the two checks. The malformed sort and journal id below are likewise
    // reported ahead of the missing library.
    rig.open(std::nullopt);
    EXPECT_EQ(rig.refusal("ui.meetings.search", request(R"({"query":"plan","journalId":")" + uuid(9) + R"("})")),
              UIMeetingsMethods::journalRemoved);
    EXPECT_EQ(rig.refusal("ui.meetings.search", request(R"({"query":"plan","sort":"new"})")),
              UIMeetingsMethods::invalidSearch);
    EXPECT_EQ(rig.refusal("ui.meetings.search", request(R"({"query":"plan","journalId":"j"})")),
              UIMeetingsMethods::invalidSearch);
    // The one search counted is the successful one above; none of the refusals reached the
    // library.
    EXPECT_EQ(rig.calls->count("library.search"), 1u);
    rig.open(rig.root);
    // The library is open again, so the generic refusal comes from the answer itself, which has no
    // `results`.
    rig.calls->answer("library.search", json(R"({"total":0})"));
    EXPECT_EQ(rig.refusal("ui.meetings.search", request(R"({"query":"plan"})")), kGeneric);
}

}  // namespace ui_meetings_tests
}  // namespace orvane
