/*
 * Lists the speakers of one diarization result as identities that carry a meeting-wide key and a
 * numbered label. The ids are gathered first, then sorted, and only then numbered, because a label
 * is nothing but the position in the sorted list.
 */
#include "CoreDomain/SpeakerAttribution/SpeakerIdentity.hpp"

#include "CoreDomain/SpeakerRecords/SpeakerSchemas.hpp"
#include "CoreDomain/SpeakerAttribution/SpeakerAnnotationsInvalid.hpp"
#include "CoreJS/JSIntl.hpp"
#include "CoreJS/JSSort.hpp"

namespace orvane {

JSValue SpeakerIdentity::json() const {
    return JSObject{{"id", JSValue(id)},
                    {"resultId", JSValue(resultId)},
                    {"trackId", JSValue(trackId)},
                    {"source", JSValue(source)},
                    {"providerSpeakerId", JSValue(providerSpeakerId)},
                    {"label", JSValue(label)}};
}

std::vector<SpeakerIdentity> SpeakerIdentity::identities(const JSValue& result) {
    const JSValue* input = result["input"];
    const JSValue* tracks = input ? (*input)["tracks"] : nullptr;
    // Every identity takes its track id and source from this one track, so a result with none or
    // several is refused.
    if (!tracks || !tracks->array() || tracks->array()->size() != 1) throw SpeakerAnnotationsInvalid();
    const JSValue& track = tracks->array()->front();
    const JSValue* trackId = track["id"];
    const JSValue* source = track["source"];
    const JSValue* resultId = result["id"];
    if (!trackId || !trackId->string() || !source || !source->string() || !resultId || !resultId->string()) {
        throw SpeakerAnnotationsInvalid();
    }

    std::vector<std::string> ids;
    // A result whose "speakers" is missing or not an array gives an empty list, not an exception.
    if (const JSValue* speakers = result["speakers"]; speakers && speakers->array()) {
        for (const JSValue& speaker : *speakers->array()) {
            const JSValue* id = speaker["id"];
            if (id && id->string()) ids.push_back(*id->string());
        }
    }
    // Sorting makes the labels independent of the order in the result: ids "b", "a" become "a" as
    // "Speaker 1" and "b" as "Speaker 2".
    ids = jsSorted(ids, [](const std::string& a, const std::string& b) { return JSIntl::compare(a, b); });

    std::vector<SpeakerIdentity> identities;
    identities.reserve(ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) {
        // The loop counts from 0 and the labels from 1.
        identities.push_back(SpeakerIdentity{
            SpeakerSchemas::meetingSpeakerId(*resultId->string(), *trackId->string(), ids[i]), *resultId->string(),
            *trackId->string(), *source->string(), ids[i], "Speaker " + std::to_string(i + 1)});
    }
    return identities;
}

}  // namespace orvane
