/*
 * Builds a segment's key from its JSON value, then compares and hashes keys so that canonically
 * equivalent spellings count as one.
 */
#include "CoreDomain/Transcripts/SegmentKey.hpp"

#include <functional>
#include <string_view>

#include "CoreJS/UnicodeText.hpp"

namespace orvane {

SegmentKey::SegmentKey(const JSValue& segment) {
    const JSValue* s = segment["source"];
    const JSValue* i = segment["id"];
    if (s && s->string()) source = *s->string();
    if (i && i->string()) id = *i->string();
}

bool operator==(const SegmentKey& a, const SegmentKey& b) {
    return canonicallyEqual(a.source, b.source) && canonicallyEqual(a.id, b.id);
}

std::size_t SegmentKey::Hash::operator()(const SegmentKey& key) const {
    // Keys that compare equal must hash alike, so both parts are hashed in NFC form; the raw bytes
    // could differ.
    std::string buffer;
    std::size_t hash = std::hash<std::string_view>{}(nfcForm(key.source, buffer));
    buffer.clear();
    const std::size_t idHash = std::hash<std::string_view>{}(nfcForm(key.id, buffer));
    return hash ^ (idHash + 0x9e3779b97f4a7c15ULL + (hash << 6) + (hash >> 2));
}

}  // namespace orvane
