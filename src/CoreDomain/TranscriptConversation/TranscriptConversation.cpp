/*
 * Turns transcript passages into attributed parts in time order, and answers questions about a
 * single part: whether it can be read, whether its times fit its text, which lane it is in and who
 * is known to speak. `parts` does not apply `readable`, so unfinished or blank passages can appear
 * in its result. The tests on a part keep no state and change nothing.
 */
#include "CoreDomain/TranscriptConversation/TranscriptConversation.hpp"

#include <cmath>
#include <memory>

#include "CoreDomain/SpeakerAttribution/MeetingSpeakerAttribution.hpp"
#include "CoreJS/JSSort.hpp"
#include "CoreJS/JSText.hpp"
#include "CoreJS/JSValue.hpp"

namespace orvane::TranscriptConversation {

namespace {

constexpr std::string_view speechAudioRange = "speech-audio-range";

// Does no bounds check: `readable` calls it last, once the offsets are known to lie within the
// units. An empty range gives false.
bool hasNonWhitespaceUnit(const std::u16string& units, std::int64_t start, std::int64_t end) {
    // Every JavaScript white-space scalar is one BMP unit; a surrogate unit
    // (paired or repaired to U+FFFD) never is.
    for (std::int64_t i = start; i < end; ++i) {
        if (!JSText::isWhitespace(units[static_cast<std::size_t>(i)])) return true;
    }
    return false;
}

}  // namespace

std::vector<ConversationPartRef> parts(const std::vector<SpeakerSegment>& passages,
                                       const std::unordered_map<std::string, SpeakerAnnotation>* annotations,
                                       const std::unordered_set<std::string>* chapterStarts) {
    // Sorts positions instead of passages, so each part can carry its passage's place in the input
    // as `tag`. Passages at 5000-6000, 0-2000 and 0-1000 ms come out with tags 2, 1, 0, the equal
    // starts being ordered by end.
    std::vector<std::size_t> order(passages.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    order = jsSorted(order, [&passages](std::size_t a, std::size_t b) {
        const double byStart = passages[a].startMs - passages[b].startMs;
        return byStart != 0 ? byStart : passages[a].endMs - passages[b].endMs;
    });

    const bool annotated = annotations && !annotations->empty();
    std::vector<ConversationPartRef> made;
    made.reserve(passages.size());
    std::string key;
    for (std::size_t position : order) {
        // Both the annotations and the chapter starts are looked up by this key, such as
        // "microphone:p1".
        const SpeakerSegment& passage = passages[position];
        // passage.key(), written into one buffer.
        key.assign(passage.source).append(":").append(passage.id);
        const bool chapter = chapterStarts && chapterStarts->contains(key);
        const auto units = static_cast<std::int64_t>(passage.units.size());
        const bool speechTimed = passage.timingSource && *passage.timingSource == speechAudioRange;
        // Makes a new object per call, because parts are told apart by identity.
        const auto base = [&] {
            auto part = std::make_shared<ConversationPart>();
            part->source = passage.source;
            part->segmentId = passage.id;
            part->isFinal = passage.isFinal;
            part->units = passage.units;
            part->tag = static_cast<std::int64_t>(position);
            return part;
        };

        const SpeakerAnnotation* annotation = nullptr;
        if (annotated) {
            const auto found = annotations->find(key);
            if (found != annotations->end()) annotation = &found->second;
        }
        if (annotation) {
            for (const auto& piece : MeetingSpeakerAttribution::passageParts(passage, *annotation)) {
                auto part = base();
                part->start = piece.start;
                part->end = piece.end;
                part->startMs = piece.startMs;
                part->endMs = piece.endMs;
                part->speakerId = piece.speakerId;
                part->speakerStatus = piece.status;
                part->speakerEdited = annotation->edited;
                // A passage's speech timing covers its full text, so it carries over only to a
                // piece spanning all of it. Of 10 units, piece 0-10 inherits "measured", while 0-4
                // needs its own measured times.
                const bool whole = piece.start == 0 && piece.end == units;
                part->timingOrigin = piece.measured || (speechTimed && whole) ? "measured" : "passage";
                // Later pieces of the passage must not start the chapter again.
                part->startsChapter = chapter && piece.start == 0;
                made.push_back(std::move(part));
            }
            continue;
        }
        auto part = base();
        part->start = 0;
        part->end = units;
        part->startMs = passage.startMs;
        part->endMs = passage.endMs;
        // Without an annotation `speakerId` stays unset too, so `knownId` returns null for this
        // part.
        part->speakerStatus = SpeakerStatus::unknown;
        part->timingOrigin = speechTimed ? "measured" : "passage";
        part->startsChapter = chapter;
        made.push_back(std::move(part));
    }
    return made;
}

// A zero-length time span passes, an empty text range does not. NaN times fail the comparisons.
bool readable(const ConversationPart& part) {
    return part.isFinal && std::isfinite(part.startMs) && part.startMs <= part.endMs && std::isfinite(part.endMs) &&
           part.startMs >= 0 && part.start >= 0 && part.start < part.end &&
           part.end <= static_cast<std::int64_t>(part.units.size()) &&
           hasNonWhitespaceUnit(part.units, part.start, part.end);
}

// A part with "passage" timing still counts when it holds the whole text, since the passage's
// times then bound exactly that text.
bool exactTiming(const ConversationPart& part) {
    return part.timingOrigin == "measured" ||
           (part.start == 0 && part.end == static_cast<std::int64_t>(part.units.size()));
}

// JSON quoting keeps a missing track, written as null, distinct from a track named "null".
std::string lane(const ConversationPart& part) {
    // The compact text of [source, trackId], written without the array.
    std::string key = "[";
    JSValue(part.source).writeCompact(key);
    key += ',';
    (part.trackId ? JSValue(*part.trackId) : JSValue(nullptr)).writeCompact(key);
    key += ']';
    return key;
}

// The pointer refers into the part and lasts no longer than it. Trimming only rejects blank ids;
// the id is returned untrimmed.
const std::string* knownId(const ConversationPart* part) {
    if (!part || part->speakerStatus != SpeakerStatus::known || !part->speakerId) return nullptr;
    if (JSText::trimView(*part->speakerId).empty()) return nullptr;
    return &*part->speakerId;
}

std::optional<std::string> known(const ConversationPart* part) {
    const std::string* id = knownId(part);
    return id ? std::optional<std::string>(*id) : std::nullopt;
}

}  // namespace orvane::TranscriptConversation
