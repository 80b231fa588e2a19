/*
 * Keeps prepared transcript views under a digest of the meeting detail, within a budget of bytes.
 * order_ lists the digests with the last used first, and each kept_ record holds its place in that
 * list, so the two must change together under the lock.
 */
#include "CoreDomain/UI/MeetingTranscriptViews.hpp"

#include "CoreDomain/Shared/CoreSHA256.hpp"
#include "CoreJS/JSText.hpp"
#include "CoreJS/MutexLock.hpp"

namespace orvane {

std::optional<std::string> MeetingTranscriptViews::digest(const JSValue& detail) {
    const JSObject* object = detail.object();
    const std::string* sha = detail.stringMember("transcriptSha256");
    // Without a well-formed transcript hash there is no key, since the transcript itself is left
    // out of the digest.
    if (!object || !sha || !JSText::isSHA256(*sha)) return std::nullopt;
    // The transcript stands as its digest; of the document the view reads
    // only its read issues.
    JSObject rest;
    for (const JSObject::Entry member : object->entries()) {
        if (member.key != "transcript" && member.key != "transcriptDocument") rest.set(member.key, member.value);
    }
    CoreSHA256 hasher;
    const auto digest = [&hasher](std::string_view piece) { hasher.update(piece); };
    JSValue(std::move(rest)).streamCompact(digest);
    const JSValue* document = detail["transcriptDocument"];
    const JSValue* issues = document ? (*document)["readIssues"] : nullptr;
    // The line break parts the two pieces and is hashed even when there are no issues.
    hasher.update(std::string_view("\n"));
    if (issues) issues->streamCompact(digest);
    return hasher.hexDigest();
}

std::size_t MeetingTranscriptViews::approximateBytes(const JSValue& value) {
    if (const std::string* text = value.string()) return text->size() + 2;
    if (const JSValue::Array* items = value.array()) {
        // Counts brackets and one comma for each item: ["ab", 5] gives 4 + 4 + 8 = 16.
        std::size_t bytes = 2 + items->size();
        for (const JSValue& item : *items) bytes += approximateBytes(item);
        return bytes;
    }
    if (const JSObject* members = value.object()) {
        std::size_t bytes = 2;
        for (const std::string& key : members->keys()) bytes += key.size() + 4;
        for (const JSValue& member : members->values()) bytes += approximateBytes(member);
        return bytes;
    }
    return 8;
}

std::shared_ptr<const MeetingTranscriptViews::Entry> MeetingTranscriptViews::find(const std::string& digest) {
    MutexLock hold(lock_);
    const auto found = kept_.find(digest);
    if (found == kept_.end()) return nullptr;
    // Splicing moves the list node without invalidating the stored iterator.
    order_.splice(order_.begin(), order_, found->second.use);
    return found->second.entry;
}

void MeetingTranscriptViews::keep(const std::string& digest, std::shared_ptr<const Entry> entry) {
    MutexLock hold(lock_);
    // An entry over the budget would only push every other one out.
    if (entry->bytes > maximumBytes_ || kept_.contains(digest)) return;
    order_.push_front(digest);
    try {
        kept_.emplace(digest, Kept{entry, order_.begin()});
    } catch (...) {
        // Taken back so that order_ holds no digest that kept_ lacks.
        order_.pop_front();
        throw;
    }
    bytes_ += entry->bytes;
    // The oldest go first, and the loop stops before the new entry, which fits the budget alone.
    // With a budget of 100 and entries of 60 and 30, adding 40 makes 130; dropping the older 60
    // leaves 70.
    while (bytes_ > maximumBytes_) {
        const auto last = kept_.find(order_.back());
        bytes_ -= last->second.entry->bytes;
        kept_.erase(last);
        order_.pop_back();
    }
}

void MeetingTranscriptViews::clear() {
    MutexLock hold(lock_);
    kept_.clear();
    order_.clear();
    bytes_ = 0;
}

std::size_t MeetingTranscriptViews::size() {
    MutexLock hold(lock_);
    return kept_.size();
}

std::size_t MeetingTranscriptViews::bytes() {
    MutexLock hold(lock_);
    return bytes_;
}

}  // namespace orvane
