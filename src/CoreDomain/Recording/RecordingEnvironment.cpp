/*
 * Builds the set of ports that recording works through, filling in a clock, an id maker and
 * capture sources where the caller gave none, so that code using these three need not test for
 * them.
 */
#include "CoreDomain/Recording/RecordingEnvironment.hpp"

#include <chrono>
#include <utility>

#include "CoreDomain/Shared/CoreIdentifier.hpp"

namespace orvane {

// Members are initialised in the order the struct declares them, not in the order listed here. The
// fallback for captureSources reads this->captureExecutable because the parameter of that name has
// been moved from by then, so captureExecutable must stay declared before captureSources.
RecordingEnvironment::RecordingEnvironment(std::shared_ptr<const CoreFileSystem> fileSystem,
                                           std::shared_ptr<HelperLauncher> launcher, std::string captureExecutable,
                                           std::string speechExecutable, MakeMicrophone makeMicrophone,
                                           Microphones microphones, NowMs nowMs, MakeID makeID,
                                           std::shared_ptr<const CaptureSources> captureSources,
                                           SpeechProvider speechProvider)
    : fileSystem(std::move(fileSystem)),
      launcher(std::move(launcher)),
      captureExecutable(std::move(captureExecutable)),
      speechExecutable(std::move(speechExecutable)),
      speechProvider(std::move(speechProvider)),
      makeMicrophone(std::move(makeMicrophone)),
      microphones(std::move(microphones)),
      nowMs(nowMs ? std::move(nowMs) : NowMs(&RecordingEnvironment::wallClockMs)),
      makeID(makeID ? std::move(makeID) : MakeID(&makeUUID)),
      captureSources(captureSources ? std::move(captureSources)
                                    : std::make_shared<const CaptureSources>(
                                          this->captureExecutable, ComputerAudioSupport::otherPlatform, nullptr,
                                          std::map<std::string, std::string>{})) {}

// The system clock can be set back while the program runs, so a later reading may be smaller than
// an earlier one.
std::int64_t RecordingEnvironment::wallClockMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace orvane
