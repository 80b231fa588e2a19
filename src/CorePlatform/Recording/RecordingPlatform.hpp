#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "CoreDomain/Cleanup/AudioCleanupEnvironment.hpp"
#include "CoreDomain/Recording/RecordingEnvironment.hpp"
#include "CoreDomain/Transcription/TranscriptionEnvironment.hpp"
#include "CoreDomain/Speakers/SpeakersEnvironment.hpp"
#include "CorePlatform/Files/PosixCoreFileSystem.hpp"
#include "CorePlatform/Recording/RecordingHelperPaths.hpp"

namespace orvane {

// A companion executable: its path and whether the fixture folder provides it.
struct RecordingCompanion {
    std::string path;
    bool standIn = false;
};

// Builds the recording and audio-cleanup environments at start-up from the
// executable's folder and the optional recording fixture folder, which may
// provide substitutes for the companions, the microphone and the clocks.
struct RecordingPlatform {
    static constexpr std::string_view captureName = "orvane-capture";
    static constexpr std::string_view speechName = "orvane-speech";
    static constexpr std::string_view calendarName = "orvane-calendar";
    // The analysis companions and their kinds, paired by position.
    static constexpr std::string_view analysisNames[] = {"orvane-meeting-categories", "orvane-meeting-topics",
                                                         "orvane-meeting-chapters", "orvane-meeting-titles"};
    static constexpr std::string_view analysisKinds[] = {"categories", "topics", "chapters", "titles"};
    static constexpr std::string_view safeguardClockName = "recording-clock.json";
    static constexpr std::string_view microphoneEndName = "microphone-end";
    static constexpr double fixtureMicrophoneHoldSeconds = 10;

    // Wall and monotonic milliseconds.
    using SafeguardTime = std::function<std::pair<double, double>()>;

    // The fixture's file of that name when the file system may execute it;
    // otherwise the one beside the core, untested.
    static RecordingCompanion companion(const CoreProcessFileSystem& fileSystem, const std::string& executableDirectory,
                                        const std::optional<std::string>& fixture, std::string_view name);
    static RecordingHelperPaths helpers(const CoreProcessFileSystem& fileSystem, const std::string& executableDirectory,
                                        const std::optional<std::string>& fixture);
    // After "recording_fixture_enabled": the capture and speech events, the four
    // analysis companions' and the calendar's, each resolved by the same rule.
    static std::vector<std::string> fixtureEvents(const CoreProcessFileSystem& fileSystem,
                                                  const std::string& executableDirectory, const std::string& fixture);

    // The fixture microphone with a fixture folder, else the audio server's.
    static RecordingEnvironment environment(std::shared_ptr<const PosixCoreFileSystem> fileSystem,
                                            const RecordingHelperPaths& helpers,
                                            const std::optional<std::string>& fixture, SpeechProvider speechProvider);
    // The speech companion of the helpers, libopus and the recording clocks.
    static TranscriptionEnvironment transcriptionEnvironment(const RecordingHelperPaths& helpers);
    // The built-in engine over the profile's canonical path (the text as given
    // when it cannot be resolved) and libopus.
    static AudioCleanupEnvironment cleanupEnvironment(const CoreDirectoryFileSystem& fileSystem,
                                                      const std::string& profile);
    // Speaker analysis under the profile's canonical path (the text as given
    // when it cannot be resolved), with "orvane-audio-convert" from the
    // executable's folder when it is an executable regular file there.
    static SpeakersEnvironment speakersEnvironment(const CoreProcessFileSystem& fileSystem, const std::string& profile,
                                                   const std::string& executableDirectory);
    static constexpr std::string_view converterName = "orvane-audio-convert";
    // With a fixture folder, a clock that reads "recording-clock.json" at every
    // reading, each value falling back to the real clock on its own.
    static std::optional<SafeguardTime> safeguardTime(const std::optional<std::string>& fixture);
    // The core's environment variables now.
    static std::map<std::string, std::string> processEnvironment();
};

}  // namespace orvane
