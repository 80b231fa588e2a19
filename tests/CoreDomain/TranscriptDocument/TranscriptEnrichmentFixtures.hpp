/*
 * Gives the enrichment tests sources backed by plain values and maps, along with ready-made
 * details, attempts and a short conversation. A test fills a Records, takes sources() from it and
 * passes them to the reader; each source adds to the call counts and then returns the held value
 * or throws. The failure helpers turn an expected error into its message, so that tests can
 * compare strings. The conversation's detail and its completed attempt come from the same data and
 * therefore fit together.
 */
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "CoreDomain/TranscriptDocument/TranscriptDocumentBuilder.hpp"
#include "CoreDomain/TranscriptDocument/TranscriptEnrichmentReader.hpp"
#include "CoreDomain/TranscriptDocument/TranscriptSnapshotError.hpp"
#include "CoreJS/JSValue.hpp"
#include "TranscriptDocumentBuilderFixtures.hpp"
#include "support/SpeakerFixtures.hpp"

// Sources over records held by the test, counting every call so a case can
// show which sources a reading touched.
namespace orvane::enrichment_fixtures {

struct Records {
    std::optional<JSValue> speakers;  // none: the speaker source fails
    JSValue chapters = JSObject{};
    JSValue topics = JSObject{};
    std::map<std::string, JSValue> revisions;
    std::map<std::string, JSObject> details;  // by revision id, "" for the original
    JSValue inspection = JSObject{};
    std::map<std::string, int> calls;

    // The functions capture this object by pointer, so it must outlive them and must not be moved
    // meanwhile. Values changed after this call are seen by later reads.
    TranscriptEnrichmentSources sources() {
        TranscriptEnrichmentSources made;
        made.speakers = [this](const std::string&) {
            // Counted before the possible throw, so a failed read still shows in the counts.
            ++calls["speakers"];
            if (!speakers) throw std::runtime_error("unreadable speaker record");
            return *speakers;
        };
        made.chapters = [this](const std::string&) {
            ++calls["chapters"];
            return chapters;
        };
        made.topics = [this](const std::string&) {
            ++calls["topics"];
            return topics;
        };
        made.revision = [this](const std::string&, const std::string& id) {
            ++calls["revision"];
            const auto found = revisions.find(id);
            // An unknown id is a failing source, not an empty answer, so a test must register each
            // revision it expects to be read.
            if (found == revisions.end()) throw std::runtime_error("no such revision");
            return found->second;
        };
        made.detail = [this](const std::string&, const std::optional<std::string>& id) {
            ++calls["detail"];
            // No id and the empty string both lead to the original's entry.
            const auto found = details.find(id.value_or(""));
            if (found == details.end()) throw std::runtime_error("no such detail");
            return found->second;
        };
        made.inspectAudio = [this](const std::string&) {
            ++calls["inspectAudio"];
            return inspection;
        };
        return made;
    }
    // Zero means no source was touched; entries a test created by looking up a count add nothing.
    int total() const {
        int sum = 0;
        for (const auto& [name, count] : calls) sum += count;
        return sum;
    }
};

// The detail of a saved transcript version.
inline JSObject detailOf(JSValue transcript, std::optional<std::string> sha = builder_fixtures::transcriptSha,
                         std::optional<std::string> revisionId = std::nullopt) {
    // Passing nullopt as the digest leaves the key out, which gives a detail without one.
    JSObject detail{{"id", JSValue(builder_fixtures::meetingId)}, {"transcript", std::move(transcript)}};
    if (revisionId) detail.set("transcriptRevisionId", JSValue(*revisionId));
    if (sha) detail.set("transcriptSha256", JSValue(*sha));
    detail.set("startedAt", JSValue("2026-03-01T10:00:00.000Z"));
    return detail;
}

// The message of the TranscriptEnrichmentError a call throws, "" when it returns.
template <typename Call>
std::string enrichmentFailure(Call&& call) {
    // Only this error type is caught. Any other exception passes through to the test, so it is not
    // mistaken for an expected failure.
    try {
        call();
    } catch (const TranscriptEnrichmentError& error) {
        return error.message;
    }
    return "";
}

// The message of the TranscriptSnapshotError a call throws, "" when it returns.
template <typename Call>
std::string snapshotFailure(Call&& call) {
    // Works like enrichmentFailure for the snapshot error; the two stay separate so that a test
    // also fixes which type is thrown.
    try {
        call();
    } catch (const TranscriptSnapshotError& error) {
        return error.message;
    }
    return "";
}

namespace sf = speaker_fixtures;
namespace bf = builder_fixtures;

inline const std::string shown = sf::speakerUUID(21);
inline const std::string other = sf::speakerUUID(22);

// Priya introduces herself (seg-1, speaker A) and B answers (seg-2).
inline const sf::Conversation& talk() {
    // Built on the first call and then shared, so the references handed out stay valid for the
    // rest of the run.
    static const sf::Conversation made = sf::conversation(
        {{"seg-1", "A", 0, 900, "Hi, I'm Priya."}, {"seg-2", "B", 1000, 3000, "Hello Priya, nice to meet you."}}, {},
        60'000);
    return made;
}

inline JSObject talkDetail() {
    JSValue::Array segments;
    // Reuses the JSON of the conversation's passages, so the transcript's segments are those the
    // conversation was made from.
    for (const SpeakerSegment& passage : talk().passages) segments.push_back(passage.json);
    return detailOf(bf::transcript(std::move(segments)));
}

// Carries only the first of the conversation's results, under the id in shown unless another is
// given.
inline JSValue completed(const std::string& id = shown) { return sf::attempt(id, "completed", {talk().results[0]}); }

}  // namespace orvane::enrichment_fixtures
