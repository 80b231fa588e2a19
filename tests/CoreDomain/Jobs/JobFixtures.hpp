#pragma once

#include <cstdio>
#include <string>

#include "CoreJS/JSValue.hpp"

// Small job and title-job records printed the way the job file holds them.
namespace orvane::test {

inline const std::string kLibrary(64, 'a');
inline const std::string kDigest(64, 'd');

// A lower-case UUID text made from a number.
inline std::string uuid(unsigned n, char prefix = '0') {
    char text[37];
    std::snprintf(text, sizeof text, "%c%07x-0000-4000-8000-%012x", prefix, n & 0xFFFFFFFu, n);
    return text;
}

// An ISO time a number of seconds after a fixed start.
inline std::string at(int seconds) {
    char text[32];
    std::snprintf(text, sizeof text, "2026-01-01T%02d:%02d:%02d.000Z", seconds / 3600, seconds / 60 % 60, seconds % 60);
    return text;
}

// One task; finished states carry an attempt and times.
inline JSValue task(const std::string& kind, const std::string& state, int updated = 10) {
    static const char* const versions[][2] = {{"category", "meeting-categories-v1"},
                                              {"topics", "meeting-topics-v1"},
                                              {"chapters", "meeting-chapters-v2"},
                                              {"speakers", "meeting-speakers-v2"}};
    std::string version;
    for (auto& row : versions)
        if (kind == row[0]) version = row[1];
    JSObject out{{"kind", JSValue(kind)},
                 {"analysisVersion", JSValue(version)},
                 {"state", JSValue(state)},
                 {"updatedAt", JSValue(at(updated))}};
    if (state == "processing" || state == "completed" || state == "incomplete")
        out.set("attemptId", JSValue(uuid(900, 'a')));
    if (state == "completed") {
        out.set("startedAt", JSValue(at(1)));
        out.set("finishedAt", JSValue(at(updated)));
    }
    return JSValue(std::move(out));
}

// An automatic job whose four tasks are in `state`.
inline JSValue job(unsigned n, const std::string& state = "completed", bool digest = true) {
    JSObject out{{"schemaVersion", JSValue(1)},
                 {"id", JSValue(uuid(n))},
                 {"libraryId", JSValue(kLibrary)},
                 {"meetingId", JSValue(uuid(n, 'b'))},
                 {"origin", JSValue("automatic")}};
    if (digest) out.set("transcriptSha256", JSValue(kDigest));
    out.set("createdAt", JSValue(at(0)));
    out.set("updatedAt", JSValue(at(10)));
    out.set("tasks", JSValue(JSObject{{"category", task("category", state)},
                                      {"topics", task("topics", state)},
                                      {"chapters", task("chapters", state)},
                                      {"speakers", task("speakers", state)}}));
    return JSValue(std::move(out));
}

inline JSValue titleSnapshot(const std::string& title = "Weekly sync", double revision = 3) {
    return JSValue::obj(
        {{"origin", JSValue("placeholder")}, {"title", JSValue(title)}, {"revision", JSValue(revision)}});
}

// A title job; states that need input get a digest and a snapshot.
inline JSValue titleJob(unsigned n, const std::string& state = "applied", int updated = 10) {
    JSObject out{{"schemaVersion", JSValue(1)}, {"id", JSValue(uuid(n, 'c'))}, {"meetingId", JSValue(uuid(n, 'b'))},
                 {"state", JSValue(state)},     {"createdAt", JSValue(at(0))}, {"updatedAt", JSValue(at(updated))}};
    if (state != "recording" && state != "preserved" && state != "failed" && state != "skipped") {
        out.set("transcriptSha256", JSValue(kDigest));
        out.set("snapshot", titleSnapshot());
    }
    return JSValue(std::move(out));
}

// The value with one member set (or removed with nullopt).
inline JSValue with(const JSValue& value, const std::string& key, std::optional<JSValue> member) {
    JSObject out = *value.object();
    out.set(key, std::move(member));
    return JSValue(std::move(out));
}

// The value with one member of one task set (or removed).
inline JSValue withTask(const JSValue& job, const std::string& kind, const std::string& key,
                        std::optional<JSValue> member) {
    JSObject tasks = *job["tasks"]->object();
    tasks.set(kind, with(*tasks.get(kind), key, std::move(member)));
    return with(job, "tasks", JSValue(std::move(tasks)));
}

}  // namespace orvane::test
