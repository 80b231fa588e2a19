/*
 * Checks the text renderer alone, with no stores involved: hand-built documents go in and the
 * output must equal golden files byte for byte. Three builders share one header and mostly the
 * same segments and chapters, so the goldens differ mainly by content kind. The test renders each
 * document as plain text and as Markdown and leaves the actual output in the temporary folder when
 * it differs. Changing a shared builder therefore affects several golden files at once.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "CoreDomain/Exchange/MeetingExportText.hpp"
#include "support/BuildPaths.hpp"

namespace orvane {
namespace {

namespace fs = std::filesystem;

// Reads without newline translation, as the comparison needs exact bytes. A file that can't be
// opened gives an empty string, so a missing golden fails the comparison instead of passing
// unnoticed.
std::string readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
}

// The end is exclusive: ranges 0 to 14 and 14 to 49 touch without sharing a character.
JSValue range(int start, int end) { return JSValue::obj({{"start", start}, {"end", end}}); }

// Wraps any content in the same meeting details. The title mixes a colon, asterisks and angle
// brackets, so each golden also pins how such characters come out in its format.
JSValue header(JSValue content, JSValue::Array warnings) {
    return JSValue::obj({{"title", "Q3 planning: *final* <draft>"},
                         {"meetingId", "0f8e4c1a-3b2d-4e5f-8a9b-1c2d3e4f5a6b"},
                         {"startedAt", "2024-05-01T10:00:00.000Z"},
                         {"transcriptRevisionId", "1a2b3c4d-5e6f-4a8b-9c0d-1e2f3a4b5c6d"},
                         {"transcriptSha256", std::string(64, 'd')},
                         {"transcriptStatus", "completed"},
                         {"warnings", std::move(warnings)},
                         {"content", std::move(content)}});
}

const JSValue::Array kCaution{
    "Microphone and app audio identify capture sources, not people. Speaker labels and chapter headings may contain "
    "mistakes."};

// Two passages: the first cut into two measured speakers with a chapter
// inside the first part and one at its end; the second provisional.
JSValue::Array goldenSegments() {
    // The start of 3,723,004 ms is 1 h 2 min 3.004 s, so hours, minutes, seconds and milliseconds
    // are all non-zero and differ from one another. The first part, "Good morning. ", is 14
    // characters long, and the remaining 35 bring the range to 49, the full length. Editing the
    // text means recounting these ranges and those in the conversation rows. The second segment
    // has neither parts nor a finality flag, which covers a passage with no speaker analysis.
    return {JSValue::obj({{"id", "seg-1"},
                          {"source", "microphone"},
                          {"text", "Good morning. Let's review the [draft] budget_v2."},
                          {"startMs", 3'723'004},
                          {"endMs", 3'730'000},
                          {"isFinal", true},
                          {"speakerParts", JSValue::Array{JSValue::obj({{"textRange", range(0, 14)},
                                                                        {"startMs", 3'723'004},
                                                                        {"endMs", 3'725'000},
                                                                        {"speaker", "Priya"}}),
                                                          JSValue::obj({{"textRange", range(14, 49)},
                                                                        {"startMs", 3'725'000},
                                                                        {"endMs", 3'730'000},
                                                                        {"speaker", "Speaker 2"},
                                                                        {"provisional", true}})}}}),
            JSValue::obj({{"id", "seg-2"},
                          {"source", "system-audio"},
                          {"text", "Sounds good & thanks!"},
                          {"startMs", 3'731'000},
                          {"endMs", 3'733'500}})};
}

// Offset 5 falls after "Good ", within the first part's range of 0 to 14. Offset 49 equals the
// text's length, so no character follows that heading inside its segment. The second heading
// contains a hash sign, which has a meaning in Markdown.
JSValue::Array goldenChapters() {
    return {
        JSValue::obj({{"heading", "Opening"}, {"source", "microphone"}, {"segmentId", "seg-1"}, {"textStart", 5}}),
        JSValue::obj({{"heading", "Budget #2"}, {"source", "microphone"}, {"segmentId", "seg-1"}, {"textStart", 49}})};
}

JSValue transcriptDocument() {
    return header(
        JSValue::obj({{"kind", "transcript"}, {"segments", goldenSegments()}, {"chapters", goldenChapters()}}),
        kCaution);
}

// Adds conversation rows to the same segments and chapters the plain transcript uses, so any
// difference between their goldens comes from the grouping.
JSValue conversationDocument() {
    const auto part = [](const char* source, const char* segment, int start, int end, double startMs, double endMs,
                         const char* status, const char* speaker) {
        JSValue p = JSValue::obj({{"source", source},
                                  {"segmentId", segment},
                                  {"textRange", range(start, end)},
                                  {"startMs", startMs},
                                  {"endMs", endMs},
                                  {"status", status}});
        // A null speaker leaves the key out altogether instead of storing a null value, which is
        // how the overlap and unknown parts below are described.
        if (speaker) p.object()->set("speaker", speaker);
        return p;
    };
    // The first row splits its segment at 14, in line with the speaker parts. The aside points
    // back to it by id and splits the second segment at 12, after "Sounds good "; its parts meet
    // at 3,732,000 ms and together span the segment's whole text and time.
    JSValue::Array rows{
        JSValue::obj(
            {{"id", "t1"},
             {"role", "contribution"},
             {"speaker", "Priya"},
             {"parts",
              JSValue::Array{part("microphone", "seg-1", 0, 14, 3'723'004, 3'725'000, "known", "Priya"),
                             part("microphone", "seg-1", 14, 49, 3'725'000, 3'730'000, "known", "Speaker 2")}}}),
        JSValue::obj(
            {{"id", "t2"},
             {"role", "aside"},
             {"asideOf", "t1"},
             {"parts",
              JSValue::Array{part("system-audio", "seg-2", 0, 12, 3'731'000, 3'732'000, "overlap", nullptr),
                             part("system-audio", "seg-2", 12, 21, 3'732'000, 3'733'500, "unknown", nullptr)}}})};
    return header(JSValue::obj({{"kind", "transcript"},
                                {"segments", goldenSegments()},
                                {"chapters", goldenChapters()},
                                {"conversation",
                                 JSValue::obj({{"groupingVersion", "conversation-v1"}, {"rows", std::move(rows)}})}}),
                  kCaution);
}

// The text cites only S1 while two sources are listed, so the goldens also fix what happens to a
// source that is not cited. Source times and texts repeat those of the segments and must be
// changed along with them.
JSValue briefDocument() {
    // Copies the shared caution before adding to it, so the other documents keep their single
    // warning.
    JSValue::Array warnings = kCaution;
    warnings.push_back("Generated notes can contain mistakes. Verify their transcript references before acting.");
    return header(
        JSValue::obj(
            {{"kind", "brief"},
             {"id", "b-7"},
             {"status", "completed"},
             {"outdated", false},
             {"updatedAt", "2024-05-01T11:00:00.000Z"},
             {"text", "## Decisions\n- Ship *after* review [S1]."},
             {"provider", "local_model"},
             {"model", "brief-1.0"},
             {"sourceSha256", std::string(64, 'd')},
             {"sources", JSValue::Array{JSValue::obj({{"id", "S1"},
                                                      {"startMs", 3'723'004},
                                                      {"endMs", 3'730'000},
                                                      {"source", "microphone"},
                                                      {"segmentId", "seg-1"},
                                                      {"text", "Good morning. Let's review the [draft] budget_v2."}}),
                                        JSValue::obj({{"id", "S2"},
                                                      {"startMs", 3'731'000},
                                                      {"endMs", 3'733'500},
                                                      {"source", "system-audio"},
                                                      {"segmentId", "seg-2"},
                                                      {"text", "Sounds good & thanks!"}})}}}),
        std::move(warnings));
}

// Three documents in two formats make six files, named from document and extension, such as
// "conversation.md".
TEST(MeetingExportGoldenTest, RenderedFilesMatchByteForByte) {
    const fs::path folder = fs::path(test::sourcePath(ORVANE_EXCHANGE_GOLDEN));
    const struct {
        const char* name;
        JSValue document;
    } documents[] = {
        {"transcript", transcriptDocument()}, {"conversation", conversationDocument()}, {"brief", briefDocument()}};
    for (const auto& d : documents) {
        for (const auto& [format, extension] : {std::pair{"text", ".txt"}, std::pair{"markdown", ".md"}}) {
            const std::string name = std::string(d.name) + extension;
            const std::string text = MeetingExportText::format(d.document, format);
            const std::string expected = readFile(folder / name);
            if (text != expected) {
                // Left beside the test's temporary files for a side-by-side look.
                std::ofstream(fs::path(::testing::TempDir()) / name, std::ios::binary) << text;
            }
            // A mismatch is recorded without stopping, so a single run reports every differing
            // file.
            EXPECT_EQ(text, expected) << name << " (actual in " << ::testing::TempDir() << ")";
            // Checked apart from the golden, because a golden that itself lacked the final newline
            // would otherwise accept output without one.
            EXPECT_EQ(text.back(), '\n') << name;
        }
    }
}

}  // namespace
}  // namespace orvane
