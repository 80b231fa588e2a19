// Speaker inputs and per-source results.
#include <algorithm>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "CoreDomain/SpeakerRecords/SpeakerSchemas.hpp"
#include "CoreDomain/SpeakerRecords/SpeakerSchemasDetail.hpp"
#include "CoreJS/JSValue.hpp"

namespace orvane::SpeakerSchemas {

using namespace detail;

namespace {

// Checks one track against the whole recording and records its id in `ids`, which the caller
// shares between the tracks of one input so that a repeated id is refused.
void normaliseTrack(JSValue& value, double inputDurationMs, std::unordered_set<std::string_view>& ids) {
    const JSObject& track = object(&value, {"id", "source", "sha256", "offsetMs", "durationMs"});
    require(isId(track.get("id")) && isSource(track.get("source")) && isFingerprint(track.get("sha256")) &&
            isNumberIn(track.get("offsetMs"), 0, longestRecordingMs) &&
            isNumberIn(track.get("durationMs"), 0, longestRecordingMs, true));
    // The track must end within the recording. With an input of 60000 ms, an offset of 10000 and a
    // duration of 50000 pass, while a duration of 50001 is refused. The range checks above have
    // already shown both members to be numbers, so they can be read directly.
    require(*track.get("offsetMs")->number() + *track.get("durationMs")->number() <= inputDurationMs);
    putInOrder(value, {"id", "source", "sha256", "offsetMs", "durationMs"});
    // The set keeps views of the id text, so the id is read again from `value` after the
    // reordering. A view taken through `track` before it could point into a string that has since
    // been moved.
    require(ids.insert(*value["id"]->string()).second);
}

// An empty list is accepted, since `arrayOf` has a minimum of 0 here. As with tracks, each id
// enters the set only once its item has its final order.
void normaliseModels(JSValue& value) {
    std::unordered_set<std::string_view> ids;
    for (JSValue& item : arrayOf(value, 32)) {
        const JSObject& model = object(&item, {"id", "revision", "sha256"});
        require(isId(model.get("id")) && isText(model.get("revision"), 200) && isFingerprint(model.get("sha256")));
        putInOrder(item, {"id", "revision", "sha256"});
        require(ids.insert(*item["id"]->string()).second);
    }
}

bool isActualCompute(const JSValue* value) {
    // A null pointer means the member is absent and fails, whereas a JSON null is a present value
    // and passes.
    if (value == nullptr) return false;
    if (value->isNull()) return true;
    const JSValue::Array* names = value->array();
    if (names == nullptr || names->empty() || names->size() > 16) return false;
    std::unordered_set<std::string_view> seen;
    for (const JSValue& name : *names) {
        // The order of the two tests matters: `isText` must accept the name before its string is
        // dereferenced. A repeated name fails the whole list.
        if (!isText(&name, 200) || !seen.insert(*name.string()).second) return false;
    }
    return true;
}

// A start before the running end of the same speaker on the same track is an
// overlap; each group is sorted by start once (stable), then walked once.
void refuseOverlaps(std::vector<std::vector<std::pair<double, double>>>& groups) {
    for (auto& group : groups) {
        if (group.size() < 2) continue;
        std::stable_sort(group.begin(), group.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
        // Starts have been checked to be at least 0, so -1 lets the first interval of a group
        // through.
        double runningEnd = -1;
        for (const auto& [start, end] : group) {
            // Touching intervals are allowed: (0, 1000) then (1000, 1500) passes, but (0, 1000)
            // then (999, 1500) is refused.
            require(start >= runningEnd);
            runningEnd = std::max(runningEnd, end);
        }
    }
}

}  // namespace

namespace detail {

void normaliseInput(JSValue& value) {
    const JSObject& members = object(&value, {"schemaVersion", "recordingId", "durationMs", "tracks"});
    const JSValue* version = members.get("schemaVersion");
    // A version that is not a number gives an empty optional, which compares unequal to 1.0, so a
    // wrong type is refused here without a dereference.
    require(version->number() == 1.0 && isId(members.get("recordingId")) &&
            isNumberIn(members.get("durationMs"), 0, longestRecordingMs, true));
    const double durationMs = *members.get("durationMs")->number();
    std::unordered_set<std::string_view> ids;
    // An input needs at least one track and at most 16. The duration was read into a plain double
    // beforehand, so it does not depend on the object while the tracks change.
    for (JSValue& track : arrayOf(memberOf(value, "tracks"), 16, 1)) normaliseTrack(track, durationMs, ids);
    // Reordering the outer object comes last, because it may replace the object that `members`
    // refers to.
    putInOrder(value, {"schemaVersion", "recordingId", "durationMs", "tracks"});
}

void normaliseProvider(JSValue& value) {
    static const std::initializer_list<std::string_view> keys = {
        "id", "version", "models", "configurationSha256", "requestedCompute", "actualCompute"};
    const JSObject& members = object(&value, keys);
    require(isId(members.get("id")) && isText(members.get("version"), 200) &&
            isFingerprint(members.get("configurationSha256")) && isText(members.get("requestedCompute"), 200) &&
            isActualCompute(members.get("actualCompute")));
    // The key check above has shown that `models` is present, which `memberOf` relies on, as it
    // dereferences the lookup without a test.
    normaliseModels(memberOf(value, "models"));
    putInOrder(value, keys);
}

// Checks the nested input and provider first, then indexes speakers and tracks by id, and finally
// tests the intervals against both indexes. The indexes hold views into strings inside `value`, so
// the outer object must keep its place until the intervals are done.
void normaliseResult(JSValue& value) {
    static const std::initializer_list<std::string_view> keys = {
        "schemaVersion", "id", "input", "provider", "status", "speakers", "intervals", "warnings", "metrics"};
    const JSObject& members = object(&value, keys);
    require(members.get("schemaVersion")->number() == 1.0 && isId(members.get("id")) &&
            isOneOf(members.get("status"), {"completed", "incomplete", "cancelled", "failed"}));
    JSValue& checkedInput = memberOf(value, "input");
    normaliseInput(checkedInput);
    normaliseProvider(memberOf(value, "provider"));

    // Speakers by id, to their position.
    std::unordered_map<std::string_view, std::size_t> speakerIndex;
    for (JSValue& item : arrayOf(memberOf(value, "speakers"), 128)) {
        const JSObject& speaker = object(&item, {"id", "label"});
        require(isId(speaker.get("id")) && isText(speaker.get("label"), 200));
        putInOrder(item, {"id", "label"});
        // The current size serves as the position: it is read before the insertion, and a
        // duplicate throws, so the n-th speaker gets n - 1.
        require(speakerIndex.emplace(*item["id"]->string(), speakerIndex.size()).second);
    }

    // Tracks by id, to their position and time span.
    struct TrackSpan {
        std::size_t index;
        double offsetMs;
        double endMs;
    };
    std::unordered_map<std::string_view, TrackSpan> trackIndex;
    for (const JSValue& track : *checkedInput["tracks"]->array()) {
        const double offsetMs = *track["offsetMs"]->number();
        // `normaliseInput` has already refused repeated track ids, so the size again matches the
        // position. An offset of 5000 and a duration of 20000 give the span 5000 to 25000.
        trackIndex.emplace(*track["id"]->string(),
                           TrackSpan{trackIndex.size(), offsetMs, offsetMs + *track["durationMs"]->number()});
    }

    // Intervals: one group of (start, end) pairs per track and speaker, which
    // is the grouping by [trackId, speakerId] with positions for keys.
    static const std::initializer_list<std::string_view> intervalKeys = {"id",    "trackId",   "startMs",
                                                                         "endMs", "speakerId", "confidence"};
    JSValue::Array& intervals = arrayOf(memberOf(value, "intervals"), 200'000);
    std::unordered_set<std::string_view> intervalIds;
    intervalIds.reserve(intervals.size());
    // One flat table with a row per track and a column per speaker, at most 16 * 128 = 2048
    // groups. Without speakers it is empty, and an interval that names one is refused at the
    // lookup before any indexing.
    std::vector<std::vector<std::pair<double, double>>> groups(trackIndex.size() * speakerIndex.size());
    for (JSValue& item : intervals) {
        // Every key is required and none other allowed: once in order, the
        // members are at the positions of intervalKeys.
        object(&item, intervalKeys);
        putInOrder(item, intervalKeys);
        // Taken after the reordering, which may replace the item's object and leave an earlier
        // span dangling.
        const std::span<const JSValue> fields = item.object()->values();
        const JSValue& id = fields[0];
        const JSValue& trackId = fields[1];
        const JSValue& speakerId = fields[4];
        const JSValue& confidence = fields[5];
        require(isId(&id) && isId(&trackId) && isNumberIn(&fields[2], 0, longestRecordingMs) &&
                isNumberIn(&fields[3], 0, longestRecordingMs) && (speakerId.isNull() || isId(&speakerId)) &&
                (confidence.isNull() || isNumberIn(&confidence, 0, 1)));
        const auto track = trackIndex.find(*trackId.string());
        require(track != trackIndex.end());
        // Interval ids are unique across the whole result, not just within a track or speaker.
        require(intervalIds.insert(*id.string()).second);
        const double startMs = *fields[2].number();
        const double endMs = *fields[3].number();
        // The interval must have a positive length and lie inside its track's span; both ends of
        // the span are allowed.
        require(startMs < endMs && startMs >= track->second.offsetMs && endMs <= track->second.endMs);
        // An interval with a null speaker takes no part in the overlap check, so it may coincide
        // with others on its track.
        if (const std::string* speaker = speakerId.string()) {
            const auto found = speakerIndex.find(*speaker);
            require(found != speakerIndex.end());
            // Row times row length plus column: with 2 tracks and 3 speakers, track 1 and speaker
            // 2 give 1 * 3 + 2 = 5, the last of 6 groups.
            groups[track->second.index * speakerIndex.size() + found->second].emplace_back(startMs, endMs);
        }
    }
    refuseOverlaps(groups);

    const JSValue::Array& warnings = arrayOf(members.get("warnings"), 100);
    for (const JSValue& warning : warnings) require(isText(&warning, 1000));

    JSValue& metricsValue = memberOf(value, "metrics");
    const JSObject& metrics = object(&metricsValue, {"processingMs", "peakMemoryBytes"});
    const JSValue* processingMs = metrics.get("processingMs");
    const JSValue* peakMemoryBytes = metrics.get("peakMemoryBytes");
    // Both metrics must be present but may be null. Memory must be an integer, while time may have
    // a fraction.
    require((processingMs->isNull() || isNumberIn(processingMs, 0, largestSafeInteger)) &&
            (peakMemoryBytes->isNull() || isInteger(peakMemoryBytes, 0, largestSafeInteger)));
    putInOrder(metricsValue, {"processingMs", "peakMemoryBytes"});
    putInOrder(value, keys);
}

}  // namespace detail

JSValue input(const JSValue* value) { return checkedCopy<normaliseInput>(value); }
JSValue provider(const JSValue* value) { return checkedCopy<normaliseProvider>(value); }
JSValue result(const JSValue* value) { return checkedCopy<normaliseResult>(value); }

// Works on the caller's value and moves it out, which avoids the copy that `result` makes. If a
// check throws, nested parts of that value may already have been reordered.
JSValue resultFrom(JSValue&& value) {
    normaliseResult(value);
    return std::move(value);
}

// Compares two inputs without regard to the order of their tracks, which are matched by id. With
// equal counts and unique ids in each list, as `normaliseInput` ensures, finding each track of `a`
// in `b` makes the match one to one.
bool sameInput(const JSValue& a, const JSValue& b) {
    for (std::string_view key : {"schemaVersion", "recordingId", "durationMs"}) {
        if (!JSValue::bothAbsentOrEqual(a[key], b[key])) return false;
    }
    const JSValue::Array* listA = a.arrayMember("tracks");
    const JSValue::Array* listB = b.arrayMember("tracks");
    if (listA == nullptr || listB == nullptr || listA->size() != listB->size()) return false;
    std::unordered_map<std::string_view, const JSValue*> byId;
    for (const JSValue& track : *listB) {
        if (const std::string* id = track.stringMember("id")) byId.emplace(*id, &track);
    }
    for (const JSValue& track : *listA) {
        const std::string* id = track.stringMember("id");
        // A track without a text id is treated like an unknown one, so the inputs count as
        // different.
        const auto other = id ? byId.find(*id) : byId.end();
        if (other == byId.end()) return false;
        for (std::string_view key : {"source", "sha256", "offsetMs", "durationMs"}) {
            if (!JSValue::bothAbsentOrEqual(track[key], (*other->second)[key])) return false;
        }
    }
    return true;
}

// Reads the source of the first track alone and gives no value when a step on the way is missing
// or of another type, so the caller need not have found a track first.
std::optional<std::string> firstSource(const JSValue& value) {
    const JSValue* inputValue = value["input"];
    const JSValue* tracks = inputValue ? (*inputValue)["tracks"] : nullptr;
    const JSValue::Array* list = JSValue::arrayOf(tracks);
    if (list == nullptr || list->empty()) return std::nullopt;
    const std::string* source = JSValue::stringOf(list->front()["source"]);
    if (source == nullptr) return std::nullopt;
    return *source;
}

std::vector<std::string> speakerIds(const JSValue& resultValue) {
    const JSValue* inputValue = resultValue["input"];
    const JSValue* tracks = inputValue ? (*inputValue)["tracks"] : nullptr;
    const JSValue::Array* list = JSValue::arrayOf(tracks);
    const std::string* resultId = resultValue.stringMember("id");
    const JSValue* speakers = resultValue["speakers"];
    // Ids are built only for a result with exactly one track, since the track id is part of each.
    // No tracks or several give an empty list, not an error.
    if (list == nullptr || list->size() != 1 || resultId == nullptr || speakers == nullptr ||
        speakers->array() == nullptr) {
        return {};
    }
    const std::string* trackId = JSValue::stringOf(list->front()["id"]);
    if (trackId == nullptr) return {};
    std::vector<std::string> ids;
    ids.reserve(speakers->array()->size());
    for (const JSValue& speaker : *speakers->array()) {
        if (const std::string* id = speaker.stringMember("id"))
            ids.push_back(meetingSpeakerId(*resultId, *trackId, *id));
    }
    return ids;
}

std::string meetingSpeakerId(std::string_view resultId, std::string_view trackId, std::string_view speakerId) {
    // The compact JSON text of the three; parts of plain printable ASCII need
    // no escapes, so the common case is written directly.
    const auto plain = [](std::string_view text) {
        // Bytes of non-ASCII text fail this test whether `char` is signed (negative, below 0x20)
        // or unsigned (above 0x7E), so such text goes to the JSON printer.
        return std::all_of(text.begin(), text.end(),
                           [](char c) { return c >= 0x20 && c <= 0x7E && c != '"' && c != '\\'; });
    };
    // Both paths must give the same text for the same parts, because these ids are later compared
    // as strings.
    if (!plain(resultId) || !plain(trackId) || !plain(speakerId)) {
        return JSValue(JSValue::Array{JSValue(resultId), JSValue(trackId), JSValue(speakerId)}).compact();
    }
    std::string id;
    // The 10 is the punctuation: 2 + 3 + 3 + 2 characters. For r1, t1 and s1 the text is
    // ["r1","t1","s1"], 6 + 10 = 16 long.
    id.reserve(resultId.size() + trackId.size() + speakerId.size() + 10);
    id.append("[\"").append(resultId).append("\",\"").append(trackId).append("\",\"").append(speakerId).append("\"]");
    return id;
}

}  // namespace orvane::SpeakerSchemas
