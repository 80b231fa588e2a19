// The speaker record: attempts, labels and corrections, and the rules between them.
#include <algorithm>
#include <array>
#include <limits>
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

// Serves both as the set of required keys and as the written order, so a key added here also
// becomes mandatory in a label.
const std::initializer_list<std::string_view> labelKeyOrder = {"attemptId", "speakerId", "label", "updatedAt"};
// Used for the order alone: it includes the optional `transcriptRevisionId`, so the required keys
// are listed separately in `normaliseCorrection`.
const std::initializer_list<std::string_view> correctionKeyOrder = {
    "attemptId", "transcriptRevisionId", "transcriptSha256", "source", "segmentId", "startMs", "endMs", "speakerId",
    "updatedAt"};

// What labels and corrections may refer to in one attempt: the first source
// and the meeting speaker ids of each completed result.
struct SpeakerAttemptFacts {
    // Points into the record's attempts array, so the facts are usable only while that array stays
    // unchanged.
    const JSValue* attempt = nullptr;
    std::size_t position = 0;
    // One pair per completed result. Source and speakers stay together so that a correction can be
    // required to match both in the same result.
    std::vector<std::pair<std::optional<std::string>, std::unordered_set<std::string>>> completed;
};

// Dereferences the status unchecked, so the attempt must already be normalised.
bool isRetryable(const JSValue& attempt) {
    const std::string& status = *attempt["status"]->string();
    return status == "failed" || status == "incomplete";
}

// The identity of a label or correction: its parts, an absent part as the
// empty text, which no present part is. Two identities are equal exactly when
// the compact JSON texts of their part lists are, without printing or
// joining them.
struct SpeakerIdentity {
    // Views into the record's strings, not copies. A correction fills all five places; a label
    // fills two and leaves the rest empty.
    std::array<std::string_view, 5> parts{};
    bool operator==(const SpeakerIdentity&) const = default;
};

struct SpeakerIdentityHash {
    std::size_t operator()(const SpeakerIdentity& identity) const noexcept {
        std::size_t hash = 0;
        for (std::string_view part : identity.parts) {
            // Multiplying after each step makes the hash depend on the place of a part as well as
            // its text. Overflow wraps, and a collision costs only an extra comparison, as
            // equality decides.
            hash = (hash ^ std::hash<std::string_view>{}(part)) * 0x100000001b3ULL;
        }
        return hash;
    }
};

SpeakerIdentity speakerIdentity(std::initializer_list<const JSValue*> parts) {
    SpeakerIdentity identity;
    std::size_t at = 0;
    for (const JSValue* part : parts) {
        if (part != nullptr && part->string() != nullptr) identity.parts[at] = *part->string();
        // Advances for an absent part too, so the later parts keep their places: without a
        // revision, the transcript hash is still at index 2. The list may have at most five parts.
        ++at;
    }
    return identity;
}

// Returns a pointer into the attempt's own results, or null when none has the id.
const JSValue* resultWithId(const JSValue& attempt, const JSValue& id) {
    for (const JSValue& result : *attempt["results"]->array()) {
        if (*result["id"] == id) return &result;
    }
    return nullptr;
}

// Retries and reused sources refer only to attempts before them.
void checkRecoveryChains(const JSValue::Array& attempts,
                         const std::unordered_map<std::string_view, SpeakerAttemptFacts>& byId) {
    for (std::size_t position = 0; position < attempts.size(); ++position) {
        const JSValue& attempt = attempts[position];
        const JSValue* recoveryValue = attempt["recovery"];
        if (recoveryValue == nullptr) continue;
        // Resolves an id to an attempt that stands earlier in the array and ended as failed or
        // incomplete. The attempt at position 2 may name those at 0 and 1 but not itself or a
        // later one, so chains cannot form a loop.
        const auto earlierAttempt = [&](const JSValue& id) -> const JSValue& {
            const auto found = byId.find(*id.string());
            require(found != byId.end() && found->second.position < position && isRetryable(*found->second.attempt));
            return *found->second.attempt;
        };
        if (const JSValue* retryOf = (*recoveryValue)["retryOf"]) earlierAttempt(*retryOf);
        for (const JSValue& entry : *(*recoveryValue)["reusedSources"]->array()) {
            const JSValue& earlier = earlierAttempt(*entry["attemptId"]);
            // A result can be reused only if both attempts worked on the same transcript and the
            // same input; the revision may be absent, but then in both.
            require(*earlier["transcriptSha256"] == *attempt["transcriptSha256"] &&
                    JSValue::bothAbsentOrEqual(earlier["transcriptRevisionId"], attempt["transcriptRevisionId"]) &&
                    sameInput(*earlier["input"], *attempt["input"]));
            const JSValue* previous = resultWithId(earlier, *entry["resultId"]);
            // `firstSource` may give no value, which compares unequal to the entry's source and is
            // refused.
            require(previous != nullptr && firstSource(*previous) == *entry["source"]->string() &&
                    *(*previous)["status"]->string() == "completed");
            // The current attempt must carry the reused result under the same id, and it must
            // print the same as the earlier one.
            const JSValue* copied = resultWithId(attempt, *entry["resultId"]);
            require(copied != nullptr && JSValue::printsAlike(*copied, *previous));
            const std::string* configuration = (*recoveryValue)["configurationSha256"]->string();
            // The recovery's configuration hash is required once a source is reused, and must
            // equal that of the provider that made the result. With nothing reused, this loop does
            // not test it.
            require(configuration != nullptr &&
                    *configuration == *(*(*previous)["provider"])["configurationSha256"]->string());
        }
    }
}

}  // namespace

namespace detail {

void normaliseLabel(JSValue& value) {
    const JSObject& members = object(&value, labelKeyOrder);
    require(isUUID(members.get("attemptId")) && isText(members.get("speakerId"), 700) &&
            isText(members.get("label"), 80) && isTimestamp(members.get("updatedAt")));
    putInOrder(value, labelKeyOrder);
}

void normaliseCorrection(JSValue& value) {
    const JSObject& members = object(
        &value, {"attemptId", "transcriptSha256", "source", "segmentId", "startMs", "endMs", "speakerId", "updatedAt"},
        {"transcriptRevisionId"});
    // Null here means that the member is absent, which is allowed; a present one must be a UUID.
    const JSValue* revision = members.get("transcriptRevisionId");
    const JSValue* speakerId = members.get("speakerId");
    require(isUUID(members.get("attemptId")) && (revision == nullptr || isUUID(revision)) &&
            isFingerprint(members.get("transcriptSha256")) && isSource(members.get("source")) &&
            isText(members.get("segmentId"), 200) &&
            isNumberIn(members.get("startMs"), 0, std::numeric_limits<double>::infinity()) &&
            isNumberIn(members.get("endMs"), 0, std::numeric_limits<double>::infinity()) &&
            *members.get("startMs")->number() < *members.get("endMs")->number() &&
            (speakerId->isNull() || isText(speakerId, 700)) && isTimestamp(members.get("updatedAt")));
    putInOrder(value, correctionKeyOrder);
}

// Normalises the parts first and then checks the rules between them, since the later steps
// dereference members without testing them. The attempts are indexed by id, and recovery links,
// labels and corrections are resolved through that index.
void normaliseRecord(JSValue& value) {
    const JSObject& members = object(
        &value, {"schemaVersion", "meetingId", "version", "labelVersion", "labels", "attempts"}, {"corrections"});
    require(members.get("schemaVersion")->number() == 1.0 && isUUID(members.get("meetingId")) &&
            isVersion(members.get("version")) && isVersion(members.get("labelVersion")));
    // The label version may equal the record version but not pass it: with version 7, a label
    // version of 7 is accepted and 8 is refused.
    require(*members.get("labelVersion")->number() <= *members.get("version")->number());

    JSValue::Array& labels = arrayOf(memberOf(value, "labels"), 25'600);
    for (JSValue& item : labels) normaliseLabel(item);

    // Stands in for an absent list, so the loop over corrections below needs no special case.
    static const JSValue::Array noCorrections;
    JSValue* correctionsValue = value.object()->get("corrections");
    if (correctionsValue != nullptr) {
        for (JSValue& item : arrayOf(*correctionsValue, 50'000)) normaliseCorrection(item);
    }
    const JSValue::Array& corrections = correctionsValue ? *correctionsValue->array() : noCorrections;

    JSValue::Array& attempts = arrayOf(memberOf(value, "attempts"), 100);
    // Must finish before the index is built, as the index keeps views and pointers into the
    // attempts, which reordering could invalidate.
    for (JSValue& item : attempts) normaliseAttempt(item);

    // Attempts by id, with what labels and corrections may name in them.
    const std::string& meetingId = *members.get("meetingId")->string();
    std::unordered_map<std::string_view, SpeakerAttemptFacts> byId;
    byId.reserve(attempts.size());
    std::size_t processing = 0;
    for (std::size_t position = 0; position < attempts.size(); ++position) {
        const JSValue& attempt = attempts[position];
        SpeakerAttemptFacts facts{&attempt, position, {}};
        for (const JSValue& result : *attempt["results"]->array()) {
            if (*result["status"]->string() != "completed") continue;
            // Results with another status are skipped, so their speakers cannot be labelled. A
            // completed result with several tracks yields no ids, but still adds its first source.
            const std::vector<std::string> ids = speakerIds(result);
            facts.completed.emplace_back(firstSource(result), std::unordered_set<std::string>(ids.begin(), ids.end()));
        }
        require(byId.emplace(*attempt["id"]->string(), std::move(facts)).second);
        if (*attempt["status"]->string() == "processing") ++processing;
        require(*(*attempt["input"])["recordingId"]->string() == meetingId);
    }
    // At most one attempt in a record may be in progress.
    require(processing <= 1);
    checkRecoveryChains(attempts, byId);

    std::unordered_set<SpeakerIdentity, SpeakerIdentityHash> labelKeys;
    labelKeys.reserve(labels.size());
    for (const JSValue& item : labels) {
        const auto found = byId.find(*item["attemptId"]->string());
        require(found != byId.end());
        // One label per speaker and attempt; the same speaker id may be labelled again under
        // another attempt.
        require(labelKeys.insert(speakerIdentity({item["attemptId"], item["speakerId"]})).second);
        const JSValue& attempt = *found->second.attempt;
        const std::string& status = *attempt["status"]->string();
        const JSValue& progress = *attempt["progress"];
        const double done = *progress["completedSources"]->number();
        // An incomplete attempt takes labels only when some but not all sources are done: of 3
        // sources, 1 or 2 pass, 0 or 3 are refused.
        require(status == "completed" ||
                (status == "incomplete" && done >= 1 && done < *progress["totalSources"]->number()));
        const std::string& speakerId = *item["speakerId"]->string();
        require(std::any_of(found->second.completed.begin(), found->second.completed.end(),
                            [&](const auto& result) { return result.second.contains(speakerId); }));
    }

    std::unordered_set<SpeakerIdentity, SpeakerIdentityHash> correctionKeys;
    correctionKeys.reserve(corrections.size());
    for (const JSValue& item : corrections) {
        const auto found = byId.find(*item["attemptId"]->string());
        require(found != byId.end());
        const std::string& status = *(*found->second.attempt)["status"]->string();
        // Unlike for labels, progress is not examined here, but the search below still needs a
        // completed result.
        require(status == "completed" || status == "incomplete");
        // Speaker and times are not part of the identity, so a second correction of the same
        // segment is refused even if these differ. One with a revision and one without are
        // distinct.
        require(correctionKeys
                    .insert(speakerIdentity({item["attemptId"], item["transcriptRevisionId"], item["transcriptSha256"],
                                             item["source"], item["segmentId"]}))
                    .second);
        const std::string& source = *item["source"]->string();
        const std::string* speakerId = item["speakerId"]->string();
        require(std::any_of(found->second.completed.begin(), found->second.completed.end(), [&](const auto& result) {
            // A null speaker needs only a completed result of the same source; a named one must
            // also belong to that very result.
            return result.first == source && (speakerId == nullptr || result.second.contains(*speakerId));
        }));
    }

    // Done last because `members`, `meetingId` and the index all refer into the object that this
    // call may replace.
    putInOrder(value, {"schemaVersion", "meetingId", "version", "labelVersion", "labels", "corrections", "attempts"});
}

}  // namespace detail

JSValue label(const JSValue* value) { return checkedCopy<normaliseLabel>(value); }
JSValue correction(const JSValue* value) { return checkedCopy<normaliseCorrection>(value); }
JSValue record(const JSValue* value) { return checkedCopy<normaliseRecord>(value); }

// Checks the caller's value in place, without the copy that `record` makes; after an exception it
// may be left partly reordered.
JSValue recordFrom(JSValue&& value) {
    normaliseRecord(value);
    return std::move(value);
}

}  // namespace orvane::SpeakerSchemas
