#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "CoreDomain/Calendar/Assistant/MeetingAutomationAttempts.hpp"
#include "CoreDomain/Ports/CheckedSettingsFile.hpp"
#include "CoreDomain/Ports/CoreFileSystem.hpp"
#include "CoreJS/JSValue.hpp"
#include "CoreJS/Mutex.hpp"

namespace orvane {

// "meeting-automation-attempts.json" in the settings folder: lets the
// assistant start a recording for an occurrence at most once, also across
// restarts, and reserve an occurrence for a manual recording. Nothing is kept
// in memory; every change is a checked read, a rewrite through a temporary
// file and a folder sync.
//
// The history is bounded at 4,096 entries. Rather than refusing every new
// occurrence for good once full, a change that would add one more entry first
// drops the oldest finished entries whose occurrence lies more than 31 days
// back; claimed and recording entries are never dropped.
class MeetingAutomationStore final : public MeetingAutomationAttempts {
public:
    static constexpr const char* fileName = "meeting-automation-attempts.json";
    static constexpr std::int64_t maximumBytes = 2'097'152;
    static constexpr std::size_t maximumAttempts = 4'096;
    static constexpr std::int64_t retainedPastMs = 31LL * 24 * 60 * 60 * 1000;
    static constexpr const char* directoryMessage = "Automatic recording history needs an absolute directory.";
    static constexpr const char* failureMessage =
        "Automatic recording history could not be saved. Automatic recording is unavailable. Start manually.";

    // Throws CalendarError (directoryMessage) for a relative folder; touches no file.
    MeetingAutomationStore(std::string directory, std::shared_ptr<const CoreFileSystem> fileSystem,
                           std::function<std::string()> makeToken = {});

    std::vector<MeetingAutomationAttempt> list() override;
    bool claim(const MeetingOccurrenceIdentity& identity, std::int64_t nowMs) override;
    void update(const MeetingOccurrenceIdentity& identity, MeetingAutomationAttempt::State state,
                std::int64_t nowMs) override;
    std::optional<std::string> reserveManual(const MeetingOccurrenceIdentity& identity, std::int64_t nowMs) override;
    bool releaseManualReservation(const MeetingOccurrenceIdentity& identity, const std::string& token) override;

    // A lower-case version-4 UUID text.
    static bool isToken(std::string_view text) noexcept;

    const std::string& path() const noexcept { return file_.path(); }

private:
    struct Stored {
        MeetingAutomationAttempt attempt;
        std::optional<std::string> manualReservationToken;
    };
    struct Read {
        CheckedSettingsFile::Contents file;  // as read: a replace must find it unchanged
        std::vector<Stored> entries;
    };

    std::optional<Read> read() const ORVANE_REQUIRES(lock_);
    static std::vector<Stored> parse(const JSValue& value);
    // The rules of the file on entries about to be written.
    static void validate(const std::vector<Stored>& entries);
    static JSValue document(const std::vector<Stored>& entries);
    static void makeRoom(std::vector<Stored>& entries, std::int64_t nowMs);
    template <typename Result>
    Result mutate(const std::function<Result(std::vector<Stored>&)>& body) ORVANE_REQUIRES(lock_);

    const std::shared_ptr<const CoreFileSystem> fs_;
    const CheckedSettingsFile file_;
    const std::function<std::string()> makeToken_;
    Mutex lock_;
};

}  // namespace orvane
