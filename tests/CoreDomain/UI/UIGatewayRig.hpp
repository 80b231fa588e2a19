#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <stdexcept>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CoreDomain/Calls/CoreLocalCalls.hpp"
#include "CoreDomain/Server/CoreOutput.hpp"
#include "CoreDomain/Library/MeetingLibraryHandler.hpp"
#include "CoreDomain/Transcripts/TranscriptRevisionsHandler.hpp"
#include "CoreDomain/UI/UIGatewayHandler.hpp"
#include "CoreDomain/Work/AudioWork.hpp"
#include "CorePlatform/Files/PosixCoreFileSystem.hpp"
#include "support/CoreShell.hpp"
#include "support/TestHandlers.hpp"
#include "support/TempFiles.hpp"
#include "CoreDomain/UI/AssistantWindowRig.hpp"
#include "support/BuildPaths.hpp"

// The gateway over a real in-process core: the library and transcript
// revision handlers behind a call table, wrapped by the call-table test
// wrapper that can hold, fail or replace one method's calls and logs them.
namespace orvane::ui_gateway_test {

using ui_test::Gate;
using ui_test::TestCalls;

constexpr std::int64_t kNow = 1'700'000'000'000;

struct GatewayOptions {
    bool calendarTiming = false;
    double shellTimeout = 2.0;
    bool connect = true;
    // Adds the calendar handler over the calendar double, for the window.
    bool calendar = false;
    // How the library settles the folders its listings leave for later.
    std::optional<MeetingLibraryHandler::Settling> settling = std::nullopt;
};

// The handlers every gateway test calls through; `output` is where their
// notifications go.
struct CoreParts {
    std::shared_ptr<PosixCoreFileSystem> files = std::make_shared<PosixCoreFileSystem>();
    std::shared_ptr<AudioWork> work = std::make_shared<AudioWork>();
    std::shared_ptr<std::atomic<std::int64_t>> clock = std::make_shared<std::atomic<std::int64_t>>(kNow);
    std::shared_ptr<std::atomic<int>> ids = std::make_shared<std::atomic<int>>(0);
    std::shared_ptr<TranscriptRevisionsHandler> revisions;
    std::shared_ptr<MeetingLibraryHandler> library;
    std::shared_ptr<CoreLocalCalls> local;
    std::shared_ptr<TestCalls> calls;
    std::shared_ptr<UIGatewayHandler> gateway;
    std::unique_ptr<test::TempFolder> calendarFolder;
    std::shared_ptr<CalendarHandler> calendar;

    void build(CoreOutput* output, GatewayOptions options = {}) {
        const auto now = [clock = clock] { return clock->load(); };
        const auto makeID = [ids = ids] { return "id-" + std::to_string(++*ids); };
        revisions = std::make_shared<TranscriptRevisionsHandler>(files, now, makeID);
        library =
            options.settling
                ? std::make_shared<MeetingLibraryHandler>(files, revisions, now, "/home/ana", makeID, *options.settling)
                : std::make_shared<MeetingLibraryHandler>(files, revisions, now, "/home/ana", makeID);
        gateway = UIGatewayHandler::make(work, output, std::optional<std::string>("/profile"), options.calendarTiming,
                                         makeID, options.shellTimeout, now, [] { return std::string("UTC"); });
        // As the core's entry wires the two.
        gateway->setLibraryTurn(
            [weak = std::weak_ptr<MeetingLibraryHandler>(library)](const std::string& root, bool open) {
                if (const auto handler = weak.lock())
                    open ? handler->libraryOpened(root) : handler->libraryClosed(root);
            });
        std::vector<std::shared_ptr<CoreDomainHandler>> handlers{revisions, library};
        if (options.calendar && output != nullptr) {
            calendarFolder = std::make_unique<test::TempFolder>("orvane-gw-calendar");
            const auto scenario = calendarFolder->path() / "calendar.json";
            std::ofstream(scenario) << R"({"calendars":[{"id":"work","title":"Work"}],"events":[]})";
            CalendarHandler::Options handlerOptions;
            handlerOptions.timers = false;
            handlerOptions.now = now;
            handlerOptions.assistant.schedule = [](std::function<void()>,
                                                   std::int64_t) -> MeetingAssistantService::Cancel { return [] {}; };
            auto companion = std::make_shared<EventKitCalendar>(
                test::builtPath(ORVANE_CALENDAR_DOUBLE), std::make_shared<PosixProcessRunner>(),
                std::map<std::string, std::string>{{"ORVANE_CALENDAR_SCENARIO", scenario.string()}});
            calendar =
                std::make_shared<CalendarHandler>(CalendarEnvironment{calendarFolder->path().string(), companion, now},
                                                  files, *output, std::move(handlerOptions));
            handlers.push_back(calendar);
        }
        local = std::make_shared<CoreLocalCalls>(handlers, output);
        if (calendar) calendar->connect(local);
        calls = std::make_shared<TestCalls>(local);
        // The window reads the recording sources through handlers this core
        // does not have; a fixed reading keeps its checks steady.
        calls->answer("assistant.recordingSetup",
                      JSValue::parse(R"({"captureMode":"all-system","microphoneLabel":null,"ready":false})"));
        if (options.connect) gateway->connect(calls);
    }

    std::vector<std::shared_ptr<CoreDomainHandler>> handlers() const {
        std::vector<std::shared_ptr<CoreDomainHandler>> list{gateway, revisions, library};
        if (calendar) list.push_back(calendar);
        return list;
    }

    void stop() {
        if (calls) calls->releaseAll();
        if (gateway) {
            // The window's checks end before the handlers they call.
            gateway->assistant->setup().refresh()->wait();
            gateway->assistant->processing().refresh()->wait();
            gateway->shutdown();
        }
        if (calendar) calendar->shutdown();
    }
};

// The gateway called directly, its output on /dev/null.
class GatewayRig {
public:
    int sink = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    CoreOutput output{sink};
    CoreParts core;
    std::shared_ptr<UIGatewayHandler>& gateway = core.gateway;
    std::shared_ptr<TestCalls>& calls = core.calls;

    explicit GatewayRig(GatewayOptions options = {}) { core.build(&output, options); }
    ~GatewayRig() {
        core.stop();
        core.gateway.reset();
        ::close(sink);
    }
};

// The server's frames, read in order; frames a test does not look for are
// kept for later checks.
class WireRig {
public:
    CoreParts core;
    std::unique_ptr<testing::CoreShell> shell;
    int id = 0;

    explicit WireRig(GatewayOptions options = {}, CoreHelloIdentity identity = CoreHelloIdentity::development) {
        testing::CoreShell::Options serverOptions;
        serverOptions.identity = identity;
        shell = testing::CoreShell::inProcessWith(
            [&](CoreOutput& output) {
                core.build(&output, options);
                auto handlers = core.handlers();
                handlers.push_back(probe(output));
                return handlers;
            },
            serverOptions);
        shell->frame();  // "hello"
    }
    ~WireRig() {
        core.stop();
        shell.reset();
    }

    // A handler whose "probe.emit" {method, params} sends that notification
    // through the output, the way an area announces a change.
    static std::shared_ptr<CoreDomainHandler> probe(CoreOutput& output) {
        CoreOutput* out = &output;
        return std::make_shared<testing::TestHandler>(
            "probe", std::vector<CoreMethod>{CoreMethod("probe.emit", true, [out](const JSONValue& params) {
                out->send(CoreNotification{*params["method"]->string(), *params["params"]});
                return CoreMethodResult(JSONValue(JSONValue::Object{}));
            })});
    }

    int request(std::string_view method, const std::optional<JSONValue>& params = std::nullopt) {
        shell->request(JSONValue(++id), method, params);
        return id;
    }
    // The text of frames until the reply to `replyId`, which is last. Replies
    // to other calls met on the way are kept for their own turn.
    std::vector<std::string> through(int replyId) {
        if (auto kept = replies_.find(replyId); kept != replies_.end()) {
            std::vector<std::string> frames{kept->second};
            replies_.erase(kept);
            return frames;
        }
        std::vector<std::string> frames;
        while (true) {
            const auto text = shell->frameText();
            if (!text) throw std::runtime_error("no reply to " + std::to_string(replyId));
            const JSONValue frame = JSONValue::parse(*text);
            const JSONValue* found = frame["id"];
            if (found != nullptr && found->number() && *found->number() != replyId) {
                replies_[static_cast<int>(*found->number())] = *text;
                continue;
            }
            frames.push_back(*text);
            if (found != nullptr) return frames;
        }
    }
    std::string reply(int replyId) { return through(replyId).back(); }
    std::string call(std::string_view method, const std::optional<JSONValue>& params = std::nullopt) {
        return reply(request(method, params));
    }
    // The frames an emitted notification causes, its own and the reply included.
    std::vector<std::string> emit(const std::string& method, const JSONValue& params) {
        return through(request("probe.emit", JSONValue(JSONValue::Object{{"method", method}, {"params", params}})));
    }

private:
    std::map<int, std::string> replies_;
};

}  // namespace orvane::ui_gateway_test
