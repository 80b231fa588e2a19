#pragma once

#include <cstdint>
#include <functional>

#include "CoreDomain/Playback/MeetingAudioRemuxLimits.hpp"
#include "CoreDomain/AudioFormats/SeekableWebMWriter.hpp"
#include "CoreDomain/AudioFormats/WebMOpusDemuxer.hpp"

namespace orvane {

// The WebM side of a seekable copy: every packet of the source is checked
// against the timeline and packet budget and handed to a SeekableWebMWriter.
// Without an output nothing is written, and the result is the duration a copy
// would report. Failures are MeetingAudioRemuxError; those of `read`, `output`
// and `check` pass through unchanged.
class WebMRemux {
public:
    static double write(std::int64_t size, const WebMReadFunction& read, const ContainerOutput* output,
                        const MeetingAudioRemuxLimits& limits, const std::function<void()>& check);
};

// The CAF side: a first pass plans the layout, a second writes the packets.
class CAFRemux {
public:
    static double write(std::int64_t size, const WebMReadFunction& read, const ContainerOutput& output,
                        const MeetingAudioRemuxLimits& limits, const std::function<void()>& check);
};

}  // namespace orvane
