/*
 * Pins down how a failed analysis is reported, from the raw error to the sentence a person reads.
 * An error first becomes a stage and code through the diagnostics of its feature, a code is then
 * classified for recovery, and some bad responses become gaps that let the remaining sections go
 * on. The message builders turn codes and section counts into full sentences, and the service copy
 * holds the fixed texts of each feature. Most tests are tables walked by one loop, so a new case
 * is usually a new row, and the sentences are compared word for word, so rewording one means
 * changing it here too.
 */
#include <gtest/gtest.h>

#include <array>
#include <stdexcept>

#include "AnalysisRequestFixtures.hpp"
#include "CoreDomain/Analysis/AnalysisProviderError.hpp"
#include "CoreDomain/Analysis/AnalysisRequestUnsupported.hpp"
#include "CoreDomain/Analysis/AnalysisSectionGaps.hpp"
#include "CoreDomain/Analysis/AnalysisServiceContext.hpp"
#include "CoreDomain/Analysis/AnalysisServiceCopy.hpp"
#include "CoreDomain/Analysis/AnalysisStartOptions.hpp"
#include "CoreDomain/Analysis/MeetingCategoriesRecords.hpp"
#include "CoreDomain/Analysis/MeetingChaptersRecords.hpp"
#include "CoreDomain/Analysis/MeetingTopicsRecords.hpp"
#include "CoreDomain/Analysis/CategoryDiagnostics.hpp"
#include "CoreDomain/Analysis/ChapterDiagnostics.hpp"
#include "CoreDomain/Analysis/MeetingCategoryAnalysis.hpp"
#include "CoreDomain/Analysis/MeetingChapterAnalysis.hpp"
#include "CoreDomain/Analysis/ProcessingRecovery.hpp"
#include "CoreDomain/Analysis/TopicDiagnostics.hpp"

namespace orvane {
namespace analysis_failure_tests {

using namespace analysis_request_fixtures;

// The stage outranks the code: generation_refusal at save_attempt is a persistence failure for the
// whole operation, while the same code at provider is a refusal of one unit. With no stage, the
// code alone decides.
TEST(ProcessingRecovery, ClassifiesByStageThenCode) {
    struct Case {
        const char* code;
        std::optional<std::string_view> stage;
        // Matters for a transient failure: generation_rate_limited gives "once-before-dispatch"
        // when this is true and "none" when it is false. It doesn't make every failure retryable,
        // as readiness_failed stays at "none" with it true.
        bool proven;
        // Filled by position, so the order of the members matters. In these rows the third is true
        // exactly where the second is "unit", which are the refusal and the invalid output.
        ProcessingRecovery expected;
    };
    // The last two rows fix the fallback: an empty code and one that differs just by a capital
    // letter are both unknown, so codes are matched exactly and a code nobody listed ends the
    // operation without a retry.
    const Case cases[] = {
        {"generation_refusal", "save_attempt", false, {"persistence", "operation", false, "none"}},
        {"failure_persistence_failed", std::nullopt, false, {"persistence", "operation", false, "none"}},
        {"cancelled", "provider", false, {"cancelled", "operation", false, "none"}},
        {"output_limit", std::nullopt, false, {"budget", "operation", false, "none"}},
        {"permission_denied", std::nullopt, false, {"integrity", "operation", false, "none"}},
        {"generation_refusal", "provider", false, {"refusal", "unit", true, "none"}},
        {"invalid_chapter_result", std::nullopt, false, {"invalid-output", "unit", true, "none"}},
        {"generation_rate_limited", "provider", true, {"transient", "provider", false, "once-before-dispatch"}},
        {"generation_rate_limited", "provider", false, {"transient", "provider", false, "none"}},
        {"readiness_failed", std::nullopt, true, {"unavailable", "provider", false, "none"}},
        {"", std::nullopt, false, {"unknown", "operation", false, "none"}},
        {"Generation_refusal", std::nullopt, false, {"unknown", "operation", false, "none"}},
    };
    // EXPECT rather than ASSERT, so one wrong row doesn't hide the rows after it. Some codes occur
    // in two rows, so the printed code has to be read together with the expected value.
    for (const Case& c : cases)
        EXPECT_EQ(ProcessingRecovery::classify(c.code, c.stage, c.proven), c.expected) << c.code;
}

// Each mapper takes an error and the stage the caller had reached. It answers with a stage and
// code it recognises for its feature, or else keeps the caller's stage and reports
// unexpected_error.
TEST(AnalysisDiagnostics, RecordedStageAndCode) {
    // Recognised as a category check by its message, after which its own code is recorded. The
    // same object is later given to the chapter and topic mappers, which must not recognise it.
    const AnalysisInvalid categoryRefusal(std::string(MeetingCategoryAnalysis::resultMessage), "unknown_reference",
                                          true);
    // Same code and flag as the error above, so the message alone explains why this one becomes
    // unexpected_error.
    const AnalysisInvalid otherMessage("Something else.", "unknown_reference", true);
    // The right message is not enough: without a code there is nothing specific to record, and the
    // result is again unexpected_error.
    const AnalysisInvalid noCode{std::string(MeetingCategoryAnalysis::resultMessage)};
    const AnalysisInvalid chapterRefusal(std::string(MeetingChapterAnalysis::invalidMessage), "invalid_continuation");
    const AnalysisProviderError helperFailed("provider", "helper_process_failed");
    // This and the next error share a code and differ in stage, because a provider error is
    // accepted as a pair. Topics take invalid_response_json at parse_response but not at provider,
    // whereas categories do take it at provider.
    const AnalysisProviderError unreadable("parse_response", "invalid_response_json");
    const AnalysisProviderError providerUnreadable("provider", "invalid_response_json");
    // A pair that belongs to topics. The category mapper turns it into unexpected_error and drops
    // the error's own stage in favour of the caller's.
    const AnalysisProviderError topicInvalid("validate_response", "invalid_topic_result");
    // Carries no stage or code of its own here, so the topic mapper has to work from the type and
    // the caller's stage: at validate_response it becomes invalid_topic_result.
    const AnalysisRequestUnsupported unsupported;
    struct Case {
        const char* label;
        // A plain function pointer lets one table drive all three mappers, which therefore have to
        // keep the same signature.
        AnalysisFailure (*map)(const std::exception&, const std::string&);
        // Points at the errors declared above, which outlive the loop. Going through the base
        // class by pointer keeps the real type, which a copy into std::exception would slice away.
        const std::exception* error;
        // The stage the caller had reached. Rows that pass "x" show where the answer's stage comes
        // from: a recognised provider error replaces it with its own, an unrecognised one hands
        // "x" back.
        const char* stage;
        AnalysisFailure expected;
    };
    // A failed check met at provider is recorded as validate_response, since the response did
    // arrive and was then refused. Met at aggregate, the same error keeps that stage, as the first
    // two rows show.
    const Case cases[] = {
        {"category check at provider",
         CategoryDiagnostics::failure,
         &categoryRefusal,
         "provider",
         {"validate_response", "unknown_reference"}},
        {"category check elsewhere",
         CategoryDiagnostics::failure,
         &categoryRefusal,
         "aggregate",
         {"aggregate", "unknown_reference"}},
        {"category other message",
         CategoryDiagnostics::failure,
         &otherMessage,
         "provider",
         {"provider", "unexpected_error"}},
        {"category without code", CategoryDiagnostics::failure, &noCode, "provider", {"provider", "unexpected_error"}},
        {"category chapter code",
         CategoryDiagnostics::failure,
         &chapterRefusal,
         "provider",
         {"provider", "unexpected_error"}},
        {"category helper failed",
         CategoryDiagnostics::failure,
         &helperFailed,
         "x",
         {"provider", "helper_process_failed"}},
        {"category provider stage unreadable",
         CategoryDiagnostics::failure,
         &providerUnreadable,
         "x",
         {"provider", "invalid_response_json"}},
        {"category topic pair", CategoryDiagnostics::failure, &topicInvalid, "x", {"x", "unexpected_error"}},
        {"chapter check",
         ChapterDiagnostics::failure,
         &chapterRefusal,
         "provider",
         {"validate_response", "invalid_continuation"}},
        {"chapter category check",
         ChapterDiagnostics::failure,
         &categoryRefusal,
         "provider",
         {"provider", "unexpected_error"}},
        {"topic unreadable", TopicDiagnostics::failure, &unreadable, "x", {"parse_response", "invalid_response_json"}},
        {"topic provider stage unreadable",
         TopicDiagnostics::failure,
         &providerUnreadable,
         "provider",
         {"provider", "unexpected_error"}},
        {"topic unsupported at validation",
         TopicDiagnostics::failure,
         &unsupported,
         "validate_response",
         {"validate_response", "invalid_topic_result"}},
        {"topic check error ignored",
         TopicDiagnostics::failure,
         &categoryRefusal,
         "provider",
         {"provider", "unexpected_error"}},
    };
    // The mapper gets the error through the base reference and must find the real type itself. The
    // label is printed because several rows share an error or a stage.
    for (const Case& c : cases) EXPECT_EQ(c.map(*c.error, c.stage), c.expected) << c.label;
    // The sizes catch a code added to or dropped from either list, so a deliberate change has to
    // update the number as well.
    EXPECT_EQ(CategoryDiagnostics::providerCodes().size(), 33u);
    EXPECT_EQ(ChapterDiagnostics::providerCodes().size(), 21u);
    // A size can't notice one code swapped for another, so these two lines also fix a member of
    // the category list and a code that the chapter list must not hold.
    EXPECT_TRUE(CategoryDiagnostics::providerCodes().contains("helper_incompatible"));
    EXPECT_FALSE(ChapterDiagnostics::providerCodes().contains("invalid_request"));
}

// A gap function answers with the code to record for a section that may be skipped, or with
// nullopt when the failure must not be passed over.
TEST(AnalysisSectionGaps, SkippableSectionsOnly) {
    // Holds the message at the category check's own text, so the results below depend on the code
    // and the identity flag alone.
    const auto category = [](std::optional<std::string> code, bool identityValidated) {
        return AnalysisSectionGaps::categoryResponseGap(
            AnalysisInvalid(std::string(MeetingCategoryAnalysis::resultMessage), std::move(code), identityValidated));
    };
    // Two different codes are recorded under one name: duplicate_reference and invalid_shape both
    // become invalid_category_result once the identity was validated.
    EXPECT_EQ(category("duplicate_reference", true), "invalid_category_result");
    EXPECT_EQ(category("invalid_shape", true), "invalid_category_result");
    // Here the flag is true and the code alone rules the gap out. The next line is the reverse: a
    // skippable code refused because the flag is false.
    EXPECT_EQ(category("invalid_identity", true), std::nullopt);
    EXPECT_EQ(category("duplicate_reference", false), std::nullopt);
    EXPECT_EQ(category(std::nullopt, true), std::nullopt);
    // unknown_reference is a code the category diagnostics do record, yet it gives no gap, so
    // being recordable doesn't make a failure skippable.
    EXPECT_EQ(category("unknown_reference", true), std::nullopt);
    // Unreadable JSON is a gap for both features and keeps its own code, unlike the category
    // checks above.
    const AnalysisProviderError unreadable("parse_response", "invalid_response_json");
    EXPECT_EQ(AnalysisSectionGaps::categoryResponseGap(unreadable), "invalid_response_json");
    EXPECT_EQ(AnalysisSectionGaps::topicResponseGap(unreadable), "invalid_response_json");
    // Topics are stricter than categories: neither a result that failed validation nor a failed
    // check with a validated identity may be skipped.
    EXPECT_EQ(AnalysisSectionGaps::topicResponseGap(AnalysisProviderError("validate_response", "invalid_topic_result")),
              std::nullopt);
    EXPECT_EQ(AnalysisSectionGaps::topicResponseGap(AnalysisInvalid("x", "invalid_shape", true)), std::nullopt);
}

TEST(AnalysisSectionGaps, SkippedSectionsSentence) {
    // The numbers are skipped, analyzed and total sections, followed by the flags for continuing
    // and for partial suggestions. While the run continues, the analyzed count is left out: the 1
    // passed here appears nowhere in the sentence.
    EXPECT_EQ(AnalysisSectionGaps::message("Topic", 2, 1, 5, true, false),
              "Topic analysis did not accept results for 2 of 5 transcript sections. Continuing with the remaining "
              "sections.");
    // With both flags false the run is over and nothing was kept, so the text adds the analyzed
    // count and says that no new suggestion was saved.
    EXPECT_EQ(AnalysisSectionGaps::message("Category", 1, 0, 1, false, false),
              "Category analysis did not accept results for 1 of 1 transcript sections. 0 of 1 sections were "
              "analyzed. No new suggestion was saved. Your recording, transcript, and manual choices are unchanged.");
    EXPECT_EQ(AnalysisSectionGaps::message("Chapter", 1, 2, 4, false, true),
              "Chapter analysis did not accept results for 1 of 4 transcript sections. 2 of 4 sections were "
              "analyzed. Partial suggestions are available with their source coverage. Your recording, transcript, "
              "and manual choices are unchanged.");
    // Counts that must be refused: nothing skipped, 2 + 2 over a total of 3, a negative count, and
    // 1 beside INT64_MAX. In the last row, adding the first two would overflow a signed integer,
    // which is undefined, so the limit has to hold without that sum.
    const std::int64_t counts[][3] = {{0, 0, 3}, {2, 2, 3}, {1, -1, 3}, {1, INT64_MAX, INT64_MAX}};
    for (const auto& c : counts)
        EXPECT_EQ(messageOf([&] { AnalysisSectionGaps::message("Topic", c[0], c[1], c[2], false, false); }),
                  "Invalid processing section coverage.");
}

// The arguments after the code are the section number, the total, the completed sections and
// whether partial topics exist. Each one adds, drops or swaps a sentence.
TEST(TopicDiagnostics, FailureSentences) {
    // Starts with a space because it is appended straight after another sentence.
    const char* noSuggestion =
        " No new topic suggestion was saved. Your recording, transcript, and saved topics are unchanged.";
    // One completed section out of five brings in the sentence about saved progress. The cases
    // below pass 0 completed, and that sentence disappears.
    EXPECT_EQ(TopicDiagnostics::message("generation_timeout", 2, 5, 1, false),
              "Apple's topic request timed out for transcript section 2 of 5. Saved partial progress covers 1 of 5 "
              "sections. No new topic suggestion was saved. Your recording, transcript, and saved topics are "
              "unchanged.");
    // Without a section number the text speaks of the transcript as a whole and says that the
    // analysis stopped.
    EXPECT_EQ(TopicDiagnostics::message("generation_refusal", std::nullopt, 5, 0, false),
              std::string("Apple declined to analyze the transcript. Topic analysis stopped.") + noSuggestion);
    // With partial topics the ending changes too: it points to their source passages and speaks of
    // topic edits instead of saved topics.
    EXPECT_EQ(TopicDiagnostics::message("invalid_response_json", 1, 3, 0, true),
              "The topic helper returned an invalid result for transcript section 1 of 3. No result from that section "
              "was accepted. Partial topics are available with their source passages. Your recording, transcript, "
              "and topic edits are unchanged.");
    // First sentences for single codes; the last row is a code with no text of its own, which gets
    // the general one. No section is given and none completed, so each message is this sentence
    // plus the common ending.
    const std::pair<const char*, const char*> mains[] = {
        {"model_not_ready",
         "The Apple on-device model is not ready. Check Apple Intelligence in System Settings before trying again."},
        {"generation_unsupported_language_or_locale",
         "The Apple model could not analyze this transcript's language. Topic analysis currently requires English "
         "(en-US)."},
        {"analysis_timeout", "Topic analysis reached its 10-minute limit before finishing."},
        {"invalid_input",
         "The topic helper rejected the transcript request. No result from that section was accepted."},
        {"something_new", "Apple could not finish topic analysis. Try topic analysis again."},
    };
    // The conversion to std::string is needed because two character pointers can't be joined with
    // a plus sign.
    for (const auto& [code, main] : mains)
        EXPECT_EQ(TopicDiagnostics::message(code, std::nullopt, 1, 0, false), std::string(main) + noSuggestion) << code;
}

// The numbers are refused, total and analyzed sections, then the state of the run and whether
// partial topics exist.
TEST(TopicDiagnostics, RefusalSentences) {
    // The state decides before the flag: while continuing, partial topics are not mentioned even
    // though the flag is true, and the 2 analyzed sections are left out.
    EXPECT_EQ(TopicDiagnostics::refusalMessage(1, 4, 2, "continuing", true),
              "Apple declined to analyze 1 of 4 transcript sections. Continuing with the remaining sections.");
    EXPECT_EQ(TopicDiagnostics::refusalMessage(1, 4, 2, "finished", true),
              "Apple declined to analyze 1 of 4 transcript sections. Topic analysis is incomplete. 2 of 4 sections "
              "were analyzed. Partial topics are available with their source passages. Your recording, transcript, "
              "and topic edits are unchanged.");
    // A timeout uses the same "incomplete" wording as a finished run. The ending says "No topic
    // suggestion", without the "new" found in the failure sentences above, so the two texts can't
    // be shared.
    EXPECT_EQ(TopicDiagnostics::refusalMessage(1, 4, 0, "timeout", false),
              "Apple declined to analyze 1 of 4 transcript sections. Topic analysis is incomplete. 0 of 4 sections "
              "were analyzed. No topic suggestion was saved. Your recording, transcript, and topic edits are "
              "unchanged.");
    // A refusal message needs at least one refused section. The next check breaks the other limit:
    // 3 refused and 2 analyzed make 5, more than the total of 4.
    EXPECT_EQ(messageOf([] { TopicDiagnostics::refusalMessage(0, 4, 0, "finished", false); }),
              "Invalid topic refusal counts.");
    EXPECT_EQ(messageOf([] { TopicDiagnostics::refusalMessage(3, 4, 2, "finished", false); }),
              "Invalid topic refusal counts.");
}

// Some texts are plain members and others are put together by methods. The methods are checked by
// examples, the members by a table that covers the three features side by side.
TEST(AnalysisServiceCopy, StoredAndDerivedTexts) {
    const AnalysisServiceCopy& categories = AnalysisServiceCopy::categories();
    const AnalysisServiceCopy& topics = AnalysisServiceCopy::topics();
    const AnalysisServiceCopy& chapters = AnalysisServiceCopy::chapters();
    EXPECT_EQ(categories.cancelled(), "Category analysis was cancelled.");
    EXPECT_EQ(topics.cancelled(), "Topic analysis was cancelled.");
    EXPECT_EQ(chapters.requiresCompleted(),
              "Chapter analysis requires a completed saved transcript. Finish recording or reprocess the transcript, "
              "then try again.");
    EXPECT_EQ(chapters.planFailed(),
              "Chapter analysis requires finalized English (en-US) transcript text within the supported transcript "
              "limits.");
    EXPECT_EQ(topics.notFinalized(),
              "Topic analysis requires all transcript text to be finalized. Reprocess the transcript, then try again.");
    EXPECT_EQ(categories.empty(),
              "Category analysis requires nonempty finalized transcript text. Reprocess the transcript, then try "
              "again.");
    EXPECT_EQ(categories.busy, "Another meeting category is being analyzed. Wait for it to finish or cancel it first.");
    EXPECT_EQ(topics.historyLimit,
              "This meeting has reached the limit of 100 saved topic analyses. Existing topics and analysis history "
              "were kept. You can still edit or remove saved topics.");
    EXPECT_EQ(chapters.safeFailure,
              "Apple could not finish chapter analysis. Your recording, transcript, and previous completed chapters "
              "are unchanged. Try again.");
    EXPECT_EQ(chapters.attemptChanged, "The chapter attempt changed while analysis was running.");
    // Every stored text of the three features, word for word.
    const std::pair<std::string, std::array<std::string, 3>> stored[] = {
        {"noun", {"category", "topic", "chapter"}},
        {"invalidRequest",
         {"Invalid meeting category request.", "Invalid meeting topic request.", "Invalid meeting chapter request."}},
        {"invalidIdentifier",
         {"Choose a valid meeting or category attempt.", "Choose a valid meeting or topic attempt.",
          "Choose a valid meeting or chapter attempt."}},
        {"closing",
         {"The meeting library is closing. Reopen it before using categories.",
          "The meeting library is closing. Reopen it before using topics.",
          "The meeting library is closing. Reopen it before using chapters."}},
        {"readinessFailed",
         {"Apple category readiness could not be checked. Try again.",
          "Apple topic readiness could not be checked. Try again.",
          "Apple chapter readiness could not be checked. Try again."}},
        {"interrupted",
         {"Category analysis stopped before a final result was saved. Your saved category is unchanged. Select "
          "Categorize meeting to try again.",
          "Topic analysis stopped before a final result was saved. Your saved topics are unchanged. Select Analyze "
          "topics to try again.",
          "Chapter analysis stopped before a final result was saved. Your saved chapters are unchanged. Select Analyze "
          "chapters to try again."}},
        {"busy",
         {"Another meeting category is being analyzed. Wait for it to finish or cancel it first.",
          "Another meeting is having its topics analyzed. Wait for it to finish or cancel it first.",
          "Another meeting is having its chapters analyzed. Wait for it to finish or cancel it first."}},
        {"historyLimit",
         {"This meeting has reached the limit of 100 saved category analyses. Existing categories and analysis history "
          "were kept. You can still edit or remove its category.",
          "This meeting has reached the limit of 100 saved topic analyses. Existing topics and analysis history were "
          "kept. You can still edit or remove saved topics.",
          "This meeting has reached the limit of 100 saved chapter analyses. Existing chapters and analysis history "
          "were kept. You can still edit saved chapters."}},
        {"chooseCompleted",
         {"Choose a completed transcript version before categorizing the meeting.",
          "Choose a completed transcript version before analyzing topics in the meeting.",
          "Choose a completed transcript version before analyzing chapters in the meeting."}},
        {"startCancelled",
         {"Category analysis was cancelled. Your saved category is unchanged.",
          "Topic analysis was cancelled. Your saved topics are unchanged.",
          "Chapter analysis was cancelled. Your saved chapters are unchanged."}},
        {"safeFailure",
         {"Apple could not finish category analysis. Your recording, transcript, and saved category are unchanged. Try "
          "again.",
          "Apple could not finish topic analysis. Your recording, transcript, and saved topics are unchanged. Try "
          "again.",
          "Apple could not finish chapter analysis. Your recording, transcript, and previous completed chapters are "
          "unchanged. Try again."}},
        {"notRunning",
         {"This category analysis is no longer running. Reopen the meeting to see its current status.",
          "This topic analysis is no longer running. Reopen the meeting to see its current status.",
          "This chapter analysis is no longer running. Reopen the meeting to see its current status."}},
        {"attemptGone",
         {"The category attempt is no longer available. Reopen the meeting and try again.",
          "The topic attempt is no longer available. Reopen the meeting and try again.",
          "The chapter attempt is no longer available. Reopen the meeting and try again."}},
        {"attemptChanged",
         {"The category attempt changed while analysis was running.",
          "The topic attempt changed while analysis was running.",
          "The chapter attempt changed while analysis was running."}},
    };
    // Finds a member by its name so that the table above can stay plain text. The explicit return
    // type hands back a reference to the text inside the given copy, not a duplicate of it.
    const auto field = [](const AnalysisServiceCopy& copy, const std::string& name) -> const std::string& {
        // Pointers to members work for any of the three objects. A new text needs a row here and
        // one in the table above: a name missing here throws, while a name missing above is simply
        // not checked.
        const std::pair<const char*, const std::string AnalysisServiceCopy::*> fields[] = {
            {"noun", &AnalysisServiceCopy::noun},
            {"invalidRequest", &AnalysisServiceCopy::invalidRequest},
            {"invalidIdentifier", &AnalysisServiceCopy::invalidIdentifier},
            {"closing", &AnalysisServiceCopy::closing},
            {"readinessFailed", &AnalysisServiceCopy::readinessFailed},
            {"interrupted", &AnalysisServiceCopy::interrupted},
            {"busy", &AnalysisServiceCopy::busy},
            {"historyLimit", &AnalysisServiceCopy::historyLimit},
            {"chooseCompleted", &AnalysisServiceCopy::chooseCompleted},
            {"startCancelled", &AnalysisServiceCopy::startCancelled},
            {"safeFailure", &AnalysisServiceCopy::safeFailure},
            {"notRunning", &AnalysisServiceCopy::notRunning},
            {"attemptGone", &AnalysisServiceCopy::attemptGone},
            {"attemptChanged", &AnalysisServiceCopy::attemptChanged},
        };
        for (const auto& [key, member] : fields)
            if (name == key) return copy.*member;
        // A reference has to refer to something, so an unknown name can't return an empty answer.
        // The exception carries the name, and a mistyped row fails the test instead of passing
        // unseen.
        throw std::out_of_range(name);
    };
    // The texts of a row stand in the order categories, topics, chapters, and the indexes below
    // rely on it.
    for (const auto& [name, texts] : stored) {
        EXPECT_EQ(field(categories, name), texts[0]) << name;
        EXPECT_EQ(field(topics, name), texts[1]) << name;
        EXPECT_EQ(field(chapters, name), texts[2]) << name;
    }
    // Works on a copy, as the topics object is reached by reference and must keep its noun.
    AnalysisServiceCopy accented = topics;
    // The sentence is built from the noun when it is asked for, with its first letter raised. In
    // UTF-8 that letter is two bytes, so raising the first byte alone would not give É; a whole
    // character has to be changed.
    accented.noun = "élan";
    EXPECT_EQ(accented.cancelled(), "Élan analysis was cancelled.");
}

// Looks at contexts nobody has filled in, to fix what a caller gets by default for each kind of
// record.
TEST(AnalysisServiceContext, OnePerRecordKindWithTheHandlersTimeLimit) {
    const AnalysisServiceContext<MeetingCategoriesRecords> categories;
    const AnalysisServiceContext<MeetingTopicsRecords> topics;
    const AnalysisServiceContext<MeetingChaptersRecords> chapters;
    // 600 seconds is the 10-minute limit named in the analysis_timeout sentence, so the two have
    // to change together.
    EXPECT_EQ(categories.timeoutSeconds, 600);
    EXPECT_FALSE(categories.publish) << "categories publish nothing";
    // The store and the provider start as null pointers, so whoever builds a context must set them
    // before use.
    EXPECT_EQ(topics.store, nullptr);
    EXPECT_EQ(chapters.provider, nullptr);
    // Default options name no analysis version; a version is there when the caller sets one.
    EXPECT_EQ(AnalysisStartOptions{}.analysisVersion, std::nullopt);
}

}  // namespace analysis_failure_tests
}  // namespace orvane
