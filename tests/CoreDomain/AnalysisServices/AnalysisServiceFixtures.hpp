/*
 * Builds a temporary meeting library and connects real stores, scripted companions and test clocks
 * into the context of an analysis service. A test writes meetings as files, the service reads them
 * back through detail, and its records land in the same meeting folders, where onDisk can read
 * them. Events and ended runs are collected under one lock, because the service may report them
 * from its own threads. Wall time and the deadline clock are separate, so passing a deadline does
 * not change the time that records get.
 */
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "CoreDomain/Analysis/AnalysisCompanions.hpp"
#include "CoreDomain/Analysis/AnalysisFixtures.hpp"
#include "CoreDomain/Analysis/AnalysisServiceContext.hpp"
#include "CoreDomain/AnalysisServices/MeetingAnalysisService.hpp"
#include "CoreDomain/Analysis/NativeMeetingCategoriesProvider.hpp"
#include "CoreDomain/Library/LibraryFixtures.hpp"
#include "CoreDomain/Library/MeetingLibraryStore.hpp"
#include "support/ManualClock.hpp"
#include "support/TempFiles.hpp"

// A library in /tmp with meetings written by the test, the analysis double as
// the companions, and the context of a service over both.
namespace orvane::analysis_fixtures {

namespace fs = std::filesystem;

// Polls until the condition holds; false after a generous real-time wait.
inline bool eventually(const std::function<bool()>& condition) {
    const auto until = std::chrono::steady_clock::now() + testing::generousWait;
    while (std::chrono::steady_clock::now() < until) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    // One last look, for a condition that became true during the final sleep.
    return condition();
}

// The real provider with a readiness reply the test chooses, for replies the
// companion protocol cannot carry.
class ScriptedReadiness final : public MeetingAnalysisProvider {
public:
    ScriptedReadiness(std::shared_ptr<const MeetingAnalysisProvider> real, JSValue reply)
        : real_(std::move(real)), reply_(std::move(reply)) {}
    // The run is ignored, so the chosen reply comes back even for an aborted run.
    JSValue readiness(AnalysisRun*) const override { return reply_; }
    JSValue analyze(const JSValue& request, AnalysisRun& run) const override { return real_->analyze(request, run); }

private:
    std::shared_ptr<const MeetingAnalysisProvider> real_;
    JSValue reply_;
};

class AnalysisServiceTest : public ::testing::Test {
protected:
    // The order of the members matters, as they are initialised from top to bottom: root needs
    // folder, the stores need root, files and the two atomics, library needs revisions, and
    // environment needs companions. A member moved above one it uses would read an object that
    // does not exist yet.
    test::TempFolder folder{"orvane-analysis"};
    std::string root = folder.path().string();
    test::DelegatingFileSystem files;
    std::atomic<std::int64_t> clock{1'772'370'000'000};  // 2026-03-01T13:00:00.000Z
    // Generated ids start at 900. That keeps them apart from the small numbers the tests pick for
    // meetings and attempts, and from saved histories, which start at 1000.
    std::atomic<int> nextId{900};
    std::shared_ptr<TranscriptRevisionStore> revisions = std::make_shared<TranscriptRevisionStore>(
        root, files, [this] { return clock.load(); }, [this] { return uuid(nextId++); });
    std::shared_ptr<MeetingLibraryStore> library = std::make_shared<MeetingLibraryStore>(
        root, files, revisions, [this] { return clock.load(); }, [this] { return uuid(nextId++); });
    std::shared_ptr<testing::ManualClock> deadlines = std::make_shared<testing::ManualClock>();
    Companions companions;
    AnalysisEnvironment environment = companions.environment();
    const std::string meetingId = uuid(1);

    // Guards both lists below. Tests read them through eventsSeen and endedSeen, which copy under
    // the lock.
    std::mutex eventsLock;
    std::vector<JSValue> events;
    std::vector<std::string> ended;
    // Runs inside every detail read, before the library is asked.
    std::function<void()> onSource;

    // Only categories get a script here. A test that runs another feature's companion scripts it
    // itself.
    void SetUp() override { companions.script("categories", ""); }

    // A completed meeting whose transcript has the given segment texts.
    void writeMeeting(const std::string& id, const std::vector<std::string>& texts, bool final = true) {
        fs::create_directories(folder.path() / id);
        library_fixtures::writeFile(folder.path() / id / "manifest.json",
                                    JSValue(library_fixtures::manifestOf(id)).pretty() + "\n");
        JSValue::Array segments;
        for (std::size_t i = 0; i < texts.size(); ++i) {
            // Ids count from 1 and positions from 0, so the third text becomes seg-3 at 2000. With
            // final set to false only the last segment is marked as not final, because i + 1 <
            // texts.size() fails for that one alone.
            segments.push_back(library_fixtures::segment("seg-" + std::to_string(i + 1), static_cast<double>(i) * 1000,
                                                         texts[i], final || i + 1 < texts.size()));
        }
        library_fixtures::writeFile(folder.path() / id / "transcript.json",
                                    library_fixtures::transcriptOf(id, std::move(segments)).compact());
    }
    // A meeting that plans into `chunks` chunks, one per long segment.
    void writeChunkedMeeting(const std::string& id, int chunks) {
        // Each text repeats its sentence until it holds at least 2600 bytes. With a one-digit
        // number the sentence has 36 bytes, so 72 copies give 2592 and the 73rd brings it to 2628.
        // The number makes the texts differ.
        std::vector<std::string> texts;
        for (int i = 0; i < chunks; ++i) {
            std::string text;
            while (text.size() < 2600) text += "We planned section " + std::to_string(i + 1) + " of the budget. ";
            texts.push_back(text);
        }
        writeMeeting(id, texts);
    }
    template <typename Records>
    fs::path side(const std::string& id) const {
        // The records type supplies the file name, so the template argument decides which
        // feature's file in the meeting folder is meant.
        return folder.path() / id / Records::filename;
    }
    template <typename Records>
    void place(const std::string& id, const JSValue& record) {
        library_fixtures::writeFile(side<Records>(id), record.pretty() + "\n");
    }
    template <typename Records>
    JSValue onDisk(const std::string& id) const {
        return json(library_fixtures::readFile(side<Records>(id)));
    }

    JSObject detail(const std::string& id, const std::optional<std::string>& revision) {
        // The hook comes before the read, so a test can cancel or time out a run while its start
        // is still waiting for the transcript.
        if (onSource) onSource();
        return library->read(id, revision ? "revision" : "original", revision).detail;
    }

    template <typename Records>
    AnalysisServiceContext<Records> context(std::shared_ptr<const MeetingAnalysisProvider> provider) {
        AnalysisServiceContext<Records> context;
        // Each context gets a store of its own over the shared root and library, so two services
        // in one test work on the same files. The callbacks below hold this, so a service must not
        // call them once the fixture is gone.
        context.store = std::make_shared<MeetingAnalysisStore<Records>>(root, files, library);
        context.source = [this](const std::string& id, const std::optional<std::string>& revision) {
            return detail(id, revision);
        };
        context.provider = std::move(provider);
        context.nowMs = [this] { return clock.load(); };
        context.makeID = [this] { return uuid(nextId++); };
        context.diagnose = [this](const JSValue& event) {
            std::lock_guard guard(eventsLock);
            events.push_back(event);
        };
        context.ended = [this](const std::shared_ptr<AnalysisRun>& run) {
            std::lock_guard guard(eventsLock);
            // Appended as the runs end, so tests can compare the order as well as the ids.
            ended.push_back(run->attemptId);
        };
        return context;
    }

    std::vector<JSValue> eventsSeen() {
        std::lock_guard guard(eventsLock);
        return events;
    }
    std::vector<std::string> endedSeen() {
        std::lock_guard guard(eventsLock);
        return ended;
    }
    // Calls of the double so far, readiness included.
    std::size_t calls() const { return companions.calls().size(); }

    // Moves the deadline clock past the 600-second limit once the attempt's deadline is armed.
    void passDeadline() { deadlines->advanceBy(std::chrono::seconds(601)); }
};

// "" when the call passes, else the MeetingAnalysisError's message.
template <typename Call>
std::string serviceOutcome(Call&& call) {
    // Only MeetingAnalysisError becomes a message. Another exception passes through and fails the
    // test, so it cannot be mistaken for a refusal.
    try {
        call();
    } catch (const MeetingAnalysisError& error) {
        return error.message();
    }
    return "";
}

}  // namespace orvane::analysis_fixtures
