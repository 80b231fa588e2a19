#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <semaphore>
#include <set>
#include <string>
#include <vector>

#include "CoreDomain/Recording/Gate.hpp"
#include "CoreDomain/Recording/HelperLauncher.hpp"
#include "CoreJS/Mutex.hpp"

namespace orvane {

// The client of one "run" of the speech companion: streams PCM of named
// sources as JSON lines, checks the order of the companion's events, hands
// each accepted event line to the listener and ends with a stop request.
// Every failure ends the session once and reaches the listener as one
// error line; nothing is thrown.
class SpeechSession : public std::enable_shared_from_this<SpeechSession> {
public:
    using Emit = std::function<void(const std::string&)>;

    static constexpr std::int64_t maximumLineBytes = 131'072;
    static constexpr std::size_t pcmPerLine = 96'000;
    static constexpr std::int64_t queuedLimit = 4'194'304;

    static std::shared_ptr<SpeechSession> make(std::string locale, std::vector<std::string> arguments, Emit emit);
    SpeechSession(std::string locale, std::vector<std::string> arguments, Emit emit);
    ~SpeechSession();

    void start(const HelperLauncher& launcher, const std::string& executable, double startupLimitSeconds);
    // Queues the audio and returns at once.
    void send(const std::string& source, int sampleRate, int channels, double startMs,
              const std::vector<std::uint8_t>& pcm);
    // As send, then waits until every write queued before has been performed.
    bool sendAndWait(const std::string& source, int sampleRate, int channels, double startMs,
                     const std::vector<std::uint8_t>& pcm, double limitSeconds);
    void stop(double limitSeconds);
    void fail(const std::string& message) ORVANE_EXCLUDES(lock_);
    void abandon();

    // The "startMs" text of an audio line: shortest round trip, always with a
    // fraction or an exponent, exponent form from 10^16 up ("20.0", "1e+16").
    static std::string millisecondsText(double value);

    struct Writer;
    struct Timer;

private:
    void queue(std::string line, const std::string& source, std::int64_t bytes) ORVANE_EXCLUDES(lock_);
    void write(const std::string& line, const std::string& source, std::int64_t bytes) ORVANE_EXCLUDES(lock_);
    void receive(const std::vector<std::uint8_t>& line) ORVANE_EXCLUDES(lock_);
    void exited(const HelperExit& exit) ORVANE_EXCLUDES(lock_);
    void cancelTimer() ORVANE_REQUIRES(lock_);
    void emitSafely(const std::string& line);

    const std::string locale_;
    const std::vector<std::string> arguments_;
    const Emit emit_;
    // Under its own lock, unannotated: the pointer never changes, and the Writer it points to locks itself.
    const std::shared_ptr<Writer> writer_;
    std::counting_semaphore<> exitedSignal_{0};
    // Under its own lock, unannotated: a Gate locks itself.
    Gate launched_;

    Mutex lock_;
    std::shared_ptr<HelperProcess> process_ ORVANE_GUARDED_BY(lock_);
    bool ready_ ORVANE_GUARDED_BY(lock_) = false;
    bool stopping_ ORVANE_GUARDED_BY(lock_) = false;
    bool stopped_ ORVANE_GUARDED_BY(lock_) = false;
    bool failed_ ORVANE_GUARDED_BY(lock_) = false;
    bool launching_ ORVANE_GUARDED_BY(lock_) = false;
    std::set<std::string> failedSources_ ORVANE_GUARDED_BY(lock_);
    std::int64_t queuedBytes_ ORVANE_GUARDED_BY(lock_) = 0;
    std::shared_ptr<Timer> startupTimer_ ORVANE_GUARDED_BY(lock_);
};

}  // namespace orvane
