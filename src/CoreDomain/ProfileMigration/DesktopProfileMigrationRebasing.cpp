// Stored library selections and job-queue files rewritten for the new profile path.
#include <algorithm>

#include "CoreDomain/ProfileMigration/DesktopProfileMigration.hpp"
#include "CoreDomain/ProfileMigration/MigrationDetail.hpp"
#include "CoreDomain/ProfileMigration/NodePath.hpp"
#include "CoreJS/JSText.hpp"

namespace orvane {

namespace rebasing_detail {

// Inclusive limit: a queue of 5,000 jobs is accepted and one of 5,001 is rejected whole by
// rebasedQueue.
constexpr std::size_t maximumJobs = 5'000;

}  // namespace rebasing_detail

const std::vector<std::string>& DesktopProfileMigration::queueBases() {
    static const std::vector<std::string> bases{"brief-jobs", "meeting-analysis"};
    return bases;
}

std::vector<std::string> DesktopProfileMigration::allowedQueueKeys(std::string_view base) {
    // Only this base may carry titleJobs. Any other name, including an unknown one, gets the three
    // common keys.
    if (base == "meeting-analysis") return {"titleJobs", "schemaVersion", "libraryId", "jobs"};
    return {"schemaVersion", "libraryId", "jobs"};
}

// Accepts only version 1 with an absolute directory and no keys beyond the three known ones,
// bookmark being optional. One unknown key makes the whole object not a selection.
bool DesktopProfileMigration::isSelection(const JSObject& object) {
    if (object.empty() || JSValue::numberOf(object.get("schemaVersion")) != 1) return false;
    const JSValue* directory = object.get("directory");
    if (directory == nullptr || directory->string() == nullptr || directory->string()->empty() ||
        directory->string()->front() != '/')
        return false;
    return std::all_of(object.keys().begin(), object.keys().end(), [](const std::string& key) {
        return key == "schemaVersion" || key == "directory" || key == "bookmark";
    });
}

JSObject DesktopProfileMigration::rebasedSelection(JSObject selection, const std::string& source,
                                                   const std::string& destination) {
    const JSValue* member = selection.get("directory");
    std::string directory = NodePath::normalize(member && member->string() ? *member->string() : std::string());
    if (directory.size() > 1 && directory.back() == '/') directory.pop_back();
    // With source "/a/old" and destination "/b/new", the directory "/a/old/lib/" loses its
    // trailing slash, becomes "lib" relative to the source and ends as "/b/new/lib". Nothing here
    // checks that the directory lies under the source, so that is up to the caller.
    selection.set("directory", JSValue(NodePath::join({destination, NodePath::relative(source, directory)})));
    selection.set("bookmark", std::nullopt);
    return selection;
}

// All or nothing: the result is either a queue moved to the new id throughout its jobs or nullopt.
// The queue is taken by value and the jobs are edited in a copy, so a rejection midway leaves the
// caller with no half-changed object.
std::optional<JSObject> DesktopProfileMigration::rebasedQueue(JSObject queue, std::string_view base,
                                                              const std::string& oldId, const std::string& newId) {
    using namespace rebasing_detail;
    if (JSValue::numberOf(queue.get("schemaVersion")) != 1 || !JSValue::isText(queue.get("libraryId"), oldId))
        return std::nullopt;
    const JSValue* jobsValue = queue.get("jobs");
    if (jobsValue == nullptr || jobsValue->array() == nullptr || jobsValue->array()->size() > maximumJobs)
        return std::nullopt;
    const std::vector<std::string> allowed = allowedQueueKeys(base);
    for (const std::string& key : queue.keys()) {
        if (std::find(allowed.begin(), allowed.end(), key) == allowed.end()) return std::nullopt;
    }
    JSValue::Array jobs = *jobsValue->array();
    for (JSValue& job : jobs) {
        JSObject* fields = job.object();
        // A single job that is empty, not an object or tied to another library rejects the whole
        // queue.
        if (fields == nullptr || fields->empty() || !JSValue::isText(fields->get("libraryId"), oldId))
            return std::nullopt;
        fields->set("libraryId", JSValue(newId));
    }
    queue.set("jobs", JSValue(std::move(jobs)));
    queue.set("libraryId", JSValue(newId));
    return queue;
}

// Returns the text exactly as given, not the slashed or normalized form, which serve only for
// checking.
std::optional<std::string> DesktopProfileMigration::safeRelative(const JSValue* value) {
    const std::string* text = JSValue::stringOf(value);
    if (text == nullptr || text->empty() || text->front() == '/') return std::nullopt;
    std::string slashed = *text;
    std::replace(slashed.begin(), slashed.end(), '\\', '/');
    for (std::size_t start = 0;;) {
        const std::size_t end = slashed.find('/', start);
        // Whole segments are compared, with backslashes counted as separators: "a\..\b" is
        // rejected while "a..b" passes.
        if (std::string_view(slashed).substr(start, end == std::string::npos ? std::string::npos : end - start) == "..")
            return std::nullopt;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    if (JSText::hasControlOrFormat(*text)) return std::nullopt;
    std::string joined = NodePath::normalize(NodePath::join({"/fixture", *text}));
    if (joined.size() > 1 && joined.back() == '/') joined.pop_back();
    // The path must end up strictly below the placeholder root. "." normalizes to "/fixture"
    // itself, which lacks the trailing slash of the prefix, and is rejected.
    if (joined.rfind("/fixture/", 0) != 0) return std::nullopt;
    return *text;
}

}  // namespace orvane
