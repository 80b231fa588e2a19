/*
 * Names the element IDs with their length marker bits left in, which is the form the demuxer
 * compares and the writer emits. The leading zero bits of the first byte give the length: 0xA3
 * takes one byte, 0x2AD7B1 three and 0x1F43B675 four.
 */
#pragma once

#include <cstdint>

// Matroska / WebM element IDs that the playback demuxer reads and the seekable
// writer writes, kept in one place so that both agree.
namespace orvane::webm {

inline constexpr std::uint32_t idEBML = 0x1A45DFA3;
inline constexpr std::uint32_t idDocType = 0x4282;
inline constexpr std::uint32_t idVoid = 0xEC;
inline constexpr std::uint32_t idSegment = 0x18538067;
inline constexpr std::uint32_t idSeekHead = 0x114D9B74;
inline constexpr std::uint32_t idInfo = 0x1549A966;
inline constexpr std::uint32_t idTimecodeScale = 0x2AD7B1;
inline constexpr std::uint32_t idTracks = 0x1654AE6B;
inline constexpr std::uint32_t idTrackEntry = 0xAE;
inline constexpr std::uint32_t idTrackNumber = 0xD7;
inline constexpr std::uint32_t idTrackUID = 0x73C5;
inline constexpr std::uint32_t idTrackType = 0x83;
inline constexpr std::uint32_t idCodecID = 0x86;
inline constexpr std::uint32_t idCodecPrivate = 0x63A2;
inline constexpr std::uint32_t idAudio = 0xE1;
inline constexpr std::uint32_t idChannels = 0x9F;
inline constexpr std::uint32_t idSamplingFrequency = 0xB5;
inline constexpr std::uint32_t idCues = 0x1C53BB6B;
inline constexpr std::uint32_t idCluster = 0x1F43B675;
inline constexpr std::uint32_t idTimecode = 0xE7;
// A SimpleBlock sits directly in a Cluster, while a Block is wrapped in a BlockGroup; the demuxer
// reads packets from both.
inline constexpr std::uint32_t idSimpleBlock = 0xA3;
inline constexpr std::uint32_t idBlockGroup = 0xA0;
inline constexpr std::uint32_t idBlock = 0xA1;

}  // namespace orvane::webm
