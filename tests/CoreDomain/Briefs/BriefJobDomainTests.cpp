/*
 * Checks the rules for saved brief jobs with tables of records, each a valid fixture job with a
 * few keys changed. One table parses single records, one compares a stored record with its
 * replacement, and one matches a stored result to the attempt it came from. The last test upgrades
 * older note preferences to the current version. Refusals are compared by their message, and an
 * empty text stands for success.
 */
#include "CoreDomain/Briefs/BriefJobDomain.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "CoreDomain/Briefs/BriefFixtures.hpp"
#include "CoreDomain/Briefs/BriefJobsError.hpp"

namespace orvane {
namespace brief_job_domain_tests {

using namespace test::briefs;
using Changes = std::vector<std::pair<std::string, std::optional<JSValue>>>;

// The tests compare these messages in full. A fault inside the error object has its own text, but
// a required error that is absent gives the general one.
const std::string kInvalidJob = "The saved brief job is invalid.";
const std::string kInvalidError = "The saved brief job error is invalid.";
const std::string kHistory = "A brief job cannot change its saved identity or dispatch history.";
const std::string kPreferences = "Meeting note preferences are invalid. Check AI connections in Settings.";

std::string parseFailure(const JSValue& value) {
    return failureOf([&] { BriefJobDomain::parseJob(value); });
}

// Changes only the letters a to f, so digits and hyphens stay. An id has to contain such a letter
// for this to matter, which is why the rows use uuid(0xabc) and not uuid(1).
JSValue upper(std::string text) {
    for (char& c : text)
        if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
    return JSValue(text);
}

// A retry of job 9 that has started to reuse checkpoints. The state is a parameter because the
// same keys are valid while preparing and refused while recording or queued.
JSValue reuseJob(const std::string& state = "preparing") {
    return with(job(1, state), {{"retryOf", JSValue(uuid(9))}, {"checkpointReuseStarted", JSValue(true)}});
}

// The configuration may be null in this combination. Rows below change the state, remove the scope
// or remove the error, one at a time, and each of those records is refused.
JSValue calendarSkip() {
    return with(job(1, "skipped"), {{"origin", JSValue("automatic")},
                                    {"automaticScope", JSValue("calendar")},
                                    {"configurationSha256", JSValue(nullptr)},
                                    {"error", errorObject("x", "skipped")}});
}

TEST(BriefJobDomain, RecordChecks) {
    struct Case {
        const char* name;
        JSValue record;
        // An empty text means that the record is accepted.
        std::string expected;
    };
    // Rows come in pairs around a limit: template versions 2 and 3 pass while 1 and 4 do not,
    // retries may be 0, 1 or 2, and an error message may have 400 units but not 401. Ids must be
    // lower case, and times need milliseconds and a Z. Flags such as retryFromBeginning are
    // refused when stored as false. A job completed from checkpoints must carry its own attempt id
    // as resultId: job 1 has uuid(1, 'a'), so uuid(2, 'a') is refused.
    const std::vector<Case> cases{
        {"valid queued job", job(1), ""},
        {"recording job without transcript", with(job(1, "recording"), {{"transcriptSha256", std::nullopt}}), ""},
        {"queued job without transcript", with(job(1), {{"transcriptSha256", std::nullopt}}), kInvalidJob},
        {"not an object", JSValue(JSValue::Array{}), kInvalidJob},
        {"extra note key", with(job(1), {{"note", JSValue("x")}}), kInvalidJob},
        {"schemaVersion 2", with(job(1), {{"schemaVersion", JSValue(2)}}), kInvalidJob},
        {"no allowIncomplete", with(job(1), {{"allowIncomplete", std::nullopt}}), kInvalidJob},
        {"templateVersion 1", with(job(1), {{"templateVersion", JSValue(1)}}), kInvalidJob},
        {"templateVersion 4", with(job(1), {{"templateVersion", JSValue(4)}}), kInvalidJob},
        {"templateVersion 2", with(job(1), {{"templateVersion", JSValue(2)}}), ""},
        {"retries 3", with(job(1), {{"preDispatchRetries", JSValue(3)}}), kInvalidJob},
        {"retries -1", with(job(1), {{"preDispatchRetries", JSValue(-1)}}), kInvalidJob},
        {"retries 1.5", with(job(1), {{"preDispatchRetries", JSValue(1.5)}}), kInvalidJob},
        {"retries 1", with(job(1), {{"preDispatchRetries", JSValue(1)}}), ""},
        {"retries 2", with(job(1), {{"preDispatchRetries", JSValue(2)}}), ""},
        {"upper-case id", with(job(1), {{"id", upper(uuid(0xabc))}}), kInvalidJob},
        {"upper-case meetingId", with(job(1), {{"meetingId", upper(uuid(0xabc))}}), kInvalidJob},
        {"upper-case attemptId", with(job(1), {{"attemptId", upper(uuid(0xabc))}}), kInvalidJob},
        {"upper-case retryOf", with(job(1), {{"retryOf", upper(uuid(0xabc))}}), kInvalidJob},
        {"upper-case resultId", with(job(1), {{"resultId", upper(uuid(0xabc))}}), kInvalidJob},
        {"upper-case transcriptRevisionId", with(job(1), {{"transcriptRevisionId", upper(uuid(0xabc))}}), kInvalidJob},
        {"lower-case hex ids", with(job(1), {{"id", JSValue(uuid(0xabc))}, {"retryOf", JSValue(uuid(0xdef))}}), ""},
        {"updatedAt 1 ms before createdAt", with(job(1), {{"updatedAt", JSValue(at(999))}}), kInvalidJob},
        {"updatedAt later", with(job(1), {{"updatedAt", JSValue(at(1001))}}), ""},
        {"time without milliseconds", with(job(1), {{"createdAt", JSValue("2026-01-01T00:00:01Z")}}), kInvalidJob},
        {"time with an offset", with(job(1), {{"updatedAt", JSValue("2026-01-01T00:00:01.000+00:00")}}), kInvalidJob},
        {"notBefore not a time", with(job(1), {{"notBefore", JSValue("soon")}}), kInvalidJob},
        {"null configuration, calendar skip", calendarSkip(), ""},
        {"null configuration, failed", with(calendarSkip(), {{"state", JSValue("failed")}}), kInvalidJob},
        {"null configuration, no scope", with(calendarSkip(), {{"automaticScope", std::nullopt}}), kInvalidJob},
        {"null configuration, no error", with(calendarSkip(), {{"error", std::nullopt}}), kInvalidJob},
        {"configuration a number", with(job(1), {{"configurationSha256", JSValue(1)}}), kInvalidJob},
        {"manual calendar job", with(job(1), {{"automaticScope", JSValue("calendar")}}), kInvalidJob},
        {"unknown target", with(job(1), {{"targetId", JSValue("codex")}}), kInvalidJob},
        {"retryFromBeginning false",
         with(job(1), {{"retryOf", JSValue(uuid(9))}, {"retryFromBeginning", JSValue(false)}}), kInvalidJob},
        {"retryFromBeginning without retryOf", with(job(1), {{"retryFromBeginning", JSValue(true)}}), kInvalidJob},
        {"retryFromBeginning with retryOf",
         with(job(1), {{"retryOf", JSValue(uuid(9))}, {"retryFromBeginning", JSValue(true)}}), ""},
        {"reuse while preparing", reuseJob(), ""},
        {"reuse for Codex", with(reuseJob(), {{"targetId", JSValue("codex-cli")}}), kInvalidJob},
        {"reuse in an automatic job", with(reuseJob(), {{"origin", JSValue("automatic")}}), kInvalidJob},
        {"reuse with more output", with(reuseJob(), {{"retryWithMoreOutput", JSValue(true)}}), kInvalidJob},
        {"reuse while recording", reuseJob("recording"), kInvalidJob},
        {"reuse while queued", reuseJob("queued"), kInvalidJob},
        {"completed from checkpoints",
         with(reuseJob("completed"),
              {{"resultId", JSValue(uuid(1, 'a'))}, {"completedFromCheckpoints", JSValue(true)}}),
         ""},
        {"completed from checkpoints, other result",
         with(reuseJob("completed"),
              {{"resultId", JSValue(uuid(2, 'a'))}, {"completedFromCheckpoints", JSValue(true)}}),
         kInvalidJob},
        {"incomplete from checkpoints",
         with(reuseJob("incomplete"),
              {{"resultId", JSValue(uuid(1, 'a'))}, {"completedFromCheckpoints", JSValue(true)}}),
         kInvalidJob},
        {"error code with a capital", with(job(1, "failed"), {{"error", JSValue::obj({{"code", JSValue("Timeout")}})}}),
         kInvalidError},
        {"error with a detail",
         with(job(1, "failed"), {{"error", JSValue::obj({{"code", JSValue("x")}, {"detail", JSValue("y")}})}}),
         kInvalidError},
        {"error message of 401 units", with(job(1, "failed"), {{"error", errorObject("x", std::string(401, 'm'))}}),
         kInvalidError},
        {"error message of 400 units", with(job(1, "failed"), {{"error", errorObject("x", std::string(400, 'm'))}}),
         ""},
        {"error message with a line feed", with(job(1, "failed"), {{"error", errorObject("x", "a\nb")}}),
         kInvalidError},
        {"error message with a tab", with(job(1, "failed"), {{"error", errorObject("x", "a\tb")}}), kInvalidError},
        {"error not an object", with(job(1, "failed"), {{"error", JSValue("x")}}), kInvalidError},
        {"error code alone", with(job(1, "failed"), {{"error", JSValue::obj({{"code", JSValue("x")}})}}), ""},
    };
    for (const Case& c : cases) EXPECT_EQ(parseFailure(c.record), c.expected) << c.name;
}

// Both records of a row describe a stored job and its replacement. What is tested is the step
// between them, so a change can be refused even where the new record would parse on its own, such
// as a later updatedAt on a dispatched job.
TEST(BriefJobDomain, UpdateRules) {
    struct Case {
        const char* name;
        JSValue current;
        JSValue next;
        bool allowed;
    };
    // One second after the time that job writes, so it moves updatedAt forward without touching
    // createdAt.
    const JSValue later{at(2000)};
    const JSValue dispatched = job(1, "dispatched");
    // A finished job may be written back unchanged, but even a later time on it is refused, which
    // the two rows using this record show.
    const JSValue failed = with(job(1, "failed"), {{"error", errorObject("x", "y")}});
    // A queued job has to go through preparing before it is dispatched. From preparing, completed
    // and interrupted are reachable here only when checkpoint reuse has started, since otherwise
    // nothing was sent that could have finished or been broken off. Some values move in one
    // direction: retries may not fall, updatedAt may not go back, and a transcript may be added
    // but not removed. An optional flag cannot be added later either, not even as false.
    const std::vector<Case> cases{
        {"dispatched to dispatched, later time", dispatched, with(dispatched, {{"updatedAt", later}}), false},
        {"queued to queued, later time", job(1), with(job(1), {{"updatedAt", later}}), true},
        {"failed written back unchanged", failed, failed, true},
        {"failed with a later time", failed, with(failed, {{"updatedAt", later}}), false},
        {"preparing to completed without checkpoints", job(1, "preparing"),
         with(job(1, "completed"), {{"resultId", JSValue(uuid(1, 'a'))}}), false},
        {"preparing to completed from checkpoints", reuseJob(),
         with(reuseJob("completed"),
              {{"resultId", JSValue(uuid(1, 'a'))}, {"completedFromCheckpoints", JSValue(true)}}),
         true},
        {"preparing to interrupted without reuse", job(1, "preparing"), job(1, "interrupted"), false},
        {"preparing to interrupted after reuse", reuseJob(), reuseJob("interrupted"), true},
        {"lower retries", with(job(1), {{"preDispatchRetries", JSValue(2)}}),
         with(job(1), {{"preDispatchRetries", JSValue(1)}}), false},
        {"transcript removed", job(1, "recording"), with(job(1, "recording"), {{"transcriptSha256", std::nullopt}}),
         false},
        {"transcript added", with(job(1, "recording"), {{"transcriptSha256", std::nullopt}}), job(1), true},
        {"retryWithMoreOutput added as false", job(1), with(job(1), {{"retryWithMoreOutput", JSValue(false)}}), false},
        {"earlier time", with(job(1), {{"updatedAt", later}}), job(1), false},
        {"reuse taken back", reuseJob(), with(reuseJob(), {{"checkpointReuseStarted", std::nullopt}}), false},
        {"queued to dispatched skips preparing", job(1), job(1, "dispatched"), false},
        {"dispatched back to queued", dispatched, job(1), false},
        {"dispatched to incomplete", dispatched, with(job(1, "incomplete"), {{"resultId", JSValue(uuid(1, 'a'))}}),
         true},
        {"other meeting", job(1), with(job(1), {{"meetingId", JSValue(uuid(5))}}), false},
    };
    // Every refusal gives the same message, so the row's name in the output is what tells which
    // rule failed.
    for (const Case& c : cases)
        EXPECT_EQ(failureOf([&] { BriefJobDomain::assertUpdate(c.current, c.next); }), c.allowed ? "" : kHistory)
            << c.name;
}

TEST(BriefJobDomain, ResultsEnrollmentsAndTruthiness) {
    const JSValue attempt = job(1, "dispatched");
    // The resultId equals the attemptId of job 1, since both are uuid(1, 'a'). That link is what
    // ties a stored result to its attempt.
    const JSValue completed = with(job(1, "completed"), {{"resultId", JSValue(uuid(1, 'a'))}});
    struct Case {
        const char* name;
        JSValue stored;
        bool matches;
    };
    // A failed job without a resultId counts as a match, because a failure is also an outcome of
    // the attempt. Interrupted and skipped jobs do not match, and neither does a completed job
    // that lacks the id or has another one.
    const std::vector<Case> cases{
        {"completed with this result", completed, true},
        {"failed without result", job(1, "failed"), true},
        {"interrupted", job(1, "interrupted"), false},
        {"skipped", job(1, "skipped"), false},
        {"completed without resultId", job(1, "completed"), false},
        {"completed with another result", with(completed, {{"resultId", JSValue(uuid(2, 'a'))}}), false},
        {"other target", with(completed, {{"targetId", JSValue("codex-cli")}}), false},
        {"from checkpoints for an attempt not reusing", with(completed, {{"completedFromCheckpoints", JSValue(true)}}),
         false},
    };
    for (const Case& c : cases) EXPECT_EQ(BriefJobDomain::matchesResult(attempt, c.stored), c.matches) << c.name;
    // The stored record is the one refused in the last row, apart from nothing but the attempt it
    // is compared with. This attempt has started checkpoint reuse, and that makes the difference.
    EXPECT_TRUE(
        BriefJobDomain::matchesResult(reuseJob(), with(completed, {{"completedFromCheckpoints", JSValue(true)}})));

    // The two jobs differ in id, state and target, yet count as the same enrollment because both
    // are automatic and belong to one meeting.
    const JSValue automatic = with(job(1, "failed"), {{"origin", JSValue("automatic")}});
    EXPECT_TRUE(BriefJobDomain::sameAutomaticEnrollment(
        automatic, with(job(2, "recording"), {{"origin", JSValue("automatic")},
                                              {"meetingId", JSValue(uuid(1, 'e'))},
                                              {"targetId", JSValue("codex-cli")}})));
    // The meeting is the same here too, but the second job keeps the manual origin of the fixture.
    EXPECT_FALSE(
        BriefJobDomain::sameAutomaticEnrollment(automatic, with(job(2), {{"meetingId", JSValue(uuid(1, 'e'))}})));

    // NaN cannot be written as an ordinary literal and is easy to miss, because it is falsy
    // although it does not equal 0.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (const JSValue& falsy : {JSValue(0), JSValue(nan), JSValue(""), JSValue(nullptr), JSValue(false)})
        EXPECT_FALSE(BriefJobDomain::truthy(&falsy)) << falsy.compact();
    // A null pointer stands for a value that is absent and is treated as false, so it must not be
    // dereferenced.
    EXPECT_FALSE(BriefJobDomain::truthy(nullptr));
    // These follow JavaScript: a text is true unless it is empty, so "0" is true, and an array or
    // object is true even when it holds nothing.
    for (const JSValue& truthy : {JSValue("0"), JSValue(JSValue::Array{}), JSValue(JSObject{}), JSValue(1)})
        EXPECT_TRUE(BriefJobDomain::truthy(&truthy)) << truthy.compact();
}

// Accepted input of version 1, 2 or 3 comes back in the version 4 form, so later code has a single
// layout to read. Refused input gives one common message whatever the reason.
TEST(BriefJobDomain, Preferences) {
    // The two values differ, so a result that swapped the authorizations would show.
    const JSValue both = JSValue::obj({{"codex-cli", JSValue(false)}, {"claude-cli", JSValue(true)}});
    const JSValue codexOnly = JSValue::obj({{"codex-cli", JSValue(true)}});
    // The target is optional because a missing key and a null differ: null means that no automatic
    // target is chosen and is accepted, while leaving the key out is refused. The rows for
    // versions 2 and 3 reuse this builder and overwrite schemaVersion.
    auto v4 = [&](std::optional<JSValue> target, JSValue authorizations) {
        JSObject object{{"schemaVersion", JSValue(4)}};
        object.set("automaticTargetId", std::move(target));
        object.set("processingAuthorizations", std::move(authorizations));
        return JSValue(std::move(object));
    };
    // The authorizations are fixed to the one-key object, so rows of this version differ only in
    // mode and provider.
    auto v1 = [&](const char* mode, JSValue provider) {
        return JSValue::obj({{"schemaVersion", JSValue(1)},
                             {"generationMode", JSValue(mode)},
                             {"defaultProvider", std::move(provider)},
                             {"processingAuthorizations", codexOnly}});
    };
    struct Case {
        const char* name;
        JSValue value;
        std::string expected;  // compact current form, "" when refused
    };
    // Results are compared as text, so the order of keys counts: the first row passes its
    // authorizations in reverse and expects the fixed order back. Versions must match their own
    // layout exactly. Version 2 knows one authorization and is refused with two, and the upgrade
    // adds the second as false, so permission is not granted by upgrading. Version 3 takes null
    // but not a target, and version 1 passes with manual mode and is refused with automatic. The
    // version must be a whole number, so neither "4" nor 4.5 is read as 4.
    const std::vector<Case> cases{
        {"version 4 in another order",
         v4(JSValue("apple-foundation-models"),
            JSValue::obj({{"claude-cli", JSValue(true)}, {"codex-cli", JSValue(false)}})),
         R"({"schemaVersion":4,"automaticTargetId":"apple-foundation-models","processingAuthorizations":{"codex-cli":false,"claude-cli":true}})"},
        {"version 4 extra key", with(v4(JSValue(nullptr), both), {{"extra", JSValue(1)}}), ""},
        {"version 4 without target", v4(std::nullopt, both), ""},
        {"version 4 target codex", v4(JSValue("codex"), both), ""},
        {"version 4 target a number", v4(JSValue(1), both), ""},
        {"version 4 without claude-cli", v4(JSValue(nullptr), codexOnly), ""},
        {"version 3 with a target", with(v4(JSValue("codex-cli"), both), {{"schemaVersion", JSValue(3)}}), ""},
        {"version 3 with null", with(v4(JSValue(nullptr), both), {{"schemaVersion", JSValue(3)}}),
         R"({"schemaVersion":4,"automaticTargetId":null,"processingAuthorizations":{"codex-cli":false,"claude-cli":true}})"},
        {"version 2 with claude-cli", with(v4(JSValue(nullptr), both), {{"schemaVersion", JSValue(2)}}), ""},
        {"version 2", with(v4(JSValue(nullptr), codexOnly), {{"schemaVersion", JSValue(2)}}),
         R"({"schemaVersion":4,"automaticTargetId":null,"processingAuthorizations":{"codex-cli":true,"claude-cli":false}})"},
        {"version 1 automatic", v1("automatic", JSValue(nullptr)), ""},
        {"version 1 Claude provider", v1("manual", JSValue("claude-cli")), ""},
        {"version 1 custom provider", v1("manual", JSValue("local-openai-compatible")),
         R"({"schemaVersion":4,"automaticTargetId":null,"processingAuthorizations":{"codex-cli":true,"claude-cli":false}})"},
        {"empty object", JSValue(JSObject{}), ""},
        {"array", JSValue(JSValue::Array{}), ""},
        {"null", JSValue(nullptr), ""},
        {"version as text", with(v4(JSValue(nullptr), both), {{"schemaVersion", JSValue("4")}}), ""},
        {"version 4.5", with(v4(JSValue(nullptr), both), {{"schemaVersion", JSValue(4.5)}}), ""},
    };
    for (const Case& c : cases) {
        // Stays empty when parsing throws, because the assignment is then never reached. That is
        // why an empty expected text can stand for a refusal.
        std::string got;
        const std::string failure = failureOf([&] { got = BriefJobDomain::parsePreferences(c.value).compact(); });
        EXPECT_EQ(got, c.expected) << c.name;
        // Checks the other half of the outcome: refused rows must give the preferences message,
        // and accepted rows must give none.
        EXPECT_EQ(failure, c.expected.empty() ? kPreferences : "") << c.name;
    }
    const JSValue preferences = v4(JSValue(nullptr), both);
    // Permission needs an exact key whose value is true. A shortened name finds nothing, a stored
    // false denies, and preferences that are not an object give false instead of an error.
    EXPECT_TRUE(BriefJobDomain::authorized(preferences, "claude-cli"));
    EXPECT_FALSE(BriefJobDomain::authorized(preferences, "claude"));
    EXPECT_FALSE(BriefJobDomain::authorized(preferences, "codex-cli"));
    EXPECT_FALSE(BriefJobDomain::authorized(JSValue("x"), "claude-cli"));
}

}  // namespace brief_job_domain_tests
}  // namespace orvane
