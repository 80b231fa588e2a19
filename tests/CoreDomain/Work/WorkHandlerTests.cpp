/*
 * Drives the work methods through a shell running in the same process: a JSON-RPC request reaches
 * WorkHandler, which takes or frees leases in a shared AudioWork, and the test compares the frames
 * that come back, in order. A forwarding handler is registered with the shell and attached to the
 * real one before the first request. Tests also use the AudioWork directly, to see that nothing
 * stays held or to cause a change without a request. Each frame is read once, so one that a test
 * does not name turns up in its next comparison.
 */
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <variant>
#include <vector>

#include "CoreDomain/Work/WorkHandler.hpp"
#include "support/CoreShell.hpp"
#include "support/HeapBytes.hpp"

namespace orvane {
namespace {

using testing::CoreShell;
using testing::text;
using Kind = AudioWork::Kind;

// The shell's writer exists only once the shell does, after the server read
// its handler table. This handler serves the work handler's table and passes
// each call on to the one made afterwards over that writer.
class LateWorkHandler : public CoreDomainHandler {
public:
    LateWorkHandler() {
        // A probe over its own service and a writer into nothing, only for the table's shape.
        CoreOutput nowhere(-1);
        WorkHandler probe(std::make_shared<AudioWork>(), nowhere);
        // Only the names and the kind of each body matter here: methods() replaces the bodies, so
        // those of the probe are not called after its shutdown.
        table_ = probe.methods();
        probe.shutdown();
    }
    void attach(std::shared_ptr<WorkHandler> target) {
        std::lock_guard guard(lock_);
        target_ = std::move(target);
    }
    std::string domain() const override { return "work"; }
    // Each body keeps its kind, so the server gets immediate and deferred methods just as from the
    // real handler. The index finds the counterpart at call time; that works because both tables
    // come from WorkHandler::methods() and must list the methods in the same order.
    std::vector<CoreMethod> methods() override {
        std::vector<CoreMethod> forwarded = table_;
        for (std::size_t index = 0; index < forwarded.size(); ++index) {
            auto& method = forwarded[index];
            if (std::holds_alternative<CoreMethod::Immediate>(method.body)) {
                // Captures the index by value, since the reference to the local table entry ends
                // with this function. The captured this requires the forwarding handler to outlive
                // the table.
                method.body = CoreMethod::Immediate{[this, index](const JSONValue& params) {
                    return std::get<CoreMethod::Immediate>(target()->methods()[index].body).call(params);
                }};
            } else {
                // The reply object is handed on, so the real handler answers the request itself.
                method.body = CoreMethod::Deferred{[this, index](JSONValue params, std::shared_ptr<CoreReply> reply) {
                    std::get<CoreMethod::Deferred>(target()->methods()[index].body).call(std::move(params), reply);
                }};
            }
        }
        return forwarded;
    }
    // Like every forwarded call, this needs a target, which SetUp attaches before it sends
    // anything.
    void shutdown() override { target()->shutdown(); }

private:
    // Returns a copy of the shared pointer, so the target stays alive during the call and the lock
    // is not held while the handler runs.
    std::shared_ptr<WorkHandler> target() {
        std::lock_guard guard(lock_);
        return target_;
    }
    std::vector<CoreMethod> table_;
    std::mutex lock_;
    std::shared_ptr<WorkHandler> target_;
};

JSONValue object(std::initializer_list<std::pair<const std::string, JSONValue>> members) {
    return JSONValue(JSONValue::Object(members));
}

// The frame has no id, which makes it a notification in JSON-RPC and not an answer.
JSONValue changed(bool busy, bool recordingActive, bool libraryActive) {
    return object(
        {{"jsonrpc", "2.0"},
         {"method", "work.changed"},
         {"params", object({{"busy", busy}, {"recordingActive", recordingActive}, {"libraryActive", libraryActive}})}});
}

JSONValue result(JSONValue id, JSONValue value) {
    return object({{"jsonrpc", "2.0"}, {"id", std::move(id)}, {"result", std::move(value)}});
}

JSONValue failure(JSONValue id, int code, std::string_view message) {
    return object({{"jsonrpc", "2.0"},
                   {"id", std::move(id)},
                   {"error", object({{"code", code}, {"message", std::string(message)}})}});
}

// Serves both as the params of release and suspendForRecording and as the result of a granted
// lease.
JSONValue lease(std::string_view id) { return object({{"lease", std::string(id)}}); }
JSONValue acquire(std::string_view kind, std::string_view id) {
    return object({{"kind", std::string(kind)}, {"lease", std::string(id)}});
}

// The result of calls with nothing to report, and also params that lack a required member.
const JSONValue empty = JSONValue(JSONValue::Object{});

class WorkHandlerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The order matters: the shell takes its handlers when it is made, the real handler needs
        // the shell's output, and the attachment has to be in place before the first request.
        auto late = std::make_shared<LateWorkHandler>();
        shell = CoreShell::inProcess({late});
        handler = std::make_shared<WorkHandler>(work, *shell->output());
        late->attach(handler);
        // Takes the greeting off the stream, so that the first frame a test reads is caused by the
        // test.
        ASSERT_TRUE(shell->frameText()) << "no hello notification";
    }

    // The next frame, which must be `expected`.
    void expectFrame(const JSONValue& expected) {
        JSONValue frame = shell->frame();
        EXPECT_EQ(frame, expected) << text(frame) << " instead of " << text(expected);
    }
    // Sends a request and expects the frames it causes, in order.
    void expectCall(int id, std::string_view method, std::optional<JSONValue> params,
                    const std::vector<JSONValue>& frames) {
        // A call that changes the state names two frames, the change and then the reply; one that
        // leaves it alone names only the reply.
        shell->request(JSONValue(id), method, std::move(params));
        for (const auto& frame : frames) expectFrame(frame);
    }

    std::shared_ptr<AudioWork> work = std::make_shared<AudioWork>();
    std::shared_ptr<WorkHandler> handler;
    std::unique_ptr<CoreShell> shell;
};

// The refused second acquire sends no change and leaves the first lease in force, as the state
// shows. Releasing that lease ends the busy state.
TEST_F(WorkHandlerTest, AcquireSendsTheChangeBeforeTheReplyAndRefusesAHeldId) {
    expectCall(1, "work.acquire", acquire("generation", "a"), {changed(true, false, false), result(1, lease("a"))});
    expectCall(2, "work.acquire", acquire("generation", "a"), {failure(2, -32602, "Invalid params.")});
    expectCall(3, "work.state", std::nullopt,
               {result(3, object({{"busy", true}, {"recordingActive", false}, {"libraryActive", false}}))});
    expectCall(4, "work.release", lease("a"), {changed(false, false, false), result(4, empty)});
    EXPECT_EQ(work->state(), AudioWork::State{});
}

// Releasing an id that is not held marks it as withdrawn. Two releases still leave one mark: the
// first acquire uses it up and is refused, and the second succeeds.
TEST_F(WorkHandlerTest, ReleaseBeforeAcquireWithdrawsTheRequestOnce) {
    // Nothing was held: no change is sent.
    expectCall(1, "work.release", lease("b"), {result(1, empty)});
    expectCall(2, "work.release", lease("b"), {result(2, empty)});
    expectCall(3, "work.acquire", acquire("generation", "b"), {failure(3, -32000, "This lock request was withdrawn.")});
    EXPECT_EQ(work->state(), AudioWork::State{});
    expectCall(4, "work.acquire", acquire("generation", "b"), {changed(true, false, false), result(4, lease("b"))});
}

TEST_F(WorkHandlerTest, WithdrawnIdsAreRememberedUpTo256) {
    // Releases 257 ids, w0 to w256, one more than are remembered, so the last pushes out the
    // oldest, w0.
    for (int index = 0; index <= 256; ++index) {
        // Appended, not concatenated: GCC 12's release build warns falsely on "w" + text.
        std::string id = std::to_string(index);
        id.insert(id.begin(), 'w');
        expectCall(index, "work.release", lease(id), {result(index, empty)});
    }
    // An id over the bound is not kept, so it pushes nothing out.
    expectCall(299, "work.release", lease(std::string(RememberedKeys::maximumUnits + 1, 'w')), {result(299, empty)});
    expectCall(300, "work.acquire", acquire("generation", "w0"),
               {changed(true, false, false), result(300, lease("w0"))});
    // Had the overlong id been kept, w1 would have been pushed out as well and this acquire would
    // succeed.
    expectCall(301, "work.acquire", acquire("generation", "w1"),
               {failure(301, -32000, "This lock request was withdrawn.")});
}

// Lease ids of 1 MiB are refused by acquire; their release answers as for
// any lease not held and keeps no withdrawn id. Held leases are bounded in
// number, refused past the limit.
TEST_F(WorkHandlerTest, LeasesAreBoundedInNumberAndLength) {
    int id = 0;
    // The heap is measured around the refused calls only, before any lease is really held.
    const std::size_t before = test::liveHeapBytes();
    for (int n = 0; n < 40; ++n) {
        const std::string huge = std::string(1 << 20, 'w') + std::to_string(n);
        ++id;
        expectCall(id, "work.release", lease(huge), {result(id, empty)});
        ++id;
        // Another id, so that a withdrawn id kept by mistake is not taken up here.
        expectCall(id, "work.acquire", acquire("generation", huge + "-held"), {failure(id, -32602, "Invalid params.")});
    }
    const std::size_t after = test::liveHeapBytes();
    // Kept as withdrawn, the ids would hold 40 MiB.
    EXPECT_LT(after > before ? after - before : 0, std::size_t{8} << 20);
    EXPECT_EQ(work->state(), AudioWork::State{});

    // Leaves room for the four digits added below, 1000 for the first lease, so each id has
    // exactly the greatest length accepted. The digits stay four for up to 9000 leases.
    const std::string longest(RememberedKeys::maximumUnits - 4, 'g');
    for (std::size_t n = 0; n < WorkHandler::maximumLeases; ++n) {
        ++id;
        const std::string held = longest + std::to_string(1000 + n);
        std::vector<JSONValue> frames;
        // Only the first lease turns idle into busy; the later ones leave all three flags as they
        // are and send no change.
        if (n == 0) frames.push_back(changed(true, false, false));
        frames.push_back(result(id, lease(held)));
        expectCall(id, "work.acquire", acquire("generation", held), frames);
    }
    ++id;
    expectCall(id, "work.acquire", acquire("generation", "one-more"),
               {failure(id, -32000, WorkHandler::tooManyLeases)});
    ++id;
    // Frees one place, which the id just refused can then take. The other leases keep the state
    // busy, so neither call sends a change.
    expectCall(id, "work.release", lease(longest + "1000"), {result(id, empty)});
    ++id;
    expectCall(id, "work.acquire", acquire("generation", "one-more"), {result(id, lease("one-more"))});
}

// Generation and reprocessing may be held together, but a library lease is refused beside
// generation, and a recording beside reprocessing. Once "r" is released, the recording starts
// although "g" is still held.
TEST_F(WorkHandlerTest, RefusalsCarryTheLeaseMessage) {
    expectCall(1, "work.acquire", acquire("generation", "g"), {changed(true, false, false), result(1, lease("g"))});
    expectCall(2, "work.acquire", acquire("library", "l"), {failure(2, -32000, AudioWork::libraryInUse)});
    expectCall(3, "work.acquire", acquire("reprocessing", "r"), {result(3, lease("r"))});
    expectCall(4, "work.acquire", acquire("recording", "m"), {failure(4, -32000, AudioWork::recordingRefused)});
    // The refused id holds nothing and may be used again.
    expectCall(5, "work.release", lease("r"), {result(5, empty)});
    expectCall(6, "work.acquire", acquire("recording", "m"), {changed(true, true, false), result(6, lease("m"))});
}

TEST_F(WorkHandlerTest, ParamsOutsideTheRecordsAreInvalid) {
    // Kinds are matched by case, "intent" cannot be acquired as a kind, and params must be an
    // object with exactly the expected members: a missing, extra or wrongly typed one is refused,
    // and so is a positional array.
    const std::vector<std::pair<std::string, JSONValue>> cases{
        {"work.acquire", acquire("Generation", "a")},
        {"work.acquire", acquire("intent", "a")},
        {"work.acquire", object({{"kind", "generation"}, {"lease", 1}})},
        {"work.acquire", object({{"kind", "generation"}})},
        {"work.acquire", object({{"kind", "generation"}, {"lease", "a"}, {"extra", true}})},
        {"work.acquire", JSONValue(JSONValue::Array{JSONValue("generation"), JSONValue("a")})},
        {"work.suspendForRecording", object({{"lease", JSONValue()}})},
        {"work.suspendForRecording", empty},
        {"work.release", object({{"lease", JSONValue(JSONValue::Array{})}})},
        {"work.release", empty},
        {"work.state", object({{"x", 1}})},
        {"work.prepareForRecording", object({{"x", 1}})},
    };
    int id = 0;
    for (const auto& [method, params] : cases) {
        ++id;
        shell->request(JSONValue(id), method, params);
        // Only one frame is read per request; an acquire accepted by mistake would show up here as
        // a change.
        JSONValue frame = shell->frame();
        EXPECT_EQ(frame, failure(id, -32602, "Invalid params.")) << method << " " << text(params);
    }
    EXPECT_EQ(work->state(), AudioWork::State{});
}

TEST_F(WorkHandlerTest, PreparationNeedsAnIntentAndReportsFailingHooks) {
    // Preparation is refused until suspendForRecording has taken a lease, which also makes
    // recordingActive true.
    expectCall(1, "work.prepareForRecording", std::nullopt,
               {failure(1, -32000, "Recording preparation needs an active recording request.")});
    expectCall(2, "work.suspendForRecording", lease("i"), {changed(true, true, false), result(2, lease("i"))});
    expectCall(3, "work.prepareForRecording", std::nullopt, {result(3, empty)});
    expectCall(4, "work.suspendForRecording", lease("i"), {failure(4, -32602, "Invalid params.")});

    // The hook's own message does not reach the client; the reply carries the fixed
    // audioStillSaving text.
    auto stop = work->onPrepareForRecording([] { throw std::runtime_error("encoder still flushing"); });
    expectCall(5, "work.prepareForRecording", std::nullopt, {failure(5, -32000, AudioWork::audioStillSaving)});
    stop();
    // The failed preparation did not end the recording request: lease "i" is still held and keeps
    // reprocessing out.
    expectCall(6, "work.acquire", acquire("reprocessing", "r"), {failure(6, -32000, AudioWork::recordingStarting)});
}

TEST_F(WorkHandlerTest, ChangesMadeElsewhereAreSentToo) {
    // Taken without a request, so the change arrives alone, with no reply after it.
    auto library = work->acquire(Kind::library);
    expectFrame(changed(true, false, true));
    library.release();
    expectFrame(changed(false, false, false));
}

TEST_F(WorkHandlerTest, ShutdownFreesTheShellsLeasesWithoutFurtherChanges) {
    expectCall(1, "work.acquire", acquire("generation", "a"), {changed(true, false, false), result(1, lease("a"))});
    expectCall(2, "work.suspendForRecording", lease("i"), {changed(true, true, false), result(2, lease("i"))});
    // Makes sure there is something to free, or the empty state after shutdown would prove
    // nothing.
    ASSERT_TRUE(work->busy());
    // The end of input makes the server shut its handlers down, and the leases taken through the
    // shell must then be gone.
    shell->closeInput();
    EXPECT_EQ(shell->wait(), 0);
    EXPECT_EQ(work->state(), AudioWork::State{});
    // Only the server's own frames may follow; no "work.changed".
    while (auto frame = shell->frameText(std::chrono::milliseconds(2000))) {
        EXPECT_EQ(frame->find("work.changed"), std::string::npos) << *frame;
    }
}

}  // namespace
}  // namespace orvane
