/*
 * Exercises CaptureSources from its plain checks of release, id and run outcome up to full queries
 * that start a capture double as a real child process. CaptureSourcesDouble writes a scenario
 * file, hands its path to that process through the environment and reads back the arguments the
 * process logged. The queries turn a failed run or a malformed answer into a JSON result that says
 * so, while runningApplication and bad request parameters throw RecordingError. Each call to the
 * double's sources() rewrites the one scenario file and drops the log, so a query has to run
 * before the next call.
 */
#include "CoreDomain/Recording/CaptureSources.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CoreDomain/Recording/CompanionFixture.hpp"
#include "CoreDomain/Errors/RecordingError.hpp"
#include "CorePlatform/Processes/PosixProcessRunner.hpp"
#include "support/BuildPaths.hpp"

namespace orvane {
namespace {

// The double runs as a real executable through PosixProcessRunner, so launching, exit status,
// output limits and argument passing are covered along with the parsing.
const std::string sourcesDouble = test::builtPath(ORVANE_CAPTURE_DOUBLE);

// Builds a helper answer with `count` sources; a count of 2 gives the ids com.example.app0 and
// com.example.app1, with a comma before the second only. `extra` goes inside the array, so after
// at least one source it has to begin with its own comma.
std::string listOf(int count, const std::string& extra = "") {
    std::string text = R"({"type": "sources", "sources": [)";
    for (int index = 0; index < count; ++index) {
        text += (index > 0 ? "," : "") + std::string(R"({"id": "com.example.app)") + std::to_string(index) +
                R"(", "name": "App )" + std::to_string(index) + R"("})";
    }
    return text + extra + "]}";
}

// Owns the scenario folder, so it has to outlive the queries of the CaptureSources objects it
// returns: they are given only the path of scenario.json, which the child process needs when it
// runs.
class CaptureSourcesDouble {
public:
    // The scenario text holds the members "list", "meeting-metadata" and "observation-capabilities".
    CaptureSources sources(const std::string& members, ComputerAudioSupport support = ComputerAudioSupport::supported) {
        // Deletes the old log too, so arguments() reports only the runs since the latest call.
        fixture_.scenario(members);
        // The path travels in the extra environment given to CaptureSources, so the double finds
        // its scenario only if that environment reaches the child.
        return CaptureSources(sourcesDouble, support, std::make_shared<PosixProcessRunner>(),
                              {{"ORVANE_CAPTURE_SCENARIO", (fixture_.folder() / "scenario.json").string()}});
    }
    std::vector<std::string> arguments() const { return fixture_.logged("args"); }

private:
    // The fixture sets this variable in the test process itself. A name other than
    // ORVANE_CAPTURE_SCENARIO keeps the child from inheriting the scenario, which would hide an
    // environment that was not passed on.
    test::CompanionFixture fixture_{"ORVANE_CAPTURE_SCENARIO_UNUSED"};
};

// Support needs exactly three numbers separated by dots, with nothing around them and a first
// number of at least 25.
TEST(CaptureSources, SupportByDarwinRelease) {
    struct Case {
        const char* release;
        ComputerAudioSupport support;
    };
    // Leading zeros do not matter, so 025.0.0 counts as 25. The last two rows lie on either side
    // of the 64-bit limit: 9223372036854775807 with zeros in front still parses and is supported,
    // while the longer run of nines does not fit and gives olderSystem instead of wrapping round
    // or throwing.
    for (const auto& testCase : std::vector<Case>{{"25.0.0", ComputerAudioSupport::supported},
                                                  {"025.0.0", ComputerAudioSupport::supported},
                                                  {"100.1.2", ComputerAudioSupport::supported},
                                                  {"24.6.0", ComputerAudioSupport::olderSystem},
                                                  {"25.0", ComputerAudioSupport::olderSystem},
                                                  {"25.0.0.1", ComputerAudioSupport::olderSystem},
                                                  {"25..0", ComputerAudioSupport::olderSystem},
                                                  {"25.0.0 ", ComputerAudioSupport::olderSystem},
                                                  {"v25.0.0", ComputerAudioSupport::olderSystem},
                                                  {"", ComputerAudioSupport::olderSystem},
                                                  {"99999999999999999999.0.0", ComputerAudioSupport::olderSystem},
                                                  {"0009223372036854775807.0.0", ComputerAudioSupport::supported}}) {
        SCOPED_TRACE(testCase.release);
        EXPECT_EQ(CaptureSources::support(testCase.release), testCase.support);
    }
}

TEST(CaptureSources, SourceIdSyntax) {
    struct Case {
        std::string id;
        bool valid;
    };
    // An id begins with a letter or digit and goes on with letters, digits, dots, hyphens or
    // underscores, up to 300 characters. The rule for the first character also keeps an id such as
    // -app from looking like an option on the helper's command line.
    for (const auto& testCase : std::vector<Case>{{"com.example.app", true},
                                                  {"us.zoom.xos", true},
                                                  {"9app", true},
                                                  {"a_b-c.d", true},
                                                  {std::string(300, 'a'), true},
                                                  {"", false},
                                                  {"-app", false},
                                                  {".app", false},
                                                  {"my app", false},
                                                  {"caf\xC3\xA9", false},
                                                  {std::string(301, 'a'), false}}) {
        SCOPED_TRACE(testCase.id);
        EXPECT_EQ(CaptureSources::isSourceId(testCase.id), testCase.valid);
    }
}

TEST(CaptureSources, RunFailureTexts) {
    struct Case {
        ProcessOutcome outcome;
        const char* text;
    };
    ProcessOutcome timedOut, overflow, launchFailed, signalled, exited;
    timedOut.timedOut = overflow.overflow = launchFailed.launchFailed = true;
    // Both flags are set, so this row shows that a timeout is reported ahead of an overflow.
    timedOut.overflow = true;
    // `signalled` keeps its defaults, with no flag and no status, and that absence reads as an
    // unexpected end. A status has to be set, as here, for its number to be told.
    exited.status = 7;
    for (const auto& testCase : std::vector<Case>{{timedOut, "The audio helper did not answer in time."},
                                                  {overflow, "The audio helper's answer was too long."},
                                                  {launchFailed, "The audio helper could not start."},
                                                  {signalled, "The audio helper ended unexpectedly."},
                                                  {exited, "The audio helper exited with status 7."}}) {
        EXPECT_EQ(CaptureSources::failure(testCase.outcome), testCase.text);
    }
}

// Each row compares the whole compact JSON, so member order and the absence of further members are
// checked too. One bad application empties the list and fills unavailableReason; the good ones
// beside it are not kept.
TEST(CaptureSources, ListingThroughTheDouble) {
    const std::string failed = "Unable to list application audio sources. ";
    struct Case {
        const char* name;
        std::string listMember;
        std::string expected;
    };
    // The pid in the first row does not reach the result, and the line break in a name stays, as
    // sources() does not tidy names the way runningApplication does. A name of spaces alone makes
    // its application invalid. The last row asks for 1,048,577 bytes, one more than 1 MiB, and is
    // reported as too long rather than as a bad list.
    const std::vector<Case> cases = {
        {"two applications",
         R"({"output": {"type": "sources", "sources": [{"id": "us.zoom.xos", "name": "zoom.us", "pid": 4}, {"id": "com.example.app", "name": "Line\nbreak"}]}})",
         R"({"backend":"native-app-audio","sources":[{"id":"us.zoom.xos","name":"zoom.us"},{"id":"com.example.app","name":"Line\nbreak"}]})"},
        {"duplicate ids",
         R"({"text": ")" +
             std::string(
                 R"({\"type\": \"sources\", \"sources\": [{\"id\": \"a\", \"name\": \"A\"}, {\"id\": \"a\", \"name\": \"B\"}]})") +
             R"("})",
         R"({"backend":"native-app-audio","sources":[],"unavailableReason":"Unable to list application audio sources. The native recorder returned an invalid application."})"},
        {"name of spaces", R"({"output": {"type": "sources", "sources": [{"id": "a", "name": "   "}]}})",
         R"({"backend":"native-app-audio","sources":[],"unavailableReason":"Unable to list application audio sources. The native recorder returned an invalid application."})"},
        {"not a list", R"({"output": {"type": "apps", "sources": []}})",
         R"({"backend":"native-app-audio","sources":[],"unavailableReason":"Unable to list application audio sources. The native recorder returned an invalid application list."})"},
        {"status 2", R"({"output": {"type": "sources", "sources": []}, "exit": 2})",
         R"({"backend":"native-app-audio","sources":[],"unavailableReason":"Unable to list application audio sources. The audio helper exited with status 2."})"},
        {"oversized answer", R"({"fillBytes": 1048577})",
         R"({"backend":"native-app-audio","sources":[],"unavailableReason":"Unable to list application audio sources. The audio helper's answer was too long."})"},
    };
    CaptureSourcesDouble companion;
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        const CaptureSources sources = companion.sources(R"("list": )" + testCase.listMember);
        EXPECT_EQ(sources.sources().compact(), testCase.expected);
        // With the old log dropped, exactly one entry shows that the listing ran the helper once.
        EXPECT_EQ(companion.arguments(), std::vector<std::string>{"args list"});
    }

    // 1,000 applications pass, 1,001 are too many.
    EXPECT_EQ(CaptureSources::parseSources(listOf(1000)).size(), 1000u);
    // parseSources throws where sources() would report a reason, so the failure after the call is
    // what catches a list that was wrongly accepted.
    try {
        CaptureSources::parseSources(listOf(1001));
        ADD_FAILURE() << "1,001 applications accepted";
    } catch (const RecordingError& error) {
        // Comparing whole errors checks the code -32000 together with the text.
        EXPECT_EQ(error, RecordingError("The native recorder returned too many applications.", -32000));
    }
}

TEST(CaptureSources, WithoutSupportOrCompanion) {
    struct Case {
        ComputerAudioSupport support;
        std::string executable;
        bool runner;
        std::string sources;
        std::string metadataReason;
    };
    // The first two rows pass the real double and a runner, so only the support value can cause
    // the refusal. The other two take away the executable or the runner and share one message,
    // since either way there is no helper to run. The metadata reason keeps the two groups apart.
    const std::vector<Case> cases = {
        {ComputerAudioSupport::otherPlatform, sourcesDouble, true,
         R"({"backend":"unsupported","sources":[],"unavailableReason":"Computer audio recording is not implemented on this platform yet."})",
         "unsupported"},
        {ComputerAudioSupport::olderSystem, sourcesDouble, true,
         R"({"backend":"unsupported","sources":[],"unavailableReason":"Computer audio recording requires macOS 26 or later."})",
         "unsupported"},
        {ComputerAudioSupport::supported, "/nonexistent/orvane-capture", true,
         R"({"backend":"unsupported","sources":[],"unavailableReason":"The macOS audio helper is missing. Rebuild Orvane to record computer audio."})",
         "helper-unavailable"},
        {ComputerAudioSupport::supported, sourcesDouble, false,
         R"({"backend":"unsupported","sources":[],"unavailableReason":"The macOS audio helper is missing. Rebuild Orvane to record computer audio."})",
         "helper-unavailable"},
    };
    for (const auto& testCase : cases) {
        // No scenario is given, as these answers have to come from the support value, the
        // executable and the runner alone.
        const CaptureSources sources(testCase.executable, testCase.support,
                                     testCase.runner ? std::make_shared<PosixProcessRunner>() : nullptr, {});
        EXPECT_EQ(sources.sources().compact(), testCase.sources);
        EXPECT_EQ(
            sources.meetingMetadata(JSValue::parse(R"({"applicationId": "us.zoom.xos"})")).compact(),
            R"({"applicationId":"us.zoom.xos","status":"unavailable","reason":")" + testCase.metadataReason + "\"}");
        EXPECT_EQ(sources.observationCapabilities().compact(), R"({"healthyIdle":false,"protocolVersion":null})");
    }
    const CaptureSources older(sourcesDouble, ComputerAudioSupport::olderSystem, std::make_shared<PosixProcessRunner>(),
                               {});
    // Unlike the queries above, runningApplication throws, and its error carries the platform
    // reason instead of the text about an application that is gone.
    try {
        older.runningApplication("us.zoom.xos");
        ADD_FAILURE() << "found";
    } catch (const RecordingError& error) {
        EXPECT_EQ(error.message(), "Computer audio recording requires macOS 26 or later.");
    }
}

// runningApplication looks the id up in a listing and then tidies the name for display, so the
// name it returns can differ from the one in sources().
TEST(CaptureSources, RunningApplication) {
    CaptureSourcesDouble companion;
    const std::string gone = "The selected application is no longer running. Refresh the application list.";
    struct Case {
        const char* name;
        std::string list;
        std::string id;
        std::optional<std::string> visible;
        std::optional<std::string> error;
    };
    // In the first row the line feed, tab and U+0085 between the words shrink to one space and the
    // outer spaces go. A failed listing gives the same text as an id that is not listed, so a
    // caller cannot tell the two apart by the message.
    const std::vector<Case> cases = {
        {"control runs become one space",
         R"({"output": {"type": "sources", "sources": [{"id": "us.zoom.xos", "name": " Zoom\n\t\u0085Meeting "}]}})",
         "us.zoom.xos", "Zoom Meeting", std::nullopt},
        {"not listed", R"({"output": {"type": "sources", "sources": [{"id": "a", "name": "A"}]}})", "b", std::nullopt,
         gone},
        {"listing failed", R"({"exit": 1})", "a", std::nullopt, gone},
        {"trailing control character",
         R"({"output": {"type": "sources", "sources": [{"id": "a", "name": "x\u0001"}]}})", "a", "x", std::nullopt},
    };
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        const CaptureSources sources = companion.sources(R"("list": )" + testCase.list);
        // A result where an error was due fails at EXPECT_FALSE, and an error where a name was due
        // fails because the message is compared with an empty optional.
        try {
            const auto [id, name] = sources.runningApplication(testCase.id);
            EXPECT_EQ(id, testCase.id);
            EXPECT_EQ(name, testCase.visible);
            EXPECT_FALSE(testCase.error);
        } catch (const RecordingError& error) {
            EXPECT_EQ(error.message(), testCase.error);
            EXPECT_EQ(error.rpcCode(), -32000);
        }
    }
}

// The helper's answer is accepted only as a whole: type, schema version, the same application id
// and just the members that its status allows. The other answers here become unavailable with the
// reason invalid-response.
TEST(CaptureSources, MeetingMetadata) {
    const std::string title500(500, 't');
    const std::string title501(501, 't');
    struct Case {
        const char* name;
        std::string answer;
        std::string expected;
    };
    const std::string invalid = R"({"applicationId":"us.zoom.xos","status":"unavailable","reason":"invalid-response"})";
    // Holds the shared members without braces. The rows add their own members and the closing
    // brace, and the last row leaves that brace off to get text that does not parse.
    const std::string head = R"("type": "meeting-metadata", "schemaVersion": 1, "applicationId": "us.zoom.xos")";
    // The rows of 500 and 501 units mark the title limit; a title keeps its outer spaces but may
    // hold no control character. A reason is refused beside the status ambiguous, and the reason
    // timeout is refused although no-window-title passes, so the helper cannot send just any
    // reason.
    const std::vector<Case> cases = {
        {"available", "{" + head + R"(, "status": "available", "windowTitle": " Weekly sync "})",
         R"({"applicationId":"us.zoom.xos","status":"available","windowTitle":" Weekly sync "})"},
        {"title of 500 units", "{" + head + R"(, "status": "available", "windowTitle": ")" + title500 + "\"}",
         R"({"applicationId":"us.zoom.xos","status":"available","windowTitle":")" + title500 + "\"}"},
        {"title of 501 units", "{" + head + R"(, "status": "available", "windowTitle": ")" + title501 + "\"}", invalid},
        {"title with a control", "{" + head + R"(, "status": "available", "windowTitle": "a\tb"})", invalid},
        {"denied", "{" + head + R"(, "status": "denied"})", R"({"applicationId":"us.zoom.xos","status":"denied"})"},
        {"ambiguous with a reason", "{" + head + R"(, "status": "ambiguous", "reason": "no-window-title"})", invalid},
        {"no window title", "{" + head + R"(, "status": "unavailable", "reason": "no-window-title"})",
         R"({"applicationId":"us.zoom.xos","status":"unavailable","reason":"no-window-title"})"},
        {"reason timeout", "{" + head + R"(, "status": "unavailable", "reason": "timeout"})", invalid},
        {"another application",
         R"({"type": "meeting-metadata", "schemaVersion": 1, "applicationId": "com.other", "status": "denied"})",
         invalid},
        {"schema version 2",
         R"({"type": "meeting-metadata", "schemaVersion": 2, "applicationId": "us.zoom.xos", "status": "denied"})",
         invalid},
        {"extra member", "{" + head + R"(, "status": "denied", "pid": 1})", invalid},
        {"not JSON", "{" + head, invalid},
    };
    CaptureSourcesDouble companion;
    const JSValue params = JSValue::parse(R"({"applicationId": "us.zoom.xos"})");
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        // Printing the answer as a JSON string quotes and escapes it, so even the broken JSON of
        // the last row fits into a valid scenario file.
        JSValue answer(testCase.answer);
        const CaptureSources sources = companion.sources(R"("meeting-metadata": {"text": )" + answer.compact() + "}");
        EXPECT_EQ(sources.meetingMetadata(params).compact(), testCase.expected);
    }
    // The log was dropped for each row, so this entry belongs to the last one. It has to be read
    // before the next companion.sources() call removes it.
    EXPECT_EQ(companion.arguments(), std::vector<std::string>{"args meeting-metadata --bundle-id us.zoom.xos"});

    // A failed run gives query-failed, which keeps it apart from a helper that ran but answered
    // badly.
    const CaptureSources failing = companion.sources(R"("meeting-metadata": {"exit": 1})");
    EXPECT_EQ(failing.meetingMetadata(params).compact(),
              R"({"applicationId":"us.zoom.xos","status":"unavailable","reason":"query-failed"})");

    // `failing` answers a well-formed request with query-failed, so a throw here means that the
    // parameters themselves were refused. A request is an object with applicationId as its one
    // member, a string with valid id syntax.
    for (const std::string& bad :
         {std::string(R"({"applicationId": "us.zoom.xos", "extra": 1})"),
          R"({"applicationId": ")" + std::string(256, 'a') + "\"}", std::string("{}"),
          std::string(R"({"applicationId": "-x"})"), std::string("[]"), std::string(R"({"applicationId": null})"),
          std::string(R"({"applicationId": 1})"), std::string(R"({"windowId": "us.zoom.xos"})")}) {
        SCOPED_TRACE(bad);
        try {
            failing.meetingMetadata(JSValue::parse(bad));
            ADD_FAILURE() << "accepted";
        } catch (const RecordingError& error) {
            EXPECT_EQ(error, RecordingError::invalid("Select an application to check its meeting title."));
        }
    }
    // 255 characters pass and the 256 above do not, so this limit is tighter than the 300 that
    // isSourceId allows.
    EXPECT_NO_THROW(
        CaptureSources::metadataRequest(JSValue::parse(R"({"applicationId": ")" + std::string(255, 'a') + "\"}")));
}

TEST(CaptureSources, ObservationCapabilities) {
    const std::string unconfirmed = R"({"healthyIdle":false,"protocolVersion":null})";
    struct Case {
        const char* name;
        std::string member;
        std::string expected;
    };
    // Both members fall back together, so true does not appear beside a null version. The failed
    // run prints a perfect answer and exits with 1, which shows that the exit status outranks the
    // output. The last row sends 4,097 bytes, one over 4 KiB, and ends as unconfirmed rather than
    // as an error.
    const std::vector<Case> cases = {
        {"confirmed",
         R"({"output": {"type": "observation-capabilities", "healthyIdle": true, "protocolVersion": "paired-native-idle-v1"}})",
         R"({"healthyIdle":true,"protocolVersion":"paired-native-idle-v1"})"},
        {"another protocol version",
         R"({"output": {"type": "observation-capabilities", "healthyIdle": true, "protocolVersion": "v2"}})",
         unconfirmed},
        {"healthy idle false",
         R"({"output": {"type": "observation-capabilities", "healthyIdle": false, "protocolVersion": "paired-native-idle-v1"}})",
         unconfirmed},
        {"failed run",
         R"({"output": {"type": "observation-capabilities", "healthyIdle": true, "protocolVersion": "paired-native-idle-v1"}, "exit": 1})",
         unconfirmed},
        {"oversized", R"({"fillBytes": 4097})", unconfirmed},
    };
    CaptureSourcesDouble companion;
    for (const auto& testCase : cases) {
        SCOPED_TRACE(testCase.name);
        const CaptureSources sources = companion.sources(R"("observation-capabilities": )" + testCase.member);
        EXPECT_EQ(sources.observationCapabilities().compact(), testCase.expected);
    }
}

}  // namespace
}  // namespace orvane
