#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "CoreDomain/Speakers/SpeakerHelperFiles.hpp"
#include "CoreJS/JSValue.hpp"
#include "CoreJS/Mutex.hpp"

namespace orvane {

class CoreMediaFileSystem;
class ProcessRunning;
class SpeakerCancellation;

// The steps both diarization runtimes take the same way around their helper.
namespace SpeakerHelperRun {

// Owns the runtime's `running` flag for one diarize call: refuses at once
// while another call owns it and gives it back at every exit.
class Ownership {
public:
    Ownership(Mutex& lock, bool& running);
    ~Ownership();
    Ownership(const Ownership&) = delete;
    Ownership& operator=(const Ownership&) = delete;

private:
    Mutex& lock_;
    // Under lock_, unannotated: the owner's flag, which the constructor and destructor set and clear with lock_ held.
    bool& running_;
};

// Throws the cancellation error when the token is set.
void checkCancelled(const SpeakerCancellation& cancellation);

// The helper's environment: LANG=C and LC_ALL=C, overlaid by `extra`.
std::map<std::string, std::string> environment(const std::map<std::string, std::string>& extra);

// Runs the helper in the attempt folder, stopped by the token; its standard
// output, or `failure` for any unsuccessful outcome.
std::vector<std::uint8_t> runHelper(const ProcessRunning& runner, const std::string& executable,
                                    std::vector<std::string> arguments, std::map<std::string, std::string> environment,
                                    const std::string& directory, double timeoutMs, SpeakerCancellation& cancellation,
                                    const char* failure);

// Start ≥ 0, start < end and end ≤ D + overshoot, else `invalidIntervals`;
// segments wholly past D are dropped, those crossing it are clipped at D,
// each counted in its warning under `policy`.
std::vector<SpeakerHelperFiles::Segment> normalised(const std::vector<SpeakerHelperFiles::Segment>& segments,
                                                    double durationMs, double overshootSeconds,
                                                    const std::string& policy, const char* invalidIntervals,
                                                    std::vector<JSValue>& warnings);

// The attempt folder with the input WAV around `work`, removed at every exit;
// a failed removal replaces the outcome.
JSValue inAttempt(const std::string& scratch, const std::string& prefix, const CoreMediaFileSystem& fileSystem,
                  const std::function<std::string()>& makeID,
                  const std::function<JSValue(const std::string& attempt)>& work);

// The lower-case SHA-256 of the compact document.
std::string fingerprint(const JSValue& document);

// Request check of diarize: the checked input, one track of at most two
// hours and a valid identifier, else `message`.
JSValue checkedInput(const std::string& id, const JSValue& input, const char* message);

}  // namespace SpeakerHelperRun
}  // namespace orvane
