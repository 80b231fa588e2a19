#pragma once

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "CoreDomain/Analysis/AnalysisEnvironment.hpp"
#include "CorePlatform/Files/PosixCoreFileSystem.hpp"
#include "CorePlatform/Processes/PosixProcessRunner.hpp"
#include "support/TempFiles.hpp"
#include "support/BuildPaths.hpp"

namespace orvane::analysis_fixtures {

// A fixture folder with the analysis double copied under the four companion
// names; each reads its scenario from "<its path>.json". A call whose action
// says "held": true waits until release() or the fixture's end.
class Companions {
public:
    Companions() {
        for (const char* feature : {"categories", "topics", "chapters", "titles"}) {
            const std::filesystem::path path = folder_ / ("orvane-meeting-" + std::string(feature));
            std::filesystem::copy_file(test::builtPath(ORVANE_ANALYSIS_DOUBLE), path);
            std::filesystem::permissions(path, std::filesystem::perms::owner_all);
        }
        std::ofstream(folder_ / "held").flush();
    }
    Companions(const Companions&) = delete;
    Companions& operator=(const Companions&) = delete;
    ~Companions() { release(); }

    // Lets every held call go on, now and from here on.
    void release() const {
        std::error_code ignored;
        std::filesystem::remove(folder_ / "held", ignored);
    }

    std::string path(const std::string& feature) const { return (folder_ / ("orvane-meeting-" + feature)).string(); }
    std::string logPath() const { return (folder_ / "calls.log").string(); }

    // The scenario of one feature; the log is always the shared one.
    void script(const std::string& feature, const std::string& members) const {
        std::ofstream(path(feature) + ".json")
            << R"({"log":")" + logPath() + "\"" + (members.empty() ? "" : ",") + members + "}";
    }

    std::vector<std::string> calls() const {
        std::ifstream file(logPath());
        std::vector<std::string> lines;
        for (std::string line; std::getline(file, line);) lines.push_back(line);
        return lines;
    }

    AnalysisEnvironment environment(AnalysisPlatform platform = AnalysisPlatform::standIn) const {
        AnalysisEnvironment environment;
        environment.categoriesExecutable = path("categories");
        environment.topicsExecutable = path("topics");
        environment.chaptersExecutable = path("chapters");
        environment.titlesExecutable = path("titles");
        environment.platform = platform;
        environment.runner = std::make_shared<PosixProcessRunner>();
        environment.processEnvironment = {{"PATH", "/usr/bin:/bin"}};
        environment.fileSystem = std::make_shared<PosixCoreFileSystem>();
        return environment;
    }

    const std::filesystem::path& folder() const { return folder_.path(); }

private:
    test::TempFolder folder_{"orvane-analysis"};
};

}  // namespace orvane::analysis_fixtures
