#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "CoreDomain/Ports/CoreFileSystem.hpp"
#include "CoreJS/Mutex.hpp"

namespace orvane {

// Whether the user dismissed the introduction shown before the first
// recording: "recording-setup-introduction.json" exists only after the
// dismissal, is created exclusively and never changes again.
class RecordingIntroductionStore {
public:
    static constexpr std::int64_t maximumBytes = 512;
    static constexpr std::string_view content = "{\"schemaVersion\":1,\"introductionDismissed\":true}\n";

    // Touches no file.
    RecordingIntroductionStore(std::string directory, std::shared_ptr<const CoreFileSystem> fileSystem);

    // True when the dismissal is recorded, false without folder or file;
    // throws CoreFileError for a file that is present but not acceptable.
    // Callers hold lock().
    bool read() const ORVANE_REQUIRES(lock_);
    // Records the dismissal once; throws OnboardingError. Takes the lock itself.
    void dismiss() ORVANE_EXCLUDES(lock_);
    // What "setup.recordingIntroduction.get" answers: a file that cannot be
    // read counts as dismissed.
    bool dismissed() ORVANE_EXCLUDES(lock_);

    Mutex& lock() noexcept ORVANE_RETURN_CAPABILITY(lock_) { return lock_; }
    const std::string& path() const noexcept { return path_; }

private:
    bool checkDirectory() const;

    const std::string directory_;
    const std::string path_;
    const std::shared_ptr<const CoreFileSystem> fs_;
    Mutex lock_;
};

}  // namespace orvane
