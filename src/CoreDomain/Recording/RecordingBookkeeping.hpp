#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "CoreDomain/Calls/CoreLocalCalling.hpp"
#include "CoreDomain/Recording/RecordingTask.hpp"
#include "CoreDomain/Work/AudioWork.hpp"
#include "CoreJS/JSValue.hpp"
#include "CoreJS/Mutex.hpp"

namespace orvane {

// Tells the analysis and brief job queues about the recordings of one library
// folder: enrolls a recording when it starts, hands over the saved recording
// (or its interruption) when it ends, and turns failures into one warning per
// queue. Every exchange is an in-process call on a thread of its own, so
// starting and stopping a recording never wait for a queue.
class RecordingBookkeeping {
public:
    enum class Kind { brief, analysis, title };
    enum class Enrolled { enrolled, none, failed };

    struct Enrollment {
        explicit Enrollment(RecordingTask<Enrolled> enrolled) : enrolled(std::move(enrolled)) {}
        RecordingTask<Enrolled> enrolled;
        // Set, under the bookkeeping's lock, once the kind was completed.
        std::optional<RecordingTask<std::optional<std::string>>> terminal;
    };
    struct Enrollments {
        std::shared_ptr<Enrollment> brief;
        std::shared_ptr<Enrollment> analysis;
        std::shared_ptr<Enrollment> title;
    };

    static constexpr const char* briefWarning =
        "Recording saved, but its automatic brief could not be queued. Generate it manually from the meeting\u2019s "
        "Brief tab.";
    static constexpr const char* analysisWarning =
        "Recording saved, but automatic meeting analysis could not be queued. Open the meeting to analyze it manually.";
    static constexpr const char* titleWarning =
        "Recording saved, but its conversation title could not be queued. You can rename the meeting yourself.";
    static constexpr const char* briefFinishWarning =
        "Recording saved, but its automatic brief could not be queued. Open the meeting\u2019s Brief tab to generate "
        "it "
        "manually. The recording and transcript are unchanged.";

    RecordingBookkeeping(std::shared_ptr<CoreLocalCalling> calls, std::shared_ptr<AudioWork> work, std::string root,
                         double timeout);

    // Starts the enrollment calls and returns at once. A brief choice (JSON
    // null included) enrolls the brief; else a skipped calendar target is
    // recorded; the title is always enrolled, the analysis only with analyze.
    Enrollments enroll(const std::string& meetingId, const std::optional<JSValue>& briefChoice,
                       const std::optional<std::string>& skippedCalendarTarget, bool analyze);

    // The meeting's enrollments not yet completed; null where none.
    Enrollments enrollments(const std::string& meetingId) ORVANE_EXCLUDES(lock_);

    // Completes the kind with the saved recording and waits for its warning.
    std::optional<std::string> warning(Kind kind, const std::string& meetingId, const JSValue& artifact,
                                       const std::shared_ptr<Enrollment>& enrollment);

    // Completes all three kinds as interrupted and waits at most `grace`
    // seconds in all. Without enrollments, the pending ones of the meeting.
    void noteInterrupted(const std::string& meetingId, const std::optional<Enrollments>& enrollments, double grace);

    // The params of a finish call's "artifact".
    static JSValue artifactFields(const JSValue& artifact, bool withTitleOrigin);

private:
    using Completion = RecordingTask<std::optional<std::string>>;

    std::shared_ptr<Enrollment> start(const std::string& method, const std::string& meetingId,
                                      std::optional<std::pair<std::string, JSValue>> extra);
    Completion complete(Kind kind, const std::string& meetingId, const std::optional<JSValue>& artifact,
                        const std::shared_ptr<Enrollment>& enrollment) ORVANE_EXCLUDES(lock_);

    // Under its implementation's lock, unannotated: the pointer never changes, and every CoreLocalCalling locks itself.
    const std::shared_ptr<CoreLocalCalling> calls_;
    // Under its implementation's lock, unannotated: the pointer never changes, and every AudioWork locks itself.
    const std::shared_ptr<AudioWork> work_;
    const std::string root_;
    const double timeout_;
    Mutex lock_;
    std::map<Kind, std::map<std::string, std::shared_ptr<Enrollment>>> pending_ ORVANE_GUARDED_BY(lock_);
};

}  // namespace orvane
