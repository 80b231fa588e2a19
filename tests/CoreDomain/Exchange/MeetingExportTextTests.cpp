/*
 * Fixes the exact text of an exported meeting: title block, notes, brief layout, timestamps,
 * escaping and file names. Expectations are literal strings, blank lines included, so a change of
 * wording, order or spacing shows up. The layout tests start from a complete document and change
 * single members to reach the edge cases, and invalidMessage lets a refusal be compared like any
 * other text.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "CoreDomain/Exchange/MeetingExportText.hpp"

namespace orvane {
namespace {

// Gives a marker that equals no expected message when nothing is thrown, so a missing refusal
// fails the comparison. Exceptions of other types pass through and fail the test.
std::string invalidMessage(const std::function<void()>& run) {
    try {
        run();
    } catch (const MeetingExportText::Invalid& error) {
        return error.message;
    }
    return "(no failure)";
}

// Has no transcriptRevisionId, which is why the title block names the selected transcript
// "Original". Each call builds a new document, so tests can alter theirs freely.
JSValue completedTranscript() {
    return JSValue::obj({{"title", "Weekly sync"},
                         {"meetingId", "m1"},
                         {"startedAt", "2024-05-01T10:00:00.000Z"},
                         {"transcriptSha256", "abc"},
                         {"transcriptStatus", "completed"},
                         {"warnings", JSValue::Array{}},
                         {"content", JSValue::obj({{"kind", "transcript"}, {"segments", JSValue::Array{}}})}});
}

TEST(MeetingExportTextTest, TitleBlockAndNotes) {
    EXPECT_EQ(invalidMessage([] { MeetingExportText::format(completedTranscript(), "html"); }),
              "Choose Markdown or plain text.");

    EXPECT_EQ(MeetingExportText::format(completedTranscript(), "text"),
              "Weekly sync\n\nMeeting: m1\nStarted: 2024-05-01T10:00:00.000Z\nSelected transcript: Original\n"
              "Transcript SHA-256: abc\nTranscript status: completed\n\nTranscript\n\n");

    JSValue untitled = JSValue::obj({});
    // An absent title is printed as the word undefined instead of being refused. The cuts cover
    // just the first line: nine letters and a line feed make 10, and the Markdown mark with its
    // space makes 12.
    EXPECT_EQ(MeetingExportText::format(untitled, "text").substr(0, 10), "undefined\n");
    EXPECT_EQ(MeetingExportText::format(untitled, "markdown").substr(0, 12), "# undefined\n");

    JSValue nullRevision = completedTranscript();
    // A null member is present, so it is printed as null and does not fall back to "Original" as
    // an absent one does.
    nullRevision.object()->set("transcriptRevisionId", JSValue(nullptr));
    EXPECT_NE(MeetingExportText::format(nullRevision, "text").find("\nSelected transcript: null\n"), std::string::npos);

    JSValue noted = completedTranscript();
    noted.object()->set("transcriptStatus", "failed");
    // The warning given twice is expected once, and the number 3 is printed as text. The status
    // "failed" adds a note of its own, which comes before the warnings; in Markdown both are
    // escaped.
    noted.object()->set("warnings", JSValue::Array{"Check (this)_*", "Check (this)_*", 3});
    EXPECT_NE(MeetingExportText::format(noted, "text")
                  .find("Notes\n- The selected transcript is incomplete.\n- Check (this)_*\n- 3\n\nTranscript\n"),
              std::string::npos);
    EXPECT_NE(MeetingExportText::format(noted, "markdown")
                  .find("## Notes\n- The selected transcript is incomplete\\.\n- Check \\(this\\)\\_\\*\n- 3\n\n## "
                        "Transcript\n"),
              std::string::npos);
}

TEST(MeetingExportTextTest, BriefLayout) {
    // Three members each bring a note: the outdated flag, the brief's failed status and the
    // partial transcript. They must come in that order, ahead of the document's own warning.
    JSValue document = JSValue::obj(
        {{"title", "Q3"},
         {"meetingId", "m1"},
         {"startedAt", "2024-05-01T10:00:00.000Z"},
         {"transcriptRevisionId", "r1"},
         {"transcriptSha256", "abc"},
         {"transcriptStatus", "partial"},
         {"warnings", JSValue::Array{"Generated notes can contain mistakes."}},
         {"content", JSValue::obj({{"kind", "brief"},
                                   {"id", "b1"},
                                   {"status", "failed"},
                                   {"outdated", true},
                                   {"updatedAt", "2024-05-01T11:00:00.000Z"},
                                   {"provider", "local_model"},
                                   {"model", "m-1"},
                                   {"sourceSha256", "def"},
                                   {"text", "# Decisions\n- *ship* it"},
                                   {"sources", JSValue::Array{JSValue::obj({{"id", "S1"},
                                                                            {"startMs", 3'723'004},
                                                                            {"endMs", 3'724'000},
                                                                            {"source", "microphone"},
                                                                            {"segmentId", "seg_1"},
                                                                            {"text", "We <ship>."}})}}})}});
    // The brief's own text goes in unescaped, so its heading and emphasis stay Markdown, while
    // provider, model and the quoted reference are escaped. The start time 3,723,004 ms is 1 hour
    // (3,600,000), 2 minutes (120,000), 3 seconds and 4 ms, hence 1:02:03.004.
    EXPECT_EQ(MeetingExportText::format(document, "markdown"),
              "# Q3\n\nMeeting: m1\nStarted: 2024-05-01T10:00:00.000Z\nSelected transcript: r1\n"
              "Transcript SHA-256: abc\nTranscript status: partial\n\n"
              "## Notes\n"
              "- This brief is outdated for the selected transcript\\. Its references belong to the brief's original "
              "source, not the selected transcript\\.\n"
              "- This brief did not complete \\(failed\\)\\. Any saved text may be incomplete\\. Editing it does not "
              "change the original run's status\\.\n"
              "- The selected transcript is incomplete\\.\n"
              "- Generated notes can contain mistakes\\.\n\n"
              "## Meeting brief\n\n"
              "Brief ID: b1\nStatus: failed \u00B7 Outdated\nUpdated: 2024-05-01T11:00:00.000Z\n"
              "Provider: local\\_model\nModel: m\\-1\nBrief source: Original\nBrief source SHA-256: def\n\n"
              "# Decisions\n- *ship* it\n\n"
              "## Transcript references\n\n"
              "[S1] 1:02:03.004\u20131:02:04.000 \u00B7 Microphone (source) \u00B7 Segment seg\\_1\n"
              "We &lt;ship&gt;\\.\n\n");

    // A reference without a time fails the whole rendering.
    JSValue untimed = document;
    untimed.object()->get("content")->object()->get("sources")->array()->at(0).object()->set("endMs", std::nullopt);
    EXPECT_EQ(invalidMessage([&] { MeetingExportText::format(untimed, "text"); }), "Invalid export timestamp.");
}

TEST(MeetingExportTextTest, Timestamps) {
    // Hours appear only once there is one, and they do not wrap into days: 360,000,000 ms is 100
    // hours. Fractions of a millisecond are cut off, as rounding 59,999.9 would give 01:00.000.
    // Negative zero counts as zero.
    const struct {
        double ms;
        const char* text;
    } cases[] = {
        {0, "00:00.000"},
        {-0.0, "00:00.000"},
        {3'723'004, "1:02:03.004"},
        {59'999.9, "00:59.999"},
        {360'000'000, "100:00:00.000"},
        {61'001, "01:01.001"},
    };
    for (const auto& c : cases) EXPECT_EQ(MeetingExportText::timestamp(c.ms), c.text) << c.ms;
    // NaN needs a row of its own because it compares false with every number, so a plain test for
    // values below zero would let it through.
    for (double bad : {-1.0, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
        EXPECT_EQ(invalidMessage([bad] { MeetingExportText::timestamp(bad); }), "Invalid export timestamp.") << bad;
    }
}

TEST(MeetingExportTextTest, ValueTextAndEscaping) {
    // Angle brackets and the ampersand become entities, other special characters get a backslash.
    // An entity's own ampersand is not escaped again: <c> gives &lt;c&gt; and not
    // &amp;lt;c&amp;gt;.
    EXPECT_EQ(MeetingExportText::escapeMarkdown("a_b <c> & d!"), "a\\_b &lt;c&gt; &amp; d\\!");
    EXPECT_EQ(MeetingExportText::escapeMarkdown("!#()*+-.[\\]_{|}~`"),
              "\\!\\#\\(\\)\\*\\+\\-\\.\\[\\\\\\]\\_\\{\\|\\}\\~\\`");
    // Punctuation outside the escaped set, letters beyond ASCII and line feeds must come through
    // unchanged.
    EXPECT_EQ(MeetingExportText::escapeMarkdown("$%'=?@^ «é»\n"), "$%'=?@^ «é»\n");

    const JSValue values[] = {JSValue(nullptr),
                              JSValue(true),
                              JSValue(1.5),
                              JSValue(1e21),
                              JSValue(JSValue::Array{1, "a"}),
                              JSValue::obj({{"b", 1}, {"a", 2}})};
    // Paired with `values` by index, so both arrays must keep the same order and length. The
    // object prints b before a, the order in which its members were given, and 1e21 takes the
    // exponent form JavaScript uses.
    const char* texts[] = {"null", "true", "1.5", "1e+21", "[1,\"a\"]", "{\"b\":1,\"a\":2}"};
    for (std::size_t i = 0; i < std::size(values); ++i) EXPECT_EQ(MeetingExportText::text(&values[i]), texts[i]);
    EXPECT_EQ(MeetingExportText::text(nullptr), "undefined");
}

TEST(MeetingExportTextTest, FileNames) {
    const std::string sixty(60, 'x');
    // Separators and forbidden characters collapse into one space, dots and spaces go from both
    // ends, and a title with nothing left becomes "Meeting". The title is cut at 48 characters and
    // trimmed again: 47 letters and " tail" are cut just after the space, which then goes, leaving
    // 47. The format decides the extension.
    const struct {
        std::string title;
        const char* content;
        const char* format;
        std::string name;
    } cases[] = {
        {"  Q3 / Planning: «Final»  ", "transcript", "markdown", "Q3 Planning «Final» - transcript.md"},
        {"....", "brief", "text", "Meeting - brief.txt"},
        {"", "brief", "text", "Meeting - brief.txt"},
        {sixty, "transcript", "text", std::string(48, 'x') + " - transcript.txt"},
        {std::string(47, 'y') + " tail", "transcript", "text", std::string(47, 'y') + " - transcript.txt"},
        {"a\tb\u200Bc\u00A0\u3000d?*\"<>|\\e", "brief", "markdown", "a b c d e - brief.md"},
        // Decomposed "é" is composed first, so it counts as one scalar.
        {"Cafe\u0301.", "transcript", "text", "Caf\u00E9 - transcript.txt"},
        {". .Notes. .", "transcript", "text", "Notes - transcript.txt"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(MeetingExportText::fileName(c.title, c.content, c.format), c.name) << c.title;
    }
}

}  // namespace
}  // namespace orvane
