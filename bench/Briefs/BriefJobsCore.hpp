#pragma once

// A library with a settings folder, its brief job store in this process, and
// the real core over its pipes with the library's brief queue open.

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "CoreDomain/Briefs/BriefJobStore.hpp"
#include "CoreDomain/Shared/CoreIdentifier.hpp"
#include "CoreJS/JSValue.hpp"
#include "CorePlatform/Files/PosixCoreFileSystem.hpp"
#include "CorePlatform/Processes/PlatformProcess.hpp"
#include "support/CoreShell.hpp"
#include "support/SettingsFiles.hpp"
#include "support/TempFiles.hpp"
#include "support/BuildPaths.hpp"

namespace orvane::bench {

class BriefJobsCore {
public:
    test::TempFolder folder{"orvane-brief-jobs-bench"};
    std::filesystem::path library = folder.path() / "library";
    std::filesystem::path settings = folder.path() / "settings";
    PosixCoreFileSystem files;
    std::unique_ptr<BriefJobStore> store;
    std::unique_ptr<testing::CoreShell> core;

    BriefJobsCore() {
        std::filesystem::create_directories(library);
        std::filesystem::create_directories(folder.path() / "profile");
        std::filesystem::create_directories(settings);
        std::filesystem::permissions(settings, std::filesystem::perms::owner_all);
        store = std::make_unique<BriefJobStore>(
            settings.string(), library.string(), files,
            AnalysisJobProcesses{PlatformProcess::currentID(), PlatformProcess::isRunning}, makeUUID);
        store->folder().ensureDirectories();
    }

    ~BriefJobsCore() {
        if (!core) return;
        core->closeInput();
        core->wait();
    }

    // Params of the library's root followed by `members` (",..." or nothing).
    std::string params(const std::string& members = "") const {
        std::string out = R"({"root":)";
        out += JSValue(library.string()).compact();
        out += members;
        out.push_back('}');
        return out;
    }

    // The job file as the store writes it.
    void writeJobs(JSValue::Array jobs) {
        test::putSettingsFile(store->path(), JSValue(JSObject{{"schemaVersion", JSValue(1)},
                                                              {"libraryId", JSValue(store->folder().libraryId())},
                                                              {"jobs", JSValue(std::move(jobs))}})
                                                     .compact() +
                                                 "\n");
        std::filesystem::permissions(store->path(),
                                     std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    }

    // Starts the core and opens and initialises the library's brief queue.
    void start() {
        core = testing::CoreShell::process(
            test::builtPath(ORVANE_CORE),
            {"--profile", (folder.path() / "profile").string(), "--identity", "development"});
        core->frameText();  // hello
        const std::string root = JSValue(library.string()).compact();
        call("briefJobs.open",
             params(R"(,"settingsDirectory":)" + JSValue(settings.string()).compact() +
                    R"(,"audio":{"store":"library","root":)" + root + R"(},"cloudProvidersEnabled":false)"));
        call("briefJobs.initialize", params());
    }

    // Sends a request without waiting; its id.
    int send(const std::string& method, const std::string& params) {
        core->send(R"({"jsonrpc":"2.0","id":)" + std::to_string(++lastId_) + R"(,"method":")" + method +
                   R"(","params":)" + params + "}");
        return lastId_;
    }

    // The frame answering request `id`; notifications and other replies are
    // skipped. Empty when none came in time.
    std::string reply(int id, std::chrono::seconds limit = std::chrono::seconds(60)) {
        for (;;) {
            std::string frame = core->frameText(limit).value_or("");
            if (frame.empty() || answers(frame, id)) return frame;
        }
    }

    // Reads frames until each of `ids` was answered, in any order; false when
    // one was not in time.
    bool replies(std::vector<int> ids, std::chrono::seconds limit = std::chrono::seconds(60)) {
        while (!ids.empty()) {
            const std::string frame = core->frameText(limit).value_or("");
            if (frame.empty()) return false;
            std::erase_if(ids, [&](int id) { return answers(frame, id); });
        }
        return true;
    }

    std::string call(const std::string& method, const std::string& params) { return reply(send(method, params)); }

private:
    // A reply names its id at the head of the frame.
    static bool answers(std::string_view frame, int id) {
        return frame.substr(0, 64).find(R"("id":)" + std::to_string(id) + ",") != std::string_view::npos;
    }

    int lastId_ = 0;
};

}  // namespace orvane::bench
