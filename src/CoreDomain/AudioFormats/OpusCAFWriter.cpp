/*
 * Replays a finished layout as file bytes. The constructor queues the header, each add first emits
 * the silence planned before its packet, and finish writes what remains, so it must be called
 * last.
 */
#include "CoreDomain/AudioFormats/OpusCAFWriter.hpp"

#include "CoreDomain/AudioFormats/MeetingAudioRemuxError.hpp"

namespace orvane {

namespace {

[[noreturn]] void cafSourceChanged() {
    throw MeetingAudioRemuxError("The original recording changed during playback preparation.");
}

}  // namespace

OpusCAFWriter::OpusCAFWriter(OpusCAFLayout layout, ContainerOutput output)
    : layout_(std::move(layout)), output_(std::move(output)) {
    silence_ = OpusCAFLayout::silence(layout_.framesPerPacket, layout_.channels);
    buffer_ = layout_.header();
    flush(true);
}

void OpusCAFWriter::flush(bool whenFull) {
    // With whenFull set, small buffers keep collecting; without it any remaining bytes go out.
    if (buffer_.empty() || (whenFull && buffer_.size() < flushBytes)) return;
    output_(buffer_, position_);
    position_ += static_cast<std::int64_t>(buffer_.size());
    buffer_.clear();
}

void OpusCAFWriter::silentPackets() {
    while (step_ < layout_.steps.size() && layout_.steps[step_].kind == OpusCAFLayout::Step::Kind::silence) {
        for (std::int64_t i = 0; i < layout_.steps[step_].value; ++i) {
            buffer_.insert(buffer_.end(), silence_.begin(), silence_.end());
            flush(true);
        }
        ++step_;
    }
}

void OpusCAFWriter::add(std::span<const std::uint8_t> packet) {
    silentPackets();
    // The header already states each packet's size, so a packet of another size would shift the
    // audio that follows it against the table.
    if (step_ >= layout_.steps.size() || layout_.steps[step_].kind != OpusCAFLayout::Step::Kind::packet ||
        layout_.steps[step_].value != static_cast<std::int64_t>(packet.size())) {
        cafSourceChanged();
    }
    buffer_.insert(buffer_.end(), packet.begin(), packet.end());
    ++step_;
    flush(true);
}

void OpusCAFWriter::finish() {
    silentPackets();
    // Steps left over mean that fewer packets arrived than were planned.
    if (step_ != layout_.steps.size()) cafSourceChanged();
    flush(false);
}

}  // namespace orvane
