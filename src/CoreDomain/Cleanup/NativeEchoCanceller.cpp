/*
 * Wraps the C bridge's create, process and destroy calls in one owner, with a null handle meaning
 * closed. An engine error closes the instance, so later process calls throw instead of reaching
 * the bridge.
 */
#include "CoreDomain/Cleanup/NativeEchoCanceller.hpp"

#include <limits>

#include "CoreDomain/Cleanup/AudioCleanupError.hpp"
#include "OrvaneAEC3/OrvaneAEC3.h"

namespace orvane {

namespace {
constexpr size_t kFrameSamples = 480;
}

NativeEchoCanceller::NativeEchoCanceller() : handle(orvane_aec3_create()) {
    if (handle == nullptr) throw AudioCleanupError("Audio cleanup could not start.");
}

NativeEchoCanceller::~NativeEchoCanceller() { close(); }

std::vector<float> NativeEchoCanceller::process(const std::vector<float>& render, const std::vector<float>& capture) {
    // The bridge gets bare pointers without lengths, so both sizes must be checked here. A wrong
    // size throws but leaves the engine open.
    if (handle == nullptr || render.size() != kFrameSamples || capture.size() != kFrameSamples) {
        throw AudioCleanupError("Audio cleanup needs continuous paired 10 ms frames.");
    }
    // A sample the engine leaves unwritten stays NaN and fails the caller's finite check.
    std::vector<float> output(kFrameSamples, std::numeric_limits<float>::quiet_NaN());
    if (orvane_aec3_process(handle, render.data(), capture.data(), output.data()) != 0) {
        close();
        throw AudioCleanupError("Audio cleanup returned incomplete frames.");
    }
    return output;
}

void NativeEchoCanceller::close() {
    if (handle == nullptr) return;
    orvane_aec3_destroy(handle);
    // Clearing the handle makes the destructor's close harmless after an explicit one.
    handle = nullptr;
}

}  // namespace orvane
