/*
 * Stores the newest report per document and folds the stored ones into a single answer on demand.
 * accept checks a report's form, age, session and client before it takes the lock, then replaces
 * or adds the entry. documents_ holds the data and order_ the order of arrival; both must list the
 * same ids, so each change under lock_ touches both. observe copies the reports out and judges
 * them without the lock.
 */
#include "CoreDomain/Calendar/Assistant/Observers/MeetChromeNativeBridge.hpp"

#include <algorithm>
#include <utility>

#include "CoreDomain/Calendar/Assistant/Observers/ChromeValues.hpp"
#include "CoreJS/MutexLock.hpp"

namespace orvane {

MeetChromeNativeBridge::MeetChromeNativeBridge(std::vector<ValidatedChromeNativeClient> clients,
                                               std::function<std::int64_t()> now)
    : clients_(std::move(clients)), now_(std::move(now)) {}

// One client entry must match in all four respects; an extension from one entry and a profile from
// another don't add up to a match.
bool MeetChromeNativeBridge::admitted(const ChromeMeetNativeEnvelope& envelope,
                                      const VerifiedChromeNativeSession& session) const {
    for (const auto& client : clients_)
        if ("chrome-extension://" + client.extensionId + "/" == session.callerOrigin &&
            client.profileId == envelope.profileId && client.chromeVersion == session.chromeVersion &&
            client.signedAppRequirement == session.signedAppRequirement)
            return true;
    return false;
}

// The id must be stored, since erasing a failed find is undefined. It must not be a reference to
// the map's own key either, which the first erase destroys.
void MeetChromeNativeBridge::remove(const std::string& documentId) {
    documents_.erase(documentId);
    order_.erase(std::find(order_.begin(), order_.end(), documentId));
}

bool MeetChromeNativeBridge::accept(const JSValue& value, const VerifiedChromeNativeSession& session) {
    std::int64_t nowMs = now_();
    auto envelope = ChromeMeetNativeEnvelope::parsing(&value);
    if (!envelope || !ChromeMeetNativeEnvelope::valid(envelope->observation, nowMs)) return false;
    if (session.processId <= 0 || session.applicationId != "com.google.Chrome" ||
        !ChromeValues::isRelayIdentifier(session.processInstanceId))
        return false;
    if (!admitted(*envelope, session)) return false;

    MutexLock guard(lock_);
    // Runs before expiry, so even an outdated entry still refuses a repeated or lower sequence, or
    // another process claiming its document. After sequence 7, 8 or 12 passes but 7 doesn't.
    if (auto stored = documents_.find(envelope->documentId); stored != documents_.end()) {
        const Document& document = stored->second;
        if (document.processId != session.processId || document.processInstanceId != session.processInstanceId ||
            envelope->sequence <= document.envelope.sequence)
            return false;
    }
    // Ids are collected first because remove shrinks order_, which the loop is walking. A report
    // aged 15000 ms stays, one aged 15001 ms goes.
    std::vector<std::string> expired;
    for (const auto& id : order_)
        if (nowMs - documents_.at(id).envelope.observation.observedAtMs > ChromeMeetNativeEnvelope::freshnessMs)
            expired.push_back(id);
    for (const auto& id : expired) remove(id);
    // Looked up again because expiry may have removed this very document, which then joins order_
    // anew at the end.
    auto stored = documents_.find(envelope->documentId);
    if (stored == documents_.end()) {
        // Reached only when nothing expired: the store never exceeds 64, so a single removal would
        // have made room. A refusal here thus leaves the store as it was.
        if (documents_.size() >= maximumDocuments) return false;
        order_.push_back(envelope->documentId);
        // Copied out first, because the envelope that holds the id is moved away in the same call
        // below.
        std::string id = envelope->documentId;
        documents_.emplace(std::move(id), Document{std::move(*envelope), session.processId, session.processInstanceId});
    } else {
        stored->second = Document{std::move(*envelope), session.processId, session.processInstanceId};
    }
    return true;
}

void MeetChromeNativeBridge::disconnect(std::int64_t processId) {
    MutexLock guard(lock_);
    // The predicate runs once per id, so it can drop the map entry while erase_if drops the id
    // from order_.
    std::erase_if(order_, [&](const std::string& id) {
        lock_.assertHeld();  // called by erase_if, here under the lock
        auto stored = documents_.find(id);
        if (stored->second.processId != processId) return false;
        documents_.erase(stored);
        return true;
    });
}

void MeetChromeNativeBridge::clear() {
    MutexLock guard(lock_);
    order_.clear();
    documents_.clear();
}

MeetingObservation MeetChromeNativeBridge::observe() {
    using State = MeetingObservation::State;
    std::int64_t nowMs = now_();
    std::vector<MeetingObservation> observations;
    {
        MutexLock guard(lock_);
        observations.reserve(order_.size());
        for (const auto& id : order_) observations.push_back(documents_.at(id).envelope.observation);
    }
    // Reports age between accept and this read, so they are checked again. Only the copies are
    // dropped; the store keeps its entries until a later accept.
    std::erase_if(observations,
                  [&](const MeetingObservation& o) { return !ChromeMeetNativeEnvelope::valid(o, nowMs); });
    auto unavailable = MeetingObservation::unavailable(MeetingSurface::meetChrome, std::nullopt, nowMs);
    if (observations.empty()) return unavailable;
    auto ambiguous = unavailable;
    ambiguous.state = State::unknown;
    ambiguous.evidence = MeetingObservation::Evidence::ambiguous;
    auto count = [&](auto test) { return std::count_if(observations.begin(), observations.end(), test); };
    auto inCall = [](const MeetingObservation& o) { return o.state == State::joined || o.state == State::ended; };
    // The order of these tests decides the answer. Two calls, even one joined and one ended, are
    // ambiguous; then one unknown outweighs a single joined page, and one unavailable does too.
    // Otherwise the single call wins, or failing that the document that arrived first.
    if (count(inCall) >= 2) return ambiguous;
    if (count([](const MeetingObservation& o) { return o.state == State::unknown; }) > 0) return ambiguous;
    if (count([](const MeetingObservation& o) { return o.state == State::unavailable; }) > 0) return unavailable;
    auto call = std::find_if(observations.begin(), observations.end(), inCall);
    return call != observations.end() ? *call : observations.front();
}

}  // namespace orvane
