/*
 * Checks the functions that rewrite stored JSON for the profile's new place, without touching any
 * files. Input of an unexpected shape is refused as a whole instead of being rewritten in part.
 * Results are compared as compact text, so the order of the keys counts as well as their values.
 */
#include <gtest/gtest.h>

#include "MigrationTestSupport.hpp"

namespace orvane {
namespace {

using M = DesktopProfileMigration;

// For text that holds a JSON object. It returns a copy, since the parsed value is gone when the
// function ends.
JSObject parsed(const std::string& text) { return *JSValue::parse(text).object(); }

TEST(RebasingTest, Selections) {
    for (const char* refused : {R"({"schemaVersion":1,"directory":"/a","extra":1})",
                                R"({"schemaVersion":2,"directory":"/a"})", R"({"schemaVersion":"1","directory":"/a"})",
                                R"({"schemaVersion":1,"directory":"a"})", R"({"schemaVersion":1})", "{}"})
        EXPECT_FALSE(M::isSelection(parsed(refused))) << refused;
    EXPECT_TRUE(M::isSelection(parsed(R"({"schemaVersion":1,"directory":"/a","bookmark":null})")));

    // "S/Recordings/" lies under "S", so the rest is joined to "D" and loses its trailing slash.
    // The bookmark is dropped, while the remaining keys keep their order.
    EXPECT_EQ(JSValue(M::rebasedSelection(parsed(R"({"directory":"S/Recordings/","schemaVersion":1,"bookmark":"b"})"),
                                          "S", "D"))
                  .compact(),
              R"({"directory":"D/Recordings","schemaVersion":1})");
    // A directory that is the older profile itself becomes the new one, with no slash added.
    EXPECT_EQ(JSValue(M::rebasedSelection(parsed(R"({"schemaVersion":1,"directory":"/p/old"})"), "/p/old", "/p/new"))
                  .compact(),
              R"({"schemaVersion":1,"directory":"/p/new"})");
}

TEST(RebasingTest, QueueFiles) {
    // 64 characters, the length of a SHA-256 in hex.
    const std::string oldId(64, 'a'), newId(64, 'b');
    const auto queue = [&](const std::string& extra, const std::string& jobs) {
        return parsed(R"({"schemaVersion":1,"libraryId":")" + oldId + R"(","jobs":[)" + jobs + "]" + extra + "}");
    };
    const std::string job = R"({"id":"j","libraryId":")" + oldId + R"(","x":[1]})";
    struct Case {
        const char* name;
        JSObject queue;
        const char* base;
        std::optional<std::string> expected;
    };
    // A queue is rewritten only if it and each of its jobs carry the old id. titleJobs is accepted
    // under meeting-analysis alone; under brief-jobs even an empty list refuses the file.
    const Case cases[] = {
        {"brief jobs", queue("", job), "brief-jobs",
         R"({"schemaVersion":1,"libraryId":")" + newId + R"(","jobs":[{"id":"j","libraryId":")" + newId +
             R"(","x":[1]}]})"},
        {"title jobs kept in place", queue(R"(,"titleJobs":[7])", job), "meeting-analysis",
         R"({"schemaVersion":1,"libraryId":")" + newId + R"(","jobs":[{"id":"j","libraryId":")" + newId +
             R"(","x":[1]}],"titleJobs":[7]})"},
        {"title jobs under brief jobs", queue(R"(,"titleJobs":[])", job), "brief-jobs", std::nullopt},
        {"no jobs", queue("", ""), "brief-jobs", R"({"schemaVersion":1,"libraryId":")" + newId + R"(","jobs":[]})"},
        {"another library", queue("", R"({"libraryId":")" + newId + "\"}"), "brief-jobs", std::nullopt},
        {"an empty job", queue("", "{}"), "brief-jobs", std::nullopt},
        {"a job that is no object", queue("", "1"), "brief-jobs", std::nullopt},
        {"an unknown key", queue(R"(,"other":1)", job), "meeting-analysis", std::nullopt},
        {"another id", parsed(R"({"schemaVersion":1,"libraryId":"x","jobs":[]})"), "brief-jobs", std::nullopt},
    };
    for (const auto& c : cases) {
        const auto rebased = M::rebasedQueue(c.queue, c.base, oldId, newId);
        EXPECT_EQ(rebased ? std::optional<std::string>(JSValue(*rebased).compact()) : std::nullopt, c.expected)
            << c.name;
    }
    std::string many = job;
    // Starting from one job, the loop adds 4,999. So 5,000 jobs are accepted and the 5,001st
    // refuses the queue.
    for (int i = 1; i < 5'000; ++i) many += "," + job;
    EXPECT_TRUE(M::rebasedQueue(queue("", many), "brief-jobs", oldId, newId));
    EXPECT_FALSE(M::rebasedQueue(queue("", many + "," + job), "brief-jobs", oldId, newId));
}

TEST(RebasingTest, SafeRelativePaths) {
    const std::string id(64, 'c');
    EXPECT_EQ(M::safeRelative(std::make_unique<JSValue>("brief-jobs/" + id + "/jobs.json").get()),
              "brief-jobs/" + id + "/jobs.json");
    // Backslashes are treated like separators here, and characters that do not show, such as a tab
    // or U+200D, refuse the path too.
    for (const char* refused : {"", "/x", "a/../b", "a\\..\\b", ".", "a\tb", "a\u200Db", "..", "./", "a/.."}) {
        const JSValue value(refused);
        EXPECT_FALSE(M::safeRelative(&value)) << refused;
    }
    const JSValue number(3);
    EXPECT_FALSE(M::safeRelative(&number));
    // A null pointer is refused like a value of the wrong type, so a missing field needs no check
    // beforehand.
    EXPECT_FALSE(M::safeRelative(nullptr));
}

}  // namespace
}  // namespace orvane
