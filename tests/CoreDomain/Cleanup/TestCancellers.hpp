/*
 * Replaces the echo canceller in tests with one whose output is predictable and whose calls are
 * recorded. A provider made here hands each canceller the same log, so counts add up across them.
 */
#pragma once

#include <memory>
#include <stdexcept>
#include <vector>

#include "CoreDomain/Cleanup/AudioCleanupError.hpp"
#include "CoreDomain/Cleanup/AudioCleanupProvider.hpp"
#include "CoreDomain/Cleanup/AudioEchoCanceller.hpp"
#include "CoreDomain/Cleanup/NativeAudioCleanup.hpp"

namespace orvane::test {

// What the cancellers of one provider saw.
struct CancellerLog {
    int made = 0;
    // Includes the block that fails.
    int blocks = 0;
    int closed = 0;
    std::vector<float> lastRender;
};

// Returns the microphone samples times `scale`; fails at block `failAt` (0: never).
class ScriptedCanceller final : public AudioEchoCanceller {
public:
    ScriptedCanceller(std::shared_ptr<CancellerLog> log, float scale, int failAt)
        : log_(std::move(log)), scale_(scale), failAt_(failAt) {}
    std::vector<float> process(const std::vector<float>& render, const std::vector<float>& capture) override {
        ++log_->blocks;
        log_->lastRender = render;
        // Compares with the shared count, so with failAt 2 the second block of the whole log
        // throws, whichever canceller gets it, and the third succeeds.
        if (failAt_ != 0 && log_->blocks == failAt_) throw AudioCleanupError("Audio cleanup could not process audio.");
        std::vector<float> out(capture);
        for (float& sample : out) sample *= scale_;
        return out;
    }
    // Counts calls, so a second close on the same canceller shows up.
    void close() override { ++log_->closed; }

private:
    std::shared_ptr<CancellerLog> log_;
    float scale_;
    int failAt_;
};

// The built-in engine's identity and admission over a scripted canceller.
inline AudioCleanupProvider scriptedProvider(const std::shared_ptr<CancellerLog>& log, float scale = 1.0f,
                                             int failAt = 0) {
    // Works on a copy; the shared provider keeps its own factory.
    AudioCleanupProvider provider = NativeAudioCleanup::provider;
    provider.make = [log, scale, failAt]() -> std::unique_ptr<AudioEchoCanceller> {
        ++log->made;
        return std::make_unique<ScriptedCanceller>(log, scale, failAt);
    };
    return provider;
}

}  // namespace orvane::test
