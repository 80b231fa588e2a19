/*
 * Exercises the file side of running a speaker-analysis helper: writing its WAV input, parsing its
 * JSON output, building the result from the parsed segments, and checking the manifest and the
 * scratch folders. Most tests are tables in which a row names the expected error text or kind, and
 * messageOf turns a thrown SpeakerRuntimeError into a string to compare. The work happens on real
 * temporary folders through PosixCoreFileSystem. Where a test needs something to happen in the
 * middle of a call, DelegatingFileSystem offers a hook that is told the operation and the path.
 */
#include "CoreDomain/Speakers/SpeakerHelperFiles.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "CoreDomain/Speakers/SpeakerCancellation.hpp"
#include "CorePlatform/Files/PosixCoreFileSystem.hpp"
#include "support/DelegatingFileSystem.hpp"
#include "support/SpeakerFixtures.hpp"
#include "support/TempFiles.hpp"
#include "support/Unprivileged.hpp"

namespace orvane {
namespace {

namespace fs = std::filesystem;
namespace fixtures = speaker_fixtures;

std::string readAll(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Reads a little-endian 32-bit value, so the bytes 00 7D 00 00 give 0x7D00 = 32,000. The cast to
// unsigned char comes first because a plain char may be signed, and a byte from 0x80 up would then
// set all the higher bits.
std::uint32_t le32(const std::string& bytes, std::size_t at) {
    return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at])) |
           static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 8 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 2])) << 16 |
           static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 3])) << 24;
}

// Message of the SpeakerRuntimeError the work throws, "" when it succeeds.
std::string messageOf(const std::function<void()>& work) {
    try {
        work();
    } catch (const SpeakerRuntimeError& error) {
        return error.message;
    }
    return "";
}

struct WaveCase {
    const char* name;
    double durationMs;
    // Sizes of the blocks pushed into the sink, in order; two bytes make one frame.
    std::vector<std::size_t> blockBytes;
    std::int64_t reportedExtra;  // added to the frames the writer says it delivered
    const char* message;
};

TEST(SpeakerHelperFilesTest, WriteWaveChecksEveryBlockAndTheDeclaredDuration) {
    // At 16,000 frames a second and two bytes a frame, 1,000 ms is 16,000 frames or 32,000 bytes.
    // A duration of 1,000.03 ms is 16,000.48 frames, so both 16,000 and 16,001 are accepted, while
    // 0.05 ms is only 0.8 of a frame and is refused. A single block may hold ten seconds, which is
    // 320,000 bytes. The one-byte and three-byte rows fail because an odd size splits a frame.
    const WaveCase cases[] = {
        {"exactly the declared frames", 1000, {16'000, 16'000}, 0, ""},
        {"one frame too many fails at the crossing block",
         1000,
         {32'000, 2},
         0,
         "Local speaker-analysis audio exceeds its declared duration."},
        {"one frame short", 1000, {31'998}, 0, "Local speaker-analysis audio is shorter than declared."},
        {"a fractional duration takes the lower count", 1000.03, {32'000}, 0, ""},
        {"a fractional duration takes the upper count", 1000.03, {32'002}, 0, ""},
        {"one byte", 1000, {1}, 0, "Local speaker-analysis PCM is invalid."},
        {"three bytes", 1000, {3}, 0, "Local speaker-analysis PCM is invalid."},
        {"an empty block", 1000, {0}, 0, "Local speaker-analysis PCM is invalid."},
        {"over ten seconds in one block", 60'000, {320'002}, 0, "Local speaker-analysis PCM is invalid."},
        {"ten seconds in one block", 10'000, {320'000}, 0, ""},
        {"a writer that reports more than it pushed",
         1000,
         {32'000},
         1,
         "Local speaker-analysis audio is shorter than declared."},
        {"a writer that reports less than it pushed",
         1000,
         {32'000},
         -1,
         "Local speaker-analysis audio is shorter than declared."},
        {"a duration under one frame", 0.05, {}, 0, "Local speaker-analysis audio duration is invalid."},
        {"a duration over the maximum", 7'200'000.1, {}, 0, "Local speaker-analysis audio duration is invalid."},
    };
    PosixCoreFileSystem fileSystem;
    for (const WaveCase& row : cases) {
        SCOPED_TRACE(row.name);
        test::TempFolder folder("orvane-wave");
        const std::string path = (folder / "input.wav").string();
        SpeakerCancellation cancellation;
        std::int64_t pushed = 0;
        const std::string message = messageOf([&] {
            // 7'200'000 is the longest duration allowed, in milliseconds; the last row exceeds it
            // by 0.1.
            SpeakerHelperFiles::writeWave(path, fixtures::track("mic", "microphone", 0, row.durationMs), 7'200'000,
                                          cancellation, fileSystem, [&](const SpeakerChunkSink& sink) {
                                              for (std::size_t bytes : row.blockBytes) {
                                                  std::vector<std::uint8_t> block(bytes, 0x11);
                                                  sink(block);
                                                  // Reached only when the sink has accepted the block,
                                                  // so pushed counts the frames that really went in.
                                                  // Adding reportedExtra to the return value makes the
                                                  // writer's own count disagree with that.
                                                  pushed += static_cast<std::int64_t>(bytes / 2);
                                              }
                                              return pushed + row.reportedExtra;
                                          });
        });
        EXPECT_EQ(message, row.message);
        // The message is a C string, so its first character is tested; comparing the pointer with
        // "" would not compare the text.
        if (*row.message == '\0') {
            const std::string bytes = readAll(path);
            // The file is a 44-byte WAV header followed by the samples. The data size is at byte
            // 40, the size of all that follows the first 8 bytes is at byte 4, and the sample rate
            // is at byte 24. For 16,000 frames that gives 32,044 bytes in all, with 32,000 and
            // 32,036 in the two size fields.
            EXPECT_EQ(bytes.size(), 44 + 2 * static_cast<std::size_t>(pushed));
            EXPECT_EQ(le32(bytes, 40), 2 * pushed);
            EXPECT_EQ(le32(bytes, 4), 36 + 2 * pushed);
            EXPECT_EQ(le32(bytes, 24), 16'000u);
        }
    }
}

TEST(SpeakerHelperFilesTest, WriteWaveFailuresKeepTheirKind) {
    PosixCoreFileSystem fileSystem;
    test::TempFolder folder("orvane-wave");
    const JSValue track = fixtures::track("mic", "microphone", 0, 1000);
    // A cancellation from the reader reaches the caller unchanged.
    SpeakerCancellation cancellation;
    try {
        // The token itself is not set here. The cancellation comes only from the exception, which
        // must not be turned into the general write failure that other errors become below.
        SpeakerHelperFiles::writeWave(
            (folder / "a.wav").string(), track, 7'200'000, cancellation, fileSystem,
            [](const SpeakerChunkSink&) -> std::int64_t { throw SpeakerRuntimeError::cancellation(); });
        // Reached only if writeWave returned normally, which would mean that the cancellation was
        // swallowed.
        ADD_FAILURE();
    } catch (const SpeakerRuntimeError& error) {
        EXPECT_EQ(error, SpeakerRuntimeError::cancellation());
    }
    // A token set while writing stops the next block.
    try {
        SpeakerHelperFiles::writeWave((folder / "b.wav").string(), track, 7'200'000, cancellation, fileSystem,
                                      [&](const SpeakerChunkSink& sink) {
                                          std::vector<std::uint8_t> block(2'000);
                                          sink(block);
                                          // The first block was accepted, so the token is what
                                          // makes the second identical block throw. The return
                                          // below is then not reached.
                                          cancellation.cancel();
                                          sink(block);
                                          return std::int64_t{2'000};
                                      });
        ADD_FAILURE();
    } catch (const SpeakerRuntimeError& error) {
        EXPECT_TRUE(error.cancelled);
    }
    // Any other error is a write failure; an existing file is never reused.
    SpeakerCancellation fresh;
    EXPECT_EQ(messageOf([&] {
                  SpeakerHelperFiles::writeWave(
                      (folder / "c.wav").string(), track, 7'200'000, fresh, fileSystem,
                      [](const SpeakerChunkSink&) -> std::int64_t { throw std::runtime_error("x"); });
              }),
              "Local speaker-analysis audio could not be written.");
    // Relies on c.wav being left behind by the failed call above. The message shows where this one
    // stops: had the file been opened, a writer delivering 0 frames would have given "shorter than
    // declared" instead.
    EXPECT_EQ(messageOf([&] {
                  SpeakerHelperFiles::writeWave((folder / "c.wav").string(), track, 7'200'000, fresh, fileSystem,
                                                [](const SpeakerChunkSink&) { return std::int64_t{0}; });
              }),
              "Local speaker-analysis audio could not be written.");
}

// The caller passes in the errors that parseOutput throws. Two different texts let the table tell
// a fault in the document from a fault inside one segment.
const SpeakerRuntimeError invalidDocument("bad document");
const SpeakerRuntimeError invalidSegment("bad segment");

// Puts the segments, given as JSON text, into an otherwise valid document. A non-empty rest
// replaces everything after them, so it has to begin with a comma and end with the closing brace.
std::string document(const std::string& segments, const std::string& rest = "") {
    return R"({"schemaVersion":1,"segments":)" + segments +
           (rest.empty()
                ? R"(,"processingMs":12.5,"peakMemoryBytes":1024,"requestedCompute":"cpu","actualCompute":null})"
                : rest);
}

TEST(SpeakerHelperFilesTest, ParseOutputAcceptsExactlyTheSixKeyDocument) {
    const std::string segment = R"({"startSeconds":1,"endSeconds":2,"speakerId":"S1"})";
    struct Case {
        const char* name;
        std::string bytes;
        const char* error;  // "" when accepted
    };
    // Rows are judged for a requested compute of "cpu" and at most 2 segments, so a third segment
    // is a document error although each one is valid. A processing time of -0 passes because it is
    // not below zero. Peak memory must be null or a whole number up to 2^53 - 1, so
    // 9007199254740992, which is 2^53, is one too many. The 0xFF byte sits inside a segment but
    // still gives the document error, as the text must be valid UTF-8 before any segment is looked
    // at.
    const Case cases[] = {
        {"valid", document("[" + segment + "]"), ""},
        {"keys in another order",
         R"({"actualCompute":null,"requestedCompute":"cpu","peakMemoryBytes":null,"processingMs":-0,"segments":[],"schemaVersion":1})",
         ""},
        {"start after end passes the parser", document(R"([{"startSeconds":5,"endSeconds":2,"speakerId":"S1"}])"), ""},
        {"exactly two segments", document("[" + segment + "," + segment + "]"), ""},
        {"one segment more than allowed", document("[" + segment + "," + segment + "," + segment + "]"),
         "bad document"},
        {"extra key",
         document("[]",
                  R"(,"processingMs":1,"peakMemoryBytes":null,"requestedCompute":"cpu","actualCompute":null,"x":1})"),
         "bad document"},
        {"missing key", document("[]", R"(,"processingMs":1,"requestedCompute":"cpu","actualCompute":null})"),
         "bad document"},
        {"schema version 2",
         R"({"schemaVersion":2,"segments":[],"processingMs":1,"peakMemoryBytes":null,"requestedCompute":"cpu","actualCompute":null})",
         "bad document"},
        {"actual compute a string",
         document("[]", R"(,"processingMs":1,"peakMemoryBytes":null,"requestedCompute":"cpu","actualCompute":"cpu"})"),
         "bad document"},
        {"fractional peak memory",
         document("[]", R"(,"processingMs":1,"peakMemoryBytes":1.5,"requestedCompute":"cpu","actualCompute":null})"),
         "bad document"},
        {"negative peak memory",
         document("[]", R"(,"processingMs":1,"peakMemoryBytes":-1,"requestedCompute":"cpu","actualCompute":null})"),
         "bad document"},
        {"peak memory past 2^53 - 1",
         document(
             "[]",
             R"(,"processingMs":1,"peakMemoryBytes":9007199254740992,"requestedCompute":"cpu","actualCompute":null})"),
         "bad document"},
        {"negative processing time",
         document("[]", R"(,"processingMs":-1,"peakMemoryBytes":null,"requestedCompute":"cpu","actualCompute":null})"),
         "bad document"},
        {"requested compute one character off",
         document("[]", R"(,"processingMs":1,"peakMemoryBytes":null,"requestedCompute":"cpv","actualCompute":null})"),
         "bad document"},
        {"invalid UTF-8",
         document(R"([{"startSeconds":1,"endSeconds":2,"speakerId":"S)"
                  "\xFF"
                  R"("}])"),
         "bad document"},
        {"not JSON", "segments: none", "bad document"},
        {"segment with an extra key", document(R"([{"startSeconds":1,"endSeconds":2,"speakerId":"S1","x":0}])"),
         "bad segment"},
        {"segment start as text", document(R"([{"startSeconds":"1","endSeconds":2,"speakerId":"S1"}])"), "bad segment"},
        {"speaker id with a space", document(R"([{"startSeconds":1,"endSeconds":2,"speakerId":"S 1"}])"),
         "bad segment"},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.name);
        // Stays empty when the parser accepts the bytes, which matches the "" of the valid rows.
        std::string error;
        try {
            SpeakerHelperFiles::parseOutput(row.bytes, "cpu", 2, invalidDocument, invalidSegment);
        } catch (const SpeakerRuntimeError& thrown) {
            error = thrown.message;
        }
        EXPECT_EQ(error, row.error);
    }
    // The table looks only at errors, so the valid document is parsed once more to check the
    // values that come out.
    const auto output =
        SpeakerHelperFiles::parseOutput(document("[" + segment + "]"), "cpu", 2, invalidDocument, invalidSegment);
    EXPECT_EQ(output.segments, (std::vector<SpeakerHelperFiles::Segment>{{1, 2, "S1"}}));
    EXPECT_EQ(output.processingMs, 12.5);
    EXPECT_EQ(output.peakMemoryBytes, 1024);
}

TEST(SpeakerHelperFilesTest, ResultNumbersSpeakersByFirstAppearanceOnTheSavedTimeline) {
    // The track starts at 1,500 ms on the saved timeline and lasts 58,500 ms. Segment times count
    // in seconds from the start of the track, so the offset must be added to them.
    const JSValue input = fixtures::input({fixtures::track("mic", "microphone", 1500, 58'500)});
    // B speaks first and becomes "Speaker 1" although A sorts before it, and its second segment
    // reuses that entry instead of adding a third speaker.
    const JSValue built =
        SpeakerHelperFiles::result("result-1", input, {{0.5, 2.0, "B"}, {2.0, 3.0, "A"}, {3.0, 4.25, "B"}},
                                   fixtures::provider(), {JSValue("Runtime note.")}, 40, std::nullopt);
    const JSValue expectedSpeakers =
        JSValue::Array{JSValue::obj({{"id", JSValue("B")}, {"label", JSValue("Speaker 1")}}),
                       JSValue::obj({{"id", JSValue("A")}, {"label", JSValue("Speaker 2")}})};
    EXPECT_EQ(*built["speakers"], expectedSpeakers);
    const JSValue::Array& intervals = *built["intervals"]->array();
    ASSERT_EQ(intervals.size(), 3u);
    // 0.5 s is 500 ms, plus the offset of 1,500 gives 2,000; the end at 2.0 s becomes 3,500 in the
    // same way.
    EXPECT_EQ(intervals[0].compact(),
              R"({"id":"interval-1","trackId":"mic","startMs":2000,"endMs":3500,"speakerId":"B","confidence":null})");
    EXPECT_EQ(*intervals[2]["id"], JSValue("interval-3"));
    // The two fixed warnings come first and the caller's own notes follow them.
    EXPECT_EQ(built["warnings"]->compact(),
              R"(["Speaker labels are anonymous and apply only to this analysis of one audio source.",)"
              R"("Speakers are not linked across saved audio sources.","Runtime note."])");
    EXPECT_EQ(built["metrics"]->compact(), R"({"processingMs":40,"peakMemoryBytes":null})");
    // keys() is compared as a list, so the order of the fields is checked as well as their names.
    EXPECT_EQ(built.object()->keys(), (std::vector<std::string>{"schemaVersion", "id", "input", "provider", "status",
                                                                "speakers", "intervals", "warnings", "metrics"}));

    // No segments is a valid result with empty lists, not an error. The two fixed warnings are
    // still there when the caller passes none.
    const JSValue empty = SpeakerHelperFiles::result("result-2", input, {}, fixtures::provider(), {}, 0, 7);
    EXPECT_EQ(empty["speakers"]->compact(), "[]");
    EXPECT_EQ(empty["intervals"]->compact(), "[]");
    EXPECT_EQ(empty["warnings"]->array()->size(), 2u);

    // An interval past the source is refused by the result check.
    EXPECT_EQ(
        messageOf([&] {
            // An end of 600 s is 600,000 ms, far beyond the 58,500 ms of the track.
            SpeakerHelperFiles::result("result-3", input, {{0, 600, "A"}}, fixtures::provider(), {}, 0, std::nullopt);
        }),
        "The diarization result did not match this run and its source audio. The original recording and transcript "
        "are unchanged.");
}

struct ManifestCase {
    const char* name;
    std::function<void(const std::string& path)> prepare;
    // Empty when the manifest must be accepted, otherwise the kind of error expected.
    std::optional<SpeakerHelperFiles::ManifestError::Kind> error;
    bool givesAFileAway = false;  // only root may, so without root the row is left out
};

TEST(SpeakerHelperFilesTest, ManifestMustBeAPrivateSteadyFileOfTheUser) {
    using Kind = SpeakerHelperFiles::ManifestError::Kind;
    // The temporary stream is closed at the end of its statement, so the bytes are in the file
    // before its mode changes. Mode 0600 is set explicitly because the usual umask would leave the
    // file readable by others, which is refused.
    const auto write = [](const std::string& path, const std::string& bytes) {
        std::ofstream(path, std::ios::binary) << bytes;
        ::chmod(path.c_str(), 0600);
    };
    // The accepted size runs from 2 to 65,536 bytes. The quotes count too: 65,534 letters plus two
    // quotes are exactly 65,536, and one letter more is refused. The other refusal rows mostly
    // start from a valid "{}" and change a single property, so the refusal can only come from that
    // property.
    const ManifestCase cases[] = {
        {"valid", [&](const std::string& p) { write(p, R"({"a":1})"); }, std::nullopt},
        {"two bytes", [&](const std::string& p) { write(p, "{}"); }, std::nullopt},
        {"missing", [](const std::string&) {}, Kind::missing},
        {"one byte", [&](const std::string& p) { write(p, "1"); }, Kind::invalid},
        {"65,537 bytes", [&](const std::string& p) { write(p, "\"" + std::string(65'535, 'a') + "\""); },
         Kind::invalid},
        {"65,536 bytes", [&](const std::string& p) { write(p, "\"" + std::string(65'534, 'a') + "\""); }, std::nullopt},
        {"two links",
         [&](const std::string& p) {
             write(p, "{}");
             // The path itself is still a regular private file with good content; only its link
             // count has gone from 1 to 2.
             fs::create_hard_link(p, p + ".second");
         },
         Kind::invalid},
        {"mode 0644",
         [&](const std::string& p) {
             write(p, "{}");
             ::chmod(p.c_str(), 0644);
         },
         Kind::invalid},
        {"owned by another user",
         [&](const std::string& p) {
             write(p, "{}");
             ASSERT_EQ(::lchown(p.c_str(), testing::nobodyID, testing::nobodyID), 0);
         },
         Kind::invalid, true},
        {"a symbolic link",
         [&](const std::string& p) {
             // The target is written as a valid private manifest, so the link alone is the cause
             // of the refusal.
             write(p + ".target", "{}");
             fs::create_symlink(p + ".target", p);
         },
         Kind::invalid},
        {"not JSON", [&](const std::string& p) { write(p, "{,}"); }, Kind::invalid},
    };
    PosixCoreFileSystem fileSystem;
    for (const ManifestCase& row : cases) {
        SCOPED_TRACE(row.name);
        // Without the right to change owners the row cannot be set up, so it is left out rather
        // than reported as a failure.
        if (row.givesAFileAway && !testing::mayGiveFilesAway()) continue;
        test::TempFolder folder("orvane-manifest");
        const std::string path = fileSystem.canonicalPath(folder.path().string()) + "/manifest.json";
        row.prepare(path);
        // Stays empty when the manifest is accepted, matching the rows that expect no error.
        std::optional<Kind> error;
        try {
            SpeakerHelperFiles::manifest(path, fileSystem);
        } catch (const SpeakerHelperFiles::ManifestError& thrown) {
            error = thrown.kind;
        }
        EXPECT_EQ(error, row.error);
    }

    // Replaced between the read and the second look at the path.
    test::DelegatingFileSystem watched;
    test::TempFolder folder("orvane-manifest");
    const std::string path = watched.canonicalPath(folder.path().string()) + "/manifest.json";
    write(path, "{}");
    int looks = 0;
    watched.hook = [&](const std::string& operation, const std::string& target) {
        // Swaps the file only at the first metadata call for this path; the count keeps later
        // calls from swapping it again. The replacement is written directly on disk and not
        // through the watched file system, so it does not trigger the hook itself.
        if (operation == "metadata" && target == path && ++looks == 1) {
            // The new file would pass on its own: it is valid JSON, private and, at two bytes, the
            // same size as the old one. The manifest must be refused because it is no longer the
            // same file.
            write(path + ".new", "[]");
            fs::rename(path + ".new", path);
        }
    };
    EXPECT_THROW(SpeakerHelperFiles::manifest(path, watched), SpeakerHelperFiles::ManifestError);
    // A relative path is refused too. It does not match the hook's target, so no swap takes part
    // in this.
    EXPECT_THROW(SpeakerHelperFiles::manifest("manifest.json", watched), SpeakerHelperFiles::ManifestError);
}

TEST(SpeakerHelperFilesTest, ScratchFolderMustBePrivate) {
    PosixCoreFileSystem fileSystem;
    test::TempFolder folder("orvane-scratch");
    // privateScratch refuses a path that leads through a symbolic link, as shown below. The
    // temporary folder may itself lie behind one on some systems, so the real path is taken first.
    const std::string root = fileSystem.canonicalPath(folder.path().string());
    const std::string scratch = root + "/profile/speaker-scratch";
    // The profile folder does not exist yet either, so this has to create the missing parent as
    // well.
    SpeakerHelperFiles::prepareScratch(scratch, fileSystem);
    EXPECT_EQ(messageOf([&] { SpeakerHelperFiles::privateScratch(scratch, fileSystem); }), "");
    // The mask keeps the nine permission bits and drops special ones such as set-group-ID, which a
    // new folder can inherit from its parent.
    EXPECT_EQ(fs::status(scratch).permissions() & fs::perms::all, fs::perms::owner_all);

    const std::string notPrivate = "The local speaker-analysis workspace is not private.";
    // The same folder with a trailing slash is refused, so callers must pass the path in its exact
    // form.
    EXPECT_EQ(messageOf([&] { SpeakerHelperFiles::privateScratch(scratch + "/", fileSystem); }), notPrivate);
    // The link leads to the very folder that was just accepted, so the refusal concerns the way
    // there and not the folder.
    fs::create_directory_symlink(root + "/profile", root + "/linked");
    EXPECT_EQ(messageOf([&] { SpeakerHelperFiles::privateScratch(root + "/linked/speaker-scratch", fileSystem); }),
              notPrivate);
    EXPECT_EQ(messageOf([&] { SpeakerHelperFiles::privateScratch(root + "/absent", fileSystem); }), notPrivate);
    ::chmod(scratch.c_str(), 0750);
    EXPECT_EQ(messageOf([&] { SpeakerHelperFiles::privateScratch(scratch, fileSystem); }), notPrivate);
    // Something already at the path is left for the privacy check to judge.
    SpeakerHelperFiles::prepareScratch(scratch, fileSystem);
    // prepareScratch must not tighten the mode by itself. If it did, a folder that had been open
    // to the group would pass the privacy check unnoticed.
    EXPECT_EQ(fs::status(scratch).permissions() & fs::perms::all, fs::perms(0750));
    ::chmod(scratch.c_str(), 0700);
    // The mode was put back to 0700 just before, so only the owner is wrong here. Changing the
    // owner takes root, so the step is skipped for other users.
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(scratch.c_str(), testing::nobodyID, testing::nobodyID), 0);
        EXPECT_EQ(messageOf([&] { SpeakerHelperFiles::privateScratch(scratch, fileSystem); }), notPrivate);
    }
}

TEST(SpeakerHelperFilesTest, AttemptFoldersTakeTwelveCharactersWithoutHyphens) {
    test::DelegatingFileSystem fileSystem;
    test::TempFolder folder("orvane-attempt");
    const std::string scratch = fileSystem.canonicalPath(folder.path().string());
    // Without hyphens the first identifier is abcdef0123456789, and its first twelve characters
    // are abcdef012345. It is listed twice so that the second call collides once and then moves on
    // to the third identifier.
    std::vector<std::string> ids{"ab-cd-ef01-2345-6789", "ab-cd-ef01-2345-6789", "0123456789abcdef"};
    std::size_t next = 0;
    // The index wraps around, so makeID can go on being called after the list is used up.
    const auto makeID = [&] { return ids[next++ % ids.size()]; };
    EXPECT_EQ(SpeakerHelperFiles::makeAttemptDirectory(scratch, "fluidaudio", fileSystem, makeID),
              scratch + "/fluidaudio-abcdef012345");
    // The same identifier again collides, so the next one is taken.
    EXPECT_EQ(SpeakerHelperFiles::makeAttemptDirectory(scratch, "fluidaudio", fileSystem, makeID),
              scratch + "/fluidaudio-0123456789ab");
    // Eight collisions in a row.
    const auto same = [] { return std::string("0123456789abcdef"); };
    EXPECT_EQ(messageOf([&] { SpeakerHelperFiles::makeAttemptDirectory(scratch, "fluidaudio", fileSystem, same); }),
              "The local speaker-analysis workspace is invalid.");
    // Any other failure is not retried.
    int creations = 0;
    // The hook throws from inside the creation, so the failure is a denied access and not a name
    // already taken. The prefix "x" is new in this folder, which rules out a real collision.
    fileSystem.hook = [&](const std::string& operation, const std::string&) {
        if (operation == "createDirectory") {
            ++creations;
            throw CoreFileError(CoreFileError::denied);
        }
    };
    EXPECT_EQ(messageOf([&] { SpeakerHelperFiles::makeAttemptDirectory(scratch, "x", fileSystem, makeID); }),
              "The local speaker-analysis workspace is invalid.");
    // One creation shows that the call gave up at once. The message alone would not, as it is the
    // same one that follows repeated collisions.
    EXPECT_EQ(creations, 1);
}

}  // namespace
}  // namespace orvane
