/*
 * Runs the gateway's methods in-process against real library, revision and journal handlers
 * working on temporary folders. A call goes from `Rig::call` into the gateway, and what the
 * gateway asks for passes through `TestCalls`, then `Scripted`, then the table of real handlers. A
 * test can therefore replace single answers by setting a script and leave the rest real. Replies
 * and notifications land in one list under one lock, so their order can be checked.
 */
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "CoreDomain/Calls/CoreLocalCalls.hpp"
#include "CoreDomain/Server/CoreOutput.hpp"
#include "CoreDomain/Journals/JournalsHandler.hpp"
#include "CoreDomain/Library/MeetingLibraryHandler.hpp"
#include "CoreDomain/Transcripts/TranscriptRevisionsHandler.hpp"
#include "CoreDomain/UI/AssistantWindowRig.hpp"
#include "CoreDomain/UI/UIGatewayHandler.hpp"
#include "CoreDomain/Work/AudioWork.hpp"
#include "CoreJS/MutexLock.hpp"
#include "CorePlatform/Files/PosixCoreFileSystem.hpp"
#include "support/TempFiles.hpp"

// The gateway of the meeting page's families over the real library handlers.
namespace orvane::ui_page_test {

using ui_test::Gate;
using ui_test::TestCalls;

// The clock's starting value; a test moves time by storing another value in `Rig::clock`.
constexpr std::int64_t kNow = 1'700'000'000'000;
constexpr const char* kMeeting = "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d";
constexpr const char* kSummary = "9f8e7d6c-5b4a-4c3d-8e2f-1a0b9c8d7e6f";
inline const std::string kDigest(64, 'a');
// This and the next two are the gateway's own messages, taken from its constants so that a change
// of wording reaches the tests by itself.
inline const std::string kGone = UIGatewayHandler::libraryGone;
inline const std::string kGeneric = UIGatewayHandler::libraryFailure;
inline const std::string kInvalid = UIGatewayHandler::invalidLibraryRequest;

// Answers a call through `script` when it gives an answer (or throws), else
// through the real handlers.
struct Scripted final : CoreLocalCalling {
    std::shared_ptr<CoreLocalCalling> real;
    // May be left empty, and then every call goes to `real`. Returning `std::nullopt` passes one
    // call on; an exception leaves `call` as that call's failure.
    std::function<std::optional<JSValue>(std::string_view method, const JSValue& params)> script;
    JSValue call(std::string_view method, JSValue params, double timeout) override {
        if (script) {
            if (std::optional<JSValue> answer = script(method, params)) return *answer;
        }
        // The params are moved only here, after the script has read them by reference, so the real
        // handler gets them unchanged. `real` must be set by then.
        return real->call(method, std::move(params), timeout);
    }
};

// The gateway over the real library and revision handlers behind the
// call-table wrapper, with an open library in a temporary folder. Every
// notification the gateway sends is recorded in order with the replies.
struct Rig {
    test::TempFolder folder{"orvane-ui-meetings"};
    test::TempFolder profile{"orvane-ui-profile"};
    // Gives `output` a descriptor that swallows what is written; tests see notifications through
    // the observer instead. It must be declared before `output`, which is built from it.
    int sink = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    CoreOutput output{sink};
    std::shared_ptr<PosixCoreFileSystem> files = std::make_shared<PosixCoreFileSystem>();
    std::shared_ptr<AudioWork> work = std::make_shared<AudioWork>();
    // Shared with the lambdas that read it, not reached through `this`, so a handler that outlives
    // the rig can still ask for the time. `ids` is held the same way.
    std::shared_ptr<std::atomic<std::int64_t>> clock = std::make_shared<std::atomic<std::int64_t>>(kNow);
    std::shared_ptr<std::atomic<int>> ids = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<TranscriptRevisionsHandler> revisions;
    std::shared_ptr<MeetingLibraryHandler> library;
    std::shared_ptr<JournalsHandler> journalsHandler;
    std::shared_ptr<CoreLocalCalls> local;
    std::shared_ptr<Scripted> scripted = std::make_shared<Scripted>();
    std::shared_ptr<TestCalls> calls;
    std::shared_ptr<UIGatewayHandler> gateway;
    std::mutex eventsLock;
    std::vector<std::string> events;
    std::optional<CoreOutput::Cancel> watching;
    std::string root = folder.path().string();

    Rig() {
        const auto now = [clock = clock] { return clock->load(); };
        // Counts up before use, so the first id is "id-1". These are not UUIDs.
        const auto makeID = [ids = ids] { return "id-" + std::to_string(++*ids); };
        revisions = std::make_shared<TranscriptRevisionsHandler>(files, now, makeID);
        library = std::make_shared<MeetingLibraryHandler>(files, revisions, now, "/home/ana", makeID);
        gateway = UIGatewayHandler::make(work, &output, std::nullopt, false, makeID, 2.0, now,
                                         [] { return std::string("UTC"); });
        journalsHandler = std::make_shared<JournalsHandler>(profile.path().string(), files, now);
        local = std::make_shared<CoreLocalCalls>(
            std::vector<std::shared_ptr<CoreDomainHandler>>{revisions, library, journalsHandler}, &output);
        // The chain is joined from the inside out: the real table is in place before the gateway
        // is connected and can make a call.
        scripted->real = local;
        calls = std::make_shared<TestCalls>(scripted);
        gateway->connect(calls);
        // Keeps the notification's method name only, not its params. The observer writes through
        // `this`, so it is cancelled in the destructor while the list still exists.
        watching = output.observe([this](const CoreNotification& notification) {
            std::lock_guard guard(eventsLock);
            events.push_back(notification.method);
        });
        open(root);
    }
    // Order matters: calls are released before the gateway shuts down, the observer goes once the
    // gateway has stopped, and the descriptor is closed last because `output` writes to it.
    ~Rig() {
        calls->releaseAll();
        gateway->shutdown();
        if (watching) (*watching)();
        gateway.reset();
        ::close(sink);
    }

    // `std::nullopt` leaves the gateway without an open library; a path switches it to another
    // one. The lock is the gateway's own, so this can run beside its calls.
    void open(std::optional<std::string> path) {
        MutexLock guard(gateway->lock);
        gateway->root = std::move(path);
    }

    // The method's answer, or what it failed with.
    JSValue call(const std::string& name, const JSValue& params) {
        for (CoreMethod& entry : gateway->methods()) {
            if (entry.name != name) continue;
            // Shared with the reply's callback, which keeps the promise alive however late it is
            // run.
            auto done = std::make_shared<std::promise<CoreReply::Outcome>>();
            auto reply = std::make_shared<CoreReply>([this, done, name](CoreReply::Outcome outcome) {
                {
                    std::lock_guard guard(eventsLock);
                    // Recorded before the promise is set, so "reply " and the name are already in
                    // the list when `call` returns.
                    events.push_back("reply " + name);
                }
                done->set_value(std::move(outcome));
            });
            // Works for methods with an `Ordered` body only; for another kind `std::get` throws
            // `std::bad_variant_access`.
            std::get<CoreMethod::Ordered>(entry.body).call(params, reply);
            // Waits without a time limit, so a method that never replies hangs the test. A call
            // meant to be held back has to be made from another thread.
            CoreReply::Outcome outcome = done->get_future().get();
            if (auto* error = std::get_if<CoreFailure>(&outcome)) error->raise();
            return *std::get<CoreMethodResult>(outcome).ordered;
        }
        throw std::logic_error("no method " + name);
    }
    // The message the call failed with, or "ok".
    std::string refusal(const std::string& name, const JSValue& params) {
        return ui_test::refusal([&] { call(name, params); }).first;
    }
};

// `inner` is JSON text, not a string value: `{"limit":2}` becomes `{"request":{"limit":2}}`, and
// plain `7` becomes `{"request":7}`.
inline JSValue request(const std::string& inner) { return JSValue::parse(R"({"request":)" + inner + "}"); }
inline JSValue json(std::string_view text) { return JSValue::parse(text); }

}  // namespace orvane::ui_page_test
