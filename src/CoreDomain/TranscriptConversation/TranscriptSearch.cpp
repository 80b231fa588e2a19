#include "CoreDomain/TranscriptConversation/TranscriptSearch.hpp"

#include <algorithm>
#include <cstddef>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "CoreJS/JSIntl.hpp"
#include "CoreJS/JSSort.hpp"
#include "CoreJS/JSText.hpp"
#include "CoreJS/UnicodeText.hpp"

namespace orvane::TranscriptSearch {

namespace transcript_search_detail {

constexpr double joinGapMs = 900;
constexpr double blockSpanMs = 30000;
constexpr std::int64_t contextBefore = 75;
constexpr std::int64_t contextAfter = 105;
constexpr char16_t finalSigma = u'\u03C2';
constexpr char16_t sigma = u'\u03C3';
constexpr std::string_view ellipsis = "\u2026";

const char* const badQuery = "Use a search phrase of 200 characters or fewer without control characters.";
const char* const badPage = "Choose a valid search result page.";
const char* const duplicateSources = "Transcript source identities must be unique.";
const char* const staleConversation = "The conversation does not match its transcript source.";

void checkQuery(std::string_view query) {
    if (JSText::length(query) > longestQuery) throw TranscriptSearchError(badQuery);
    if (isASCII(query)) {
        for (const char c : query) {
            const auto byte = static_cast<unsigned char>(c);
            if ((byte < 0x20 || byte == 0x7F) && !JSText::isWhitespace(byte)) throw TranscriptSearchError(badQuery);
        }
        return;
    }
    for (std::size_t at = 0; at < query.size();) {
        const DecodedScalar decoded = decodeScalar(query, at);
        at += decoded.length;
        if (u_charType(static_cast<UChar32>(decoded.scalar)) == U_CONTROL_CHAR &&
            !JSText::isWhitespace(decoded.scalar)) {
            throw TranscriptSearchError(badQuery);
        }
    }
}

// The context-free full lower-case mapping of one scalar, final sigma as
// sigma, appended with the offsets of its source character.
void appendFolded(Searchable& out, char32_t scalar, std::int64_t start, std::int64_t end) {
    const auto push = [&](char16_t unit) {
        out.folded.push_back(unit == finalSigma ? sigma : unit);
        out.starts.push_back(start);
        out.ends.push_back(end);
    };
    if (scalar < 0x80) {
        push(static_cast<char16_t>(scalar >= 'A' && scalar <= 'Z' ? scalar + ('a' - 'A') : scalar));
        return;
    }
    UChar source[2];
    int32_t length = 0;
    U16_APPEND_UNSAFE(source, length, static_cast<UChar32>(scalar));
    // Alone, a capital sigma has no context: it maps to sigma, as the
    // context-free mapping does.
    UChar lowered[8];
    UErrorCode status = U_ZERO_ERROR;
    const int32_t count = u_strToLower(lowered, 8, source, length, "", &status);
    const UChar* units = U_SUCCESS(status) ? lowered : source;
    const int32_t taken = U_SUCCESS(status) ? count : length;
    for (int32_t k = 0; k < taken; ++k) push(static_cast<char16_t>(units[k]));
}

// Occurrences of the folded query in the folded text, as ranges of the text.
std::vector<Range> findAll(const Searchable& text, const Searchable& query) {
    std::vector<Range> found;
    const auto length = static_cast<std::int64_t>(query.folded.size());
    if (length == 0) return found;
    const auto last = static_cast<std::int64_t>(text.folded.size()) - length;
    std::int64_t position = 0;
    std::int64_t lastEnd = -1;
    while (position <= last) {
        const std::optional<std::int64_t> at = indexOf(text.folded, query.folded, position);
        if (!at) break;
        position = *at + length;
        const std::int64_t start = text.starts[static_cast<std::size_t>(*at)];
        // An occurrence that begins inside the character where the previous
        // one ended is not a whole-character match.
        if (start < lastEnd) continue;
        const std::int64_t end = text.ends[static_cast<std::size_t>(position - 1)];
        lastEnd = end;
        found.push_back({start, end});
    }
    return found;
}

// Folding text of ASCII characters alone only lowers its letters and turns
// each run of white space into one space: there the folded query can occur
// only when its longest piece without a space occurs in the lowered text,
// and never when it holds a unit beyond ASCII. A cheap test that spares most
// passages the full folding.
struct AsciiFilter {
    bool foreign = false;  // the folded query has a unit beyond ASCII
    std::string piece;     // its longest run without a space
};

AsciiFilter asciiFilter(const Searchable& query) {
    AsciiFilter filter;
    std::string run;
    for (const char16_t unit : query.folded) {
        if (unit >= 0x80) {
            filter.foreign = true;
            return filter;
        }
        if (unit == u' ') {
            if (run.size() > filter.piece.size()) filter.piece = run;
            run.clear();
        } else {
            run.push_back(static_cast<char>(unit));
        }
    }
    if (run.size() > filter.piece.size()) filter.piece = run;
    return filter;
}

// False only when the query cannot occur in the text.
bool mayOccur(std::u16string_view text, const AsciiFilter& filter) {
    char16_t high = 0;
    for (const char16_t unit : text) high |= unit;
    if (high >= 0x80) return true;
    if (filter.foreign) return false;
    const std::string& piece = filter.piece;
    const auto lowered = [](char16_t unit) {
        return unit >= u'A' && unit <= u'Z' ? static_cast<char16_t>(unit + (u'a' - u'A')) : unit;
    };
    const std::size_t length = piece.size();
    for (std::size_t at = 0; at + length <= text.size(); ++at) {
        std::size_t matched = 0;
        while (matched < length && lowered(text[at + matched]) == static_cast<char16_t>(piece[matched])) ++matched;
        if (matched == length) return true;
    }
    return false;
}

// The same test on a UTF-8 text: its bytes are all ASCII exactly when its
// UTF-16 units are.
bool mayOccur(std::string_view text, const AsciiFilter& filter) {
    // One pass finds both a byte beyond ASCII and the piece, which is folded
    // already (lowered letters, no space): its first and last bytes are
    // looked for together in either case, the rest compared lowered, with no
    // lowered copy made.
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = text.size();
    const std::string& piece = filter.piece;
    const bool look = !filter.foreign && piece.size() <= size;
    if (look && piece.empty()) return true;
    const auto lowered = [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c; };
    const auto first = look ? static_cast<unsigned char>(piece[0]) : 0;
    const auto other = first >= 'a' && first <= 'z' ? static_cast<unsigned char>(first - 32) : first;
    const std::size_t last = look ? size - piece.size() : 0;  // the last place the piece can start
    const auto holds = [&](std::size_t at) {
        if (at > last) return false;
        for (std::size_t k = 1; k < piece.size(); ++k) {
            if (lowered(bytes[at + k]) != static_cast<unsigned char>(piece[k])) return false;
        }
        return true;
    };
    std::size_t at = 0;
    unsigned high = 0;
#if defined(__SSE2__)
    // A letter compares equal in either case once its case bit is set.
    const auto folding = [](unsigned char c) {
        return _mm_set1_epi8(static_cast<char>(c >= 'a' && c <= 'z' ? 0x20 : 0));
    };
    const std::size_t tail = look ? piece.size() - 1 : 0;
    const unsigned char end = look ? static_cast<unsigned char>(piece[tail]) : 0;
    const __m128i firstBytes = _mm_set1_epi8(static_cast<char>(first));
    const __m128i firstFold = folding(first);
    const __m128i endBytes = _mm_set1_epi8(static_cast<char>(end));
    const __m128i endFold = folding(end);
    __m128i any = _mm_setzero_si128();
    // The starts from `from` to `from` + 15: true when the piece is at one.
    const auto block = [&](std::size_t from) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + from));
        const __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + from + tail));
        any = _mm_or_si128(any, _mm_or_si128(v, w));
        if (!look) return false;
        auto hits = static_cast<unsigned>(
            _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(_mm_or_si128(v, firstFold), firstBytes),
                                            _mm_cmpeq_epi8(_mm_or_si128(w, endFold), endBytes))));
        while (hits != 0) {
            if (holds(from + static_cast<std::size_t>(__builtin_ctz(hits)))) return true;
            hits &= hits - 1;
        }
        return false;
    };
    if (tail + 16 <= size) {
        for (; at + tail + 16 <= size; at += 16) {
            if (block(at)) return true;
        }
        // The last starts in one block that overlaps the one before: every
        // byte has then been seen.
        if (at < size && block(size - tail - 16)) return true;
        return _mm_movemask_epi8(any) != 0;
    }
#endif
    for (; at < size; ++at) {
        high |= bytes[at] & 0x80u;
        if (look && (bytes[at] == first || bytes[at] == other) && holds(at)) return true;
    }
    return high != 0;
}

// One piece of a search passage: [start, end) of the passage text, from one
// segment whose times and finality it carries.
struct Anchor {
    const SpeakerSegment* segment = nullptr;
    std::int64_t start = 0;
    std::int64_t end = 0;
};

struct Passage {
    std::u16string text;
    std::vector<Anchor> anchors;  // in text order
};

struct Candidate {
    std::size_t passage = 0;
    Range match;
    std::size_t firstAnchor = 0;  // the participating anchors, [firstAnchor, endAnchor)
    std::size_t endAnchor = 0;
};

std::vector<Passage> turnPassages(const std::unordered_map<std::string, const SpeakerSegment*>& byKey,
                                  const std::vector<ConversationTurnRef>& conversation) {
    std::vector<Passage> passages;
    passages.reserve(conversation.size());
    for (const ConversationTurnRef& turn : conversation) {
        Passage passage;
        const ConversationPart* previous = nullptr;
        for (const ConversationPartRef& part : turn->parts) {
            const auto found = byKey.find(part->source + ":" + part->segmentId);
            if (found == byKey.end()) throw TranscriptSearchError(staleConversation);
            const SpeakerSegment& segment = *found->second;
            if (part->units != segment.units || part->isFinal != segment.isFinal || part->start < 0 ||
                part->end < part->start || part->end > static_cast<std::int64_t>(segment.units.size())) {
                throw TranscriptSearchError(staleConversation);
            }
            const bool contiguous = previous && previous->source == part->source &&
                                    previous->segmentId == part->segmentId && previous->end == part->start;
            if (!passage.text.empty() && !contiguous) passage.text.push_back(u' ');
            Anchor anchor{&segment, static_cast<std::int64_t>(passage.text.size()), 0};
            passage.text.append(segment.units, static_cast<std::size_t>(part->start),
                                static_cast<std::size_t>(part->end - part->start));
            anchor.end = static_cast<std::int64_t>(passage.text.size());
            passage.anchors.push_back(anchor);
            previous = part.get();
        }
        passages.push_back(std::move(passage));
    }
    return passages;
}

// The dialogue's blocks as runs of the passages in dialogue order: block k
// holds sorted[starts[k]] up to the next block's start.
template <typename Segment>
struct DialogueRuns {
    std::vector<const Segment*> sorted;
    std::vector<std::string_view> trimmed;  // each sorted passage's trimmed text
    std::vector<std::size_t> starts;

    std::size_t end(std::size_t block) const { return block + 1 < starts.size() ? starts[block + 1] : sorted.size(); }
};

// Of SpeakerSegment or PlainSegment, which have the members read here.
template <typename Segment>
DialogueRuns<Segment> dialogueRuns(const std::vector<Segment>& segments);

// The passages of the dialogue blocks that may hold the query: a block of
// ASCII text the filter rules out gives no candidate, so it is neither
// widened to UTF-16 nor kept. A block's text is its passages' trimmed texts
// joined by single spaces, and the filter's piece holds no space: the block
// may hold the query exactly when one of its passages may, so a block's text
// is joined only when it is kept.
std::vector<Passage> dialoguePassages(const std::vector<SpeakerSegment>& segments, const AsciiFilter& filter) {
    std::vector<Passage> passages;
    const DialogueRuns<SpeakerSegment> runs = dialogueRuns(segments);
    std::string text;
    for (std::size_t block = 0; block < runs.starts.size(); ++block) {
        const std::size_t first = runs.starts[block];
        const std::size_t last = runs.end(block);
        bool may = false;
        for (std::size_t k = first; k < last && !may; ++k) may = mayOccur(runs.trimmed[k], filter);
        if (!may) continue;
        text.clear();
        for (std::size_t k = first; k < last; ++k) {
            if (k != first) text += ' ';
            text += runs.trimmed[k];
        }
        Passage passage{JSText::units(text), {}};
        std::int64_t offset = 0;
        for (std::size_t k = first; k < last; ++k) {
            const std::int64_t length = JSText::length(runs.trimmed[k]);
            passage.anchors.push_back({runs.sorted[k], offset, offset + length});
            offset += length + 1;
        }
        passages.push_back(std::move(passage));
    }
    return passages;
}

JSValue matchObject(const Passage& passage, const Candidate& candidate, std::string_view query) {
    JSValue::Array ids;
    std::unordered_set<std::string_view> seen;
    double endMs = passage.anchors[candidate.firstAnchor].segment->endMs;
    for (std::size_t k = candidate.firstAnchor; k < candidate.endAnchor; ++k) {
        const SpeakerSegment& segment = *passage.anchors[k].segment;
        if (seen.insert(segment.id).second) ids.emplace_back(segment.id);
        endMs = std::max(endMs, segment.endMs);
    }
    const SpeakerSegment& first = *passage.anchors[candidate.firstAnchor].segment;
    auto [snippet, highlights] = excerpt(passage.text, candidate.match, query);
    return JSObject{{"source", JSValue(first.source)},
                    {"segmentId", JSValue(first.id)},
                    {"segmentIds", JSValue(std::move(ids))},
                    {"startMs", JSValue(first.startMs)},
                    {"endMs", JSValue(endMs)},
                    {"snippet", JSValue(std::move(snippet))},
                    {"highlights", JSValue(std::move(highlights))}};
}

}  // namespace transcript_search_detail

std::string normalize(const JSValue* value) {
    using namespace transcript_search_detail;
    const std::string* text = JSValue::stringOf(value);
    if (!text) throw TranscriptSearchError(badQuery);
    checkQuery(*text);
    return collapse(JSText::trim(*text));
}

std::string collapse(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool inRun = false;
    for (std::size_t at = 0; at < text.size();) {
        const DecodedScalar decoded = decodeScalar(text, at);
        if (JSText::isWhitespace(decoded.scalar)) {
            if (!inRun) out.push_back(' ');
            inRun = true;
        } else {
            out.append(text, at, decoded.length);
            inRun = false;
        }
        at += decoded.length;
    }
    return out;
}

Searchable searchable(std::u16string_view text) {
    using namespace transcript_search_detail;
    Searchable out;
    out.folded.reserve(text.size());
    out.starts.reserve(text.size());
    out.ends.reserve(text.size());
    bool afterSpace = false;
    const auto length = static_cast<std::int64_t>(text.size());
    for (std::int64_t at = 0; at < length;) {
        char32_t scalar = text[static_cast<std::size_t>(at)];
        std::int64_t next = at + 1;
        if (U16_IS_LEAD(scalar) && next < length && U16_IS_TRAIL(text[static_cast<std::size_t>(next)])) {
            scalar = U16_GET_SUPPLEMENTARY(scalar, text[static_cast<std::size_t>(next)]);
            ++next;
        } else if (U16_IS_SURROGATE(scalar)) {
            scalar = 0xFFFD;
        }
        if (JSText::isWhitespace(scalar)) {
            if (afterSpace) {
                out.ends.back() = next;
            } else {
                out.folded.push_back(u' ');
                out.starts.push_back(at);
                out.ends.push_back(next);
            }
            afterSpace = true;
        } else {
            appendFolded(out, scalar, at, next);
            afterSpace = false;
        }
        at = next;
    }
    return out;
}

std::optional<std::int64_t> indexOf(std::u16string_view haystack, std::u16string_view needle, std::int64_t from) {
    const auto size = static_cast<std::int64_t>(haystack.size());
    if (from < 0) from = 0;
    if (needle.empty()) return from <= size ? std::optional(from) : std::nullopt;
    if (from + static_cast<std::int64_t>(needle.size()) > size) return std::nullopt;
    const std::size_t at = haystack.find(needle, static_cast<std::size_t>(from));
    if (at == std::u16string_view::npos) return std::nullopt;
    return static_cast<std::int64_t>(at);
}

std::vector<Range> ranges(std::string_view text, std::string_view query) {
    if (query.empty()) return {};
    return transcript_search_detail::findAll(searchable(JSText::units(text)), searchable(JSText::units(query)));
}

std::vector<DialogueBlock> dialogue(const std::vector<SpeakerSegment>& segments) {
    const transcript_search_detail::DialogueRuns<SpeakerSegment> runs =
        transcript_search_detail::dialogueRuns(segments);
    std::vector<DialogueBlock> blocks;
    blocks.reserve(runs.starts.size());
    for (std::size_t block = 0; block < runs.starts.size(); ++block) {
        const auto first = runs.sorted.begin() + static_cast<std::ptrdiff_t>(runs.starts[block]);
        const auto last = runs.sorted.begin() + static_cast<std::ptrdiff_t>(runs.end(block));
        DialogueBlock& made = blocks.emplace_back();
        made.source = (*first)->source;
        made.startMs = (*first)->startMs;
        made.endMs = (*(last - 1))->endMs;
        for (std::size_t k = runs.starts[block]; k < runs.end(block); ++k) {
            if (k != runs.starts[block]) made.text += ' ';
            made.text += runs.trimmed[k];
        }
        made.segments.assign(first, last);
    }
    return blocks;
}

template <typename Segment>
transcript_search_detail::DialogueRuns<Segment> transcript_search_detail::dialogueRuns(
    const std::vector<Segment>& segments) {
    DialogueRuns<Segment> runs;
    std::vector<const Segment*> sorted;
    sorted.reserve(segments.size());
    bool ascending = true;  // start times strictly ascending: the sort keeps the order
    for (const Segment& segment : segments) {
        if (!sorted.empty() && !(sorted.back()->startMs < segment.startMs)) ascending = false;
        sorted.push_back(&segment);
    }
    // Collation only for equal start times.
    if (!ascending) {
        sorted = jsSorted(sorted, [](const Segment* a, const Segment* b) -> double {
            const double byStart = a->startMs - b->startMs;
            if (byStart != 0) return byStart;
            const int bySource = JSIntl::compare(a->source, b->source);
            return bySource != 0 ? bySource : JSIntl::compare(a->id, b->id);
        });
    }

    // Marks by place in the given list.
    std::vector<char> overlapping(segments.size(), 0);
    const auto place = [&](const Segment* segment) { return static_cast<std::size_t>(segment - segments.data()); };
    if (!sorted.empty()) {
        const Segment* furthest = sorted.front();
        for (std::size_t k = 1; k < sorted.size(); ++k) {
            const Segment* segment = sorted[k];
            if (segment->startMs < furthest->endMs) {
                overlapping[place(segment)] = 1;
                overlapping[place(furthest)] = 1;
            }
            if (segment->endMs > furthest->endMs) furthest = segment;
        }
    }

    // The block being made: its first passage (source and start), its last
    // passage and its end.
    runs.starts.reserve(sorted.size());
    runs.trimmed.reserve(sorted.size());
    const Segment* first = nullptr;
    const Segment* previous = nullptr;
    double endMs = 0;
    bool previousText = false;  // the last segment added had trimmed text
    for (std::size_t k = 0; k < sorted.size(); ++k) {
        const Segment* segment = sorted[k];
        runs.trimmed.push_back(JSText::trimView(segment->text));
        const bool hasText = !runs.trimmed.back().empty();
        if (first && first->source == segment->source && previous->isFinal && segment->isFinal && previousText &&
            hasText && !overlapping[place(previous)] && !overlapping[place(segment)] && endMs <= segment->startMs &&
            segment->startMs - endMs <= joinGapMs && segment->endMs - first->startMs <= blockSpanMs) {
            endMs = segment->endMs;
            previous = segment;
            previousText = true;
            continue;
        }
        runs.starts.push_back(k);
        first = previous = segment;
        endMs = segment->endMs;
        previousText = hasText;
    }
    runs.sorted = std::move(sorted);
    return runs;
}

std::pair<std::string, JSValue::Array> excerpt(std::u16string_view text, Range match, std::string_view query) {
    using namespace transcript_search_detail;
    const auto length = static_cast<std::int64_t>(text.size());
    std::int64_t from = std::max<std::int64_t>(0, match.start - contextBefore);
    if (from > 0 && from < length && U16_IS_TRAIL(text[static_cast<std::size_t>(from)])) --from;
    std::int64_t to = std::min(match.end + contextAfter, length);
    if (to < length && U16_IS_TRAIL(text[static_cast<std::size_t>(to)])) ++to;
    const std::string body = collapse(JSText::slice(text, from, to));
    std::string snippet;
    if (from > 0) snippet += ellipsis;
    snippet += body;
    if (to < length) snippet += ellipsis;

    checkQuery(query);
    const std::int64_t shift = from > 0 ? 1 : 0;
    JSValue::Array highlights;
    for (const Range& range : ranges(body, collapse(JSText::trim(query)))) {
        highlights.emplace_back(JSObject{{"start", JSValue(shift + range.start)}, {"end", JSValue(shift + range.end)}});
    }
    return {std::move(snippet), std::move(highlights)};
}

bool mayHold(std::string_view jsonBytes, std::string_view query) {
    using namespace transcript_search_detail;
    const std::string q = collapse(JSText::trim(query));
    if (q.empty()) return false;
    // An escape may spell any character; a byte beyond ASCII may fold to one.
    if (jsonBytes.find('\\') != std::string_view::npos) return true;
    return mayOccur(jsonBytes, asciiFilter(searchable(JSText::units(q))));
}

std::optional<std::int64_t> dialogueTotal(const std::vector<PlainSegment>& segments, std::string_view query) {
    using namespace transcript_search_detail;
    checkQuery(query);
    const std::string q = collapse(JSText::trim(query));
    if (q.empty()) return 0;
    for (std::size_t k = 1; k < segments.size(); ++k) {
        if (!(segments[k - 1].startMs < segments[k].startMs)) return std::nullopt;
    }
    const Searchable folded = searchable(JSText::units(q));
    const AsciiFilter filter = asciiFilter(folded);
    // Of ASCII text, the folded form is the text with its letters lowered and
    // each run of white space as one space: the folded query, itself ASCII,
    // occurs there exactly where search's folding finds it.
    std::string asciiQuery;
    if (!filter.foreign) {
        for (const char16_t unit : folded.folded) asciiQuery.push_back(static_cast<char>(unit));
    }
    const DialogueRuns<PlainSegment> runs = dialogueRuns(segments);
    std::int64_t total = 0;
    std::string text;
    std::string lowered;
    for (std::size_t block = 0; block < runs.starts.size(); ++block) {
        const std::size_t first = runs.starts[block];
        const std::size_t last = runs.end(block);
        bool final = true;
        bool may = false;
        for (std::size_t k = first; k < last; ++k) {
            final = final && runs.sorted[k]->isFinal;
            may = may || mayOccur(runs.trimmed[k], filter);
        }
        if (!final || !may) continue;
        text.clear();
        for (std::size_t k = first; k < last; ++k) {
            if (k != first) text += ' ';
            text += runs.trimmed[k];
        }
        if (!filter.foreign && isASCII(text)) {
            lowered.clear();
            bool inRun = false;
            for (const char c : text) {
                if (JSText::isWhitespace(static_cast<unsigned char>(c))) {
                    if (!inRun) lowered.push_back(' ');
                    inRun = true;
                } else {
                    lowered.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c);
                    inRun = false;
                }
            }
            if (lowered.find(asciiQuery) != std::string::npos) ++total;
            continue;
        }
        // Beyond ASCII: as search reads a dialogue block, its first
        // occurrence that meets a passage.
        std::vector<std::int64_t> starts;
        std::int64_t offset = 0;
        for (std::size_t k = first; k < last; ++k) {
            const std::int64_t length = JSText::length(runs.trimmed[k]);
            starts.push_back(offset);
            starts.push_back(offset + length);
            offset += length + 1;
        }
        for (const Range& range : findAll(searchable(JSText::units(text)), folded)) {
            bool meets = false;
            for (std::size_t k = 0; k < starts.size() && !meets; k += 2) {
                meets = starts[k + 1] > range.start && starts[k] < range.end;
            }
            if (meets) {
                ++total;
                break;
            }
        }
    }
    return total;
}

Page search(const std::vector<SpeakerSegment>& segments, std::string_view query, std::int64_t offset,
            std::int64_t limit, const std::vector<ConversationTurnRef>* conversation) {
    using namespace transcript_search_detail;
    checkQuery(query);
    const std::string q = collapse(JSText::trim(query));
    if (offset < 0 || limit < 0 || limit > largestPage) throw TranscriptSearchError(badPage);
    if (q.empty()) return {};

    // Each passage's key once, "source:id" as SpeakerSegment::key makes it,
    // in one buffer; the map by key only where a conversation needs it.
    std::string keyText;
    std::size_t keyBytes = 0;
    for (const SpeakerSegment& segment : segments) keyBytes += segment.source.size() + 1 + segment.id.size();
    keyText.reserve(keyBytes);  // never moves while the views are taken
    std::vector<std::string_view> keyViews;
    keyViews.reserve(segments.size());
    for (const SpeakerSegment& segment : segments) {
        const std::size_t from = keyText.size();
        keyText.append(segment.source).append(1, ':').append(segment.id);
        keyViews.push_back(std::string_view(keyText).substr(from));
    }
    // Open addressing over the views: one allocation, each key hashed once.
    std::size_t width = 16;
    while (width < 2 * keyViews.size()) width *= 2;
    std::vector<std::string_view> seen(width);
    for (const std::string_view key : keyViews) {
        for (std::size_t at = std::hash<std::string_view>{}(key) & (width - 1);; at = (at + 1) & (width - 1)) {
            if (seen[at].data() == nullptr) {
                seen[at] = key;
                break;
            }
            if (seen[at] == key) throw TranscriptSearchError(duplicateSources);
        }
    }
    std::unordered_map<std::string, const SpeakerSegment*> byKey;
    if (conversation) {
        byKey.reserve(segments.size());
        for (const SpeakerSegment& segment : segments) byKey.emplace(segment.key(), &segment);
    }
    const Searchable folded = searchable(JSText::units(q));
    const AsciiFilter filter = asciiFilter(folded);
    const std::vector<Passage> passages =
        conversation ? turnPassages(byKey, *conversation) : dialoguePassages(segments, filter);

    std::vector<Candidate> candidates;
    std::unordered_set<std::string> keys;  // of this passage's candidates
    for (std::size_t p = 0; p < passages.size(); ++p) {
        const Passage& passage = passages[p];
        const auto& anchors = passage.anchors;
        if (std::any_of(anchors.begin(), anchors.end(), [](const Anchor& a) { return !a.segment->isFinal; })) continue;
        if (!mayOccur(passage.text, filter)) continue;
        keys.clear();
        std::size_t first = 0;
        for (const Range& range : findAll(searchable(passage.text), folded)) {
            // Ranges ascend and anchors ascend without overlapping: those a
            // range meets are one run, after every anchor ending before it.
            while (first < anchors.size() && anchors[first].end <= range.start) ++first;
            std::size_t end = first;
            while (end < anchors.size() && anchors[end].start < range.end) ++end;
            if (end == first) continue;
            // Length-prefixed texts: no two different pairs share a key.
            std::string key =
                std::to_string(anchors[first].segment->source.size()) + ":" + anchors[first].segment->source;
            std::unordered_set<std::string_view> ids;
            for (std::size_t k = first; k < end; ++k) {
                const std::string& id = anchors[k].segment->id;
                if (ids.insert(id).second) key += std::to_string(id.size()) + ":" + id;
            }
            if (keys.insert(std::move(key)).second) candidates.push_back({p, range, first, end});
            // A dialogue block gives at most its first match.
            if (!conversation) break;
        }
    }

    Page page;
    page.total = static_cast<std::int64_t>(candidates.size());
    const auto firstStart = [&](const Candidate& c) {
        return passages[c.passage].anchors[c.firstAnchor].segment->startMs;
    };
    std::vector<std::size_t> order(candidates.size());
    for (std::size_t k = 0; k < order.size(); ++k) order[k] = k;
    order = jsSorted(
        order, [&](std::size_t a, std::size_t b) { return firstStart(candidates[a]) - firstStart(candidates[b]); });
    for (std::int64_t k = offset; k < page.total && k < offset + limit; ++k) {
        const Candidate& candidate = candidates[order[static_cast<std::size_t>(k)]];
        page.matches.push_back(matchObject(passages[candidate.passage], candidate, q));
    }
    return page;
}

}  // namespace orvane::TranscriptSearch
