/*
 * Checks how remuxing times packets and enforces its limits, on WebM files built in memory. The
 * first test runs a table of small files through remuxFailure, without an output, and compares the
 * failure text or the duration. The second remuxes one longer file with and without an output,
 * expects the same duration from both, then sets each limit just below what the file needs.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "CoreDomain/AudioFormats/MeetingAudioRemuxError.hpp"
#include "CoreDomain/Playback/WebMRemux.hpp"
#include "WebMFixtures.hpp"

namespace orvane {
namespace {

using namespace test;

// A 20 ms Opus packet (configuration 31: 960 samples).
const Bytes kPacket = {0xFB, 0x41, 0x00, 0xFF, 0xFE};

// Folds both outcomes into one string: empty when the remux returned, otherwise the error's
// message. durationMs is set just on success, so a caller's starting value survives a failure.
std::string remuxFailure(const Bytes& file, double* durationMs = nullptr) {
    MemorySource source{file, {}};
    try {
        const double d = WebMRemux::write(static_cast<std::int64_t>(file.size()), source.function(), nullptr,
                                          MeetingAudioRemuxLimits{}, [] {});
        if (durationMs) *durationMs = d;
    } catch (const MeetingAudioRemuxError& error) {
        return error.message;
    }
    return "";
}

TEST(WebMRemux, PacketTimingRules) {
    const std::string budget = "This audio exceeds the supported playback timeline or packet budget.";
    const std::string empty = "This recording has no playable audio packets.";
    struct Case {
        const char* name;
        Bytes file;
        std::string failure;
        double durationMs;
    };
    // Durations run to the end of the last packet, with 20 ms for the packet itself: 1000 + 20 =
    // 1020, and 500 + 20 = 520. At a scale of 500'000 a tick is half a millisecond, so -240 is
    // -120 ms, -241 is -120.5 ms, and 200 is 100 ms, which gives 100 + 20 = 120.
    const std::vector<Case> cases = {
        {"one packet ends by its own length", concat({webmStart(), cluster(1000, {simpleBlock(0, kPacket)})}), "",
         1020},
        {"equal stamps take the packet length",
         concat({webmStart(), cluster(0, {simpleBlock(0, kPacket), simpleBlock(0, kPacket)})}), "", 20},
        {"gap closes the earlier packet",
         concat({webmStart(), cluster(0, {simpleBlock(0, kPacket), simpleBlock(500, kPacket)})}), "", 520},
        {"-120 ms passes",
         concat({webmStart(500'000), cluster(0, {simpleBlock(-240, kPacket), simpleBlock(200, kPacket)})}), "", 120},
        {"-120.5 ms fails",
         concat({webmStart(500'000), cluster(0, {simpleBlock(-241, kPacket), simpleBlock(200, kPacket)})}), budget, 0},
        {"only before zero", concat({webmStart(500'000), cluster(0, {simpleBlock(-240, kPacket)})}), empty, 0},
        {"decreasing stamps", concat({webmStart(), cluster(0, {simpleBlock(40, kPacket), simpleBlock(20, kPacket)})}),
         budget, 0},
        {"no blocks", concat({webmStart(), cluster(0, {})}), empty, 0},
        {"no track", concat({ebmlHeader(), openElement(0x18538067), info(1'000'000)}), "", 0},
    };
    for (const auto& c : cases) {
        double duration = -1;
        const std::string failure = remuxFailure(c.file, &duration);
        // Here some failure is required but its wording is left open, so the row's own failure and
        // duration are not compared.
        if (std::string(c.name) == "no track") {
            EXPECT_FALSE(failure.empty()) << c.name;
            continue;
        }
        EXPECT_EQ(failure, c.failure) << c.name;
        if (c.failure.empty()) {
            EXPECT_DOUBLE_EQ(duration, c.durationMs) << c.name;
        }
    }
}

TEST(WebMRemux, DryRunMatchesTheWrittenCopy) {
    Bytes file = webmStart();
    for (int n = 0; n < 100; ++n)
        file = concat({file, cluster(static_cast<std::uint64_t>(n) * 20, {simpleBlock(0, kPacket)})});
    MemorySource source{file, {}};
    Bytes written;
    const ContainerOutput output = [&](std::span<const std::uint8_t> bytes, std::int64_t offset) {
        // Grows the copy to hold the furthest write, so writes may come at offsets in whatever
        // order.
        if (written.size() < static_cast<std::size_t>(offset) + bytes.size()) written.resize(offset + bytes.size());
        std::copy(bytes.begin(), bytes.end(), written.begin() + offset);
    };
    const auto size = static_cast<std::int64_t>(file.size());
    const double copied = WebMRemux::write(size, source.function(), &output, {}, [] {});
    const double dry = WebMRemux::write(size, source.function(), nullptr, {}, [] {});
    // The 100 packets start at 0, 20, up to 1980 ms, and the last one's 20 ms bring the end to
    // 2000.
    EXPECT_EQ(copied, 2000);
    EXPECT_EQ(dry, copied);
    EXPECT_FALSE(written.empty());

    MeetingAudioRemuxLimits few;
    // One below the 100 packets in the file, so the count alone breaks the limit; 1999 below does
    // the same for the 2000 ms duration.
    few.maximumPackets = 99;
    EXPECT_THROW(WebMRemux::write(size, source.function(), nullptr, few, [] {}), MeetingAudioRemuxError);
    MeetingAudioRemuxLimits shortTimeline;
    shortTimeline.maximumDurationMs = 1999;
    EXPECT_THROW(WebMRemux::write(size, source.function(), nullptr, shortTimeline, [] {}), MeetingAudioRemuxError);
}

}  // namespace
}  // namespace orvane
