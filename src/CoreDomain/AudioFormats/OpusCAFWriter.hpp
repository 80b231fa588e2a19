#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "CoreDomain/AudioFormats/OpusCAFLayout.hpp"
#include "CoreDomain/AudioFormats/SeekableWebMWriter.hpp"

namespace orvane {

// Pass two of a CAF copy: writes the finished layout's header, then the source
// packets with the planned silence between them, strictly forward in writes of
// at least 256 KiB, checking each packet against the plan.
class OpusCAFWriter {
public:
    static constexpr std::size_t flushBytes = 262'144;

    OpusCAFWriter(OpusCAFLayout layout, ContainerOutput output);

    void add(std::span<const std::uint8_t> packet);
    void finish();

private:
    void flush(bool whenFull);
    void silentPackets();

    OpusCAFLayout layout_;
    ContainerOutput output_;
    std::vector<std::uint8_t> silence_;
    std::size_t step_ = 0;
    std::vector<std::uint8_t> buffer_;
    std::int64_t position_ = 0;
};

}  // namespace orvane
