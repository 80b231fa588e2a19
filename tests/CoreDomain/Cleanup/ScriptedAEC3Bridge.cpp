// A scripted stand-in for the AEC3 bridge, linked instead of the real one, so
// that tests can make the engine fail to start or fail a frame and can count
// how often each state is destroyed.
#include "CoreDomain/Cleanup/ScriptedAEC3Bridge.hpp"

#include "OrvaneAEC3/OrvaneAEC3.h"

struct OrvaneAEC3 {
    int id;
};

ScriptedAEC3 scriptedAEC3;

extern "C" OrvaneAEC3* orvane_aec3_create(void) {
    if (scriptedAEC3.failCreate) return nullptr;
    ++scriptedAEC3.created;
    return new OrvaneAEC3{scriptedAEC3.created};
}

extern "C" int orvane_aec3_process(OrvaneAEC3*, const float*, const float* capture, float* output) {
    ++scriptedAEC3.processed;
    if (scriptedAEC3.failProcess) return -1;
    // Leaves the last sample unwritten when asked, as a broken engine might.
    const int written = scriptedAEC3.leaveLastSampleUnwritten ? 479 : 480;
    for (int i = 0; i < written; ++i) output[i] = capture[i];
    return 0;
}

extern "C" void orvane_aec3_destroy(OrvaneAEC3* state) {
    if (state == nullptr) return;
    ++scriptedAEC3.destroyed;
    delete state;
}
