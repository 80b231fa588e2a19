/*
 * Builds the JSON records that analysis tests feed to the record readers and update rules, and
 * supplies helpers that run those rules and report the outcome as text. Small builders make
 * passages, evidence and progress, the attempt builders add them to a common set of members, and
 * the record builders wrap the attempts. The defaults fit together, with text and time ranges in
 * proportion and ids derived from chunk numbers, so a test can start from a consistent record and
 * change one member with the editing helpers. The builders check nothing, so they can also make
 * records that a reader should refuse.
 */
#pragma once

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "CoreDomain/Analysis/AnalysisRecordInvalid.hpp"
#include "CoreDomain/Analysis/MeetingAnalysisError.hpp"
#include "CoreDomain/Analysis/MeetingChapterPlanner.hpp"
#include "CoreDomain/Library/LibraryFixtures.hpp"
#include "CoreJS/JSValue.hpp"
#include "support/ChangedMembers.hpp"

// Small analysis records and attempts written by the analysis tests.
namespace orvane::analysis_fixtures {

using library_fixtures::json;
using library_fixtures::uuid;

// "" when the call passes, the message of a MeetingAnalysisError, or
// "invalid" for AnalysisRecordInvalid.
template <typename Call>
std::string recordOutcome(Call&& call) {
    // Just these two error types become text. Anything else that is thrown passes through and
    // fails the calling test, which is how an unexpected kind of error shows up.
    try {
        call();
    } catch (const AnalysisRecordInvalid&) {
        return "invalid";
    } catch (const MeetingAnalysisError& error) {
        // Checked here so that each test that reads a message through this helper also confirms
        // the error code, without repeating it.
        EXPECT_EQ(error.rpcCode(), -32000);
        return error.message();
    }
    return "";
}

// A record edited by hand: with each member, at each depth, taken out or of
// another kind, the kind's reader refuses it or reads it, and none follows a
// member that is not there. What it reads goes on to the update rules, which
// see only records read.
template <typename Records>
void expectHandEditsAnswered(const JSValue& record, std::string_view meetingId) {
    // The unedited record has to be readable first, or a refusal of an edited one would prove
    // nothing. ASSERT returns from this function, which is why it returns void.
    ASSERT_EQ(recordOutcome([&] { Records::parseRecord(record, meetingId, false); }), "");
    for (const test::ChangedMember& changed : test::changedMembers(record)) {
        // Adds the name of the edit to any failure reported inside the loop, where the record
        // alone would not tell which member was changed.
        SCOPED_TRACE(changed.name);
        // Both reading modes are tried, since an edit refused in one may be read in the other.
        for (const bool legacy : {false, true}) {
            // Declared outside the call because recordOutcome gives back just text. It stays empty
            // when the reader throws.
            std::optional<JSValue> read;
            // The text is dropped on purpose: reading and refusing are both acceptable answers to
            // an edit. What fails is another exception or a crash.
            recordOutcome([&] { read = Records::parseRecord(changed.value, meetingId, legacy); });
            if (!read) continue;
            // The edited record is tried as the new state and then as the old one, because the
            // update rules read members from both sides.
            recordOutcome([&] { Records::checkUpdate(record, *read); });
            recordOutcome([&] { Records::checkUpdate(*read, record); });
        }
    }
}

// Has the length of a SHA-256 digest in hex, 64 characters. Attempts and passages share it, so
// they agree on their transcript unless a test changes one of them.
inline const std::string transcriptSha = std::string(64, 'a');
inline constexpr std::string_view startedAt = "2026-03-01T12:00:00.000Z";
// Five minutes after the start, so a finished attempt ends later than it began. Overrides use it
// as their update time as well.
inline constexpr std::string_view finishedAt = "2026-03-01T12:05:00.000Z";

// The value with one member set (appended when new, removed when none).
inline JSValue with(JSValue value, std::string_view key, std::optional<JSValue> member) {
    // The value must be an object. The edited value is returned, so calls can be nested to change
    // several members.
    value.object()->set(key, std::move(member));
    return value;
}

// A member at a path of object keys.
inline JSValue withAt(JSValue value, std::initializer_list<std::string_view> path, std::optional<JSValue> member) {
    // Moves down one object per key. For the path progress, totalChunks it steps into progress and
    // then sets totalChunks there. The path needs at least one key, and each key before the last
    // must name an object that exists.
    JSValue* at = &value;
    auto key = path.begin();
    // Stops one key early: the last key is set and not looked up, so it may be new, and passing no
    // member removes it.
    for (; key + 1 != path.end(); ++key) at = at->object()->get(*key);
    at->object()->set(*key, std::move(member));
    return value;
}

// An array value with one more entry.
inline JSValue appended(const JSValue& list, JSValue entry) {
    // Works on its own array, so the list passed in keeps its length and can serve for further
    // variants.
    JSValue::Array items = *list.array();
    items.push_back(std::move(entry));
    return JSValue(std::move(items));
}

// A passage of source text without its text.
inline JSObject sourceRange(std::string_view reference, std::string_view segmentId = "seg-1", double textStart = 0,
                            double textEnd = 10, std::string_view source = "microphone") {
    // Times follow the text at 100 ms per unit: the default range 0 to 10 becomes 0 to 1000 ms.
    // Ranges that meet in the text therefore meet in time too.
    return JSObject{{"reference", JSValue(reference)}, {"source", JSValue(source)},
                    {"segmentId", JSValue(segmentId)}, {"startMs", JSValue(textStart * 100)},
                    {"endMs", JSValue(textEnd * 100)}, {"textStart", JSValue(textStart)},
                    {"textEnd", JSValue(textEnd)}};
}

// The members every attempt of every feature has.
inline JSObject attemptBasics(const std::string& id, std::string_view status, std::string_view analysisVersion,
                              std::string_view inputStatus = "completed") {
    // An attempt still processing has finishedAt present as null, not left out. Any other status,
    // failed ones included, gets the fixed finishing time.
    return JSObject{{"id", JSValue(id)},
                    {"startedAt", JSValue(startedAt)},
                    {"finishedAt", status == "processing" ? JSValue(nullptr) : JSValue(finishedAt)},
                    {"status", JSValue(status)},
                    {"transcriptSha256", JSValue(transcriptSha)},
                    {"providerId", JSValue("apple-foundation-models")},
                    {"processingLocation", JSValue("on-device")},
                    {"analysisVersion", JSValue(analysisVersion)},
                    {"inputStatus", JSValue(inputStatus)}};
}

inline JSValue progress(double total, double completed) {
    return JSValue(JSObject{{"totalChunks", JSValue(total)}, {"completedChunks", JSValue(completed)}});
}

// A refused ("generation_refusal") or gap section of one chunk.
inline JSValue section(double chunkNumber, std::string_view code = "generation_refusal") {
    // Chunk 2 gets the reference s20. The cast to int is needed because std::to_string of a double
    // would write 2.000000 into the name.
    const std::string reference = "s" + std::to_string(static_cast<int>(chunkNumber) * 10);
    return JSValue(JSObject{{"chunkNumber", JSValue(chunkNumber)},
                            {"code", JSValue(code)},
                            {"references", JSValue(JSValue::Array{JSValue(sourceRange(reference))})}});
}

inline JSValue gapsOf(JSValue::Array sections) {
    return JSValue(JSObject{{"schemaVersion", JSValue(1)}, {"sections", JSValue(std::move(sections))}});
}

// --- categories ---

// One evidence item for chunk c<index>.
inline JSValue categoryEvidence(int index, std::string_view category) {
    // An "unclear" item cites nothing, but its references member is still there as an empty array.
    // Any other category cites one passage: index 3 gives chunk c3 and reference s3.
    JSValue::Array references;
    if (category != "unclear") references.push_back(JSValue(sourceRange("s" + std::to_string(index))));
    return JSValue(JSObject{{"chunkId", JSValue("c" + std::to_string(index))},
                            {"category", JSValue(category)},
                            {"references", JSValue(std::move(references))}});
}

// A category attempt with evidence for the given chunk indexes, in order.
inline JSValue categoryAttempt(const std::string& id, std::string_view status, double total,
                               std::initializer_list<std::pair<int, std::string_view>> evidence,
                               std::optional<std::string_view> category = std::nullopt,
                               std::string_view inputStatus = "completed") {
    // The completed count is not a parameter but the number of evidence items, so progress and
    // evidence agree. To make them disagree, a test has to edit the attempt afterwards.
    JSObject attempt = attemptBasics(id, status, "meeting-categories-v1", inputStatus);
    JSValue::Array items;
    for (const auto& [index, itemCategory] : evidence) items.push_back(categoryEvidence(index, itemCategory));
    // Has to come before the evidence is set, because that step moves the items away and their
    // count could no longer be relied on.
    attempt.set("progress", progress(total, static_cast<double>(items.size())));
    attempt.set("category", category ? JSValue(*category) : JSValue(nullptr));
    attempt.set("evidence", JSValue(std::move(items)));
    return JSValue(std::move(attempt));
}

inline JSValue categoryRecord(const std::string& meetingId, JSValue::Array attempts, double version = 0,
                              double overrideVersion = 0, JSValue choice = JSValue(nullptr)) {
    // Categories differ from the other features in two ways that are easy to mix up: the schema
    // version is 2, and there is a single override, null by default, instead of a list.
    return JSValue(JSObject{{"schemaVersion", JSValue(2)},
                            {"meetingId", JSValue(meetingId)},
                            {"version", JSValue(version)},
                            {"overrideVersion", JSValue(overrideVersion)},
                            {"override", std::move(choice)},
                            {"attempts", JSValue(std::move(attempts))}});
}

// --- topics and chapters ---

// A passage of chunk c<chunk> with a text of `length` units, alone in its
// segment unless one is named.
inline JSValue textPassage(int chunk, std::string_view reference, std::string segmentId = "", double textStart = 0,
                           double length = 10) {
    // Chunk 1 with reference s1 gets the segment seg-1-s1, so passages don't share a segment by
    // accident. To make one passage continue another, name the same segment and start where the
    // first ended.
    if (segmentId.empty()) segmentId = "seg-" + std::to_string(chunk) + "-" + std::string(reference);
    // The text is as long as its range, one "w" per unit, so length has to be a whole number that
    // is not negative. A start of 10 and a length of 5 give text 10 to 15 and time 1000 to 1500
    // ms.
    return JSValue(JSObject{{"chunkId", JSValue("c" + std::to_string(chunk))},
                            {"reference", JSValue(reference)},
                            {"transcriptSha256", JSValue(transcriptSha)},
                            {"source", JSValue("microphone")},
                            {"segmentId", JSValue(segmentId)},
                            {"startMs", JSValue(textStart * 100)},
                            {"endMs", JSValue((textStart + length) * 100)},
                            {"textStart", JSValue(textStart)},
                            {"textEnd", JSValue(textStart + length)},
                            {"text", JSValue(std::string(static_cast<std::size_t>(length), 'w'))}});
}

inline JSValue topicTag(const std::string& id, std::string_view label, JSValue::Array evidence) {
    return JSValue(
        JSObject{{"id", JSValue(id)}, {"label", JSValue(label)}, {"evidence", JSValue(std::move(evidence))}});
}

inline JSValue topicAttempt(const std::string& id, std::string_view status, double total, double completed,
                            JSValue::Array tags = {}) {
    // Unlike in a category attempt, the completed count is given by the caller and is not compared
    // with the tags.
    JSObject attempt = attemptBasics(id, status, "meeting-topics-v1");
    attempt.set("progress", progress(total, completed));
    attempt.set("tags", JSValue(std::move(tags)));
    return JSValue(std::move(attempt));
}

inline JSValue sections(std::initializer_list<double> numbers, std::string_view code = "generation_refusal") {
    // Returns the bare list. Where the form with a schema version is wanted, gapsOf wraps the
    // sections.
    JSValue::Array list;
    for (double number : numbers) list.push_back(section(number, code));
    return JSValue(std::move(list));
}

inline JSValue overridesRecord(const std::string& meetingId, JSValue::Array attempts, JSValue::Array overrides = {},
                               double version = 0, double overrideVersion = 0) {
    // Used for topics and chapters alike, as both keep a list of overrides. The attempts come
    // first among the parameters, although the overrides come first in the record.
    return JSValue(JSObject{{"schemaVersion", JSValue(1)},
                            {"meetingId", JSValue(meetingId)},
                            {"version", JSValue(version)},
                            {"overrideVersion", JSValue(overrideVersion)},
                            {"overrides", JSValue(std::move(overrides))},
                            {"attempts", JSValue(std::move(attempts))}});
}

// The label is a JSON value and not a string, so a test can pass null or a wrong kind as well as
// text.
inline JSValue topicOverride(const std::string& attemptId, const std::string& tagId, JSValue label) {
    return JSValue(JSObject{{"attemptId", JSValue(attemptId)},
                            {"tagId", JSValue(tagId)},
                            {"label", std::move(label)},
                            {"updatedAt", JSValue(finishedAt)}});
}

// A chapter over its passages: it starts at the first and ends at the latest.
inline JSValue chapter(const std::string& id, std::string_view heading, JSValue::Array evidence) {
    // Takes the latest end and not the end of the last passage: passages ending at 1000 and 800
    // give 1000. The evidence must not be empty, since the start is read from its first entry.
    double end = 0;
    for (const JSValue& item : evidence) end = std::max(end, *item["endMs"]->number());
    // Read into a local because the evidence is moved into the record below.
    const double start = *evidence.front()["startMs"]->number();
    return JSValue(JSObject{{"id", JSValue(id)},
                            {"heading", JSValue(heading)},
                            {"startMs", JSValue(start)},
                            {"endMs", JSValue(end)},
                            {"evidence", JSValue(std::move(evidence))}});
}

// The passages the chapter planner makes of a transcript, as an attempt over
// the transcript of digest `sha` cites them; the plan's chunk count in `chunkCount`.
inline std::vector<JSValue> plannedPassages(const JSValue& transcript, const std::string& sha,
                                            std::size_t* chunkCount = nullptr) {
    // Uses the real planner, so the passages follow its way of splitting. A test that needs exact
    // chunk limits should rely on the count handed back and not on fixed numbers.
    const JSValue plan = MeetingChapterPlanner::plan(transcript);
    std::vector<JSValue> passages;
    for (const JSValue& chunk : *plan["chunks"]->array()) {
        // The texts and the references of a chunk are separate lists matched by position, so entry
        // 0 of one belongs to entry 0 of the other. There must be at least as many texts as
        // references.
        const JSValue::Array& pieces = *(*chunk["request"])["segments"]->array();
        const JSValue::Array& references = *chunk["references"]->array();
        for (std::size_t at = 0; at < references.size(); ++at) {
            // Starts from the members of the planner's reference and adds what a cited passage
            // also needs: its text, its chunk and the digest. The plan itself stays unchanged.
            JSObject passage = *references[at].object();
            passage.set("text", *pieces[at]["text"]);
            passage.set("chunkId", *chunk["id"]);
            passage.set("transcriptSha256", JSValue(sha));
            passages.emplace_back(std::move(passage));
        }
    }
    // Counts chunks, not passages, as one chunk can give several. Callers that don't need the
    // count leave the pointer null.
    if (chunkCount) *chunkCount = plan["chunks"]->array()->size();
    return passages;
}

inline JSValue chapterGap(int chunk, std::string_view reason, JSValue::Array evidence = {}) {
    // A gap without evidence gets one passage, such as s92 for chunk 2. An empty list therefore
    // can't be made by passing one; a test that needs it must replace the member afterwards.
    if (evidence.empty()) evidence.push_back(textPassage(chunk, "s9" + std::to_string(chunk)));
    return JSValue(JSObject{{"chunkId", JSValue("c" + std::to_string(chunk))},
                            {"reason", JSValue(reason)},
                            {"evidence", JSValue(std::move(evidence))}});
}

inline JSValue coverageOf(std::initializer_list<int> accepted, JSValue::Array gaps = {}) {
    // Keeps the numbers in the order given, repeats included, and doesn't compare them with the
    // gaps, so a test can also build coverage that contradicts itself.
    JSValue::Array ids;
    for (int chunk : accepted) ids.push_back(JSValue("c" + std::to_string(chunk)));
    return JSValue(JSObject{{"schemaVersion", JSValue(1)},
                            {"acceptedChunkIds", JSValue(std::move(ids))},
                            {"gaps", JSValue(std::move(gaps))}});
}

inline JSValue chapterAttempt(const std::string& id, std::string_view status, double total, double completed,
                              JSValue::Array chapters = {}, JSValue::Array unsectioned = {},
                              std::optional<JSValue> coverage = std::nullopt) {
    // The analysis version here ends in v2, while topics and categories use v1.
    JSObject attempt = attemptBasics(id, status, "meeting-chapters-v2");
    attempt.set("progress", progress(total, completed));
    attempt.set("chapters", JSValue(std::move(chapters)));
    attempt.set("unsectioned", JSValue(std::move(unsectioned)));
    // Without coverage the member is left out altogether, which a reader can tell apart from a
    // member that is null.
    if (coverage) attempt.set("coverage", std::move(*coverage));
    return JSValue(std::move(attempt));
}

inline JSValue chapterOverride(const std::string& attemptId, const std::string& chapterId, std::string_view heading) {
    // The heading is taken as text, unlike the label of a topic override, so another kind of value
    // has to be put in with the editing helpers.
    return JSValue(JSObject{{"attemptId", JSValue(attemptId)},
                            {"chapterId", JSValue(chapterId)},
                            {"heading", JSValue(heading)},
                            {"updatedAt", JSValue(finishedAt)}});
}

}  // namespace orvane::analysis_fixtures
