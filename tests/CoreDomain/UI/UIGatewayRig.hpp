#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CoreDomain/CoreLocalCalls.hpp"
#include "CoreDomain/CoreOutput.hpp"
#include "CoreDomain/Library/MeetingLibraryHandler.hpp"
#include "CoreDomain/Transcripts/TranscriptRevisionsHandler.hpp"
#include "CoreDomain/UI/UIGatewayHandler.hpp"
#include "CoreDomain/Work/AudioWork.hpp"
#include "CorePlatform/Files/PosixCoreFileSystem.hpp"
#include "support/CoreShell.hpp"
#include "support/TempFiles.hpp"
#include "CoreDomain/UI/AssistantWindowRig.hpp"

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

    void build(CoreOutput* output, GatewayOptions options = {}) {
        const auto now = [clock = clock] { return clock->load(); };
        const auto makeID = [ids = ids] { return "id-" + std::to_string(++*ids); };
        revisions = std::make_shared<TranscriptRevisionsHandler>(files, now, makeID);
        library = std::make_shared<MeetingLibraryHandler>(files, revisions, now, "/home/ana", makeID);
        gateway = UIGatewayHandler::make(work, output, std::optional<std::string>("/profile"), options.calendarTiming,
                                         makeID, options.shellTimeout, now, [] { return std::string("UTC"); });
        local = std::make_shared<CoreLocalCalls>(std::vector<std::shared_ptr<CoreDomainHandler>>{revisions, library},
                                                 output);
        calls = std::make_shared<TestCalls>(local);
        if (options.connect) gateway->connect(calls);
    }

    std::vector<std::shared_ptr<CoreDomainHandler>> handlers() const { return {gateway, revisions, library}; }

    void stop() {
        if (calls) calls->releaseAll();
        if (gateway) gateway->shutdown();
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

}  // namespace orvane::ui_gateway_test
