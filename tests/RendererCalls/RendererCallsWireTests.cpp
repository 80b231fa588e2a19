// Every row of the renderer's page held to the running core: the executable,
// opened as the shell opens it, with one meeting recorded through the gateway,
// is sent each accepted value of every row's params record; what it answers is
// checked against the row's answer record, and each member the record requires
// against what the core needs.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "CoreDomain/Calls/CoreLocalCalling.hpp"
#include "CoreDomain/Calls/CoreLocalCalls.hpp"
#include "CoreDomain/Server/CoreOutput.hpp"
#include "CoreDomain/UI/UIMethodRecords.hpp"
#include "CoreDomain/UI/UIMethodRecordsCheck.hpp"
#include "CoreProtocol/JSONValue.hpp"
#include "CoreProtocol/ProtocolResources.hpp"
#include "CoreProtocol/WireSchemaValidator.hpp"
#include "CoreProtocol/WireTypes.hpp"
#include "orvane-core/CoreHandlers.hpp"
#include "orvane-core/EndToEndCore.hpp"
#include "support/CoreShell.hpp"
#include "support/TempFiles.hpp"

namespace orvane {
namespace renderer_calls_wire {
namespace {

using namespace std::chrono_literals;
using Takes = UIMethodRecords::Takes;

const std::string windowStore = "5f0c3a4e-8b1d-4c2a-9e6f-1a2b3c4d5e01";
const std::string backgroundStore = "5f0c3a4e-8b1d-4c2a-9e6f-1a2b3c4d5e02";
const std::string reprocessingStore = "5f0c3a4e-8b1d-4c2a-9e6f-1a2b3c4d5e03";
// Far above any call of this rig on a loaded machine; a reply that takes
// longer is a hang.
constexpr auto replyGuard = 120s;

// The rows whose calls cannot succeed here, whatever their params: what the
// rig lacks, the refusals that lack gets, and those a value of the records'
// examples gets for itself (an id the family refuses the form of). Each value
// of the row must get one of them and each must come from one of its values,
// so that a row naming another record, whose values the family refuses with a
// sentence of its own, fails.
struct Refused {
    std::string lacks;
    std::vector<std::string> refusals;
    std::vector<std::string> ofExamples = {};
};
const std::map<std::string, Refused> cannotSucceed{
    {"ui.meetingCategories.cancel",
     {"no analysis attempt of the records' id runs",
      {"-32000 This category analysis is no longer running. Reopen the meeting to see its current status."}}},
    {"ui.meetingTopics.cancel",
     {"no analysis attempt of the records' id runs",
      {"-32000 This topic analysis is no longer running. Reopen the meeting to see its current status."}}},
    {"ui.meetingChapters.cancel",
     {"no analysis attempt of the records' id runs",
      {"-32000 This chapter analysis is no longer running. Reopen the meeting to see its current status."}}},
    {"ui.meetingTopics.update",
     {"no saved topic of the records' id",
      {"-32000 This saved topic is no longer available. Reload the meeting and try again."},
      // The records' override version 2 of a meeting with none.
      {"-32000 Meeting topics or their folder changed while saving. Reload the meeting and try again."}}},
    {"ui.meetingChapters.update",
     {"no saved chapter of the records' id",
      {"-32000 This saved chapter is no longer available. Reload the meeting and try again."}}},
    {"ui.meetingTopics.change",
     {"no topics attempt of the records' id", {"-32000 Choose a valid meeting or topic attempt."}}},
    {"ui.meetingTopics.stop",
     {"no topics attempt of the records' id runs",
      {"-32000 This topic analysis is no longer running. Reopen the meeting to see its current status."}}},
    {"ui.meetings.correctTranscript",
     {"no line of the records' ids",
      {},
      // An empty list of corrections, which the record takes, and the
      // records' revision id "r1", which is no UUID: no value reaches the
      // lines.
      {"-32000 Choose valid transcript text corrections.", "-32000 Choose a valid transcript version."}}},
    {"ui.generation.testConnection",
     {"no model server", {"-32000 The server request failed. Check the server, model, and API key."}}},
    {"ui.generation.saveSummary",
     {"no saved brief",
      {"-32000 Could not read or update the saved meeting notes. Check storage permissions and free space, then try "
       "again."}}},
    {"ui.generation.retryTitle",
     {"no saved brief",
      {"-32000 Could not read or update the saved meeting notes. Check storage permissions and free space, then try "
       "again."}}},
    {"ui.generation.retryJob",
     {"no brief job of the records' id",
      {"-32000 Choose an interrupted, failed, incomplete, or cancelled brief to retry."}}},
    {"ui.generation.connectCodex",
     {"no cloud assistant in this build",
      {"-32000 Cloud assistants are unavailable in this offline phase. Saved connection settings and briefs remain "
       "available."}}},
    {"ui.generation.connectClaude",
     {"no cloud assistant in this build",
      {"-32000 Cloud assistants are unavailable in this offline phase. Saved connection settings and briefs remain "
       "available."}}},
    {"ui.generation.generate",
     {"no brief provider on this machine",
      {"-32000 Apple · On device is not ready. Check its connection in Settings, then retry this brief. No "
       "transcript was sent."},
      // The records' retried brief "a1", which is no UUID.
      {"-32000 Invalid recording or summary identifier."}}},
    {"ui.meetingAnalysis.retry",
     {"no analysis job of the records' id", {"-32000 The meeting analysis job was not found."}}},
    {"ui.meetingAnalysis.cancel",
     {"no analysis job of the records' id",
      {},
      // The records' job id "j1", which is no UUID.
      {"-32000 The meeting analysis identity is invalid."}}},
    {"ui.reprocessing.cancel",
     {"no re-transcription of the records' id",
      {},
      // The records' job id "j1", which is no UUID.
      {"-32000 Invalid transcript reprocessing identifier."}}},
    {"ui.meetingSpeakers.start",
     {"no local speaker runtime",
      {"-32000 Local speaker models are not installed. Install the approved local speaker runtime to analyze "
       "speakers."},
      // A retry of a job, on a revision, the library does not hold.
      {"-32000 Speaker analysis could not finish. Your audio, transcript, and saved speaker labels are unchanged. Try "
       "again or keep the original transcript."}}},
    {"ui.meetingSpeakers.finish",
     {"no speaker job", {"-32000 Speaker analysis is no longer active. Reopen the meeting to review it."}}},
    {"ui.meetingSpeakers.update",
     {"no speaker analysis", {"-32000 The speaker analysis data is invalid. Existing results were kept."}}},
    {"ui.meetingSpeakers.assign",
     {"no speaker analysis",
      {"-32000 This transcript or speaker analysis changed. Reopen the passage before correcting its speaker.",
       "-32000 The speaker analysis operation failed. Reopen the meeting and try again."}}},
    {"ui.meetingSpeakers.rename",
     {"no speaker analysis",
      {"-32000 The speaker analysis changed. Close Rename and open it again to name a speaker of the new analysis."},
      // The records' empty name.
      {"-32000 Use a speaker name of 1 to 80 characters without line breaks or control characters."}}},
    {"ui.meetingSpeakers.correct",
     {"no speaker analysis",
      {"-32000 This transcript or speaker analysis changed. Reopen the passage before correcting its speaker.",
       "-32000 The speaker analysis operation failed. Reopen the meeting and try again."}}},
    {"ui.meetingAssistant.resolveReminder",
     {"no reminder of the calendar's meeting is shown",
      {"-32000 The event changed or is unavailable. Refresh Calendar and review it again."}}},
    {"ui.meetingAssistant.joinOccurrence",
     {"the records' fingerprint is not the calendar meeting's",
      {"-32000 The event changed or is unavailable. Refresh Calendar and review it again."}}},
    {"ui.appearance.recover",
     {"the appearance file is not damaged",
      {"-32000 Only a damaged regular appearance file can be reset. The existing location was not changed. Reload "
       "appearance and check its reported issue."}}},
};

// The rows whose family answers malformed params and a request it cannot
// serve with one sentence: a value that fails with it is not taken for
// refused. Each must still succeed with another value.
const std::map<std::string, std::string> oneSentence{
    {"ui.meetingExport.copy", "a brief the meeting does not have"},
    {"ui.meetingExport.save", "a brief the meeting does not have"},
};

// The rows that answer whatever members their request has, so that an answer
// does not show the core needed them.
const std::map<std::string, std::string> anyMembers{
    {"ui.generation.checkSettings", "checks a draft as it is edited: what is missing is its answer's issue"},
    {"ui.rendererHealth.report", "answers {} to anything; the kept log shows what it takes"},
};

// The shell's answer to each of its questions: what a desktop where the user
// cancels every dialog and grants every access answers.
std::string shellAnswer(const std::string& method) {
    static const std::map<std::string, std::string> answers{
        {"loginItem", R"({"available":true,"active":false})"},
        {"recordingAccess", R"({"supported":true,"microphone":"granted"})"},
        {"requestMicrophone", R"({"supported":true,"microphone":"granted"})"},
        {"saveExportFile", R"({"filePath":null})"},
        {"chooseLibraryFolder", R"({"directory":null})"},
        {"chooseMeetingFolder", R"({"directory":null})"},
        {"microphone", R"({"asked":false})"},
        {"access", R"({"granted":true})"},
        {"present", "true"},
    };
    const auto found = answers.find(method);
    return found == answers.end() ? "{}" : found->second;
}

class Desktop : public test::EndToEnd {
public:
    Desktop() : EndToEnd(test::kStreamedTone, [](test::EndToEnd& core) { withCalendar(core.fixture.path()); }) {}

    // The calendar double with the calendar and the meeting the records'
    // examples name, and a clock four minutes before it.
    static void withCalendar(const std::filesystem::path& fixture) {
        std::filesystem::copy_file(test::builtPath(ORVANE_CALENDAR_DOUBLE), fixture / "orvane-calendar");
        std::ofstream(fixture / "orvane-calendar.json")
            << R"({"calendars":[{"id":"cal-1","title":"Work"}],"events":[{"calendarId":"cal-1","seriesId":"series-1",)"
            << R"("occurrenceStartMs":1714557600000,"startMs":1714557600000,"endMs":1714561200000,"title":"Weekly sync",)"
            << R"("isRecurring":true,"meetingKey":"zoom:123456","joinUrl":"https://zoom.us/j/123456"}]})";
        std::ofstream(fixture / "calendar-clock.json") << R"({"nowMs":1714557360000})";
    }

    std::string cacheFolder() const { return (std::filesystem::path(profile.path()) / "cache").string(); }
    std::string serviceAudio() const {
        return R"({"store":")" + windowStore + R"(","root":")" + root() + R"(","cacheDirectory":")" + cacheFolder() +
               "\"}";
    }
    std::string sessionOpen() const {
        return R"({"root":")" + root() + R"(","audio":{"window":{"store":")" + windowStore + R"(","cacheDirectory":")" +
               cacheFolder() + R"("},"background":{"store":")" + backgroundStore + R"(","cacheDirectory":")" +
               cacheFolder() + R"("},"reprocessing":{"store":")" + reprocessingStore + R"("}}})";
    }

    // The reply to one call; the questions asked on the way are answered.
    JSValue exchange(const std::string& method, const std::optional<JSValue>& params) {
        const int id = ++ids;
        core->request(JSONValue(id), method, params ? std::optional(JSONValue::from(*params)) : std::nullopt);
        for (;;) {
            const std::optional<std::string> text = core->frameText(replyGuard);
            if (!text) {
                hung = true;
                ADD_FAILURE() << "no reply to " << method << " " << (params ? params->compact() : "") << " in "
                              << replyGuard.count() << " s";
                return JSValue();
            }
            JSValue got = JSValue::parse(*text);
            if (const JSValue* replyId = got["id"]) {
                if (replyId->number() == id) return got;
                EXPECT_TRUE(answers.contains(static_cast<int>(*replyId->number()))) << *text;
                continue;
            }
            const std::string name = test::text(got, "method");
            heard.push_back(got);
            if (!name.ends_with(".request") || got["params"] == nullptr) continue;
            const JSValue& question = *got["params"];
            const int respondId = ++ids;
            answers.insert(respondId);
            core->request(JSONValue(respondId),
                          name.substr(0, name.size() - std::string(".request").size()) + ".respond",
                          JSONValue::parse(R"({"requestId":")" + test::text(question, "requestId") + R"(","result":)" +
                                           shellAnswer(test::text(question, "method")) + "}"));
        }
    }

    void open(const std::string& method, const std::string& params) {
        const JSValue reply = exchange(method, JSValue::parse(params));
        ASSERT_NE(reply["result"], nullptr) << method << " " << reply.compact();
    }

    // The first notification of `method` heard so far or from now on; null
    // when none comes within the guard.
    JSValue until(const std::string& method, const std::string& containing = "") {
        const auto matches = [&](const JSValue& frame) {
            return test::text(frame, "method") == method && frame.compact().find(containing) != std::string::npos;
        };
        for (const JSValue& frame : heard)
            if (matches(frame)) return frame;
        while (const std::optional<std::string> text = core->frameText(replyGuard)) {
            heard.push_back(JSValue::parse(*text));
            if (matches(heard.back())) return heard.back();
        }
        ADD_FAILURE() << "no " << method << " within " << replyGuard.count() << " s";
        return JSValue();
    }

    // Waits until no work runs, so that a call that needs the library to
    // itself is not refused for what the call before it left running.
    void idle(const std::string& before) {
        const auto deadline = std::chrono::steady_clock::now() + replyGuard;
        while (std::chrono::steady_clock::now() < deadline) {
            const JSValue state = exchange("work.state", std::nullopt);
            const JSValue* result = state["result"];
            if (result != nullptr && (*result)["busy"] != nullptr &&
                (*result)["busy"]->boolean() == std::optional<bool>(false))
                return;
            std::this_thread::sleep_for(20ms);
        }
        ADD_FAILURE() << "work still busy " << replyGuard.count() << " s after the call before " << before;
    }

    // A meeting recorded through the gateway, stopped once the renderer was
    // shown the speech double's last passage, with its transcript saved.
    std::string record() {
        const JSValue started = exchange(
            "ui.recording.startHosted",
            JSValue::parse(
                R"({"request":{"title":"Weekly sync","captureMode":"all-system","transcription":{"locale":"en-US"}}})"));
        if (started["result"] == nullptr) {
            ADD_FAILURE() << "no recording: " << started.compact();
            return "";
        }
        until("ui.recording.hostedUpdate", "Hello from the call");
        const JSValue stopped = exchange("ui.recording.stopHosted", std::nullopt);
        EXPECT_NE(stopped["result"], nullptr) << stopped.compact();
        until("library.transcriptPublished");
        return test::text(*started["result"], "id");
    }

    // The profile's services and the library's, in the shell's order.
    void openEverything() {
        open("account.open", R"({"source":"none"})");
        open("onboarding.initialize", R"({"returningProfile":false})");
        open("recording.session.open", R"({"root":")" + root() + R"(","audio":)" + serviceAudio() + "}");
        open("briefJobs.open", R"({"root":")" + root() + R"(","settingsDirectory":")" + profile.path().string() +
                                   R"(","audio":)" + serviceAudio() + R"(,"cloudProvidersEnabled":false})");
        open("analysisJobs.open", R"({"root":")" + root() + R"(","settingsDirectory":")" + profile.path().string() +
                                      R"(","audio":)" + serviceAudio() + R"(,"titles":false})");
        open("library.session.open", sessionOpen());
    }

    std::vector<JSValue> heard;
    // The ids of the shell's answers: their replies may come after the call
    // that asked has its own.
    std::set<int> answers;
    // A call went unanswered past its guard: the calls after it would only wait as long.
    bool hung = false;
};

// "code message" of a failed reply; "" for a result.
std::string failureOf(const JSValue& reply) {
    const JSValue* error = reply["error"];
    if (error == nullptr) return reply["result"] != nullptr ? "" : "no reply: " + reply.compact();
    return (*error)["code"]->compact() + " " + test::text(*error, "message");
}

// The accepted values of a type text: a record's or union's accepted
// examples, a value set's values, and a least value of each built-in type.
JSValue::Array acceptedValues(std::string_view type, const JSONValue& examples, const JSONValue::Object& defs) {
    if (type.ends_with('?')) {
        JSValue::Array values{JSValue(nullptr)};
        for (JSValue& value : acceptedValues(type.substr(0, type.size() - 1), examples, defs))
            values.push_back(std::move(value));
        return values;
    }
    if (type == "boolean") return {JSValue(true), JSValue(false)};
    if (type == "text") return {JSValue("x")};
    if (type == "integer") return {JSValue(0)};
    if (type == "json") return {JSValue(nullptr)};
    const std::string name(type);
    if (const JSONValue* sets = examples[name]) {
        JSValue::Array values;
        for (const JSONValue& example : *(*sets)["accepted"]->array()) values.push_back(wireOrdered(example));
        return values;
    }
    const auto definition = defs.find(name);
    if (definition == defs.end()) return {};
    if (const JSONValue* listed = definition->second["enum"]; listed != nullptr && listed->array() != nullptr) {
        JSValue::Array values;
        for (const JSONValue& value : *listed->array()) values.push_back(wireOrdered(value));
        return values;
    }
    if (const JSONValue* constant = definition->second["const"]) return {wireOrdered(*constant)};
    return {};
}

// The value with the members the rig knows set to what the core holds (the
// recorded meeting, its transcript's digest, ...): a call about a meeting the
// library holds can succeed.
JSValue withKnown(const JSValue& value, const std::map<std::string, JSValue>& current) {
    const JSObject* object = value.object();
    if (object == nullptr) return value;
    JSObject changed = *object;
    for (const auto& [key, now] : current) {
        const JSValue* member = object->get(key);
        // A list keeps only whether it is empty.
        const bool list = member != nullptr && member->array() != nullptr;
        if (member == nullptr || (list && member->array()->empty())) continue;
        changed.set(key, list ? JSValue(JSValue::Array{now}) : now);
    }
    return JSValue(std::move(changed));
}

// Each value as withKnown() makes it where the record still takes it.
JSValue::Array knownValues(const JSValue::Array& values, std::string_view type,
                           const std::map<std::string, JSValue>& current, const WireSchemaValidator& schemas) {
    JSValue::Array made;
    for (const JSValue& value : values) {
        JSValue changed = withKnown(value, current);
        made.push_back(schemas.accepts(JSONValue::from(changed), type) ? std::move(changed) : value);
    }
    return made;
}

// The members of a record that must be present and not null.
std::vector<std::string> requiredMembers(std::string_view type, const JSONValue::Object& defs) {
    std::vector<std::string> members;
    const auto definition = defs.find(std::string(type));
    if (definition == defs.end()) return members;
    const JSONValue* required = definition->second["required"];
    const JSONValue* properties = definition->second["properties"];
    if (required == nullptr || required->array() == nullptr || properties == nullptr) return members;
    for (const JSONValue& name : *required->array()) {
        const JSONValue* property = (*properties)[*name.string()];
        const std::string text = property != nullptr ? CoreOutput::encode(*property) : "";
        if (text.find(R"("type":"null")") == std::string::npos && text.find("Any JSON value.") == std::string::npos)
            members.push_back(*name.string());
    }
    return members;
}

JSValue wrappedFor(const UIMethodRecords::Row& row, const JSValue& value) {
    return row.takes == Takes::params ? value : method_records_check::wrapped(value);
}

TEST(CheckRendererCallsPage, EveryRowsRecordsAreWhatTheRunningCoreTakesAndAnswers) {
    const JSONValue examples = method_records_check::examples();
    const JSONValue schema = JSONValue::parse(protocolResourceText("core.schema", "json"));
    const JSONValue::Object& defs = *schema.objectMember("$defs");
    const WireSchemaValidator schemas;

    Desktop desktop;
    ASSERT_TRUE(desktop.hello);
    desktop.openEverything();
    if (HasFatalFailure()) return;
    const std::string meeting = desktop.record();
    ASSERT_FALSE(meeting.empty());
    // What the calls of a row name, as the core holds it before the row.
    const auto current = [&] {
        std::map<std::string, JSValue> now{{"meetingId", JSValue(meeting)},
                                           {"meetingIds", JSValue(meeting)},
                                           {"endpoint", JSValue("http://127.0.0.1:8000/v1")}};
        const JSValue detail = desktop.exchange(
            "ui.meetings.get", method_records_check::wrapped(JSValue::obj({{"meetingId", JSValue(meeting)}})));
        if (const JSValue* result = detail["result"]; result && (*result)["transcriptSha256"])
            now.emplace("transcriptSha256", *(*result)["transcriptSha256"]);
        // A line of the transcript, to read and correct.
        if (const JSValue* result = detail["result"]; result && (*result)["transcript"]) {
            const JSValue* segments = (*(*result)["transcript"])["segments"];
            if (segments != nullptr && segments->array() != nullptr && !segments->array()->empty()) {
                const JSValue& line = segments->array()->front();
                if (line["id"] != nullptr && line["source"] != nullptr) {
                    now.emplace("segmentId", *line["id"]);
                    now.emplace("source", *line["source"]);
                }
            }
        }
        // A journal to name; made again once a row removed it.
        const JSValue journals = desktop.exchange("ui.journals.list", std::nullopt);
        const JSValue* shelf = journals["result"] ? (*journals["result"])["journals"] : nullptr;
        if (shelf != nullptr && shelf->array() != nullptr && !shelf->array()->empty()) {
            now.emplace("journalId", *(*shelf->array())[0]["id"]);
        } else {
            const JSValue made = desktop.exchange("ui.journals.create",
                                                  JSValue::parse(R"({"request":{"name":"Team","theme":"orbit"}})"));
            if (const JSValue* result = made["result"]; result && (*result)["journalId"])
                now.emplace("journalId", *(*result)["journalId"]);
        }
        const JSValue appearance = desktop.exchange("ui.appearance.get", std::nullopt);
        if (const JSValue* result = appearance["result"]; result && (*result)["revision"])
            now.emplace("expectedRevision", *(*result)["revision"]);
        return now;
    };

    bool recording = false;
    // What the renderer reported: its answer is {} whatever it sends, so only
    // the log the core keeps shows that a report the record takes is one it
    // takes.
    std::vector<JSValue> reported;
    for (const auto& row : UIMethodRecords::rows()) {
        const std::string method(row.method);
        SCOPED_TRACE(method);
        if (desktop.hung) return;
        // A recording keeps work busy until the row that stops it.
        if (!recording) desktop.idle(method);
        const std::map<std::string, JSValue> now = current();
        // Params no row's record takes: what the family answers malformed params with.
        const std::string refusal = failureOf(desktop.exchange(method, JSValue::obj({{"request", JSValue(7)}})));

        std::vector<std::optional<JSValue>> sent;
        if (row.takes == Takes::nothing || row.takes == Takes::optionalRequest) {
            sent.emplace_back(std::nullopt);
            sent.emplace_back(JSValue(JSObject()));
        }
        if (row.takes != Takes::nothing) {
            ASSERT_FALSE(row.record.empty()) << "a row that takes params names no record";
            const JSValue::Array values = acceptedValues(row.record, examples, defs);
            ASSERT_FALSE(values.empty()) << "no accepted value of " << row.record;
            for (const JSValue& value : knownValues(values, row.record, now, schemas)) {
                sent.emplace_back(wrappedFor(row, value));
                if (method == "ui.rendererHealth.report") reported.push_back(value);
            }
        }

        bool succeeded = false;
        // The object values the core answered, with "", and on a row that
        // cannot succeed those refused for what the rig lacks, with that
        // refusal.
        std::vector<std::pair<JSValue, std::string>> answered;
        const auto refused = cannotSucceed.find(method);
        std::set<std::string> refusalsGot;
        for (const std::optional<JSValue>& params : sent) {
            SCOPED_TRACE(params ? params->compact() : "no params");
            const JSValue reply = desktop.exchange(method, params);
            const std::string failure = failureOf(reply);
            EXPECT_TRUE(refusal.empty() || failure != refusal || oneSentence.contains(method))
                << "refused as malformed: " << failure;
            const JSValue* value = !params ? nullptr : row.takes == Takes::params ? &*params : (*params)["request"];
            const bool object = row.takes != Takes::nothing && value != nullptr && value->object() != nullptr;
            if (refused != cannotSucceed.end()) {
                const auto among = [&](const std::vector<std::string>& named) {
                    return std::find(named.begin(), named.end(), failure) != named.end();
                };
                const bool forLack = among(refused->second.refusals);
                EXPECT_TRUE(forLack || among(refused->second.ofExamples))
                    << "not a refusal for " << refused->second.lacks << ": "
                    << (failure.empty() ? reply.compact().substr(0, 600) : failure);
                refusalsGot.insert(failure);
                if (object && forLack) answered.emplace_back(*value, failure);
            }
            if (failure.empty()) {
                succeeded = true;
                if (object && refused == cannotSucceed.end()) answered.emplace_back(*value, "");
                if (method == "ui.recording.startHosted") recording = true;
                if (method == "ui.recording.stopHosted") recording = false;
                if (!row.answer.empty()) {
                    EXPECT_TRUE(method_records_check::answers(schemas, row.answer, *reply["result"]))
                        << "not a " << row.answer << ": " << reply["result"]->compact().substr(0, 600);
                }
            }
            // The session's own rows close or reopen the library: the rest
            // run over the library the shell opened.
            if (method.starts_with("library.session.")) desktop.open("library.session.open", desktop.sessionOpen());
        }
        if (refused != cannotSucceed.end()) {
            for (const auto* named : {&refused->second.refusals, &refused->second.ofExamples})
                for (const std::string& refusal : *named)
                    EXPECT_TRUE(refusalsGot.contains(refusal)) << "no value of the row got \"" << refusal << "\"";
        }
        // Each member the record requires is one the core needs: a value the
        // core answered fails without it, and one refused for what the rig
        // lacks is refused otherwise, so the core read the member first. A
        // record that asks for more than the renderer sends (a member the
        // gateway adds itself, say) fails here.
        for (const auto& [value, got] : anyMembers.contains(method) ? decltype(answered)() : answered) {
            for (const std::string& member : requiredMembers(row.record, defs)) {
                JSObject without = *value.object();
                without.set(member, std::nullopt);
                const JSValue params = wrappedFor(row, JSValue(std::move(without)));
                SCOPED_TRACE("without " + member + ": " + params.compact());
                const std::string failure = failureOf(desktop.exchange(method, params));
                if (got.empty()) {
                    EXPECT_FALSE(failure.empty())
                        << "the core answered a value the row's record refuses for want of " << member;
                } else {
                    EXPECT_NE(failure, got)
                        << "the core refused it as it refuses the whole value, before it read " << member;
                }
                if (method.starts_with("library.session.")) desktop.open("library.session.open", desktop.sessionOpen());
            }
        }
        if (!succeeded) {
            EXPECT_TRUE(refused != cannotSucceed.end()) << "no call succeeded, so its answer went unchecked";
        }
    }
    desktop.core->closeInput();
    EXPECT_EQ(desktop.core->wait(90s), 0) << "the core did not end within 90 s of its input's end";

    std::set<std::string> kept;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(desktop.profile.path())) {
        if (entry.path().filename() != "renderer-health.ndjson") continue;
        std::istringstream lines(test::fileText(entry.path()));
        for (std::string line; std::getline(lines, line);) {
            const JSValue event = JSValue::parse(line);
            kept.insert(test::text(event, "kind") + " " + test::text(event, "scope"));
        }
    }
    EXPECT_FALSE(reported.empty());
    for (const JSValue& report : reported)
        EXPECT_TRUE(kept.contains(test::text(report, "kind") + " " + test::text(report, "scope")))
            << "a renderer health report the row's record takes was not kept: " << report.compact();
}

// The reply as the page speaks of it: "code message" of a failure, the
// result's text of a success, without what moves from one call to the next
// (the clock a listing is read at, the count of the assistant's changes).
std::string answerOf(const JSValue& reply) {
    const std::string failure = failureOf(reply);
    if (!failure.empty()) return failure;
    JSValue result = *reply["result"];
    if (const JSObject* members = result.object()) {
        JSObject kept = *members;
        for (const char* moving : {"nowMs", "revision"})
            if (kept.get(moving) != nullptr) kept.set(moving, JSValue("..."));
        result = JSValue(std::move(kept));
    }
    return result.compact();
}

// The meeting assistant's and the calendar's rows: they take an object only,
// and refuse null params with their own sentence.
bool assistantRow(std::string_view method) {
    return method.starts_with("ui.meetingAssistant.") || method.starts_with("ui.calendar.");
}

// Every row that takes no params, or takes them optionally, answers absent
// params, null and {} alike, as the page's "none" says, over the wire the
// shell writes; the assistant's rows refuse null with their sentence.
TEST(CheckRendererCallsPage, NoParamsAreAbsentNullOrAnEmptyObject) {
    Desktop desktop;
    ASSERT_TRUE(desktop.hello);
    // Without the brief and analysis queues, which wake at the end of each
    // call that held the library and would refuse the next one for a moment:
    // their rows answer that they are closed, whatever the params.
    desktop.open("account.open", R"({"source":"none"})");
    desktop.open("onboarding.initialize", R"({"returningProfile":false})");
    desktop.open("recording.session.open",
                 R"({"root":")" + desktop.root() + R"(","audio":)" + desktop.serviceAudio() + "}");
    desktop.open("library.session.open", desktop.sessionOpen());
    if (HasFatalFailure()) return;
    int rows = 0;
    for (const auto& row : UIMethodRecords::rows()) {
        if (row.takes != Takes::nothing && row.takes != Takes::optionalRequest) continue;
        const std::string method(row.method);
        SCOPED_TRACE(method);
        if (desktop.hung) return;
        ++rows;
        // Each call once the one before has let go of the library, and once
        // before, so that a row whose first call changes what it answers (a
        // step of the onboarding, say) answers the three from one state.
        const auto answered = [&](const std::optional<JSValue>& params) {
            desktop.idle(method);
            return answerOf(desktop.exchange(method, params));
        };
        // A row that answers a state still being made ("…Pending": true, the
        // assistant's recording setup) is asked again until it is made, within
        // a bound far above a loaded machine.
        const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (answered(std::nullopt).find("Pending\":true") != std::string::npos &&
               std::chrono::steady_clock::now() < guard)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        const std::string absent = answered(std::nullopt);
        const std::string empty = answered(JSValue(JSObject()));
        const std::string null = answered(JSValue(nullptr));
        EXPECT_EQ(empty, absent) << "{} is not absent params";
        if (assistantRow(method)) {
            EXPECT_EQ(null, "-32000 Untrusted meeting assistance request.");
        } else {
            EXPECT_EQ(null, absent) << "null is not absent params";
        }
        if (method.starts_with("library.session.")) desktop.open("library.session.open", desktop.sessionOpen());
    }
    EXPECT_GT(rows, 40) << "the table's rows that take none";
    desktop.core->closeInput();
    EXPECT_EQ(desktop.core->wait(90s), 0) << "the core did not end within 90 s of its input's end";
}

// What the page says of refused params: -32000 and a sentence, but for the
// rows it names, and -32602 "Invalid params." on every row for params that
// are not an object, a list or null.
TEST(CheckRendererCallsPage, RefusedParamsAreAnsweredAsThePageSays) {
    const std::set<std::string> invalidParamsRows{
        "library.session.open", "library.session.close",      "shell.respond",
        "ui.storage.get",       "ui.storage.chooseDirectory", "ui.storage.importMeeting"};
    Desktop desktop;
    ASSERT_TRUE(desktop.hello);
    desktop.open("library.session.open", desktop.sessionOpen());
    if (HasFatalFailure()) return;
    for (const auto& row : UIMethodRecords::rows()) {
        const std::string method(row.method);
        SCOPED_TRACE(method);
        if (desktop.hung) return;
        const auto answered = [&](const char* params) {
            desktop.idle(method);
            const std::string got = answerOf(desktop.exchange(method, JSValue::parse(params)));
            if (method.starts_with("library.session.")) desktop.open("library.session.open", desktop.sessionOpen());
            return got;
        };
        EXPECT_EQ(answered("7"), "-32602 Invalid params.");
        EXPECT_EQ(answered("true"), "-32602 Invalid params.");
        // A list, and a member no row's record takes.
        for (const char* refused : {"[]", R"({"request":7,"x":1})"}) {
            SCOPED_TRACE(refused);
            const std::string got = answered(refused);
            if (method == "ui.rendererHealth.report") {
                EXPECT_EQ(got, "{}");
            } else if (invalidParamsRows.contains(method)) {
                EXPECT_TRUE(got.starts_with("-32602 ")) << got;
            } else {
                EXPECT_TRUE(got.starts_with("-32000 ")) << got;
            }
        }
    }
    desktop.core->closeInput();
    EXPECT_EQ(desktop.core->wait(90s), 0) << "the core did not end within 90 s of its input's end";
}

// What the gateway hands on, seen between it and the calls it makes: every
// in-process call of the gateway goes through this table, which keeps each
// call's method and params before it passes it to the core's own.
class SeenCalls final : public CoreLocalCalling {
public:
    explicit SeenCalls(std::shared_ptr<CoreLocalCalling> table) : table_(std::move(table)) {}

    JSValue call(std::string_view method, JSValue params, double timeout) override {
        {
            std::lock_guard guard(lock_);
            seen_.emplace_back(std::string(method), params);
        }
        return table_->call(method, std::move(params), timeout);
    }

    std::vector<std::pair<std::string, JSValue>> take() {
        std::lock_guard guard(lock_);
        return std::exchange(seen_, {});
    }

private:
    const std::shared_ptr<CoreLocalCalling> table_;
    std::mutex lock_;
    std::vector<std::pair<std::string, JSValue>> seen_;
};

// Whether `params` hands on the renderer's `value`: as the params, or as one
// of their members, whole or with members added (the open library's root, say).
bool handsOn(const JSValue& params, const JSValue& value) {
    const auto holds = [&](const JSValue& candidate) {
        if (candidate == value) return true;
        const JSObject* members = value.object();
        if (members == nullptr || members->count() == 0 || candidate.object() == nullptr) return false;
        for (const std::string& key : members->keys()) {
            const JSValue* there = candidate.object()->get(key);
            if (there == nullptr || !(*there == *members->get(key))) return false;
        }
        return true;
    };
    if (holds(params)) return true;
    if (const JSObject* members = params.object())
        for (const JSValue& member : members->values())
            if (holds(member)) return true;
    return false;
}

// Whether `params` hands on a member of the renderer's `value`, as one of
// theirs or of a member of theirs.
bool handsOnAny(const JSValue& params, const JSValue& value) {
    const JSObject* members = value.object();
    if (members == nullptr) return handsOn(params, value);
    const auto holdsOne = [&](const JSValue& candidate) {
        if (candidate.object() == nullptr) return false;
        for (const std::string& key : members->keys()) {
            const JSValue* there = candidate.object()->get(key);
            if (there != nullptr && *there == *members->get(key)) return true;
        }
        return false;
    };
    if (holdsOne(params)) return true;
    if (const JSObject* outer = params.object())
        for (const JSValue& member : outer->values())
            if (holdsOne(member)) return true;
    return false;
}

// The methods a row names that the rig below never reaches, after the first
// it names, with why: the gateway calls them only once the first answers.
const std::map<std::string, std::pair<std::string, std::string>> beyondTheRig{
    {"ui.meetingExport.save",
     {"export.save", "after a snapshot of a meeting, which the rig's library does not hold, and the shell's dialog"}},
};

// A row "passes on to" the methods that each of its values reaches whole
// in the params of a call the gateway makes, named in the order the gateway
// first hands a value to each; a row that names none hands no
// value whole to a method. A value none of whose members reaches any method
// is one the gateway refused itself, and tells nothing. The gateway runs here in process over the core's other
// handlers, with a library open and no meeting in it, and the brief and
// analysis queues open: a call that needs a meeting is refused, after the
// gateway handed it on.
TEST(CheckRendererCallsPage, EachRowPassesOnWhatTheGatewayHandsOn) {
    const JSONValue examples = method_records_check::examples();
    const JSONValue schema = JSONValue::parse(protocolResourceText("core.schema", "json"));
    const JSONValue::Object& defs = *schema.objectMember("$defs");
    const WireSchemaValidator schemas;

    test::TempFolder folder("orvane-renderer-passes");
    std::filesystem::create_directories(folder.path() / "profile");
    std::filesystem::create_directories(folder.path() / "library");
    CoreConfiguration configuration;
    configuration.profile = (folder.path() / "profile").string();
    configuration.identity = CoreHelloIdentity::development;
    const int sink = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ASSERT_GE(sink, 0);
    CoreOutput output(sink);
    {
        CoreHandlers handlers(configuration, "/nonexistent", std::make_shared<AudioWork>(), output);
        auto core = testing::CoreShell::inProcess(handlers.list());
        ASSERT_TRUE(core->frameText());  // hello
        auto calls = std::make_shared<CoreLocalCalls>(handlers.list(), core->output());
        handlers.connect(calls);
        const auto seen = std::make_shared<SeenCalls>(calls);
        handlers.ui->connect(seen);

        const std::string root = (folder.path() / "library").string();
        const std::string cache = (folder.path() / "cache").string();
        const JSValue session = JSValue::parse(
            R"({"root":")" + root + R"(","audio":{"window":{"store":")" + windowStore + R"(","cacheDirectory":")" +
            cache + R"("},"background":{"store":")" + backgroundStore + R"(","cacheDirectory":")" + cache +
            R"("},"reprocessing":{"store":")" + reprocessingStore + R"("}}})");
        const auto open = [&] { calls->call("library.session.open", session, replyGuard.count()); };
        // The brief and analysis queues open, so that a row's first call
        // answers and the calls after it are made.
        const std::string services = R"({"root":")" + root + R"(","settingsDirectory":")" +
                                     (folder.path() / "profile").string() + R"(","audio":{"store":")" + windowStore +
                                     R"(","root":")" + root + R"(","cacheDirectory":")" + cache + R"("},)";
        ASSERT_NO_THROW(calls->call("briefJobs.open", JSValue::parse(services + R"("cloudProvidersEnabled":false})"),
                                    replyGuard.count()));
        ASSERT_NO_THROW(
            calls->call("analysisJobs.open", JSValue::parse(services + R"("titles":false})"), replyGuard.count()));
        ASSERT_NO_THROW(open());
        // A meeting id of the form the families take, which the library does not hold.
        const std::map<std::string, JSValue> known{{"meetingId", JSValue("3b0c5f7e-2a41-4d6b-9c8e-7f1a2b3c4d5e")},
                                                   {"meetingIds", JSValue("3b0c5f7e-2a41-4d6b-9c8e-7f1a2b3c4d5e")}};

        for (const auto& row : UIMethodRecords::rows()) {
            if (row.takes == Takes::nothing) {
                EXPECT_TRUE(row.passesTo.empty()) << row.method << ": takes nothing, so it passes nothing on";
                continue;
            }
            const std::string method(row.method);
            SCOPED_TRACE(method);
            seen->take();
            // The methods that each value handed on so far reached, in the
            // order the gateway first handed it to them.
            std::optional<std::vector<std::string>> reachedByAll;
            for (const JSValue& value :
                 knownValues(acceptedValues(row.record, examples, defs), row.record, known, schemas)) {
                // Nothing to find of an empty value or null.
                if (value.isNull() || (value.object() != nullptr && value.object()->count() == 0)) continue;
                try {
                    calls->call(method, wrappedFor(row, value), replyGuard.count());
                } catch (...) {
                    // Refused or not, what the gateway handed on is what counts.
                }
                std::vector<std::string> reached;
                bool touched = false;
                for (const auto& [callee, params] : seen->take()) {
                    if (handsOn(params, value) && std::ranges::find(reached, callee) == reached.end())
                        reached.push_back(callee);
                    touched = touched || handsOnAny(params, value);
                }
                // A value the gateway refuses itself (a range that ends before
                // it starts, say) reaches no method with any of its members.
                if (!touched) continue;
                if (!reachedByAll) {
                    reachedByAll = std::move(reached);
                } else {
                    const auto common = [](const std::vector<std::string>& of, const std::vector<std::string>& in) {
                        std::vector<std::string> kept;
                        for (const std::string& callee : of)
                            if (std::ranges::find(in, callee) != in.end()) kept.push_back(callee);
                        return kept;
                    };
                    std::vector<std::string> both = common(*reachedByAll, reached);
                    EXPECT_EQ(common(reached, both), both) << "another value reached them in another order";
                    reachedByAll = std::move(both);
                }
                if (method.starts_with("library.session.")) open();
            }
            std::vector<std::string> reached = reachedByAll.value_or(std::vector<std::string>());
            // The page names them in the order the gateway calls them.
            std::vector<std::string> named;
            std::string namedText;
            for (std::string_view callee : row.passesTo.names()) {
                named.emplace_back(callee);
                namedText += " " + std::string(callee);
            }
            if (const auto beyond = beyondTheRig.find(method); beyond != beyondTheRig.end()) {
                EXPECT_NE(std::ranges::find(named, beyond->second.first), named.end())
                    << "the row no longer names " << beyond->second.first;
                EXPECT_EQ(std::ranges::find(reached, beyond->second.first), reached.end())
                    << "the rig reaches " << beyond->second.first << ": drop it from beyondTheRig";
                reached.push_back(beyond->second.first);
            }
            std::string names;
            for (const std::string& callee : reached) names += " " + callee;
            EXPECT_EQ(reached, named) << "the row passes on to" << (namedText.empty() ? " none" : namedText)
                                      << ", but the gateway hands each value to" << (names.empty() ? " none" : names);
        }
    }
    ::close(sink);
}

}  // namespace
}  // namespace renderer_calls_wire
}  // namespace orvane
