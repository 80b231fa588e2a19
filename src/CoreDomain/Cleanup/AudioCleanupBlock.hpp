#pragma once

#include <cstdint>
#include <vector>

namespace orvane {

// 10 ms of a meeting: 480 microphone samples and the computer audio that
// sounds at the same moment, at frame `frame` of the 48 kHz recording timeline.
struct AudioCleanupBlock {
    std::int64_t frame = 0;
    std::vector<float> microphone;  // 480 mono samples
    std::vector<float> reference;   // 480 x channels interleaved samples
    int channels = 1;
};

}  // namespace orvane
