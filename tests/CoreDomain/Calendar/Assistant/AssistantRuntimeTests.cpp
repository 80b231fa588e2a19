/*
 * Drives the assistant runtime through an in-process core: requests go in as JSON, and replies,
 * notifications and questions to the shell come back as frames. One fixture holds the temporary
 * settings folder, the scripted calendar, the clock, the runtime and the core, and sorts incoming
 * frames while a call waits for its reply. Tests that need a running service send
 * "assistant.start" first; the others show what the runtime answers without one. Several look past
 * the wire, at the runtime object or the stored files, for effects that a reply does not show.
 */
#include <atomic>
#include <condition_variable>
#include <fstream>
#include <map>
#include <mutex>

#include "AssistantServiceHarness.hpp"
#include "CoreDomain/Calendar/Assistant/AssistantRuntime.hpp"
#include "CoreDomain/Calls/CoreLocalCalls.hpp"
#include "CoreDomain/Shared/RememberedKeys.hpp"
#include "support/CoreShell.hpp"
#include "support/HeapBytes.hpp"
#include "support/TestHandlers.hpp"

// The assistant methods served over the in-process wire, as the desktop
// shell reaches them.
namespace orvane::assistant_test {
namespace {

using testing::text;

JSONValue json(std::string_view textValue) { return JSONValue::parse(textValue); }

// A core serving the runtime's methods. The runtime is built after the core,
// because it writes "assistant.state" through the core's own writer; the
// table it serves forwards to the runtime's methods by name.
class Wire {
public:
    // Declared first because the folder path is built from it, and because members are destroyed
    // in reverse order, so it outlives the store, the runtime and the core.
    test::TempFolder temp{"orvane-assistant-runtime"};
    std::filesystem::path folder = temp / "settings";
    std::shared_ptr<test::DelegatingFileSystem> files = std::make_shared<test::DelegatingFileSystem>();
    std::shared_ptr<MeetingAssistantSettingsStore> store;
    std::shared_ptr<ScriptedCalendar> calendar = std::make_shared<ScriptedCalendar>();
    // Stands still unless a test stores a new value, which makes computed times exact. It is
    // atomic, like the counters below, because the runtime may read it from threads other than the
    // test's.
    std::atomic<std::int64_t> clock{meetingStart};
    std::atomic<int> ids{0};
    std::atomic<int> saves{0};
    // The calendar handler's callback failing after a save.
    std::atomic<bool> failSaved{false};
    std::shared_ptr<AssistantRuntime> runtime;
    std::unique_ptr<testing::CoreShell> shell;
    // Notifications read while waiting for replies.
    std::vector<JSONValue> notes;
    // Answers each "assistant.request" as it is read; none leaves it waiting.
    std::function<std::optional<JSONValue>(const JSONValue& request)> shellAnswer;

    // Builds the runtime twice. The first one has no output and serves just to learn the method
    // names, which the core needs when it is created; the second gets the core's writer and does
    // the real work. Both share the store, files, calendar and clock.
    explicit Wire(AssistantDependencies dependencies = quietDependencies()) {
        std::filesystem::create_directories(folder);
        store = std::make_shared<MeetingAssistantSettingsStore>(folder.string(), files);
        std::vector<CoreMethod> forwarders;
        for (auto& method : build(nullptr, dependencies)->methods()) {
            std::string name = method.name;
            forwarders.push_back(
                CoreMethod::ordered(name, [this, name](JSValue params, std::shared_ptr<CoreReply> reply) {
                    // The lookup happens when a request arrives, not when the forwarder is made,
                    // so the table can be filled after the core exists. It also requires that each
                    // listed method has an ordered body, since std::get throws for another kind.
                    std::get<CoreMethod::Ordered>(table_.at(name).body).call(std::move(params), std::move(reply));
                }));
        }
        shell = testing::CoreShell::inProcess({std::make_shared<testing::TestHandler>("assistant", forwarders)});
        // Taken off the stream here, or it would be the first frame that a later call reads.
        shell->frame();  // "hello"
        runtime = build(shell->output(), dependencies);
        // Has to be done before the first request, because a forwarder that finds no entry for its
        // name throws.
        for (auto& method : runtime->methods()) table_.emplace(method.name, method);
    }
    // The runtime stops first, while the writer it uses still exists. The core is then released
    // explicitly: the table is declared after it and would otherwise be destroyed earlier, while
    // forwarders that read the table could still be called.
    ~Wire() {
        runtime->shutdown();
        shell.reset();
    }

    // Scheduled callbacks are dropped and their cancel does nothing, so no timer fires during a
    // test and what happens comes from the calls the test makes.
    static AssistantDependencies quietDependencies() {
        AssistantDependencies dependencies;
        dependencies.schedule = [](std::function<void()>, std::int64_t) -> MeetingAssistantService::Cancel {
            return [] {};
        };
        dependencies.prepareTimeout = 20;
        return dependencies;
    }

    // Sends a request and reads frames until its reply; notifications on
    // the way are kept in `notes`, shell questions answered by `shellAnswer`.
    JSONValue call(std::string_view method, std::optional<std::string_view> params = std::nullopt) {
        // The counter is shared with the answers sent to the shell's questions, so ids stay
        // unique: a call may be "call-1" and the next answer "respond-2".
        JSONValue id = "call-" + std::to_string(++calls_);
        shell->request(id, method, params ? std::optional<JSONValue>(json(*params)) : std::nullopt);
        return replyTo(id);
    }
    // Reads until the wanted id turns up and throws away replies with other ids. That skips the
    // acknowledgements of earlier answers, but it also means a reply the test still needs must be
    // waited for before any later one.
    JSONValue replyTo(const JSONValue& id) {
        while (true) {
            auto frame = shell->frame();
            if (const JSONValue* frameID = frame["id"]) {
                if (*frameID == id) return frame;
                continue;
            }
            const std::string* method = frame["method"] ? frame["method"]->string() : nullptr;
            // Without an answer function the question is kept with the notifications. With one
            // that returns nothing, the question is dropped and the asking side goes on waiting.
            if (method && *method == "assistant.request" && shellAnswer) {
                if (auto answer = shellAnswer(*frame["params"]))
                    respond(*(*frame["params"])["requestId"]->string(), *answer);
                continue;
            }
            notes.push_back(std::move(frame));
        }
    }
    // Does not wait for its own reply; the next wait for a different id reads past it.
    void respond(const std::string& requestId, const JSONValue& result) {
        JSONValue::Object params{{"requestId", requestId}, {"result", result}};
        shell->request(JSONValue("respond-" + std::to_string(++calls_)), "assistant.respond", JSONValue(params));
    }
    // Gives an empty string when the member is absent, as its counterpart for errors does, so a
    // test can join the two and compare whichever the reply carried.
    static std::string resultOf(const JSONValue& reply) { return reply["result"] ? text(*reply["result"]) : ""; }
    static std::string errorOf(const JSONValue& reply) { return reply["error"] ? text(*reply["error"]) : ""; }

    // The kept notifications are not cleared between calls, so this returns the states of the
    // whole test so far, in the order they were read.
    std::vector<JSONValue> states() {
        std::vector<JSONValue> found;
        for (auto& note : notes)
            if (note["method"] && *note["method"]->string() == "assistant.state") found.push_back(*note["params"]);
        return found;
    }
    // Writes through the store directly, without the runtime, so the save counter does not move.
    void storePreferences(const Prefs& preferences) { store->save(preferences.json(), std::nullopt); }
    Prefs stored() { return store->get().preferences; }

private:
    std::shared_ptr<AssistantRuntime> build(CoreOutput* output, AssistantDependencies dependencies) {
        return AssistantRuntime::make(
            store, folder.string(), files, calendar, output, WireSchemaValidator(), std::move(dependencies),
            [this] { return clock.load(); }, [this] { return "id-" + std::to_string(++ids); },
            [this](const Prefs&) {
                // Counts before it may throw, so a save whose callback fails is counted as well.
                ++saves;
                if (failSaved) throw std::runtime_error("saved callback failed");
            });
    }

    std::map<std::string, CoreMethod> table_;
    int calls_ = 0;
};

// Replies are compared as text, so the order of the members matters here, not just their values.
const std::string emptyDetection =
    R"({"endedSurfaces":[],"identitySurfaces":[],"idleSurfaces":[],"installedSurfaces":[],"joinedSurfaces":[]})";
const std::string selectedEventError =
    R"({"code":-32000,"message":"The selected event changed or is unavailable. Refresh Calendar and review it again, or start a recording from Record meeting."})";

// Compares the whole list, so adding, removing or moving a method fails here until the expected
// names are changed too.
TEST(AssistantRuntimeTest, MethodTableInOrder) {
    Wire wire;
    std::vector<std::string> names;
    for (auto& method : wire.runtime->methods()) names.push_back(method.name);
    EXPECT_EQ(names, (std::vector<std::string>{
                         "assistant.start", "assistant.stop", "assistant.current", "assistant.context",
                         "assistant.recordingSetup", "assistant.invalidate", "assistant.refresh", "assistant.adopt",
                         "assistant.pause", "assistant.resume", "assistant.dismiss", "assistant.keepRecording",
                         "assistant.associate", "assistant.manual.prepare", "assistant.manual.beforeDispatch",
                         "assistant.manual.started", "assistant.manual.failed", "assistant.admission.recheck",
                         "assistant.respond"}));
}

TEST(AssistantRuntimeTest, AnAttemptStoreThatCannotBeBuiltFailsTheRuntime) {
    Wire wire;
    // The folder is relative, which the attempt store refuses. The test expects that store's own
    // message to come out of the runtime's factory, so no runtime exists without its attempt
    // store.
    auto build = [&] {
        AssistantRuntime::make(
            wire.store, "relative/settings", wire.files, nullptr, nullptr, WireSchemaValidator(), {},
            [] { return meetingStart; }, [] { return std::string("id"); }, nullptr);
    };
    EXPECT_EQ(failureOf(build), MeetingAutomationStore::directoryMessage);
}

TEST(AssistantRuntimeTest, AnswersWithoutAService) {
    Wire wire;
    wire.storePreferences(automaticPreferences());
    struct Case {
        const char* method;
        std::optional<std::string_view> params;
        std::string result;
    };
    // No start is sent, so there is no service behind these calls. Most of them answer an empty or
    // negative result; the manual preparation and its dispatch check answer an error, whose text
    // stands in the same column.
    const std::vector<Case> cases{
        {"assistant.current", std::nullopt, R"({"snapshot":null,"validatedDetection":)" + emptyDetection + "}"},
        {"assistant.associate", R"({"callId":"c"})", R"({"associated":false})"},
        {"assistant.refresh", std::nullopt, "{}"},
        {"assistant.dismiss", R"({"callId":"c"})", "{}"},
        {"assistant.keepRecording", R"({"callId":"c"})", "{}"},
        {"assistant.invalidate", "{}", "{}"},
        {"assistant.stop", std::nullopt, "{}"},
        {"assistant.respond", R"({"requestId":"nobody","result":{"granted":true}})", "{}"},
        {"assistant.admission.recheck", R"({"startId":"never"})",
         R"({"allowed":false,"current":false,"processing":null})"},
        {"assistant.manual.failed", R"({"associationId":"a","dispatched":true})", "{}"},
        {"assistant.manual.prepare", R"({"occurrence":null})",
         R"({"code":-32000,"message":"Calendar recording safeguards are unavailable. Try opening Calendar again."})"},
        {"assistant.manual.beforeDispatch", R"({"associationId":"a"})", selectedEventError},
    };
    for (const auto& c : cases) {
        auto reply = wire.call(c.method, c.params);
        // A reply carries a result or an error and the absent one reads as an empty string, so the
        // joined text equals the one that came.
        EXPECT_EQ(Wire::resultOf(reply) + Wire::errorOf(reply), c.result) << c.method;
    }
    auto adopted = wire.call("assistant.adopt");
    EXPECT_EQ(Wire::resultOf(adopted),
              text(JSONValue::from(JSValue::obj({{"preferences", automaticPreferences().json()}}))));
    // None of the calls above may have published a state, because there was no service whose state
    // could change.
    EXPECT_TRUE(wire.notes.empty());

    // An unreadable document adopts the default one.
    std::ofstream(wire.folder / MeetingAssistantSettingsStore::fileName) << "{not json";
    // The same broken text makes a pause fail in a later test; adopting answers with default
    // preferences instead.
    EXPECT_EQ(Wire::resultOf(wire.call("assistant.adopt")),
              text(JSONValue::from(JSValue::obj({{"preferences", Prefs().json()}}))));
}

TEST(AssistantRuntimeTest, ParamsAreChecked) {
    Wire wire;
    // The rows break the parameters in different ways: an unknown member, an array in place of an
    // object, a mode that does not exist, a number where a string belongs, or a required member
    // left out. All of them must end in the same code and message, before the method has any
    // effect that a result would report.
    const std::vector<std::pair<const char*, std::string_view>> refused{
        {"assistant.stop", R"({"x":1})"},
        {"assistant.current", R"({"x":1})"},
        {"assistant.start", "[]"},
        {"assistant.pause", R"({"mode":"day"})"},
        {"assistant.dismiss", R"({"callId":1})"},
        {"assistant.context", R"({"sessionLocked":false})"},
        {"assistant.manual.failed", R"({"associationId":"a"})"},
        {"assistant.admission.recheck", "{}"},
        {"assistant.respond", R"({"result":1})"},
    };
    for (const auto& [method, params] : refused)
        EXPECT_EQ(Wire::errorOf(wire.call(method, params)), R"({"code":-32602,"message":"Invalid params."})") << method;
}

// The recording side's context reaches the recording state as sent; members
// left out stay unset.
TEST(AssistantRuntimeTest, TheContextSetsTheRecordingState) {
    Wire wire;
    struct Case {
        std::string_view params;
        bool locked;
        AssistantRecordingState state;
    };
    const std::vector<Case> cases{
        {R"({"sessionLocked":true,"recording":{"phase":"idle"}})",
         true,
         {"idle", std::nullopt, std::nullopt, std::nullopt}},
        {R"({"sessionLocked":false,"recording":{"phase":"recording","sessionId":"s1","captureMode":"selected-app",)"
         R"("captureTargetId":"us.zoom.xos"}})",
         false,
         {"recording", "s1", "selected-app", "us.zoom.xos"}},
        {R"({"sessionLocked":false,"recording":{"phase":"stopping","captureMode":"all-system"}})",
         false,
         {"stopping", std::nullopt, "all-system", std::nullopt}},
    };
    // The rows run on one runtime in this order, so each context must replace the whole state. The
    // third row gives no session id and has to read as unset although the second row set "s1". No
    // service is started: the recording state belongs to the runtime itself.
    for (const Case& c : cases) {
        EXPECT_EQ(Wire::resultOf(wire.call("assistant.context", c.params)), "{}") << c.params;
        EXPECT_EQ(wire.runtime->recording()->locked(), c.locked) << c.params;
        EXPECT_EQ(wire.runtime->recording()->state(), c.state) << c.params;
    }
}

TEST(AssistantRuntimeTest, EachStartInstallsAFreshServiceAndPublishesIt) {
    Wire wire;
    // A recording attempt left by an earlier run.
    MeetingAutomationStore(wire.folder.string(), wire.files).claim(meeting, meetingStart);

    auto first = wire.call("assistant.start");
    // Keeping the pointer lets the test ask the replaced service whether it was disposed, and
    // guarantees that the new service cannot have the same address.
    auto firstService = wire.runtime->service();
    ASSERT_TRUE(firstService);
    auto second = wire.call("assistant.start");
    EXPECT_TRUE(firstService->disposed());
    EXPECT_NE(wire.runtime->service(), firstService);

    // Each install publishes its fresh service once (revision 0); the start
    // job's first pass may publish more, never with an effect.
    auto states = wire.states();
    // Counts installs by their revision 0 snapshots, since the total number of states depends on
    // how much the first pass publishes. Two starts must give exactly two.
    int installs = 0;
    for (const auto& state : states) {
        // A null pointer means that the member is absent from the state, not that it holds a JSON
        // null.
        EXPECT_EQ(state["effect"], nullptr);
        EXPECT_TRUE(WireSchemaValidator().accepts(state, "AssistantState")) << text(state);
        if (*(*state["snapshot"])["revision"]->number() == 0) ++installs;
    }
    EXPECT_EQ(installs, 2);
    ASSERT_FALSE(states.empty());
    EXPECT_EQ(*(*states.front()["snapshot"])["revision"]->number(), 0);
    for (const auto& reply : {first, second}) {
        ASSERT_TRUE(reply["result"]) << text(reply);
        EXPECT_TRUE(WireSchemaValidator().accepts(*reply["result"], "AssistantStartResult")) << text(reply);
        EXPECT_EQ(text(*(*reply["result"])["validatedDetection"]), emptyDetection);
    }
    // Reads the attempts from disk again: starting the assistant must have turned the abandoned
    // claim into an interrupted attempt, without adding or removing one.
    auto attempts = MeetingAutomationStore(wire.folder.string(), wire.files).list();
    ASSERT_EQ(attempts.size(), 1u);
    EXPECT_EQ(attempts[0].state, AttemptState::interrupted);

    auto current = wire.call("assistant.current");
    // The current snapshot has to equal the one that the second start returned, which ties the
    // answer to the installed service and not to the disposed one.
    EXPECT_EQ(text(*(*current["result"])["snapshot"]), text(*(*second["result"])["snapshot"]));
    wire.call("assistant.stop");
    EXPECT_EQ(wire.runtime->service(), nullptr);
    EXPECT_EQ(Wire::resultOf(wire.call("assistant.current")),
              R"({"snapshot":null,"validatedDetection":)" + emptyDetection + "}");
}

TEST(AssistantRuntimeTest, PauseAndResumeWithoutAService) {
    using Kind = Prefs::Pause::Kind;
    Wire wire;
    auto hour = wire.call("assistant.pause", R"({"mode":"hour"})");
    // The clock still stands at the meeting start, so an hour's pause ends exactly 3,600,000 ms
    // after it.
    EXPECT_EQ(wire.stored().pausedUntilMs, Prefs::Pause::until(meetingStart + 3'600'000));
    EXPECT_EQ(Wire::resultOf(hour), text(JSONValue::from(JSValue::obj({{"preferences", wire.stored().json()}}))));
    wire.call("assistant.pause", R"({"mode":"until-resumed"})");
    EXPECT_EQ(wire.stored().pausedUntilMs.kind, Kind::untilResumed);
    wire.call("assistant.resume");
    EXPECT_EQ(wire.stored().pausedUntilMs.kind, Kind::none);
    // One save for each of the three calls: the hour, the open pause and the resume.
    EXPECT_EQ(wire.saves.load(), 3);

    // A document that cannot be read is left as it is.
    std::ofstream(wire.folder / MeetingAssistantSettingsStore::fileName) << "{not json";
    auto refused = wire.call("assistant.pause", R"({"mode":"hour"})");
    EXPECT_EQ(Wire::errorOf(refused), text(json(R"({"code":-32000,"message":")" +
                                                std::string(MeetingAssistantSettingsStore::readMessage) + "\"}")));
    // Still three: the refused pause must stop before anything is saved, or it would replace a
    // document that could not be read.
    EXPECT_EQ(wire.saves.load(), 3);

    // With a service the pause goes through it.
    std::filesystem::remove(wire.folder / MeetingAssistantSettingsStore::fileName);
    // The broken document has to be removed before this, so that the service begins from readable
    // preferences.
    wire.call("assistant.start");
    wire.call("assistant.pause", R"({"mode":"hour"})");
    EXPECT_EQ(wire.stored().pausedUntilMs, Prefs::Pause::until(meetingStart + 3'600'000));
    // The service holds preferences of its own, so both its copy and the stored document have to
    // show the new pause.
    EXPECT_EQ(wire.runtime->service()->getPreferences().pausedUntilMs, wire.stored().pausedUntilMs);
}

TEST(AssistantRuntimeTest, AnErrorOfNoKnownKindAnswersTheGenericMessageAndIsLogged) {
    Wire wire;
    // The callback now throws a std::runtime_error, which is not one of the failures that carry a
    // message for the user.
    wire.failSaved = true;
    EXPECT_EQ(Wire::errorOf(wire.call("assistant.pause", R"({"mode":"hour"})")),
              R"({"code":-32000,"message":"Orvane could not finish that. Try again."})");
    auto line = wire.shell->waitForLog("assistant_call_failed");
    ASSERT_TRUE(line);
    EXPECT_EQ(*(*line)["level"]->string(), "error");
    EXPECT_EQ(*(*line)["error"]->string(), "std::runtime_error");
    // The log names the type of the exception, while its message must not appear anywhere in the
    // line, because such text may hold details that do not belong in a log.
    EXPECT_EQ(text(*line).find("saved callback failed"), std::string::npos);
}

TEST(AssistantRuntimeTest, LeasesFollowTheInstalledService) {
    Wire wire;
    wire.runtime->hold("before");
    // A lease is known by its id, so holding it again adds nothing: the service started next must
    // count one pending mutation, not two.
    wire.runtime->hold("before");
    wire.call("assistant.start");
    auto first = wire.runtime->service();
    EXPECT_EQ(first->pendingMutations(), 1);

    wire.runtime->hold("during");
    EXPECT_EQ(first->pendingMutations(), 2);
    wire.runtime->release("during");
    // The second release of the same id must change nothing. Counting it would take the total from
    // 1 to 0 and drop the lease that is still held under "before".
    wire.runtime->release("during");
    EXPECT_EQ(first->pendingMutations(), 1);

    wire.call("assistant.start");
    // The runtime hands the leases it still holds to each new service, so the count starts at 1
    // again without another hold.
    EXPECT_EQ(wire.runtime->service()->pendingMutations(), 1);
    auto second = wire.runtime->service();
    wire.call("assistant.stop");
    wire.runtime->release("before");
    // After the stop no service is installed, so the release changes the runtime's own set and
    // leaves the count of the detached service at 1.
    EXPECT_EQ(second->pendingMutations(), 1);
    // Releasing an id that was never held must simply return, even with no service installed.
    wire.runtime->release("unknown");
}

TEST(AssistantRuntimeTest, HeldLeasesAreBounded) {
    Wire wire;
    for (std::size_t n = 0; n < AssistantRuntime::maximumLeases; ++n) wire.runtime->hold("lease-" + std::to_string(n));
    wire.runtime->hold("lease-0");  // already held: not a new lease
    try {
        wire.runtime->hold("one-more");
        FAIL() << "a lease past the limit was taken";
    } catch (const CalendarError& error) {
        EXPECT_EQ(error.message(), AssistantRuntime::tooManyLeases);
        EXPECT_EQ(error.rpcCode(), -32000);
    }
    // Releasing one lease makes room for exactly one more, so the hold that was refused above now
    // succeeds.
    wire.runtime->release("lease-0");
    wire.runtime->hold("one-more");
    wire.call("assistant.start");
    // The service receives the full set in one go. The repeated "lease-0" and the refused hold
    // must not have raised the count above the limit.
    EXPECT_EQ(wire.runtime->service()->pendingMutations(), static_cast<int>(AssistantRuntime::maximumLeases));
}

TEST(AssistantRuntimeTest, LongLeaseIdsAreRefusedAndNeverKept) {
    Wire wire;
    wire.call("assistant.start");
    // Measured after the start, so that the memory of the service itself is not counted.
    const std::size_t before = test::liveHeapBytes();
    for (int n = 0; n < 40; ++n) {
        try {
            // The number at the end makes the ids differ; equal ids would be one lease and could
            // not show growth.
            wire.runtime->hold(std::string(1 << 20, 'l') + std::to_string(n));
            ADD_FAILURE() << "a lease id of 1 MiB was held";
        } catch (const CalendarError& error) {
            EXPECT_EQ(error.message(), "Invalid params.");
            EXPECT_EQ(error.rpcCode(), -32602);
        }
    }
    const std::size_t after = test::liveHeapBytes();
    // Kept, the ids would hold 40 MiB.
    EXPECT_LT(after > before ? after - before : 0, std::size_t{8} << 20);
    EXPECT_EQ(wire.runtime->service()->pendingMutations(), 0);
    // An id of exactly the maximum length is still accepted, which fixes the limit as inclusive.
    wire.runtime->hold(std::string(RememberedKeys::maximumUnits, 'l'));
    EXPECT_EQ(wire.runtime->service()->pendingMutations(), 1);
}

// The "assistant.manual.prepare" params naming the Zoom meeting.
std::string zoomOccurrence() {
    // The start is given twice, as part of the identity of the occurrence and as its time; the end
    // is one hour later.
    return R"({"occurrence":{"calendarId":"cal","seriesId":"s","occurrenceStartMs":)" + std::to_string(meetingStart) +
           R"(,"startMs":)" + std::to_string(meetingStart) + R"(,"endMs":)" + std::to_string(meetingStart + 3'600'000) +
           "}}";
}

// A started assistant while a recording prepares, with one Zoom meeting on
// the calendar; returns the "assistant.manual.prepare" params naming it.
std::string startPreparing(Wire& wire) {
    // Preferences and calendar are set before the start so that the service's first read already
    // finds them. The context follows the start, so the service learns that a recording is being
    // prepared.
    wire.storePreferences(automaticPreferences());
    wire.calendar->script = [](const ScriptedCalendar::Window&) {
        return std::vector<CalendarOccurrence>{zoomMeeting()};
    };
    wire.call("assistant.start");
    wire.call("assistant.context", R"({"sessionLocked":false,"recording":{"phase":"preparing"}})");
    return zoomOccurrence();
}

// The service's background read runs on a thread of its own; a manual
// preparation reads the calendar itself meanwhile and does not wait for it.
TEST(AssistantRuntimeTest, AManualPreparationReadsBesideAHeldBackgroundRead) {
    Wire wire;
    struct Held {
        std::mutex lock;
        std::condition_variable changed;
        bool entered = false;
        bool released = false;
    };
    // Shared ownership, because the calendar script may still be using the lock and the condition
    // on another thread when the test function returns.
    auto held = std::make_shared<Held>();
    auto first = std::make_shared<std::atomic<bool>>(true);
    wire.storePreferences(automaticPreferences());
    wire.calendar->script = [held, first](const ScriptedCalendar::Window&) {
        // The exchange lets exactly one read, the first to arrive, enter the waiting branch; later
        // reads return the meeting at once.
        if (first->exchange(false)) {
            std::unique_lock guard(held->lock);
            held->entered = true;
            held->changed.notify_all();
            // Waiting gives up the lock, so the release can take it. The limit of 20 seconds ends
            // the wait even if the test fails before it releases the read.
            held->changed.wait_for(guard, std::chrono::seconds(20), [&] { return held->released; });
        }
        return std::vector<CalendarOccurrence>{zoomMeeting()};
    };
    auto release = [held] {
        std::lock_guard guard(held->lock);
        held->released = true;
        held->changed.notify_all();
    };
    wire.call("assistant.start");
    {
        std::unique_lock guard(held->lock);
        // The test must know that the background read is the one being held. Without this wait the
        // manual preparation could read first and be held itself.
        ASSERT_TRUE(held->changed.wait_for(guard, std::chrono::seconds(20), [&] { return held->entered; }));
    }
    wire.call("assistant.context", R"({"sessionLocked":false,"recording":{"phase":"preparing"}})");
    // The reply has to arrive while the first read is still held, since the release comes only on
    // the next line.
    auto prepared = wire.call("assistant.manual.prepare", zoomOccurrence());
    release();
    ASSERT_TRUE(prepared["result"]) << text(prepared);
    // One read is the held one and the other belongs to the preparation, which shows that it
    // neither waited for the first result nor reused it.
    EXPECT_EQ(wire.calendar->reads().size(), 2u);
}

// Every prepare kept its association until it was started or failed; a
// service keeps only its newest preparation, so the oldest are let go.
TEST(AssistantRuntimeTest, PreparedAssociationsAreBounded) {
    Wire wire;
    const std::string occurrence = startPreparing(wire);
    std::string last;
    // Taken after the assistant has started, so the difference covers the preparations alone.
    const std::size_t before = test::liveHeapBytes();
    for (int n = 0; n < 1500; ++n) {
        auto prepared = wire.call("assistant.manual.prepare", occurrence);
        ASSERT_TRUE(prepared["result"]) << text(prepared);
        last = *(*prepared["result"])["associationId"]->string();
    }
    const std::size_t after = test::liveHeapBytes();
    // Kept, the associations would hold about 650 kB.
    EXPECT_LT(after > before ? after - before : 0, std::size_t{256} << 10);
    // Letting old associations go must spare the newest one, so the last id is still expected to
    // dispatch.
    auto dispatched = wire.call("assistant.manual.beforeDispatch", R"({"associationId":")" + last + "\"}");
    ASSERT_TRUE(dispatched["result"]) << text(dispatched);
    EXPECT_EQ(*(*dispatched["result"])["title"]->string(), "Weekly sync");
}

TEST(AssistantRuntimeTest, ManualAssociationsBelongToTheServiceThatPreparedThem) {
    Wire wire;
    const std::string occurrence = startPreparing(wire);
    auto prepared = wire.call("assistant.manual.prepare", occurrence);
    ASSERT_TRUE(prepared["result"]) << text(prepared);
    auto id = *(*prepared["result"])["associationId"]->string();
    const std::string association = R"({"associationId":")" + id + "\"}";

    // A new start forgets it.
    wire.call("assistant.start");
    // The id is well formed but was prepared on the service just replaced, so it gets the same
    // answer as an event that has changed.
    EXPECT_EQ(Wire::errorOf(wire.call("assistant.manual.beforeDispatch", association)), selectedEventError);
    // Reporting a failure for a forgotten association is accepted quietly, so the recording side
    // can clean up without knowing about the new start.
    EXPECT_EQ(
        Wire::resultOf(wire.call("assistant.manual.failed", R"({"associationId":")" + id + R"(","dispatched":true})")),
        "{}");

    // Prepared again on the new service it dispatches once.
    wire.call("assistant.context", R"({"sessionLocked":false,"recording":{"phase":"preparing"}})");
    // The new start forgot the old preparation, so the context was sent again and this call must
    // return a fresh id to use below.
    auto again = wire.call("assistant.manual.prepare", occurrence);
    auto next = *(*again["result"])["associationId"]->string();
    auto dispatched = wire.call("assistant.manual.beforeDispatch", R"({"associationId":")" + next + "\"}");
    EXPECT_EQ(*(*dispatched["result"])["title"]->string(), "Weekly sync") << text(dispatched);
    EXPECT_EQ(Wire::resultOf(
                  wire.call("assistant.manual.failed", R"({"associationId":")" + next + R"(","dispatched":false})")),
              "{}");
    // The occurrence lacks its series and times. This is answered as an unavailable event and not
    // as invalid parameters.
    auto unparsable = wire.call("assistant.manual.prepare", R"({"occurrence":{"calendarId":"cal"}})");
    EXPECT_EQ(Wire::errorOf(unparsable), selectedEventError);
    // Unlike a failure report, a started report for an unknown association is an error, because
    // the recording could not be tied to its event.
    EXPECT_EQ(Wire::errorOf(wire.call("assistant.manual.started", R"({"associationId":"gone","sessionId":"s1"})")),
              text(json(R"({"code":-32000,"message":")" +
                        std::string(MeetingAssistantService::manualBookkeepingErrorMessage) + "\"}")));
}

TEST(AssistantRuntimeTest, RecordingSetupAnswersFromItsOwnThread) {
    Wire wire;
    // Makes a method that gives one fixed answer, whatever its parameters are.
    auto immediate = [](const char* name, std::string answer) {
        return CoreMethod(name, true, [answer](const JSONValue&) { return CoreMethodResult(json(answer)); });
    };
    auto sources = std::make_shared<testing::TestHandler>(
        "recording",
        std::vector<CoreMethod>{
            immediate("recording.preferences.get", R"({"captureMode":"selected-app"})"),
            immediate("recording.microphones", R"({"microphones":[{"name":"Desk mic","isDefault":true}]})"),
            immediate("transcription.availability", R"({"status":"ready"})"),
            immediate("recording.sources",
                      R"({"backend":"native-app-audio","sources":[{"id":"us.zoom.xos","name":"Zoom"}]})")});
    // Connects the recording side to these canned methods, through which the setup learns the
    // capture mode, the microphone, the transcription status and the sources.
    wire.runtime->recording()->calls()->connect(
        std::make_shared<CoreLocalCalls>(std::vector<std::shared_ptr<CoreDomainHandler>>{sources}, nullptr));

    JSONValue setupID = "setup";
    // Sent without waiting for the reply, because the setup first asks the shell a question that
    // the test wants to read and hold open itself.
    wire.shell->request(setupID, "assistant.recordingSetup");
    auto question = wire.shell->frame();
    ASSERT_EQ(*question["method"]->string(), "assistant.request") << text(question);
    EXPECT_TRUE(WireSchemaValidator().accepts(*question["params"], "AssistantMainRequest"));
    // The reader goes on while the setup waits for the shell.
    auto ping = wire.shell->call(JSONValue("ping"), "health.ping");
    EXPECT_EQ(*ping["id"]->string(), "ping");
    // Set before the first answer goes out, because the setup asks a second question, which is
    // then answered inside the wait for the reply.
    wire.shellAnswer = [](const JSONValue&) { return std::optional<JSONValue>(json(R"({"granted":true})")); };
    wire.respond(*(*question["params"])["requestId"]->string(), json(R"({"granted":true})"));
    auto setup = wire.replyTo(setupID);
    // The label is the name of the default microphone, and both granted answers together make the
    // setup ready.
    EXPECT_EQ(Wire::resultOf(setup), R"({"captureMode":"selected-app","microphoneLabel":"Desk mic","ready":true})");

    // Refused at the second question: not ready, still answered.
    int asked = 0;
    wire.shellAnswer = [&](const JSONValue&) {
        // The second answer holds the string "yes" where true is expected, and it has to count as
        // a refusal.
        return std::optional<JSONValue>(json(++asked == 1 ? R"({"granted":true})" : R"({"granted":"yes"})"));
    };
    EXPECT_EQ(Wire::resultOf(wire.call("assistant.recordingSetup")),
              R"({"captureMode":"selected-app","microphoneLabel":"Desk mic","ready":false})");
    // Both questions were asked, so it was the second answer that made the setup not ready.
    EXPECT_EQ(asked, 2);

    // Preferences that cannot be read fail the setup with their own message.
    wire.runtime->recording()->calls()->connect(
        std::make_shared<CoreLocalCalls>(std::vector<std::shared_ptr<CoreDomainHandler>>{}, nullptr));
    EXPECT_EQ(Wire::errorOf(wire.call("assistant.recordingSetup")),
              R"({"code":-32000,"message":"Recording preferences are unavailable."})");
}

TEST(AssistantRuntimeTest, RecordedOccurrencesAreTheRecordedAttempts) {
    Wire wire;
    MeetingAutomationStore attempts(wire.folder.string(), wire.files);
    std::map<AttemptState, MeetingOccurrenceIdentity> byState;
    std::int64_t start = meetingStart;
    for (auto state : MeetingAutomationAttempt::allStates) {
        // Each attempt starts a minute after the one before. The start is part of the identity, so
        // without the step the claims would collide.
        MeetingOccurrenceIdentity identity{"cal", "s", start += 60'000};
        ASSERT_TRUE(attempts.claim(identity, meetingStart));
        // A claim already leaves the attempt in the claimed state, so only the other states need
        // an update.
        if (state != AttemptState::claimed) attempts.update(identity, state, meetingStart);
        byState[state] = identity;
    }
    // Of all the states an attempt can have, just these three count as recorded; an attempt merely
    // claimed, for example, must not show up.
    EXPECT_EQ(wire.runtime->recordedOccurrences(),
              (std::unordered_set<MeetingOccurrenceIdentity>{
                  byState[AttemptState::recording], byState[AttemptState::saved], byState[AttemptState::manualStop]}));
    std::ofstream(wire.folder / MeetingAutomationStore::fileName) << "[";
    // A file that cannot be read must raise an error. An empty set would wrongly say that nothing
    // had been recorded.
    EXPECT_THROW(wire.runtime->recordedOccurrences(), CalendarError);
}

}  // namespace
}  // namespace orvane::assistant_test
