/*
 * Removes echo from a microphone signal, one 10 ms mono frame at a time, behind three C functions.
 * Creating builds a canceller and two reusable buffers; each process call feeds the render frame,
 * then cleans the capture frame in place and copies it out. The canceller adapts from frame to
 * frame, so a stream needs one state fed in order. Nothing here locks, so calls on one state must
 * not overlap.
 */
#include "OrvaneAEC3/OrvaneAEC3.h"

#include <memory>
#include <mutex>

#include "api/audio/echo_canceller3_config.h"
#include "modules/audio_processing/aec3/echo_canceller3.h"
#include "modules/audio_processing/audio_buffer.h"
#include "modules/audio_processing/include/audio_processing.h"
#include "rtc_base/logging.h"

namespace {

constexpr int kSampleRate = 48000;
// 10 ms at 48 kHz: 48000 / 100 = 480.
constexpr size_t kFrames = 480;

// WebRTC logs to stderr by default; stderr carries the core's JSON log.
void silenceWebRTCLogging() {
    // The log settings are process-wide, so one change serves every canceller, even when two are
    // created at once.
    static std::once_flag once;
    std::call_once(once, [] {
        rtc::LogMessage::LogToDebug(rtc::LS_NONE);
        rtc::LogMessage::SetLogToStderr(false);
    });
}

}  // namespace

struct OrvaneAEC3 {
    std::unique_ptr<webrtc::EchoCanceller3> canceller;
    std::unique_ptr<webrtc::AudioBuffer> render;
    std::unique_ptr<webrtc::AudioBuffer> capture;
};

extern "C" OrvaneAEC3* orvane_aec3_create(void) {
    // Declared outside the try so that the catch can free a half-built state; it is still null if
    // the allocation itself threw.
    OrvaneAEC3* state = nullptr;
    try {
        silenceWebRTCLogging();
        state = new OrvaneAEC3();
        webrtc::EchoCanceller3Config config;
        state->canceller =
            std::make_unique<webrtc::EchoCanceller3>(config, absl::nullopt, kSampleRate, size_t{1}, size_t{1});
        state->canceller->SetCaptureOutputUsage(true);
        state->render = std::make_unique<webrtc::AudioBuffer>(kSampleRate, 1, kSampleRate, 1, kSampleRate, 1);
        state->capture = std::make_unique<webrtc::AudioBuffer>(kSampleRate, 1, kSampleRate, 1, kSampleRate, 1);
        if (state->render->num_frames() != kFrames || state->capture->num_frames() != kFrames) {
            orvane_aec3_destroy(state);
            return nullptr;
        }
        return state;
    } catch (...) {
        orvane_aec3_destroy(state);
        return nullptr;
    }
}

extern "C" int orvane_aec3_process(OrvaneAEC3* state, const float* render, const float* capture, float* output) {
    try {
        const webrtc::StreamConfig stream(kSampleRate, 1);
        const float* renderChannels[1] = {render};
        state->render->CopyFrom(renderChannels, stream);
        state->render->SplitIntoFrequencyBands();
        state->canceller->AnalyzeRender(state->render.get());

        const float* captureChannels[1] = {capture};
        state->capture->CopyFrom(captureChannels, stream);
        state->capture->SplitIntoFrequencyBands();
        state->canceller->AnalyzeCapture(state->capture.get());
        // Works in place on the split bands; false reports no change in the capture level.
        state->canceller->ProcessCapture(state->capture.get(), false);
        // CopyTo reads the full-band signal, so the cleaned bands must be joined first.
        state->capture->MergeFrequencyBands();

        float* outputChannels[1] = {output};
        state->capture->CopyTo(stream, outputChannels);
        return 0;
    } catch (...) {
        // Output is written only by the last step, so a failure before it leaves the caller's
        // buffer untouched.
        return -1;
    }
}

extern "C" void orvane_aec3_destroy(OrvaneAEC3* state) {
    // Create's failure paths also come here, with null or with members not yet built.
    if (state == nullptr) return;
    // Capture buffer, then render buffer, then the canceller.
    state->capture.reset();
    state->render.reset();
    state->canceller.reset();
    delete state;
}
