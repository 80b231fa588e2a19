/*
 * Checks the exact bytes that EBMLBuffer appends to its data for size fields, IDs, whole elements
 * and a master element. Calls on one buffer add up in call order, so a single expected string can
 * cover a run of calls.
 */
#include "CoreDomain/AudioFormats/EBMLBuffer.hpp"

#include <gtest/gtest.h>

#include "HexBytes.hpp"

namespace orvane {
namespace {

using test::hexBytes;

TEST(EBMLBuffer, SizesUseTheShortestFreeLength) {
    struct Case {
        std::uint64_t size;
        std::string bytes;
    };
    // A size field of n bytes carries 7n bits, and the pattern with all of them set is reserved
    // for an unknown size. So 126 fits in one byte as FE, but 127 would be FF and moves on to 40
    // 7F.
    const std::vector<Case> cases = {
        {0, "80"},
        {126, "FE"},
        {127, "40 7F"},
        {16'382, "7F FE"},
        {16'383, "20 3F FF"},
        {2'097'150, "3F FF FE"},
        {2'097'151, "10 1F FF FF"},
        {268'435'454, "1F FF FF FE"},
        {268'435'455, "08 0F FF FF FF"},
        {34'359'738'367, "04 07 FF FF FF FF"},
        {562'949'953'421'310, "03 FF FF FF FF FF FE"},
        {562'949'953'421'311, "01 01 FF FF FF FF FF FF"},
    };
    for (const auto& c : cases) {
        EBMLBuffer buffer;
        buffer.size(c.size);
        EXPECT_EQ(buffer.data, hexBytes(c.bytes)) << c.size;
    }
}

TEST(EBMLBuffer, IDsUseTheFewestBytes) {
    EBMLBuffer buffer;
    buffer.id(0xA3);
    buffer.id(0x4286);
    buffer.id(0x2AD7B1);
    buffer.id(0x1F43B675);
    EXPECT_EQ(buffer.data, hexBytes("A3 42 86 2A D7 B1 1F 43 B6 75"));
}

TEST(EBMLBuffer, ElementValues) {
    EBMLBuffer buffer;
    // Zero still gets one payload byte, unlike the empty string below, which ends at its size byte
    // 80.
    buffer.uint(0xD7, 0);
    buffer.uint(0x2AD7B1, 1'000'000);
    buffer.uint(0x73C5, 0xFFFF'FFFF'FFFF'FFFFULL);
    buffer.string(0x86, "A_OPUS");
    buffer.string(0x4D80, "");
    buffer.float32(0xB5, 48000.0F);
    EXPECT_EQ(buffer.data, hexBytes("D7 81 00 "
                                    "2A D7 B1 83 0F 42 40 "
                                    "73 C5 88 FF FF FF FF FF FF FF FF "
                                    "86 86 41 5F 4F 50 55 53 "
                                    "4D 80 80 "
                                    "B5 84 47 3B 80 00"));
}

TEST(EBMLBuffer, MasterTakesItsChildrenByteCount) {
    EBMLBuffer children;
    children.uint(0xD7, 1);
    children.uint(0x83, 2);
    EBMLBuffer buffer;
    // Two children of three bytes each give a size of 6, written as 86.
    buffer.master(0xAE, children);
    EXPECT_EQ(buffer.data, hexBytes("AE 86 D7 81 01 83 81 02"));
}

}  // namespace
}  // namespace orvane
