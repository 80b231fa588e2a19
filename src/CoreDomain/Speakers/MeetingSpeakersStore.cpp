/*
 * Keeps a meeting's speaker analyses, labels and passage corrections in one JSON record and
 * decides which changes to it are allowed. The three public writes each hand `save` a body; `save`
 * takes the metadata lock, reads and checks the stored record, runs the body, raises the version
 * and replaces the file. Expected counters are compared inside that body, so no other holder of
 * the lock can write between the comparison and the replacement. A refusal by a body or by the
 * size check comes before the write and leaves the stored record as it was.
 */
#include "CoreDomain/Speakers/MeetingSpeakersStore.hpp"

#include <exception>
#include <utility>
#include <vector>

#include "CoreDomain/Shared/CoreIdentifier.hpp"
#include "CoreDomain/SpeakerRecords/SpeakerSchemas.hpp"
#include "CoreJS/JSText.hpp"

namespace orvane {

namespace {

// 2^53 - 1. A counter that has reached it is refused rather than raised, because above 2^53 a
// double no longer holds every whole number and adding one could leave it unchanged.
constexpr double speakerCounterLimit = 9'007'199'254'740'991.0;

[[noreturn]] void speakersFail(const char* message) { throw MeetingSpeakersError(message); }

// Expected counters must be well-formed before they can differ.
void checkExpectedCounter(const JSValue& expected, double stored) {
    // The form comes first so that `number()` below has a value to dereference, and so that a
    // malformed counter is reported as invalid data rather than as a change made by someone else.
    if (!SpeakerSchemas::isVersion(&expected)) speakersFail(MeetingSpeakersStore::invalidDataMessage);
    if (*expected.number() != stored) speakersFail(MeetingSpeakersStore::changedMessage);
}

// Runs a locked operation; a speaker failure passes, anything else becomes
// the storage sentence.
template <typename Operation>
JSValue speakerStorageBoundary(Operation&& operation) {
    try {
        return operation();
    } catch (const MeetingSpeakersError&) {
        throw;
    } catch (...) {
        // Exceptions from the file system, the library and a body all end here, so a body that
        // wants its own sentence shown must throw MeetingSpeakersError itself.
        speakersFail(MeetingSpeakersStore::storageMessage);
    }
}

}  // namespace

MeetingSpeakersStore::MeetingSpeakersStore(std::string rootDirectory, const CoreDirectoryFileSystem& fileSystem,
                                           std::shared_ptr<MeetingLibraryStore> library, MakeID makeID,
                                           std::int64_t maximumBytes)
    : rootDirectory_(std::move(rootDirectory)),
      library_(std::move(library)),
      maximumBytes_(maximumBytes),
      file_(rootDirectory_, fileSystem, filename, temporaryPrefix, maximumBytes,
            MeetingFileMessages{changedMessage, invalidManifestMessage, linkedFolderMessage, unboundedFileMessage},
            makeID ? std::move(makeID) : MakeID(makeUUID)) {}

JSValue MeetingSpeakersStore::get(std::string_view meetingId) const {
    if (!JSText::isUUID(meetingId)) speakersFail(invalidDataMessage);
    return speakerStorageBoundary([&] {
        return library_->withMetadataLock([&] {
            const auto snapshot = file_.readMeeting(meetingId);
            const std::string path = file_.path(snapshot);
            auto previous = file_.readOptional(path);
            // A meeting without a file reads as version 0 and labelVersion 0, so a first write
            // that checks its counters must expect 0. Only `value` is moved out of `previous`; the
            // optional stays engaged and still tells the later check that a file was there.
            JSValue record = previous ? parseRecord(std::move(previous->value), meetingId) : empty(meetingId);
            file_.assertMeetingUnchanged(snapshot);
            file_.assertFileUnchanged(path, previous);
            return record;
        });
    });
}

JSValue MeetingSpeakersStore::save(std::string_view meetingId, const Body& body) const {
    if (!JSText::isUUID(meetingId)) speakersFail(invalidDataMessage);
    return speakerStorageBoundary([&] {
        return library_->withMetadataLock([&] {
            const auto snapshot = file_.readMeeting(meetingId);
            auto previous = file_.readOptional(file_.path(snapshot));
            const JSValue current = previous ? parseRecord(std::move(previous->value), meetingId) : empty(meetingId);
            const double version = *current.numberMember("version");
            // Refused before the body runs, so a body may add one to the version without checking
            // the limit itself.
            if (version >= speakerCounterLimit) speakersFail(invalidDataMessage);
            JSValue next = body(current);
            if (next.object() == nullptr) speakersFail(invalidDataMessage);
            // Whatever version the body left is overwritten, so a successful save raises it by
            // exactly one: stored 4 becomes 5, even if the body returned 4 or 9.
            next.object()->set("version", JSValue(version + 1));
            std::string payload = next.pretty();
            payload += '\n';
            // Counts bytes of the printed text including its final newline. A record of exactly
            // the maximum still passes.
            if (static_cast<std::int64_t>(payload.size()) > maximumBytes_) speakersFail(tooLargeMessage);
            file_.writeAtomic(snapshot, payload, previous);
            return next;
        });
    });
}

JSValue MeetingSpeakersStore::update(std::string_view meetingId, const std::optional<JSValue>& expectedVersion,
                                     const Body& body) const {
    return save(meetingId, [&](const JSValue& current) {
        // Without an expected version the body runs on whatever is stored; a change worked out
        // from an earlier read needs one to notice that the record has moved on.
        if (expectedVersion) checkExpectedCounter(*expectedVersion, *current.numberMember("version"));
        // The body must return a complete record with well-formed counters, not just the members
        // it changed, because the whole result is validated before anything is compared.
        JSValue candidate = parseRecord(body(current), meetingId);
        // These members belong to the user's edits. Absent on both sides counts as unchanged,
        // which matters because the empty record has no corrections member.
        if (!JSValue::bothAbsentOrEqual(candidate["labelVersion"], current["labelVersion"]) ||
            !JSValue::bothAbsentOrPrintAlike(candidate["corrections"], current["corrections"]) ||
            !JSValue::bothAbsentOrPrintAlike(candidate["labels"], current["labels"])) {
            speakersFail(labelsChangedMessage);
        }
        assertAttemptHistory(current, candidate);
        return candidate;
    });
}

JSValue MeetingSpeakersStore::updateLabel(std::string_view meetingId, const JSValue& expectedLabelVersion,
                                          const JSValue& attemptId, const JSValue& speakerId, const JSValue& label,
                                          std::string_view updatedAt) const {
    return save(meetingId, [&](const JSValue& current) {
        // The general version is deliberately not compared in this operation: `update` raises it
        // as attempts advance but leaves labelVersion alone, so an edit begun at labelVersion 2
        // still applies after several such writes.
        const double labelVersion = *current.numberMember("labelVersion");
        checkExpectedCounter(expectedLabelVersion, labelVersion);
        if (labelVersion >= speakerCounterLimit) speakersFail(invalidDataMessage);
        // A bad name is the caller's mistake, not a storage problem.
        const std::string* text = label.string();
        // Trimming comes before the check, so the limit of 80 applies to the name without its
        // outer spaces, and the trimmed form is what gets stored. A label that is not a string
        // becomes null and goes through the same check.
        const JSValue trimmed = text ? JSValue(JSText::trim(*text)) : JSValue(nullptr);
        if (!SpeakerSchemas::isText(&trimmed, 80)) speakersFail(invalidLabelMessage);
        JSValue entry;
        try {
            const JSValue given = JSObject{{"attemptId", attemptId},
                                           {"speakerId", speakerId},
                                           {"label", trimmed},
                                           {"updatedAt", JSValue(updatedAt)}};
            // Validates the two identifiers as well, which arrive here unchecked. Left uncaught,
            // its error would reach the storage boundary and be reported as a disk problem.
            entry = SpeakerSchemas::label(&given);
        } catch (const SpeakerDataError&) {
            speakersFail(invalidDataMessage);
        }
        JSValue::Array labels;
        // Keeps one label per attempt and speaker by dropping the old one and appending the new:
        // relabelling s1 in [s1, s2] of one attempt gives [s2, s1].
        for (const JSValue& existing : JSValue::arrayOrEmpty(current["labels"])) {
            if (JSValue::bothAbsentOrEqual(existing["attemptId"], entry["attemptId"]) &&
                JSValue::bothAbsentOrEqual(existing["speakerId"], entry["speakerId"])) {
                continue;
            }
            labels.push_back(existing);
        }
        labels.push_back(std::move(entry));
        JSObject candidate = *current.object();
        // The same number `save` sets afterwards, so the record validated below is the one that
        // gets written.
        candidate.set("version", JSValue(*current.numberMember("version") + 1));
        candidate.set("labelVersion", JSValue(labelVersion + 1));
        candidate.set("labels", JSValue(std::move(labels)));
        return parseRecord(JSValue(std::move(candidate)), meetingId);
    });
}

JSValue MeetingSpeakersStore::updateCorrection(std::string_view meetingId, const JSValue& expectedVersion,
                                               const JSValue& expectedLabelVersion, const JSValue& correction,
                                               bool reset) const {
    return save(meetingId, [&](const JSValue& current) {
        const double labelVersion = *current.numberMember("labelVersion");
        // Both counters are checked for form before either is compared; otherwise a stale version
        // would hide a malformed labelVersion behind the message about a change.
        if (!SpeakerSchemas::isVersion(&expectedVersion) || !SpeakerSchemas::isVersion(&expectedLabelVersion)) {
            speakersFail(invalidDataMessage);
        }
        checkExpectedCounter(expectedVersion, *current.numberMember("version"));
        checkExpectedCounter(expectedLabelVersion, labelVersion);
        if (labelVersion >= speakerCounterLimit) speakersFail(invalidDataMessage);
        // The wire hands the correction over unchecked: a malformed one is the
        // caller's mistake, not a storage problem.
        JSValue entry;
        try {
            entry = SpeakerSchemas::correction(&correction);
        } catch (const SpeakerDataError&) {
            speakersFail(invalidCorrectionMessage);
        }
        // Together these name one passage of one transcript text. The same segment in another
        // revision, or from the other source, keeps its own correction.
        static constexpr std::string_view identityKeys[] = {"attemptId", "transcriptRevisionId", "transcriptSha256",
                                                            "source", "segmentId"};
        JSValue::Array corrections;
        for (const JSValue& existing : JSValue::arrayOrEmpty(current["corrections"])) {
            bool same = true;
            for (std::string_view key : identityKeys)
                same = same && JSValue::bothAbsentOrEqual(existing[key], entry[key]);
            if (!same) corrections.push_back(existing);
        }
        // A reset is the removal above without a replacement. It raises both counters even when no
        // stored correction matched.
        if (!reset) corrections.push_back(std::move(entry));
        JSObject candidate = *current.object();
        candidate.set("labelVersion", JSValue(labelVersion + 1));
        candidate.set("corrections", JSValue(std::move(corrections)));
        return parseRecord(JSValue(std::move(candidate)), meetingId);
    });
}

JSValue MeetingSpeakersStore::parseRecord(JSValue value, std::string_view meetingId) {
    JSValue record;
    try {
        record = SpeakerSchemas::recordFrom(std::move(value));
    } catch (const SpeakerDataError&) {
        speakersFail(invalidDataMessage);
    }
    // The dereference relies on `recordFrom` having refused a record without a meetingId. The
    // comparison then keeps a record copied from another meeting's folder from being accepted.
    const std::string* id = record["meetingId"]->string();
    if (id == nullptr || *id != meetingId) speakersFail(invalidDataMessage);
    std::size_t processing = 0;
    for (const JSValue& attempt : JSValue::arrayOrEmpty(record["attempts"])) {
        const std::string* status = attempt["status"]->string();
        if (status != nullptr && *status == "processing") ++processing;
    }
    // At most one attempt may be processing, a rule across attempts that is checked here on every
    // read and on every candidate.
    if (processing > 1) speakersFail(invalidDataMessage);
    return record;
}

JSValue MeetingSpeakersStore::empty(std::string_view meetingId) {
    return JSObject{
        {"schemaVersion", JSValue(1)}, {"meetingId", JSValue(meetingId)},     {"version", JSValue(0)},
        {"labelVersion", JSValue(0)},  {"labels", JSValue(JSValue::Array{})}, {"attempts", JSValue(JSValue::Array{})}};
}

std::string MeetingSpeakersStore::attemptIdentity(const JSValue& attempt) {
    const JSObject* members = attempt.object();
    if (members == nullptr) return attempt.compact();
    JSObject identity = *members;
    // These may change while an attempt is processing, so they are left out: two states that
    // differ only in progress and results give the same text.
    for (std::string_view key : {"status", "finishedAt", "progress", "results", "message", "recovery"}) {
        identity.set(key, std::nullopt);
    }
    // Put back from the original members with its failures emptied, so failures may grow while a
    // change to the rest of the recovery, or its appearance or disappearance, still alters the
    // text.
    if (const JSValue* recovery = members->get("recovery"); recovery != nullptr && recovery->object() != nullptr) {
        JSObject kept = *recovery->object();
        kept.set("sourceFailures", JSValue(JSValue::Array{}));
        identity.set("recovery", JSValue(std::move(kept)));
    }
    return JSValue(std::move(identity)).compact();
}

void MeetingSpeakersStore::assertAttemptHistory(const JSValue& previous, const JSValue& next) {
    const JSValue::Array& before = JSValue::arrayOrEmpty(previous["attempts"]);
    const JSValue::Array& after = JSValue::arrayOrEmpty(next["attempts"]);
    if (after.size() < before.size()) speakersFail(changedMessage);
    const auto require = [](bool holds) {
        if (!holds) speakersFail(changedMessage);
    };
    // Attempts are paired by position, so inserting at the front or reordering is refused. Those
    // past the old length are new and are not compared with anything.
    for (std::size_t i = 0; i < before.size(); ++i) {
        const JSValue& p = before[i];
        const JSValue& n = after[i];
        const JSValue* status = p["status"];
        // An attempt that is no longer processing is frozen; rewriting even one of its results is
        // refused.
        if (status == nullptr || status->string() == nullptr || *status->string() != "processing") {
            require(JSValue::printsAlike(p, n));
            continue;
        }
        require(attemptIdentity(p) == attemptIdentity(n));
        const JSValue::Array& resultsBefore = JSValue::arrayOrEmpty(p["results"]);
        const JSValue::Array& resultsAfter = JSValue::arrayOrEmpty(n["results"]);
        // Results may only be appended: [a] may become [a, b], but not [b, a] or []. The source
        // failures below follow the same rule.
        require(resultsAfter.size() >= resultsBefore.size());
        for (std::size_t r = 0; r < resultsBefore.size(); ++r)
            require(JSValue::printsAlike(resultsBefore[r], resultsAfter[r]));
        const JSValue* recoveryBefore = p["recovery"];
        const JSValue* recoveryAfter = n["recovery"];
        const JSValue::Array& failuresBefore =
            JSValue::arrayOrEmpty(recoveryBefore ? (*recoveryBefore)["sourceFailures"] : nullptr);
        const JSValue::Array& failuresAfter =
            JSValue::arrayOrEmpty(recoveryAfter ? (*recoveryAfter)["sourceFailures"] : nullptr);
        require(failuresAfter.size() >= failuresBefore.size());
        for (std::size_t f = 0; f < failuresBefore.size(); ++f)
            require(JSValue::printsAlike(failuresBefore[f], failuresAfter[f]));
    }
}

}  // namespace orvane
