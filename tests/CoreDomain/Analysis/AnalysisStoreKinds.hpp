#pragma once

#include <cstdint>
#include <string>

#include "CoreDomain/Analysis/AnalysisFixtures.hpp"
#include "CoreDomain/Analysis/MeetingCategoriesRecords.hpp"

// What the store and handler tests need of each record kind.
namespace orvane::analysis_fixtures {

// Finds the count n of equal-sized entries, and the length of one padding
// text that ends the record, so that the record of `build(n, length)`
// prints to exactly `bytes` bytes with its line feed. `build` must grow by a
// constant number of bytes per entry and per padding unit.
template <typename Build>
JSValue paddedRecord(std::int64_t bytes, std::int64_t maximumPadding, Build&& build) {
    const auto size = [&](std::int64_t count, std::int64_t padding) {
        return static_cast<std::int64_t>(build(count, padding).pretty().size()) + 1;
    };
    const std::int64_t one = size(1, 1);
    const std::int64_t perEntry = size(2, 1) - one;
    const std::int64_t count = 1 + (bytes - one) / perEntry;
    const std::int64_t padding = 1 + (bytes - size(count, 1));
    if (padding < 1 || padding > maximumPadding) throw std::logic_error("padding out of range");
    JSValue record = build(count, padding);
    if (static_cast<std::int64_t>(record.pretty().size()) + 1 != bytes) throw std::logic_error("size not reached");
    return record;
}

struct CategoriesKind {
    using Records = MeetingCategoriesRecords;
    static constexpr const char* noun = "category";

    // A new attempt as a run starts it.
    static JSValue freshAttempt(const std::string& id) { return categoryAttempt(id, "processing", 3, {}); }
    // A record after one finished attempt; version 1.
    static JSValue finished(const std::string& meetingId) {
        return categoryRecord(meetingId, {categoryAttempt(uuid(20), "completed", 1, {{0, "planning"}}, "planning")}, 1,
                              0);
    }
    static JSValue overrideValue() {
        return json(R"({"category":"planning","updatedAt":"2026-03-01T12:00:00.000Z"})");
    }
    // A valid record of version 1 printing to exactly `bytes` bytes.
    static JSValue padded(const std::string& meetingId, std::int64_t bytes) {
        return paddedRecord(bytes, 1000, [&](std::int64_t count, std::int64_t padding) {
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

}  // namespace orvane::analysis_fixtures
