#pragma once

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "CoreDomain/Analysis/AnalysisFixtures.hpp"
#include "CoreDomain/Analysis/MeetingCategoriesRecords.hpp"
#include "CoreDomain/Analysis/MeetingChaptersRecords.hpp"
#include "CoreDomain/Analysis/MeetingTopicsRecords.hpp"

// What the store and handler tests need of each record kind.
namespace orvane::analysis_fixtures {

// A valid record printing to exactly `bytes` bytes with its line feed:
// `build(count, padding)` makes a record of `count` entries and one padding
// text of `padding` units (at most maximumPadding), each unit one byte. An
// entry must add fewer than maximumPadding bytes.
template <typename Build>
JSValue paddedRecord(std::int64_t bytes, std::int64_t maximumPadding, Build&& build) {
    const auto size = [&](std::int64_t count) {
        return static_cast<std::int64_t>(build(count, 1).pretty().size()) + 1;
    };
    const std::int64_t one = size(1);
    const std::int64_t perEntry = std::max<std::int64_t>(1, size(2) - one);
    std::int64_t count = 1 + (bytes - one) / perEntry;
    std::int64_t reached = size(count);
    for (int step = 0; step < 64 && (reached > bytes || bytes - reached >= maximumPadding); ++step) {
        if (reached > bytes) {
            count -= 1 + (reached - bytes) / perEntry;
        } else {
            count += std::max<std::int64_t>(1, (bytes - reached - maximumPadding / 2) / perEntry);
        }
        reached = size(count);
    }
    const std::int64_t padding = 1 + bytes - reached;
    if (padding < 1 || padding > maximumPadding) throw std::logic_error("padding out of range");
    JSValue record = build(count, padding);
    if (static_cast<std::int64_t>(record.pretty().size()) + 1 != bytes) throw std::logic_error("size not reached");
    return record;
}

struct CategoriesKind {
    using Records = MeetingCategoriesRecords;

    // A new attempt as a run starts it.
    static JSValue freshAttempt(const std::string& id) { return categoryAttempt(id, "processing", 3, {}); }
    // A record after one finished attempt; version 1.
    static JSValue finished(const std::string& meetingId) {
        return categoryRecord(meetingId, {categoryAttempt(uuid(20), "completed", 1, {{0, "planning"}}, "planning")}, 1,
                              0);
    }
    static JSValue overrideValue() { return json(R"({"category":"planning","updatedAt":"2026-03-01T12:00:00.000Z"})"); }
    // A valid record of version 1 printing to exactly `bytes` bytes; its one
    // attempt has a message that a later write may lengthen.
    static JSValue padded(const std::string& meetingId, std::int64_t bytes) {
        return paddedRecord(bytes, 999, [&](std::int64_t count, std::int64_t padding) {
            JSValue::Array evidence;
            evidence.reserve(static_cast<std::size_t>(count));
            for (std::int64_t i = 0; i < count; ++i) {
                evidence.push_back(categoryEvidence(static_cast<int>(10'000 + i), "planning"));
            }
            JSValue attempt = categoryAttempt(uuid(20), "incomplete", 100'000, {});
            attempt = withAt(attempt, {"progress", "completedChunks"}, JSValue(static_cast<double>(count)));
            attempt = with(attempt, "evidence", JSValue(std::move(evidence)));
            attempt = with(attempt, "message", JSValue(std::string(static_cast<std::size_t>(padding), 'm')));
            return categoryRecord(meetingId, {attempt}, 1, 0);
        });
    }
};

struct TopicsKind {
    using Records = MeetingTopicsRecords;

    static JSValue freshAttempt(const std::string& id) { return topicAttempt(id, "processing", 3, 0); }
    static JSValue finished(const std::string& meetingId) {
        return overridesRecord(
            meetingId,
            {topicAttempt(uuid(20), "completed", 1, 1, {topicTag(uuid(21), "Budget", {textPassage(0, "s1")})})}, {}, 1,
            0);
    }
    static JSValue overrideValue() { return topicOverride(uuid(20), uuid(21), JSValue("Costs")); }
    // Tags of up to 768 passages of 300 units each, in one running attempt.
    static JSValue padded(const std::string& meetingId, std::int64_t bytes) {
        return paddedRecord(bytes, 999, [&](std::int64_t count, std::int64_t padding) {
            JSValue::Array tags;
            JSValue::Array evidence;
            const auto close = [&] {
                const std::string number = std::to_string(tags.size());
                tags.push_back(
                    topicTag(uuid(1000 + static_cast<int>(tags.size())), "topic " + number, std::move(evidence)));
                evidence = JSValue::Array{};
            };
            for (std::int64_t i = 0; i < count; ++i) {
                evidence.push_back(textPassage(0, "s" + std::to_string(i), "seg", 0, 300));
                if (evidence.size() == 768) close();
            }
            if (!evidence.empty()) close();
            JSValue attempt = topicAttempt(uuid(20), "processing", 256, 256, std::move(tags));
            attempt = with(attempt, "message", JSValue(std::string(static_cast<std::size_t>(padding), 'm')));
            return overridesRecord(meetingId, {attempt}, {}, 1, 0);
        });
    }
};

struct ChaptersKind {
    using Records = MeetingChaptersRecords;

    static JSValue freshAttempt(const std::string& id) {
        return chapterAttempt(id, "processing", 3, 0, {}, {}, coverageOf({}));
    }
    static JSValue finished(const std::string& meetingId) {
        return overridesRecord(
            meetingId,
            {chapterAttempt(uuid(20), "completed", 1, 1, {chapter(uuid(21), "Opening", {textPassage(0, "s1")})}, {},
                            coverageOf({0}))},
            {}, 1, 0);
    }
    static JSValue overrideValue() { return chapterOverride(uuid(20), uuid(21), "Welcome"); }
    // One chapter of passages of 300 units, each alone in its segment, in one running attempt.
    static JSValue padded(const std::string& meetingId, std::int64_t bytes) {
        return paddedRecord(bytes, 999, [&](std::int64_t count, std::int64_t padding) {
            JSValue::Array evidence;
            evidence.reserve(static_cast<std::size_t>(count));
            for (std::int64_t i = 0; i < count; ++i)
                evidence.push_back(textPassage(0, "s" + std::to_string(i), "", 0, 300));
            JSValue attempt = chapterAttempt(uuid(20), "processing", 1, 1,
                                             {chapter(uuid(21), "Opening", std::move(evidence))}, {}, coverageOf({0}));
            attempt = with(attempt, "message", JSValue(std::string(static_cast<std::size_t>(padding), 'm')));
            return overridesRecord(meetingId, {attempt}, {}, 1, 0);
        });
    }
};

}  // namespace orvane::analysis_fixtures
