#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "CoreDomain/Work/TranscriptWrites.hpp"

namespace orvane {

// The process-wide gate for work on recorded audio or the meeting library.
// Work takes a lease of one kind before it starts and releases it when it
// ends; observers hear every change of the published state.
class AudioWork {
    struct Core;

public:
    enum class Kind { recording, reprocessing, generation, library };
    static std::string_view rawValue(Kind kind) noexcept;
    static std::optional<Kind> kindFromRawValue(std::string_view raw) noexcept;

    struct State {
        bool busy = false;
        bool recordingActive = false;
        bool libraryActive = false;
        friend bool operator==(const State&, const State&) = default;
    };

    // A refused request, with a whole sentence for the user and no RPC code.
    class Busy : public std::exception {
    public:
        explicit Busy(std::string message) : message_(std::move(message)) {}
        const std::string& message() const noexcept { return message_; }
        const char* what() const noexcept override { return message_.c_str(); }

    private:
        std::string message_;
    };

    static constexpr std::string_view libraryChanging =
        "The meeting library is being changed. Wait for the folder change, import or deletion to finish, then try "
        "again.";
    static constexpr std::string_view libraryInUse =
        "The meeting library is in use. Stop recording and wait for transcript processing, meeting brief generation, "
        "and library operations to finish, then try again.";
    static constexpr std::string_view recordingStarting =
        "A recording is starting. Wait for it to begin or finish before starting audio processing.";
    static constexpr std::string_view recordingRefused =
        "Audio work is already running. Stop recording or cancel transcript reprocessing before starting a meeting.";
    static constexpr std::string_view reprocessingRefused =
        "Audio work is already running. Stop recording or wait for transcript reprocessing to finish, then try again.";
    static constexpr std::string_view preparationNeedsIntent =
        "Recording preparation needs an active recording request.";
    static constexpr std::string_view audioStillSaving =
        "Background audio is still saving. Wait for it to finish before recording.";

    // One granted lease. Copies name the same lease; dropping them frees
    // nothing, every holder calls release() explicitly.
    class Lease {
    public:
        std::int64_t id() const noexcept { return id_; }
        // Frees the lease when the service still exists; a second call does nothing.
        void release() const;

    private:
        friend class AudioWork;
        Lease(std::weak_ptr<Core> work, std::int64_t id) : work_(std::move(work)), id_(id) {}
        std::weak_ptr<Core> work_;
        std::int64_t id_;
    };

    // Removes one registration; later calls, or calls after the service is
    // gone, do nothing.
    class StopAction {
    public:
        StopAction() = default;
        void operator()() const;

    private:
        friend class AudioWork;
        StopAction(std::weak_ptr<Core> work, std::int64_t id) : work_(std::move(work)), id_(id) {}
        std::weak_ptr<Core> work_;
        std::int64_t id_ = 0;
    };

    using Observer = std::function<void(const State&)>;
    // Returns when its audio work has let go; throws when it cannot.
    using PreparationHook = std::function<void()>;

    AudioWork();
    ~AudioWork();
    AudioWork(const AudioWork&) = delete;
    AudioWork& operator=(const AudioWork&) = delete;

    // Throws Busy with one of the five refusal messages.
    Lease acquire(Kind kind);
    std::optional<Lease> tryAcquire(Kind kind);
    // A recording intent; never refused.
    Lease suspendForRecording();
    // Runs every preparation hook on its own thread and waits for all.
    // Throws Busy without an intent or when a hook failed.
    void prepareForRecording();

    StopAction onPrepareForRecording(PreparationHook hook);
    // Not called at registration. An observer that throws is logged as
    // "work_observer_failed"; the change it heard stands.
    StopAction observe(Observer observer);
    // With reportActive and a recording already active, calls back once with
    // true at registration.
    StopAction onRecordingChanged(bool reportActive, std::function<void(bool)> callback);
    StopAction onLibraryChanged(std::function<void(bool)> callback);

    // The current state of the lease table, not the last published one.
    State state() const;
    bool busy() const { return state().busy; }
    bool recordingActive() const { return state().recordingActive; }
    bool libraryActive() const { return state().libraryActive; }

    TranscriptWrites& transcriptWrites() noexcept;

    // Whether the calling thread is delivering a state to the observers (or
    // registering a flag observer): a thread that waits for another thread
    // that publishes would then wait for ever.
    bool publishingOnThisThread() const noexcept;

private:
    StopAction onFlagChanged(bool State::*flag, bool reportActive, std::function<void(bool)> callback);

    const std::shared_ptr<Core> core_;
};

}  // namespace orvane
