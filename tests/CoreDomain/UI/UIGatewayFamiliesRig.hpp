/*
 * Builds a gateway whose outside world is under the test's control. A call made with ui() enters
 * through a table that holds the gateway alone; the gateway then calls on through TestCalls into a
 * second table with the core's handlers. Its questions to the shell leave as notifications on the
 * output, where an observer hands them to the test shell, and the answers return through the
 * gateway's channel. Answers are therefore set before the call that needs them. Teardown ends
 * waiting calls first, then the observer and the shell's threads, and lets go of the gateway after
 * those.
 */
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "AssistantWindowRig.hpp"
#include "CoreDomain/Server/CoreDomainHandler.hpp"
#include "CoreDomain/Calls/CoreLocalCalls.hpp"
#include "CoreDomain/Server/CoreOutput.hpp"
#include "CoreDomain/Library/MeetingLibraryHandler.hpp"
#include "CoreDomain/Setup/AppearanceHandler.hpp"
#include "CoreDomain/Setup/SetupHandler.hpp"
#include "CoreDomain/Transcripts/TranscriptRevisionsHandler.hpp"
#include "CoreDomain/UI/UIGatewayHandler.hpp"
#include "CoreDomain/Work/AudioWork.hpp"
#include "CoreJS/MutexLock.hpp"
#include "CoreProtocol/WireTypes.hpp"

// The gateway over a real in-process core for the setup, export and storage
// families: the setup, appearance and library handlers behind the call-table
// wrapper, a stand-in for the export and import methods (no exchange handler
// is part of this core yet), and the test shell answering the gateway's
// "shell.request" notifications through its channel.
namespace orvane::ui_test {

inline JSValue parse(const char* text) { return JSValue::parse(text); }

// "export.snapshot", "export.save" and "import.meeting", answered by the
// test's functions; every call is counted.
class ExchangeDouble final : public CoreDomainHandler {
public:
    using Body = std::function<JSValue(const JSValue& params)>;

    std::string domain() const override { return "export"; }
    // Every entry captures this object and its own copy of the name, so the table must not be used
    // after the double is gone.
    std::vector<CoreMethod> methods() override {
        std::vector<CoreMethod> table;
        for (const char* name : {"export.snapshot", "export.save", "import.meeting"}) {
            table.emplace_back(name, true, [this, name = std::string(name)](const JSONValue& params) {
                // The function is copied out under the lock and run after it, so a body may block,
                // or call on() and count(), without a deadlock.
                Body body;
                {
                    std::lock_guard guard(lock_);
                    // Counted before the check for a body, so a call that fails for want of an
                    // answer counts as well.
                    ++counts_[name];
                    body = bodies_[name];
                }
                if (!body) throw CoreRPCFailure("No answer set for " + name + ".", -32000);
                return CoreMethodResult(body(wireOrdered(params)));
            });
        }
        return table;
    }
    void shutdown() override {}

    // Replaces an earlier answer for the method; a call already running finishes with the copy it
    // took.
    void on(const std::string& method, Body body) {
        std::lock_guard guard(lock_);
        bodies_[method] = std::move(body);
    }
    // A method that was not called yet gives 0, because the map adds a zero entry on first sight.
    int count(const std::string& method) {
        std::lock_guard guard(lock_);
        return counts_[method];
    }

private:
    // Guards both maps, since the methods may run on other threads than the test's.
    std::mutex lock_;
    std::map<std::string, Body> bodies_;
    std::map<std::string, int> counts_;
};

struct FamiliesOptions {
    double shellTimeout = 0.5;
    // False builds the gateway without a profile folder; the setup and appearance handlers get
    // theirs either way.
    bool profile = true;
};

class FamiliesRig {
public:
    // Declared first because the three paths below are built from it, and members are initialised
    // in the order of their declaration.
    test::TempFolder base{"orvane-ui-families"};
    const std::string profile = (base / "profile").string();
    const std::string root = (base / "library").string();
    const std::string home = (base / "home").string();
    int sink = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    CoreOutput output{sink};
    std::shared_ptr<AudioWork> work = std::make_shared<AudioWork>();
    std::shared_ptr<PosixCoreFileSystem> files = std::make_shared<PosixCoreFileSystem>();
    std::shared_ptr<ExchangeDouble> exchange = std::make_shared<ExchangeDouble>();
    std::shared_ptr<CoreLocalCalls> local;
    std::shared_ptr<TestCalls> calls;
    std::shared_ptr<UIGatewayHandler> gateway;
    // After the gateway, so its answering threads end before the gateway goes.
    TestShell shell;
    std::shared_ptr<CoreLocalCalls> renderer;
    std::optional<CoreOutput::Cancel> stopShell;

    explicit FamiliesRig(FamiliesOptions options = {}) {
        // The folders exist before any handler is given its path.
        for (const auto& folder : {profile, root, home}) fs::create_directories(folder);
        // The gateway's home folder is the process's.
        ::setenv("HOME", home.c_str(), 1);
        const auto now = [] { return kNow; };
        // Shared, so that every copy of makeID draws from one sequence.
        auto ids = std::make_shared<std::atomic<int>>(0);
        // The large base keeps the last group at twelve digits: the first id ends in 100000000001,
        // so each id has the shape of a UUID.
        const auto makeID = [ids] { return "00000000-0000-4000-8000-" + std::to_string(100000000000 + ++*ids); };
        auto revisions = std::make_shared<TranscriptRevisionsHandler>(files, now, makeID);
        auto library = std::make_shared<MeetingLibraryHandler>(files, revisions, now, home, makeID);
        local = std::make_shared<CoreLocalCalls>(
            std::vector<std::shared_ptr<CoreDomainHandler>>{std::make_shared<SetupHandler>(profile, files, now),
                                                            std::make_shared<AppearanceHandler>(profile, files),
                                                            revisions, library, exchange},
            &output);
        // The entry starts onboarding once per process.
        local->call("onboarding.initialize", JSValue::obj({{"returningProfile", JSValue(false)}}), 30);
        calls = std::make_shared<TestCalls>(local);
        gateway =
            UIGatewayHandler::make(work, &output, options.profile ? std::optional<std::string>(profile) : std::nullopt,
                                   false, makeID, options.shellTimeout, now, [] { return std::string("UTC"); });
        gateway->connect(calls);
        // Holds the gateway and nothing else, so a test cannot reach a core method by going round
        // the gateway.
        renderer = std::make_shared<CoreLocalCalls>(std::vector<std::shared_ptr<CoreDomainHandler>>{gateway}, &output);
        shell.respond = [channel = gateway->shell](std::string_view id, const JSValue* result, const JSValue* error) {
            channel->deliver(id, result, error);
        };
        // The observer captures this rig, which is why the destructor has to cancel it.
        stopShell = output.observe([this](const CoreNotification& notification) {
            if (notification.method == "shell.request") shell.request(wireOrdered(notification.params));
        });
        // The starting answer lets recording access checks pass; a test that needs another one
        // sets it over this.
        answerAccess(JSValue::parse(R"({"supported":true,"microphone":"granted"})"));
    }

    ~FamiliesRig() {
        // Every waiting call ends before the core goes.
        gateway->shutdown();
        // Calls that a test still holds at a gate are let go, or their threads would keep waiting.
        calls->releaseAll();
        (*stopShell)();
        // Joined after the observer is cancelled, so that no new request arrives during the join.
        shell.joinAll();
        // The renderer's table shares ownership of the gateway, so it goes first and the next
        // reset can give up the rig's own hold.
        renderer.reset();
        gateway.reset();
        ::close(sink);
    }

    // A renderer call through the gateway's table; null params are absent ones.
    JSValue ui(const std::string& method, const JSValue& params = JSValue()) {
        return renderer->call(method, params, 60);
    }
    std::pair<std::string, int> refused(const std::string& method, const JSValue& params = JSValue()) {
        return refusal([&] { ui(method, params); });
    }

    // Sets the root directly under the gateway's lock, without the work of a session open; an
    // empty optional means no library is open.
    void openLibrary(std::optional<std::string> folder) {
        MutexLock guard(gateway->lock);
        gateway->root = std::move(folder);
    }
    void answerAccess(const JSValue& access) { shell.reply("recordingAccess", {access, std::nullopt, false}); }
    void answer(const std::string& method, const JSValue& value) { shell.reply(method, {value, std::nullopt, false}); }
    void fail(const std::string& method, const std::string& message) {
        shell.reply(method, {std::nullopt, message, false});
    }
    // Leaves the request without result or error, so the gateway's wait runs into its
    // shellTimeout.
    void silent(const std::string& method) { shell.reply(method, {std::nullopt, std::nullopt, true}); }
    // Answers the last shell request, which the test made wait.
    void deliver(const JSValue& result) { gateway->shell->deliver(shell.lastId(), &result, nullptr); }
    std::size_t asked(const std::string& method) { return shell.params(method).size(); }
    // Shell methods asked so far, without the access checks.
    std::vector<std::string> dialogs() {
        std::vector<std::string> names;
        for (auto& name : shell.methods())
            if (name != "recordingAccess") names.push_back(name);
        return names;
    }
};

}  // namespace orvane::ui_test
