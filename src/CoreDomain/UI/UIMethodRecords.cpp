/*
 * Holds one constant table that pairs each gateway method name with the way it takes its input,
 * the record that describes the input, the method the input is handed on to whole, and the record
 * of the answer. The rows are grouped by the class whose entries they describe and follow the
 * order of the gateway's table, so adding, removing or moving an entry there needs the same change
 * here. Nothing is computed at run time: rows() gives a read-only view of the array. A row does
 * not steer its call, so a change to what a body accepts or answers has to be carried over by
 * hand.
 */
#include "CoreDomain/UI/UIMethodRecords.hpp"

#include <array>

namespace orvane {

namespace {

using Takes = UIMethodRecords::Takes;
using Row = UIMethodRecords::Row;

// These four constants stand for the long enumerator names in the table's second column. A row
// with `none` leaves both the record and the callee column empty, since there is no input to
// describe or hand on: "library.session.close" reads none, "", "", "{}". The answer column is
// independent of that, so such a method may still answer with a record, a list such as
// "[MeetingListEntry]" or "null". In the recording family the bodies of these rows start with
// UIGatewayHandler::emptyParams, so giving one of them an input means changing the row and that
// check together.
constexpr Takes none = Takes::nothing;
// The record column describes the value under "request", not the object around it, and every row
// of this kind fills it. The text need not name a record: "ui.recording.setPreferredMicrophone"
// has "text?", and its body takes a string or null there, so {"request": null} fits and
// {"request": 5} is refused. An empty answer, as in the rows for listSummaries, saveSummary,
// retryTitle and generate, says that no record describes the answer. It is not the same as "null"
// or "{}", which are definite answers.
constexpr Takes request = Takes::request;
// For input that may be left out altogether, as with "ui.generation.listJobs". The record column
// is still filled, because it describes the value under "request" whenever one is sent. This
// differs from a `request` row whose type text ends in "?": the microphone row's body needs the
// "request" member to be present and lets its value be null, while here the member itself may be
// missing. Choose between the two by what the body does with absent params.
constexpr Takes maybe = Takes::optionalRequest;
// The record describes the whole params object, with no "request" member around it.
// "ui.recording.keepHosted" shows the effect: its body checks the params against
// "RecordingSessionKeepRequest" and hands the same value to "recording.session.keep", the method
// in the callee column. With `request` in that row, the table would describe a message one level
// deeper than the one the body checks. "library.session.open" and "shell.respond" are the other
// rows of this kind.
constexpr Takes params = Takes::params;

// In the order of UIGatewayHandler::methods().
constexpr std::array rows_{
    // UILibrarySession
    Row{"library.session.open", params, "LibrarySessionOpenRequest", "", "LibrarySessionOpenResult"},
    Row{"library.session.close", none, "", "", "{}"},
    // UIAnalysisServiceMethods
    Row{"ui.meetingCategories.readiness", none, "", "", "MeetingAnalysisReadiness"},
    Row{"ui.meetingCategories.get", request, "MeetingAnalysisServiceGetRequest", "categories.get",
        "MeetingCategoriesState"},
    Row{"ui.meetingCategories.start", request, "MeetingAnalysisServiceStartRequest", "categories.start",
        "MeetingCategoriesState"},
    Row{"ui.meetingCategories.cancel", request, "MeetingAnalysisServiceCancelRequest", "categories.cancel",
        "MeetingCategoriesState"},
    Row{"ui.meetingCategories.update", request, "MeetingCategoriesEditRequest", "categories.edit",
        "MeetingCategoriesState"},
    Row{"ui.meetingTopics.readiness", none, "", "", "MeetingAnalysisReadiness"},
    Row{"ui.meetingTopics.get", request, "MeetingAnalysisServiceGetRequest", "topics.get", "MeetingTopicsState"},
    Row{"ui.meetingTopics.start", request, "MeetingAnalysisServiceStartRequest", "topics.start", "MeetingTopicsState"},
    Row{"ui.meetingTopics.cancel", request, "MeetingAnalysisServiceCancelRequest", "topics.cancel",
        "MeetingTopicsState"},
    Row{"ui.meetingTopics.update", request, "MeetingTopicsEditRequest", "topics.edit", "MeetingTopicsState"},
    Row{"ui.meetingChapters.readiness", none, "", "", "MeetingAnalysisReadiness"},
    Row{"ui.meetingChapters.get", request, "MeetingAnalysisServiceGetRequest", "chapters.get", "MeetingChaptersState"},
    Row{"ui.meetingChapters.start", request, "MeetingAnalysisServiceStartRequest", "chapters.start",
        "MeetingChaptersState"},
    Row{"ui.meetingChapters.cancel", request, "MeetingAnalysisServiceCancelRequest", "chapters.cancel",
        "MeetingChaptersState"},
    Row{"ui.meetingChapters.update", request, "MeetingChaptersEditRequest", "chapters.edit", "MeetingChaptersState"},
    // UITopicsPanelMethods
    Row{"ui.meetingTopics.topics", request, "MeetingTopicsRequest", "", "MeetingTopicsAnswer"},
    Row{"ui.meetingTopics.change", request, "MeetingTopicChangeRequest", "", "MeetingTopicsAnswer"},
    Row{"ui.meetingTopics.analyze", request, "MeetingTopicsRequest", "", "MeetingTopicsAnswer"},
    Row{"ui.meetingTopics.stop", request, "MeetingTopicsStopRequest", "", "MeetingTopicsAnswer"},
    // UIMeetingsMethods
    Row{"ui.meetings.list", none, "", "", "[MeetingListEntry]"},
    Row{"ui.meetings.get", request, "MeetingGetRequest", "library.get", "MeetingDetail"},
    Row{"ui.meetings.read", request, "MeetingReadChoiceRequest", "", "MeetingReading"},
    Row{"ui.meetings.readBrief", request, "MeetingReadRequest", "", "MeetingReadingBrief"},
    Row{"ui.meetings.describe", request, "MeetingDescribeRequest", "", "[text: text]"},
    Row{"ui.meetings.search", request, "MeetingSearchRequest", "", "MeetingSearchResponse"},
    Row{"ui.meetings.rename", request, "MeetingRenameRequest", "", "MeetingListEntry"},
    Row{"ui.meetings.correctTranscript", request, "MeetingCorrectionRequest", "", "MeetingDetail"},
    Row{"ui.meetings.segment", request, "MeetingSegmentRequest", "", "MeetingSegment"},
    Row{"ui.meetings.suggestTitle", request, "MeetingSuggestTitleRequest", "", "MeetingTitleSuggestion"},
    // UIGenerationMethods
    Row{"ui.generation.getCapabilities", none, "", "", "GenerationCapabilities"},
    Row{"ui.generation.getBriefPreferences", none, "", "", "BriefPreferences"},
    Row{"ui.generation.saveBriefPreferences", request, "BriefPreferences", "briefJobs.savePreferences",
        "BriefPreferences"},
    Row{"ui.generation.getSettings", none, "", "", "CustomAiSettings"},
    Row{"ui.generation.saveSettings", request, "CustomAiSave", "briefJobs.saveCustomAI", "CustomAiSettings"},
    Row{"ui.generation.removeSettings", none, "", "", "CustomAiRemoved"},
    Row{"ui.generation.testConnection", request, "CustomAiTest", "briefJobs.testCustomAI", "[text]"},
    Row{"ui.generation.listMeetings", none, "", "", "[BriefMeeting]"},
    Row{"ui.generation.listSummaries", request, "MeetingSummariesRequest", "briefJobs.listSummaries", ""},
    Row{"ui.generation.saveSummary", request, "MeetingSummaryEditRequest", "briefJobs.saveSummary", ""},
    Row{"ui.generation.retryTitle", request, "MeetingSummaryRequest", "briefJobs.retryTitle", ""},
    Row{"ui.generation.listJobs", maybe, "MeetingBriefJobsListRequest", "briefJobs.list", "[BriefJob]"},
    Row{"ui.generation.enqueue", request, "MeetingBriefRequest", "briefJobs.enqueue", "BriefJob"},
    Row{"ui.generation.retryJob", request, "MeetingBriefJobRequest", "briefJobs.retry", "BriefJob"},
    Row{"ui.generation.cancelJob", request, "MeetingBriefJobRequest", "briefJobs.cancel", "null"},
    Row{"ui.generation.getAppleStatus", none, "", "", "AppleIntelligenceStatus"},
    Row{"ui.generation.getCodexStatus", none, "", "", "CodexConnectionStatus"},
    Row{"ui.generation.getClaudeStatus", none, "", "", "ClaudeConnectionStatus"},
    Row{"ui.generation.getCustomStatus", none, "", "", "CustomAiStatus"},
    Row{"ui.generation.connectCodex", none, "", "", "CodexConnectionStatus"},
    Row{"ui.generation.connectClaude", none, "", "", "ClaudeConnectionStatus"},
    Row{"ui.generation.checkSettings", request, "CustomAiDraft", "", "CustomAiCheck"},
    Row{"ui.generation.briefTarget", request, "BriefTargetRequest", "", "BriefTarget"},
    Row{"ui.generation.cancelCodexConnection", none, "", "", "null"},
    Row{"ui.generation.cancelClaudeConnection", none, "", "", "null"},
    Row{"ui.generation.generate", request, "MeetingBriefRequest", "briefJobs.enqueue", ""},
    Row{"ui.generation.cancel", none, "", "", "null"},
    // UIMeetingAnalysisMethods
    Row{"ui.meetingAnalysis.getPreferences", none, "", "", "MeetingAnalysisPreferences"},
    Row{"ui.meetingAnalysis.savePreferences", request, "MeetingAnalysisPreferences", "analysisJobs.savePreferences",
        "MeetingAnalysisPreferences"},
    Row{"ui.meetingAnalysis.list", maybe, "MeetingAnalysisListRequest", "", "[MeetingAnalysisJob]"},
    Row{"ui.meetingAnalysis.enqueue", request, "MeetingAnalysisEnqueueRequest", "analysisJobs.enqueue",
        "MeetingAnalysisJob"},
    Row{"ui.meetingAnalysis.retry", request, "MeetingAnalysisRetryRequest", "analysisJobs.retry", "MeetingAnalysisJob"},
    Row{"ui.meetingAnalysis.run", request, "MeetingAnalysisRunRequest", "", "MeetingAnalysisJob"},
    Row{"ui.meetingAnalysis.cancel", request, "MeetingAnalysisCancelRequest", "", "MeetingAnalysisJob"},
    // UISavedAudioMethods
    Row{"ui.playback.get", request, "MeetingPlaybackRequest", "", "MeetingPlayback"},
    Row{"ui.audioCleanup.getSettings", none, "", "", "CleanupSettings"},
    Row{"ui.audioCleanup.setEnabled", request, "boolean", "", "CleanupSettings"},
    Row{"ui.audioCleanup.get", request, "MeetingAudioCleanupRequest", "", "CleanupSnapshot"},
    Row{"ui.audioCleanup.run", request, "MeetingAudioCleanupRequest", "", "CleanupSnapshot"},
    Row{"ui.audioCleanup.cancel", request, "MeetingAudioCleanupRequest", "", "null"},
    Row{"ui.reprocessing.begin", request, "MeetingReprocessingBeginRequest", "", "TranscriptReprocessingSnapshot"},
    Row{"ui.reprocessing.observe", request, "MeetingReprocessingObserveRequest", "", "TranscriptReprocessingSnapshot?"},
    Row{"ui.reprocessing.cancel", request, "MeetingReprocessingCancelRequest", "", "null"},
    Row{"ui.meetingSpeakers.readiness", none, "", "", "SpeakersAvailability"},
    Row{"ui.meetingSpeakers.get", request, "MeetingSpeakersGetRequest", "", "MeetingSpeakersState"},
    Row{"ui.meetingSpeakers.start", request, "MeetingSpeakersStartRequest", "", "SpeakersBeginResult"},
    Row{"ui.meetingSpeakers.finish", request, "MeetingSpeakersJobRequest", "", "MeetingSpeakersState"},
    Row{"ui.meetingSpeakers.cancel", request, "MeetingSpeakersJobRequest", "", "null"},
    Row{"ui.meetingSpeakers.update", request, "MeetingSpeakersUpdateRequest", "speakers.update",
        "MeetingSpeakersState"},
    Row{"ui.meetingSpeakers.assign", request, "MeetingSpeakersAssignRequest", "speakers.assign",
        "MeetingSpeakersState"},
    Row{"ui.meetingSpeakers.names", request, "MeetingSpeakerNamesRequest", "", "MeetingSpeakerNamesAnswer"},
    Row{"ui.meetingSpeakers.rename", request, "MeetingSpeakerRenameRequest", "", "MeetingSpeakerNamesAnswer"},
    Row{"ui.meetingSpeakers.correct", request, "MeetingSpeakerCorrectRequest", "", "MeetingSpeakerNamesAnswer"},
    Row{"ui.meetings.reconcileTranscript", request, "MeetingReconcileRequest", "transcription.reconcile",
        "MeetingDetail"},
    // UIAssistantMethods
    Row{"ui.meetingAssistant.get", maybe, "MeetingAssistantGetRequest", "", "AssistantWindowSnapshot"},
    Row{"ui.meetingAssistant.save", request, "CalendarAssistantPreferences", "", "AssistantWindowSnapshot"},
    Row{"ui.meetingAssistant.mutate", request, "MeetingAssistantChange", "", "AssistantWindowSnapshot"},
    Row{"ui.meetingAssistant.requestCalendarAccess", none, "", "", "AssistantWindowSnapshot"},
    Row{"ui.meetingAssistant.listOccurrences", maybe, "MeetingAssistantOccurrencesRequest", "",
        "[LocalCalendarOccurrence]"},
    Row{"ui.meetingAssistant.resolveReminder", request, "CalendarReminderResolveRequest", "calendar.resolveReminder",
        "[LocalCalendarOccurrence]"},
    Row{"ui.meetingAssistant.joinOccurrence", request, "CalendarJoinRequest", "calendar.joinTarget", "null"},
    Row{"ui.meetingAssistant.testReminder", none, "", "", "CalendarReminderTestResult"},
    Row{"ui.calendar.next", none, "", "", "CalendarNextMeeting"},
    Row{"ui.calendar.calendars", none, "", "", "CalendarChoices"},
    Row{"ui.calendar.planner", request, "CalendarPlannerRequest", "calendar.planner", "CalendarPlanner"},
    Row{"ui.calendar.plan", request, "CalendarPlanRequest", "", "CalendarPlans"},
    Row{"shell.respond", params, "ShellRespondRequest", "", "{}"},
    // UIRecordingMethods
    Row{"ui.recording.getHostedState", none, "", "", "HostedRecordingState"},
    Row{"ui.recording.startHosted", request, "HostedRecordingStartRequest", "", "HostedRecordingSession"},
    Row{"ui.recording.stopHosted", none, "", "", "HostedRecordingArtifact"},
    Row{"ui.recording.keepHosted", params, "RecordingSessionKeepRequest", "recording.session.keep", "boolean"},
    Row{"ui.recording.getPreferences", none, "", "", "RecordingPreferences"},
    Row{"ui.recording.setPreferredMicrophone", request, "text?", "", "RecordingPreferences"},
    Row{"ui.recording.getCaptureSources", none, "", "", "RecordingCaptureSources"},
    Row{"ui.recording.listMicrophones", none, "", "", "[RecordingMicrophone]"},
    Row{"ui.recording.getMeetingTitle", request, "RecordingMeetingTitleRequest", "", "RecordingMeetingTitle"},
    Row{"ui.transcription.getAvailability", request, "TranscriptionLanguage", "", "TranscriptionAvailability"},
    Row{"ui.transcription.prepare", request, "TranscriptionLanguage", "", "TranscriptionAvailability"},
    // UIAccountMethods
    Row{"ui.account.get", none, "", "", "AccountSnapshot"},
    Row{"ui.account.start", none, "", "", "AccountSnapshot"},
    Row{"ui.account.cancel", none, "", "", "AccountSnapshot"},
    Row{"ui.account.signOut", none, "", "", "AccountSnapshot"},
    Row{"ui.account.revalidate", none, "", "", "AccountSnapshot"},
    // UISetupMethods
    Row{"ui.onboarding.get", none, "", "", "OnboardingSnapshot"},
    Row{"ui.onboarding.skip", none, "", "", "OnboardingSnapshot"},
    Row{"ui.onboarding.complete", none, "", "", "OnboardingSnapshot"},
    Row{"ui.onboarding.restart", none, "", "", "OnboardingSnapshot"},
    Row{"ui.onboarding.selectPage", request, "OnboardingPageChoice", "", "OnboardingSnapshot"},
    Row{"ui.rendererHealth.report", request, "RendererHealthReport", "", "{}"},
    Row{"ui.appearance.get", none, "", "", "AppearanceSnapshot"},
    Row{"ui.appearance.save", request, "SaveAppearanceRequest", "appearance.save", "AppearanceSnapshot"},
    Row{"ui.appearance.recover", request, "RecoverAppearanceRequest", "appearance.recover", "AppearanceSnapshot"},
    Row{"ui.recordingSetup.get", none, "", "", "RecordingSetupSnapshot"},
    Row{"ui.recordingSetup.requestMicrophone", none, "", "", "RecordingSetupSnapshot"},
    Row{"ui.recordingSetup.openSettings", request, "RecordingSetupSettingsTarget", "", "null"},
    Row{"ui.recordingSetup.dismissIntroduction", none, "", "", "null"},
    // UIExportMethods
    Row{"ui.meetingExport.copy", request, "MeetingExportRequest", "", "MeetingExportResult"},
    Row{"ui.meetingExport.save", request, "MeetingExportRequest", "", "MeetingExportResult"},
    // UIStorageMethods
    Row{"ui.storage.get", none, "", "", "LibraryStorageFolder"},
    Row{"ui.storage.chooseDirectory", none, "", "", "LibraryStorageSwitched?"},
    Row{"ui.storage.importMeeting", none, "", "", "MeetingListEntry?"},
    // UIJournalsMethods
    Row{"ui.journals.list", none, "", "", "JournalShelf"},
    Row{"ui.journals.read", request, "JournalRequest", "", "JournalReading"},
    Row{"ui.journals.memberships", none, "", "", "JournalMemberships"},
    Row{"ui.journals.create", request, "JournalCreateRequest", "journals.create", "JournalCreated"},
    Row{"ui.journals.rename", request, "JournalRenameRequest", "journals.rename", "{}"},
    Row{"ui.journals.setTheme", request, "JournalThemeRequest", "journals.setTheme", "{}"},
    Row{"ui.journals.remove", request, "JournalRequest", "journals.remove", "{}"},
    Row{"ui.journals.addMeetings", request, "JournalMeetingsRequest", "journals.addMeetings", "{}"},
    Row{"ui.journals.removeMeeting", request, "JournalMeetingRequest", "journals.removeMeeting", "{}"},
};

}  // namespace

// The span points at the constant array itself, which lives as long as the program, so a caller
// may keep the span and the string views in it without copying. Its length comes from the array's
// deduced size, so a new row needs no count to be raised. The callee text passes through
// Callees(const char*), which reads the first character: "" gives no names, "journals.create"
// gives one. It must therefore never be a null pointer, and two callees need the two-argument
// constructor, since one text holding both would count as a single name.
std::span<const UIMethodRecords::Row> UIMethodRecords::rows() { return rows_; }

}  // namespace orvane
