#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "CoreDomain/Recording/RecordingSafeguardClock.hpp"
#include "CoreDomain/Recording/RecordingSafeguardPolicy.hpp"
#include "CoreJS/JSValue.hpp"
#include "CoreJS/Mutex.hpp"

namespace orvane {

// Watches one recording session: checks the policy every interval on the
// thread "orvane.recording.safeguards", takes the session's live
// transcription events, publishes countdown notices through onChange and
// stops the recording once through onStop. Callbacks run outside its lock.
class RecordingSafeguards : public std::enable_shared_from_this<RecordingSafeguards> {
public:
    using OnChange = std::function<void(const std::optional<RecordingSafeguardNotice>&)>;
    using OnStop = std::function<void()>;

    // Starts from the clock's recording start. Throws
    // RecordingSafeguardPolicy::InvalidTime for a broken start time and
    // std::system_error when the thread cannot start.
    static std::shared_ptr<RecordingSafeguards> start(std::string sessionId, bool transcriptionAvailable,
                                                      std::shared_ptr<RecordingSafeguardClock> clock,
                                                      double intervalSeconds, OnChange onChange, OnStop onStop);
    ~RecordingSafeguards();

    // One live transcription event of a session; other sessions' are ignored.
    void observe(std::string_view sessionId, const JSValue& event);
    // One evaluation now.
    void check() ORVANE_EXCLUDES(lock_);
    // The user's choice to keep recording past a notice.
    bool keepRecording(std::string_view noticeId);
    // Stops watching; the thread ends at its next wake, which is now.
    void dispose() ORVANE_EXCLUDES(lock_);

    std::optional<RecordingSafeguardNotice> notice();

    // A segment object with every member of the right type, else nothing.
    static std::optional<RecordingSafeguardPolicy::Transcript> transcript(const JSValue* segment);

    RecordingSafeguards(std::string sessionId, bool transcriptionAvailable,
                        std::shared_ptr<RecordingSafeguardClock> clock, OnChange onChange, OnStop onStop);

private:
    static void loop(std::weak_ptr<RecordingSafeguards> weak, double intervalSeconds);

    const std::string sessionId_;
    const std::shared_ptr<RecordingSafeguardClock> clock_;
    const OnChange onChange_;
    const OnStop onStop_;
    Mutex lock_;
    std::condition_variable condition_;
    RecordingSafeguardPolicy policy_ ORVANE_GUARDED_BY(lock_);
    bool disposed_ ORVANE_GUARDED_BY(lock_) = false;
    bool transcriptionFailed_ ORVANE_GUARDED_BY(lock_) = false;
    std::optional<RecordingSafeguardNotice> notice_ ORVANE_GUARDED_BY(lock_);
};

}  // namespace orvane
