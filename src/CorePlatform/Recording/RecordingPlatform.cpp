/*
 * Connects the recording, transcription, cleanup and speaker environments to their Linux
 * implementations: PulseAudio or fixture microphones, POSIX process launching, libopus and the
 * system clocks. One rule, in companion(), decides between a fixture's executable and the one
 * beside the core. Its results feed both the start-up events and the helper paths that the
 * recording and transcription environments take, so helpers() has to run before those two are
 * built.
 */
#include "CorePlatform/Recording/RecordingPlatform.hpp"
#include "CoreDomain/Ports/CorePath.hpp"

#include <chrono>
#include <ctime>

#include "CoreDomain/Shared/CoreIdentifier.hpp"
#include "CorePlatform/Audio/FixtureMicrophone.hpp"
#include "CorePlatform/Audio/LibOpusDecoding.hpp"
#include "CorePlatform/Audio/PulseMicrophone.hpp"
#include "CorePlatform/Calendar/CalendarPlatform.hpp"
#include "CorePlatform/Processes/PosixHelperLauncher.hpp"
#include "CorePlatform/Processes/PosixProcessRunner.hpp"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace orvane {

namespace recording_platform_detail {

// Milliseconds from a clock that setting the system time does not move, so differences between
// readings stay meaningful. A reading of 12 s and 500,000,000 ns gives 12500.0.
double uptimeMs() {
    timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) * 1000.0 + static_cast<double>(now.tv_nsec) / 1e6;
}

}  // namespace recording_platform_detail

RecordingCompanion RecordingPlatform::companion(const CoreProcessFileSystem& fileSystem,
                                                const std::string& executableDirectory,
                                                const std::optional<std::string>& fixture, std::string_view name) {
    // A fixture file that is missing or not executable falls through to the real path with standIn
    // false, so a fixture folder may replace some companions and leave the others real.
    if (fixture) {
        std::string candidate = CorePath::joined(*fixture, name);
        if (fileSystem.isExecutable(candidate)) return {std::move(candidate), true};
    }
    return {CorePath::joined(executableDirectory, name), false};
}

RecordingHelperPaths RecordingPlatform::helpers(const CoreProcessFileSystem& fileSystem,
                                                const std::string& executableDirectory,
                                                const std::optional<std::string>& fixture) {
    // The two are resolved separately, so one may be a substitute while the other is real.
    RecordingCompanion capture = companion(fileSystem, executableDirectory, fixture, captureName);
    RecordingCompanion speech = companion(fileSystem, executableDirectory, fixture, speechName);
    return {std::move(capture.path), std::move(speech.path), capture.standIn, speech.standIn};
}

std::vector<std::string> RecordingPlatform::fixtureEvents(const CoreProcessFileSystem& fileSystem,
                                                          const std::string& executableDirectory,
                                                          const std::string& fixture) {
    const auto suffix = [](bool standIn) { return standIn ? "_stand_in" : "_real"; };
    std::vector<std::string> events = helpers(fileSystem, executableDirectory, fixture).fixtureEvents();
    // The index pairs a name with its kind, so both arrays need the same length and order. Index 1
    // tests "orvane-meeting-topics" and, when the fixture provides it, adds
    // "recording_fixture_topics_stand_in".
    for (std::size_t index = 0; index < std::size(analysisNames); ++index) {
        const bool standIn = companion(fileSystem, executableDirectory, fixture, analysisNames[index]).standIn;
        events.push_back("recording_fixture_" + std::string(analysisKinds[index]) + suffix(standIn));
    }
    events.push_back(std::string("recording_fixture_calendar") +
                     suffix(companion(fileSystem, executableDirectory, fixture, calendarName).standIn));
    return events;
}

std::map<std::string, std::string> RecordingPlatform::processEnvironment() {
    std::map<std::string, std::string> variables;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view text(*entry);
        const auto equals = text.find('=');
        // An entry without "=" or with an empty name is skipped. The split is at the first "=", so
        // "A=b=c" gives the name "A" and the value "b=c". If a name occurs twice, emplace keeps
        // the first value.
        if (equals == std::string_view::npos || equals == 0) continue;
        variables.emplace(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
    }
    return variables;
}

RecordingEnvironment RecordingPlatform::environment(std::shared_ptr<const PosixCoreFileSystem> fileSystem,
                                                    const RecordingHelperPaths& helpers,
                                                    const std::optional<std::string>& fixture,
                                                    SpeechProvider speechProvider) {
    RecordingEnvironment::MakeMicrophone makeMicrophone;
    RecordingEnvironment::Microphones microphones;
    // The microphone follows the fixture folder itself, while computer audio depends on
    // helpers.captureIsStandIn. A fixture folder without an executable capture companion therefore
    // gives the fixture microphone but no computer audio.
    if (fixture) {
        // The lambdas below take their own copy of the path, because they can be called after the
        // caller's fixture string is gone.
        const std::string folder = *fixture;
        makeMicrophone = [folder]() -> std::unique_ptr<MicrophoneCapture> {
            return std::make_unique<FixtureMicrophone>(folder, fixtureMicrophoneHoldSeconds);
        };
        microphones = [folder] { return FixtureMicrophone::devices(folder); };
    } else {
        makeMicrophone = []() -> std::unique_ptr<MicrophoneCapture> { return std::make_unique<PulseMicrophone>(); };
        microphones = [] { return PulseMicrophones::list(); };
    }
    // Computer audio on Linux comes only from a fixture's substitute companion.
    const ComputerAudioSupport support =
        helpers.captureIsStandIn ? ComputerAudioSupport::supported : ComputerAudioSupport::otherPlatform;
    // The lambda holds the shared pointer by value, which keeps the file system alive for as long
    // as the sources may test a path.
    auto sources = std::make_shared<const CaptureSources>(
        helpers.captureExecutable, support, std::make_shared<PosixProcessRunner>(), processEnvironment(),
        [fileSystem](const std::string& path) { return fileSystem->isExecutable(path); });
    return RecordingEnvironment(fileSystem, std::make_shared<PosixHelperLauncher>(), helpers.captureExecutable,
                                helpers.speechExecutable, std::move(makeMicrophone), std::move(microphones),
                                &RecordingEnvironment::wallClockMs, &makeUUID, std::move(sources),
                                std::move(speechProvider));
}

TranscriptionEnvironment RecordingPlatform::transcriptionEnvironment(const RecordingHelperPaths& helpers) {
    // The values are matched by position, so a change to the order of TranscriptionEnvironment's
    // members has to be repeated here.
    return TranscriptionEnvironment{
        std::make_shared<PosixHelperLauncher>(), helpers.speechExecutable,           true,     SpeechProvider::apple(),
        std::make_shared<LibOpusDecoding>(),     &RecordingEnvironment::wallClockMs, &makeUUID};
}

AudioCleanupEnvironment RecordingPlatform::cleanupEnvironment(const CoreDirectoryFileSystem& fileSystem,
                                                              const std::string& profile) {
    std::string canonical = profile;
    // When resolving throws, the assignment never happens and canonical still holds the text as
    // given.
    try {
        canonical = fileSystem.canonicalPath(profile);
    } catch (...) {
    }
    return AudioCleanupEnvironment(std::move(canonical), std::make_shared<LibOpusDecoding>());
}

SpeakersEnvironment RecordingPlatform::speakersEnvironment(const CoreProcessFileSystem& fileSystem,
                                                           const std::string& profile,
                                                           const std::string& executableDirectory) {
    std::string canonical = profile;
    try {
        canonical = fileSystem.canonicalPath(profile);
    } catch (...) {
    }
    SpeakersEnvironment environment;
    // For the profile "/p" these are "/p/speaker-runtime/manifest.json" and "/p/speaker-scratch".
    // Neither is created or checked here.
    environment.manifestPath = canonical + "/speaker-runtime/manifest.json";
    environment.scratchDirectory = canonical + "/speaker-scratch";
    environment.supported = true;
    const std::string converter = CorePath::joined(executableDirectory, converterName);
    // The regular-file test rules out a directory, which can carry execute permission too. If a
    // test fails or throws, for instance because the file is missing, converter keeps its default
    // and the rest of the environment is still built.
    try {
        if (fileSystem.metadata(converter).isRegular() && fileSystem.isExecutable(converter))
            environment.converter = converter;
    } catch (...) {
    }
    environment.opus = std::make_shared<LibOpusDecoding>();
    environment.runner = std::make_shared<PosixProcessRunner>();
    environment.nowMs = &RecordingEnvironment::wallClockMs;
    environment.makeID = &makeUUID;
    return environment;
}

std::optional<RecordingPlatform::SafeguardTime> RecordingPlatform::safeguardTime(
    const std::optional<std::string>& fixture) {
    if (!fixture) return std::nullopt;
    // The path is joined once and owned by the closure, but the file is read again on each call,
    // so a test can move the clock by rewriting it.
    return SafeguardTime([path = CorePath::joined(*fixture, safeguardClockName)]() -> std::pair<double, double> {
        const std::optional<JSValue> file = CalendarPlatform::clockFile(path);
        // Without a readable document both lookups are given null. With a document that holds only
        // a wallMs of 5000, the result is 5000 paired with the real uptime.
        const JSValue* document = file ? &*file : nullptr;
        const auto wall = CalendarPlatform::clockValue(document ? (*document)["wallMs"] : nullptr);
        const auto monotonic = CalendarPlatform::clockValue(document ? (*document)["monotonicMs"] : nullptr);
        const double realWall =
            std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
        return {wall ? static_cast<double>(*wall) : realWall,
                monotonic ? static_cast<double>(*monotonic) : recording_platform_detail::uptimeMs()};
    });
}

}  // namespace orvane
