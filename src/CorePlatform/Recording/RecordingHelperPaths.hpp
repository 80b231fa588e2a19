#pragma once

#include <string>
#include <vector>

namespace orvane {

// Where the capture and speech companions are, and whether each is the
// recording fixture's substitute.
struct RecordingHelperPaths {
    std::string captureExecutable;
    std::string speechExecutable;
    bool captureIsStandIn = false;
    bool speechIsStandIn = false;

    // "recording_fixture_capture_stand_in" or "..._real", then the same for speech.
    std::vector<std::string> fixtureEvents() const {
        return {std::string("recording_fixture_capture_") + (captureIsStandIn ? "stand_in" : "real"),
                std::string("recording_fixture_speech_") + (speechIsStandIn ? "stand_in" : "real")};
    }
};

}  // namespace orvane
