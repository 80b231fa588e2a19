/*
 * Builds the JSON values and the files of a meeting folder that library tests start from, then
 * points a store at them. Values are made in memory first, by functions taking the ids, times and
 * text that vary, and are then printed to disk under the folder named by the meeting's id. The
 * fixture class owns a temporary root, a clock and an id counter, which its revision store and its
 * library store share. A manifest has to be written before the meeting's other files, since that
 * step creates the folder.
 */
#pragma once

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "CoreDomain/Library/MeetingLibraryStore.hpp"
#include "CoreDomain/Transcripts/SavedTranscript.hpp"
#include "CoreDomain/Transcripts/TranscriptRevisionStore.hpp"
#include "CoreJS/JSValue.hpp"
#include "support/DelegatingFileSystem.hpp"
#include "support/TempFiles.hpp"

// Small meeting folders written by the tests of the library.
namespace orvane::library_fixtures {

namespace fs = std::filesystem;

inline JSValue json(std::string_view text) { return JSValue::parse(text); }

// The parent folder must already exist: the stream creates a file but no directories, and a failed
// open is not reported here. Existing content is replaced, not appended to.
inline void writeFile(const fs::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A file that is missing or cannot be opened reads as "", the same as an empty one.
inline std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    // In one piece: a byte at a time is ten times slower under the sanitizers.
    std::ostringstream text;
    text << in.rdbuf();
    return std::move(text).str();
}

// Pads the number to twelve digits, so uuid(40) ends in 000000000040 and equal numbers give equal
// ids. The 36 characters and the terminating null fit the buffer.
inline std::string uuid(int n) {
    char buffer[40];
    std::snprintf(buffer, sizeof buffer, "00000000-0000-4000-8000-%012d", n);
    return buffer;
}

// The message of the MeetingLibraryError a call throws, "" when it returns.
template <typename Call>
std::string libraryMessage(Call&& call) {
    // Only a MeetingLibraryError is turned into text; another exception type leaves this function
    // and fails the test that called it.
    try {
        call();
    } catch (const MeetingLibraryError& error) {
        // EXPECT rather than ASSERT, whose bare return does not compile in a function returning a
        // string.
        EXPECT_EQ(error.rpcCode(), -32000);
        return error.message();
    }
    return "";
}

// Lasts 900 ms from its start: segments starting at 0 and 1000 end at 900 and 1900, leaving a gap
// of 100 ms between them.
inline JSValue segment(std::string_view id, double startMs, std::string_view text, bool isFinal = true) {
    return JSValue(JSObject{{"id", JSValue(id)},
                            {"source", JSValue("microphone")},
                            {"startMs", JSValue(startMs)},
                            {"endMs", JSValue(startMs + 900)},
                            {"text", JSValue(text)},
                            {"isFinal", JSValue(isFinal)}});
}

inline JSValue transcriptOf(std::string_view sessionId, JSValue::Array segments,
                            std::string_view status = "completed") {
    return JSValue(JSObject{{"schemaVersion", JSValue(1)},
                            {"sessionId", JSValue(sessionId)},
                            {"providerId", JSValue("apple-speech")},
                            {"locale", JSValue("en-US")},
                            {"startedAt", JSValue("2026-03-01T10:00:00.000Z")},
                            {"status", JSValue(status)},
                            {"segments", JSValue(std::move(segments))}});
}

// Returned as an object, not a JSValue, because writeManifest takes one and wraps it itself. The
// end time stays at 11:00 whatever start is passed.
inline JSObject manifestOf(std::string_view id, std::string_view startedAt = "2026-03-01T10:00:00.000Z",
                           std::string_view status = "completed") {
    return JSObject{{"schemaVersion", JSValue(1)},     {"id", JSValue(id)},
                    {"title", JSValue("Weekly sync")}, {"titleOrigin", JSValue("placeholder")},
                    {"startedAt", JSValue(startedAt)}, {"endedAt", JSValue("2026-03-01T11:00:00.000Z")},
                    {"status", JSValue(status)},       {"captureMode", JSValue("all-system")}};
}

// A library root in /tmp with one store over the real file system behind a hook.
// A completed reprocessing revision of `transcript`, as its store writes it.
inline JSValue reprocessingRevision(std::string_view meetingId, std::string_view revisionId, std::string_view createdAt,
                                    const JSValue& transcript) {
    // The segment count is fixed at 2, to match the two segments writeMeeting saves, and the audio
    // digest is 64 filler letters, not the hash of a recording.
    return JSValue(JSObject{{"schemaVersion", JSValue(1)},
                            {"id", JSValue(std::string(revisionId))},
                            {"meetingId", JSValue(std::string(meetingId))},
                            {"createdAt", JSValue(std::string(createdAt))},
                            {"providerId", JSValue("apple-speech")},
                            {"locale", JSValue("en-US")},
                            {"status", JSValue("completed")},
                            {"segmentCount", JSValue(2)},
                            {"audio", json(R"([{"source":"microphone","sha256":")" + std::string(64, 'a') +
                                           R"(","bytes":10,"offsetMs":0,"timingQuality":"approximate"}])")},
                            {"transcript", transcript}});
}

class LibraryTest : public ::testing::Test {
protected:
    test::TempFolder folder{"orvane-library"};
    // Members are initialised in the order they are declared, so the folder comes before this
    // path, and both stores come after the path, file system, clock and counter they are built
    // from.
    std::string rootText = folder.path().string();
    test::DelegatingFileSystem files;
    std::int64_t clock = 1'772'370'000'000;  // 2026-03-01T13:00:00.000Z
    // Both stores draw from this one counter, so neither repeats an id the other took; starting at
    // 500 keeps them apart from the small numbers tests pick by hand.
    int nextId = 500;
    std::shared_ptr<TranscriptRevisionStore> revisions = std::make_shared<TranscriptRevisionStore>(
        rootText, files, [this] { return clock; }, [this] { return uuid(nextId++); });
    // The callbacks read the members at each call, so a test that changes the clock changes the
    // time both stores see.
    MeetingLibraryStore store{rootText, files, revisions, [this] { return clock; }, [this] { return uuid(nextId++); }};
    std::string meetingId = uuid(1);

    fs::path meeting(const std::string& id) const { return folder.path() / id; }

    void writeManifest(const std::string& id, const JSObject& manifest) {
        fs::create_directories(meeting(id));
        writeFile(meeting(id) / "manifest.json", JSValue(manifest).pretty() + "\n");
    }
    void writeTranscript(const std::string& id, const JSValue& transcript) {
        writeFile(meeting(id) / "transcript.json", transcript.compact());
    }
    // A completed meeting with two spoken final segments.
    void writeMeeting(const std::string& id, std::string_view startedAt = "2026-03-01T10:00:00.000Z") {
        // Goes first: it creates the folder that the transcript is then written into.
        writeManifest(id, manifestOf(id, startedAt));
        writeTranscript(id, transcriptOf(id, {segment("1", 0, "Hello"), segment("2", 1000, "there")}));
    }
    // A completed reprocessing revision of the saved transcript, written as a file.
    void writeReprocessing(const std::string& id, const std::string& revisionId, std::string_view createdAt) {
        const fs::path folder = meeting(id) / "transcript-revisions";
        fs::create_directories(folder);
        // The meeting's transcript.json must be on disk by now; the revision embeds its parsed
        // form, not the raw bytes.
        const JSValue transcript = SavedTranscript::parse(json(readFile(meeting(id) / "transcript.json")));
        writeFile(folder / (revisionId + ".json"),
                  TranscriptRevisionStore::printed(reprocessingRevision(id, revisionId, createdAt, transcript)));
    }
    JSValue manifestOnDisk(const std::string& id) const { return json(readFile(meeting(id) / "manifest.json")); }
    // Hashes the bytes on disk, so the same transcript printed with other spacing gives another
    // digest.
    std::string savedDigest(const std::string& id) const {
        return TranscriptRevisionStore::sha256(readFile(meeting(id) / "transcript.json"));
    }
};

}  // namespace orvane::library_fixtures
