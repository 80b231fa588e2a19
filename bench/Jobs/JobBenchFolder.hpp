/*
 * Builds on disk the large job library that the job benchmarks share. The constructor opens a
 * store on a temporary folder, takes the lease under the folder lock and then puts the whole job
 * file in place as one text, without going through the store's own updates. Callers then work on
 * the store directly or hand it to a runtime.
 */
#pragma once

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "CoreDomain/Shared/CoreIdentifier.hpp"
#include "CoreDomain/Jobs/AnalysisJobStore.hpp"
#include "CoreDomain/Jobs/JobFixtures.hpp"
#include "CorePlatform/Files/PosixCoreFileSystem.hpp"
#include "CorePlatform/Processes/PlatformProcess.hpp"
#include "support/SettingsFiles.hpp"
#include "support/TempFiles.hpp"

namespace orvane::bench {

namespace fs = std::filesystem;

// A library whose "jobs.json" holds 5,000 finished jobs and 5,000 finished
// title jobs (about 7.5 MB of the 8 MiB limit). The lease stays taken unless
// the caller gives it back.
struct JobBenchFolder {
    // Order matters here: folder and files exist before the store is built on them, and they
    // outlast this struct's share in it.
    test::TempFolder folder{"orvane-jobs-bench"};
    PosixCoreFileSystem files;
    std::shared_ptr<AnalysisJobStore> store;
    // Callers increment this before each update, so the first one is stamped with 21 and no two
    // write the same time.
    int clock = 20;

    explicit JobBenchFolder(bool keepLease = true) {
        fs::create_directories(folder.path() / "library");
        store = std::make_shared<AnalysisJobStore>(
            (folder.path() / "settings").string(), (folder.path() / "library").string(), files,
            AnalysisJobProcesses{PlatformProcess::currentID(), PlatformProcess::isRunning}, makeUUID,
            [] { return std::string("2026-01-01T00:00:00.000Z"); });
        // Held to the end of the constructor, so lease, file and optional release form one step
        // under the lock.
        std::lock_guard guard(store->folder().lock);
        store->folder().acquireLease();
        JSValue::Array jobs, titles;
        for (unsigned n = 1; n <= 5000; ++n) {
            // Two tasks completed and two failed, so that the file stays below the limit.
            JSValue job = test::with(test::job(n), "libraryId", JSValue(store->folder().libraryId()));
            JSObject tasks = *job["tasks"]->object();
            for (const char* kind : {"chapters", "speakers"}) tasks.set(kind, test::task(kind, "failed"));
            jobs.push_back(test::with(job, "tasks", JSValue(std::move(tasks))));
            titles.push_back(test::titleJob(n, "applied"));
        }
        const std::string text = JSValue(JSObject{{"schemaVersion", JSValue(1)},
                                                  {"libraryId", JSValue(store->folder().libraryId())},
                                                  {"jobs", JSValue(std::move(jobs))},
                                                  {"titleJobs", JSValue(std::move(titles))}})
                                     .compact() +
                                 "\n";
        test::putSettingsFile(store->path(), text);
        fs::permissions(store->path(), fs::perms::owner_read | fs::perms::owner_write);
        // Passing false suits callers whose runtimes take the lease themselves.
        if (!keepLease) store->folder().releaseLease();
    }
};

}  // namespace orvane::bench
