#pragma once

// Plain bridge over the WebRTC AEC3 echo canceller: 48 kHz, one channel,
// frames of 480 samples. No exception and no WebRTC type crosses it.

#ifdef __cplusplus
extern "C" {
#endif

typedef struct OrvaneAEC3 OrvaneAEC3;

// A new canceller, or null when the engine could not be built.
OrvaneAEC3* orvane_aec3_create(void);

// One 10 ms frame: render first, then capture; writes 480 cleaned samples to
// output. 0 on success, -1 on failure. state must not be null.
int orvane_aec3_process(OrvaneAEC3* state, const float* render, const float* capture, float* output);

// Null is allowed and does nothing.
void orvane_aec3_destroy(OrvaneAEC3* state);

#ifdef __cplusplus
}
#endif
