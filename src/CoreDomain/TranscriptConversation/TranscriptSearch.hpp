#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "CoreDomain/TranscriptConversation/ConversationTurn.hpp"
#include "CoreDomain/TranscriptConversation/TranscriptSearchError.hpp"
#include "CoreDomain/SpeakerAttribution/SpeakerSegment.hpp"
#include "CoreJS/JSValue.hpp"

namespace orvane {

// Finds a phrase in the final text of one meeting's transcript. Matching folds
// each character with its full lower-case mapping (final sigma as sigma) and
// treats every run of JavaScript white space as one space; every position
// reported is a UTF-16 offset into the unfolded text. Pure functions.
namespace TranscriptSearch {

inline constexpr std::int64_t longestQuery = 200;  // UTF-16 units
inline constexpr std::int64_t largestPage = 50;

// Consecutive passages of one source merged for searching when there is no
// conversation.
struct DialogueBlock {
    std::string source;
    double startMs = 0;
    double endMs = 0;
    std::string text;                             // the trimmed passage texts joined by single spaces
    std::vector<const SpeakerSegment*> segments;  // into the list given to `dialogue`
};

// The folded form of a text: folded UTF-16 units and, for each, where the
// character (or the white-space run) that produced it starts and ends in the
// unfolded text.
struct Searchable {
    std::u16string folded;
    std::vector<std::int64_t> starts;
    std::vector<std::int64_t> ends;
};

// A half-open range of UTF-16 offsets.
struct Range {
    std::int64_t start = 0;
    std::int64_t end = 0;

    bool operator==(const Range&) const = default;
};

struct Page {
    std::vector<JSValue> matches;  // {"source", "segmentId", "segmentIds", "startMs", "endMs", "snippet", "highlights"}
    std::int64_t total = 0;        // matches on every page
};

// The checked query, trimmed, white space collapsed; possibly empty. Throws
// TranscriptSearchError unless the value is a string of at most 200 units
// without control characters other than white space.
std::string normalize(const JSValue* value);
// Each run of JavaScript white space as one U+0020; nothing trimmed.
std::string collapse(std::string_view text);
// The folded form of UTF-16 text, a lone surrogate read as U+FFFD.
Searchable searchable(std::u16string_view text);
// The first position at or after `from` where needle occurs; an empty needle
// is found at `from` when that is within the haystack.
std::optional<std::int64_t> indexOf(std::u16string_view haystack, std::u16string_view needle, std::int64_t from);
// Where the query occurs in the text, ascending and apart, in whole
// characters and white-space runs of the text.
std::vector<Range> ranges(std::string_view text, std::string_view query);
// The passages ordered by start (then source and id under the "en" collator)
// and merged into blocks. Throws JSIntl::Unavailable when collation is needed
// and cannot be had.
std::vector<DialogueBlock> dialogue(const std::vector<SpeakerSegment>& segments);
// The snippet around a match in a passage's text with the highlights of every
// whole occurrence of the query in it. Throws TranscriptSearchError for a bad
// query.
std::pair<std::string, JSValue::Array> excerpt(std::u16string_view text, Range match, std::string_view query);
// False only when no text decoded from these JSON bytes can hold the query:
// bytes of ASCII alone without an escape, in which the query's longest piece
// without white space occurs in no letter case. Then search finds nothing in
// passages whose texts come from them.
bool mayHold(std::string_view jsonBytes, std::string_view query);
// A passage by views, for counting matches without SpeakerSegment values.
struct PlainSegment {
    std::string_view id;
    std::string_view source;
    double startMs = 0;
    double endMs = 0;
    std::string_view text;
    bool isFinal = false;
};
// search(segments, query, 0, 0, nullptr).total for the same passages, no two
// sharing a source and id (as a saved transcript's): absent when it would
// need collation (equal start times), which search then decides.
std::optional<std::int64_t> dialogueTotal(const std::vector<PlainSegment>& segments, std::string_view query);
// One page of the matches of the query in the final passages, grouped by the
// conversation's turns when one is given (null: by dialogue blocks). Throws
// TranscriptSearchError, or JSIntl::Unavailable from `dialogue`.
Page search(const std::vector<SpeakerSegment>& segments, std::string_view query, std::int64_t offset,
            std::int64_t limit, const std::vector<ConversationTurnRef>* conversation);

}  // namespace TranscriptSearch
}  // namespace orvane
