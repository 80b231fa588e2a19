#include "CoreDomain/Cleanup/NativeAudioCleanup.hpp"

#include "CoreDomain/Cleanup/NativeEchoCanceller.hpp"

namespace orvane {

// The fingerprints are fixed for this build of the engine: the digests of the
// descriptions of the WebRTC fork build, the untouched default configuration
// and the echo qualification it passed. Nothing compares them; they identify
// the engine in every audio version it made.
const AudioCleanupProvider NativeAudioCleanup::provider{
    AudioCleanupEngine{
        "webrtc-aec3-native-bbc840f6",
        "3e23ff6727202f9edf995d94636c425027ca63b3fb8bc007938c9e06dfe427a8",
        "e63770c8e62535bbadc787fff62d456a15257a6712eb97f7364ebaedd992f3b8",
        "8fba3ef3d45ae5c7382dafed15449ef07d13440f360a9c532c60e5ad36e5a36a",
        "owner-approved-beta",
        430,
    },
    false,
    true,
    []() -> std::unique_ptr<AudioEchoCanceller> { return std::make_unique<NativeEchoCanceller>(); },
};

}  // namespace orvane
