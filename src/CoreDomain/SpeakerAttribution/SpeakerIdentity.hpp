#pragma once

#include <string>
#include <vector>

#include "CoreJS/JSValue.hpp"

namespace orvane {

// One speaker that diarization found on one audio source.
struct SpeakerIdentity {
    // The meeting-wide speaker key: compact JSON of [resultId, trackId,
    // providerSpeakerId]; user labels are stored under it.
    std::string id;
    std::string resultId;
    std::string trackId;
    std::string source;
    std::string providerSpeakerId;
    std::string label;  // "Speaker N"

    // {"id", "resultId", "trackId", "source", "providerSpeakerId", "label"}.
    JSValue json() const;

    // The speakers of one validated per-source result, sorted by the "en"
    // collation (stable) and labelled "Speaker 1", "Speaker 2", ... in that
    // order. Speakers whose "id" is not a string are skipped. Throws
    // SpeakerAnnotationsInvalid unless the result has one input track with
    // string "id" and "source" and a string "id" of its own; passes on
    // JSIntl::Unavailable.
    static std::vector<SpeakerIdentity> identities(const JSValue& result);

    bool operator==(const SpeakerIdentity&) const = default;
};

}  // namespace orvane
