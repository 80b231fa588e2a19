/*
 * Carries out one parsed Calendar change, either as an edit of the stored preferences or as a call
 * to the assistant handler. mutate() picks how the job is queued and apply() picks the work by the
 * type of the change. Preference changes hand edit() a function from the old preferences to the
 * new ones, so they build on what is stored when the job runs and not when the request came in. A
 * failure at any step throws past publish(), so a failed change publishes no snapshot.
 */
#include <algorithm>
#include <memory>
#include <type_traits>
#include <utility>

#include "CoreDomain/Recording/RecordingTask.hpp"
#include "CoreDomain/UI/AssistantWindow.hpp"

// Applying one Calendar change: parse first, then the change job on the
// worker thread, then the snapshot it publishes and answers.
namespace orvane {

JSValue AssistantWindow::mutate(const JSValue* params) {
    const auto change = argument(params);
    if (!change) throw UIGatewayError(untrusted);
    // Parsed on the caller's thread, so a bad change fails before anything is queued. It is shared
    // and const because the job that uses it is copied into the queue.
    auto mutation = std::make_shared<const Mutation>(Mutation::parsing(*change));

    if (const auto* keep = std::get_if<Mutation::KeepRecording>(&mutation->change)) {
        // Started before the job is queued: the keep request does not wait
        // for the jobs ahead of it.
        RecordingTask<RecordingTaskDone> task(keepThreadName, [this, self = shared_from_this(), callId = keep->callId] {
            try {
                call("assistant.keepRecording", JSValue::obj({{"callId", callId}}), 60);
            } catch (...) {
                throw failure(std::current_exception(), unfinished);
            }
            return RecordingTaskDone{};
        });
        return queued([this, task] {
            // The job takes the task's outcome before publishing, so the snapshot comes after the
            // keep request has ended. If that request failed, publish() is not reached.
            task.value();
            return publish();
        });
    }
    auto job = [this, mutation] {
        apply(*mutation);
        return publish();
    };
    // These two only call the assistant and edit no preferences, so they need no lease.
    if (std::holds_alternative<Mutation::Associate>(mutation->change) ||
        std::holds_alternative<Mutation::Dismiss>(mutation->change))
        return queued(job);
    // The lease is taken before the job is queued, so it also covers the wait behind earlier jobs.
    return held([&] { return queued(job); });
}

void AssistantWindow::apply(const Mutation& mutation) {
    std::visit(
        [this](const auto& change) {
            using T = std::decay_t<decltype(change)>;
            if constexpr (std::is_same_v<T, Mutation::ProcessingRule>) {
                applyProcessing(change);
            } else if constexpr (std::is_same_v<T, Mutation::RecordingRule>) {
                applyRule(change);
            } else if constexpr (std::is_same_v<T, Mutation::ReminderRule>) {
                applyReminder(change);
            } else if constexpr (std::is_same_v<T, Mutation::CalendarSelection>) {
                calendarSelection(change);
            } else if constexpr (std::is_same_v<T, Mutation::Pause>) {
                const bool paused = change.paused;
                edit([paused](MeetingAssistantPreferences preferences) {
                    preferences.pausedUntilMs = paused ? MeetingAssistantPreferences::Pause::untilResumed()
                                                       : MeetingAssistantPreferences::Pause::none();
                    return preferences;
                });
            } else if constexpr (std::is_same_v<T, Mutation::RemoveRule>) {
                edit([id = change.id](MeetingAssistantPreferences preferences) {
                    // An id that matches no rule is not an error: the list stays as it is and the
                    // job still publishes.
                    std::erase_if(preferences.calendarRules, [&](const auto& rule) { return rule.id == id; });
                    return preferences;
                });
            } else if constexpr (std::is_same_v<T, Mutation::RemoveReminderRule>) {
                edit([id = change.id](MeetingAssistantPreferences preferences) {
                    // Reminder rules are a separate list, so a recording rule with the same id is
                    // left alone.
                    std::erase_if(preferences.calendarReminderRules, [&](const auto& rule) { return rule.id == id; });
                    return preferences;
                });
            } else if constexpr (std::is_same_v<T, Mutation::Settings>) {
                savePatch(change.patch);
            } else if constexpr (std::is_same_v<T, Mutation::Associate>) {
                JSValue answer;
                try {
                    answer = call("assistant.associate",
                                  JSValue::obj({{"callId", change.callId}, {"sessionId", change.sessionId}}), 60);
                } catch (...) {
                    throw failure(std::current_exception(), unfinished);
                }
                const JSValue* associated = answer["associated"];
                // Only a true value counts as linked; a missing, false or non-boolean one is
                // reported as not linked, even though the call itself succeeded.
                if (associated == nullptr || associated->boolean() != std::optional<bool>(true))
                    throw UIGatewayError(notLinked);
            } else if constexpr (std::is_same_v<T, Mutation::Dismiss>) {
                try {
                    // The answer is not read: a call that does not throw counts as dismissed.
                    call("assistant.dismiss", JSValue::obj({{"callId", change.callId}}), 60);
                } catch (...) {
                    throw failure(std::current_exception(), unfinished);
                }
            } else {
                // mutate() handles this change before apply() is reached, so nothing is done here.
                // The assertion stops a newly added kind of change from compiling until it has a
                // branch of its own.
                static_assert(std::is_same_v<T, Mutation::KeepRecording>);
            }
        },
        mutation.change);
}

void AssistantWindow::calendarSelection(const Mutation::CalendarSelection& change) {
    // Only selecting is checked, so a calendar that has disappeared can still be deselected.
    // Without full access the list is empty and every selection is refused.
    if (change.selected) {
        const auto listed = access() == "full-access" ? calendarIds() : std::vector<std::string>{};
        if (std::find(listed.begin(), listed.end(), change.calendarId) == listed.end())
            throw UIGatewayError(calendarUnavailable);
    }
    edit([change](MeetingAssistantPreferences preferences) {
        auto& ids = preferences.selectedCalendarIds;
        if (change.selected) {
            // Selecting a calendar twice keeps one entry in its old place.
            if (std::find(ids.begin(), ids.end(), change.calendarId) == ids.end()) ids.push_back(change.calendarId);
        } else {
            std::erase(ids, change.calendarId);
        }
        // Calendar use follows the selection. Removing "a" from ["a"] turns off both the calendar
        // and its reminders; selecting "a" again turns on the calendar, but the reminders stay off
        // until they are enabled separately. Deselecting one of several calendars also leaves
        // calendar use on, whatever it was before.
        preferences.calendarEnabled = !ids.empty();
        if (ids.empty()) preferences.calendarRemindersEnabled = false;
        return preferences;
    });
}

}  // namespace orvane
