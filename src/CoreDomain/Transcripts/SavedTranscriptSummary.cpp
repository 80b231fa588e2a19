/*
 * Summarizes a saved transcript straight from its bytes in one forward pass, without building the
 * whole JSON value. The reader walks the top-level members and then each segment, applying the
 * limits as it goes and filling the summary, with segments as copies or as views when asked. Every
 * step expects the position at the start of a token and leaves it at the next one. Whatever it
 * does not follow is thrown and comes out of the scan as no result. A second way in derives the
 * counts and flags from a value that is already parsed.
 */
#include "CoreDomain/Transcripts/SavedTranscriptSummary.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <iterator>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "CoreDomain/Transcripts/SavedTranscript.hpp"
#include "CoreDomain/Transcripts/TranscriptDataError.hpp"
#include "CoreDomain/Transcripts/TranscriptLocale.hpp"
#include "CoreDomain/Transcripts/TranscriptSegments.hpp"
#include "CoreDomain/Transcripts/TranscriptValues.hpp"
#include "CoreJS/JSONLexer.hpp"
#include "CoreJS/JSText.hpp"
#include "CoreJS/UnicodeText.hpp"

namespace orvane {

namespace {

// Thrown where the reader leaves the decision to the full path.
struct Unfollowed {};

[[noreturn]] void unfollowed() { throw Unfollowed(); }

// The (source, id) pairs met so far, ids being views into the read bytes.
// Open addressing keeps one allocation per transcript; ids are ASCII, so
// byte equality is canonical equivalence.
class SegmentKeys {
public:
    // False when the pair was there already.
    bool insert(bool systemAudio, std::string_view id) {
        // Grows before the table would be more than half full, so a probe always meets a free
        // slot. The first insert makes 64 slots, and the 33rd key doubles them, since 2 * 33 is
        // over 64.
        if (2 * (count_ + 1) > slots_.size()) grow();
        const Slot slot{id, systemAudio};
        for (std::size_t at = hash(slot) & (slots_.size() - 1);; at = (at + 1) & (slots_.size() - 1)) {
            Slot& held = slots_[at];
            // A null data pointer marks a free slot, so an inserted id must point at real bytes.
            if (held.id.data() == nullptr) {
                held = slot;
                ++count_;
                return true;
            }
            if (held.systemAudio == systemAudio && held.id == id) return false;
        }
    }

private:
    struct Slot {
        std::string_view id;
        bool systemAudio = false;
    };
    static std::size_t hash(const Slot& slot) {
        // Flipping the lowest bit by source sends the same id from the two sources to different
        // starting slots.
        return std::hash<std::string_view>{}(slot.id) ^ static_cast<std::size_t>(slot.systemAudio);
    }
    void grow() {
        // `old` is built as the larger table and swapped in, after which it holds the former
        // slots. The count restarts because insert() counts each key again; the doubled table has
        // room for all of them, so no insert grows it a second time.
        std::vector<Slot> old(slots_.empty() ? 64 : 2 * slots_.size());
        old.swap(slots_);
        count_ = 0;
        for (const Slot& slot : old) {
            if (slot.id.data() != nullptr) insert(slot.systemAudio, slot.id);
        }
    }

    std::vector<Slot> slots_;
    std::size_t count_ = 0;
};

// Reads the document with the value parser's own tokens and in its grammar,
// and applies SavedTranscript::parse's checks on the way, through the same
// predicates wherever they take a value.
class SummaryReader : JSONLexer {
public:
    SummaryReader(std::string_view bytes, SavedTranscriptSummary::Kept kept)
        : JSONLexer(JSValue::decodedBytes(bytes)),
          withSegments_(kept == SavedTranscriptSummary::Kept::segments),
          withViews_(kept == SavedTranscriptSummary::Kept::views) {}

    SavedTranscriptSummary read() {
        // One bit per member, so that `seen` can tell both a repeated member and a missing one.
        enum : unsigned {
            kVersion = 1,
            kSession = 2,
            kProvider = 4,
            kLocale = 8,
            kStarted = 16,
            kStatus = 32,
            kSegments = 64,
            kMessage = 128,
        };
        // The seven required bits add up to 127. "message" is left out because it is optional:
        // with it `seen` ends at 255, and 255 & 127 is still 127.
        constexpr unsigned required = kVersion | kSession | kProvider | kLocale | kStarted | kStatus | kSegments;
        SavedTranscriptSummary summary;
        unsigned seen = 0;
        skipSpace();
        if (peek() != '{') unfollowed();
        advance();
        skipSpace();
        for (;;) {
            const unsigned member = memberKey([&](std::string_view key) -> unsigned {
                if (key == "schemaVersion") return kVersion;
                if (key == "sessionId") return kSession;
                if (key == "providerId") return kProvider;
                if (key == "locale") return kLocale;
                if (key == "startedAt") return kStarted;
                if (key == "status") return kStatus;
                if (key == "segments") return kSegments;
                if (key == "message") return kMessage;
                return 0;
            });
            // A repeated name is left to the full path. Reading it here would overwrite a value,
            // or append a second list of segments to the first.
            if (seen & member) unfollowed();
            seen |= member;
            switch (member) {
                case kVersion:
                    if (numberValue() != 1.0) unfollowed();
                    break;
                case kSession: {
                    const JSValue session = textValue();
                    if (!JSText::isBounded(&session, 200, true)) unfollowed();
                    summary.sessionId = *session.string();
                    break;
                }
                case kProvider: {
                    const JSValue provider = textValue();
                    if (!JSText::isBounded(&provider, 200, true)) unfollowed();
                    break;
                }
                case kLocale: {
                    const JSValue locale = textValue();
                    // Only the check matters here, and the validated locale is dropped. Its error
                    // is turned into the reader's own, since scan() does not catch
                    // TranscriptDataError.
                    try {
                        TranscriptLocale::validate(&locale);
                    } catch (const TranscriptDataError&) {
                        unfollowed();
                    }
                    break;
                }
                case kStarted: {
                    const JSValue startedAt = textValue();
                    if (!JSText::isISODate(&startedAt)) unfollowed();
                    break;
                }
                case kStatus: {
                    // The view may lie in the lexer's buffer, so it is used up before another
                    // string is read.
                    const std::string_view status = stringValue();
                    if (status != "completed" && status != "incomplete") unfollowed();
                    summary.incomplete = status == "incomplete";
                    break;
                }
                case kMessage: {
                    const std::string_view message = stringValue();
                    // UTF-16 units never outnumber UTF-8 bytes.
                    if (message.size() > 4000 && JSText::length(message) > 4000) unfollowed();
                    summary.message.emplace(message);
                    break;
                }
                // memberKey() returns no bit outside the enum, so only "segments" is left for this
                // case.
                default:
                    segments(summary);
            }
            if (memberEnd('}')) break;
        }
        skipSpace();
        // Only whitespace may follow the closing brace.
        if (!atEnd()) fail();
        // Members may come in any order, so a missing one shows only once the object has ended.
        if ((seen & required) != required) unfollowed();
        return summary;
    }

private:
    // The lexer's, 16 bytes at a time over the runs of indentation of a
    // pretty-printed file.
    void skipSpace() noexcept {
        const Byte* at = p_;
#if defined(__SSE2__)
        const __m128i space = _mm_set1_epi8(' ');
        const __m128i newline = _mm_set1_epi8('\n');
        const __m128i ret = _mm_set1_epi8('\r');
        const __m128i tab = _mm_set1_epi8('\t');
        // A full load needs 16 bytes before the end; the loop below takes a shorter rest byte by
        // byte.
        while (end_ - at >= 16) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
            const __m128i blank = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, space), _mm_cmpeq_epi8(v, newline)),
                                               _mm_or_si128(_mm_cmpeq_epi8(v, ret), _mm_cmpeq_epi8(v, tab)));
            // Set bits mark the bytes that are not whitespace. With four spaces before a quote the
            // low five bits are 10000, so the lowest set bit is 4 and the position moves on by
            // four.
            const auto other = static_cast<unsigned>(_mm_movemask_epi8(blank)) ^ 0xFFFFu;
            if (other != 0) {
                p_ = at + __builtin_ctz(other);
                return;
            }
            at += 16;
        }
#endif
        while (at < end_ && (*at == ' ' || *at == '\n' || *at == '\r' || *at == '\t')) ++at;
        p_ = at;
    }

    // At a member's name, or where one must be: its bit by `known`, which is 0
    // for a name the reader does not follow. Leaves the position at the value.
    template <typename Known>
    unsigned memberKey(Known known) {
        // Also ends the read on an empty object or after a trailing comma, where a closing brace
        // stands in place of a name.
        if (peek() != '"') fail();
        const std::string_view key = string();
        // An ASCII name is its own canonical form; others could match a known
        // name only under canonical equivalence.
        if (!isASCII(key)) unfollowed();
        const unsigned bit = known(key);
        if (bit == 0) unfollowed();
        afterName();
        return bit;
    }

    // Whether the bytes at the position begin with the first `size` bytes of
    // `padded` (16 bytes, aligned).
    bool startsWith(const char* padded, std::size_t size) const noexcept {
        const auto left = static_cast<std::size_t>(end_ - p_);
#if defined(__SSE2__)
        if (left >= 16) {
            const __m128i same = _mm_cmpeq_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p_)),
                                                _mm_load_si128(reinterpret_cast<const __m128i*>(padded)));
            // Only the first `size` bits count, so the padding never has to match: a size of 4
            // gives the mask 1111. The size must stay below 32 for the shift, and can be at most
            // 16 to mean anything.
            const unsigned wanted = (1u << size) - 1;
            return (static_cast<unsigned>(_mm_movemask_epi8(same)) & wanted) == wanted;
        }
#endif
        // Near the end of the input a 16-byte load would run past it, so the length is checked and
        // just `size` bytes are compared.
        return left >= size && std::memcmp(p_, padded, size) == 0;
    }

    // From after a member's name to its value.
    void afterName() {
        // Most often a colon and one space before the value.
        if (end_ - p_ > 2 && p_[0] == ':' && p_[1] == ' ' && p_[2] > ' ') {
            p_ += 2;
            return;
        }
        skipSpace();
        if (peek() != ':') fail();
        advance();
        skipSpace();
    }

    // After a member's or element's value: true at the container's end.
    bool memberEnd(char close) {
        skipSpace();
        const Byte next = peek();
        // After a comma the position is at the next token, which the caller's next read checks. A
        // closing bracket there is refused by that read and not taken as the end.
        if (next == ',') {
            advance();
            skipSpace();
            if (atEnd()) fail();
            return false;
        }
        if (next != close) fail();
        advance();
        return true;
    }

    // The view is either into the input or into the lexer's buffer, so a caller that keeps it must
    // copy it or test it with inInput().
    std::string_view stringValue() {
        if (peek() != '"') unfollowed();
        return string();
    }

    // A string member as a value, for the predicates that take one.
    JSValue textValue() { return JSValue(std::string(stringValue())); }

    // The first byte is tested so that a value of another type, such as null or a string, goes to
    // the full path.
    double numberValue() {
        const Byte first = peek();
        if (first != '-' && (first < '0' || first > '9')) unfollowed();
        return number();
    }

    bool booleanValue() {
        const Byte first = peek();
        if (first == 't') {
            literal("true", 4);
            return true;
        }
        if (first == 'f') {
            literal("false", 5);
            return false;
        }
        unfollowed();
    }

    // Reads the array with one key set and one text total across all segments, because duplicates
    // and the text limit concern the whole transcript.
    void segments(SavedTranscriptSummary& summary) {
        if (peek() != '[') unfollowed();
        advance();
        skipSpace();
        // An empty array needs its own exit, since the loop below reads a segment before it looks
        // for the end.
        if (peek() == ']') {
            advance();
            return;
        }
        // A guess from the bytes left (a segment takes a hundred or more),
        // bounded: the list grows past it when the guess is short.
        const std::size_t guess = std::min<std::size_t>(static_cast<std::size_t>(end_ - p_) / 160, 4096);
        // Space is set aside only for the list that was asked for. With 1,600,000 bytes left the
        // division gives 10,000, which is cut to 4,096.
        if (withSegments_) summary.segments.reserve(guess);
        if (withViews_) summary.views.reserve(guess);
        SegmentKeys keys;
        std::uint64_t textBytes = 0;
        std::size_t count = 0;
        do {
            // Counted before the segment is read: the 50,000th is accepted, the 50,001st ends the
            // read.
            if (++count > SavedTranscript::maximumSegments) unfollowed();
            segment(summary, keys, textBytes);
        } while (!memberEnd(']'));
    }

    // Collects one segment's members into locals in whatever order they come, then checks those
    // that depend on each other and adds the result to the summary. Nothing is added for a segment
    // that fails, and the whole summary is given up with it.
    void segment(SavedTranscriptSummary& summary, SegmentKeys& keys, std::uint64_t& textBytes) {
        enum : unsigned {
            kId = 1,
            kSource = 2,
            kStart = 4,
            kEnd = 8,
            kText = 16,
            kFinal = 32,
            kTiming = 64,
        };
        // The six required bits add up to 63; "timingSource" may be missing.
        constexpr unsigned required = kId | kSource | kStart | kEnd | kText | kFinal;
        if (peek() != '{') unfollowed();
        advance();
        skipSpace();
        unsigned seen = 0;
        std::string_view id;
        bool systemAudio = false;
        double startMs = 0;
        double endMs = 0;
        bool blank = true;
        bool isFinal = false;
        const char* timing = nullptr;
        std::string_view textView;
        std::size_t expected = 0;
        for (;;) {
            // By length first: every segment has these names, so a name is
            // compared with one or two texts instead of all seven.
            // The names in the order the app writes them: the one expected
            // next is compared whole, quotes included, before any scan.
            // Padded to 16 bytes for one compare.
            alignas(16) static constexpr char written[][16] = {
                "\"id\"", "\"source\"", "\"startMs\"", "\"endMs\"", "\"text\"", "\"isFinal\"", "\"timingSource\""};
            static constexpr std::size_t writtenSizes[] = {4, 8, 9, 7, 6, 9, 14};
            static constexpr unsigned writtenBits[] = {kId, kSource, kStart, kEnd, kText, kFinal, kTiming};
            // The sizes are written by hand beside the names, and a wrong one would compare too
            // few or too many bytes, so they are checked while compiling.
            static_assert([] {
                for (std::size_t k = 0; k < std::size(writtenSizes); ++k) {
                    if (std::char_traits<char>::length(written[k]) != writtenSizes[k]) return false;
                }
                return true;
            }());
            unsigned member = 0;
            // The closing quote is part of the comparison, so a longer name that begins like the
            // expected one does not match.
            if (expected < std::size(writtenSizes) && startsWith(written[expected], writtenSizes[expected])) {
                p_ += writtenSizes[expected];
                member = writtenBits[expected];
                afterName();
            }
            // Moves on whether or not the guess was right. If "timingSource" comes before
            // "isFinal", both guesses miss and both names go through memberKey() with the same
            // result, only slower. Past the seventh member no guess is made.
            ++expected;
            if (member == 0)
                member = memberKey([](std::string_view key) -> unsigned {
                    switch (key.size()) {
                        case 2:
                            if (key == "id") return kId;
                            break;
                        case 4:
                            if (key == "text") return kText;
                            break;
                        case 5:
                            if (key == "endMs") return kEnd;
                            break;
                        case 6:
                            if (key == "source") return kSource;
                            break;
                        case 7:
                            if (key == "startMs") return kStart;
                            if (key == "isFinal") return kFinal;
                            break;
                        case 12:
                            if (key == "timingSource") return kTiming;
                            break;
                        default:
                            break;
                    }
                    return 0;
                });
            // Catches a repeated member from either way of matching, before its value replaces the
            // first.
            if (seen & member) unfollowed();
            seen |= member;
            switch (member) {
                case kId:
                    id = stringValue();
                    // Kept as a view into the bytes: no escape, and ASCII so
                    // that bytes compare as canonical forms do.
                    if (!inInput(id) || !isASCII(id) || id.empty() || id.size() > 200) unfollowed();
                    break;
                case kSource: {
                    const std::string_view source = stringValue();
                    if (source != "microphone" && source != "system-audio") unfollowed();
                    systemAudio = source == "system-audio";
                    break;
                }
                case kStart:
                    startMs = numberValue();
                    break;
                case kEnd:
                    endMs = numberValue();
                    break;
                case kText: {
                    const std::string_view text = stringValue();
                    // The byte length is tested first because it is cheap and never smaller than
                    // the UTF-16 length; only a text over 32,768 bytes has its units counted.
                    if (text.size() > 32'768 && JSText::length(text) > 32'768) unfollowed();
                    textBytes += text.size();
                    // Worked out now, as the view may no longer hold when the segment ends.
                    blank = SavedTranscript::isBlank(text);
                    if (withSegments_) text_.assign(text);
                    if (withViews_) {
                        // A view must point into the input, so a text that the lexer had to
                        // unescape cannot be kept this way and ends the scan.
                        if (!inInput(text)) unfollowed();
                        textView = text;
                    }
                    break;
                }
                case kFinal:
                    isFinal = booleanValue();
                    break;
                default: {
                    const std::string_view given = stringValue();
                    // `timing` points at a literal and not at the text read, so it stays valid
                    // after the lexer moves on, and null means the member was absent.
                    if (given == "speech-audio-range") {
                        timing = "speech-audio-range";
                    } else if (given == "result-range") {
                        timing = "result-range";
                    } else {
                        unfollowed();
                    }
                }
            }
            if (memberEnd('}')) break;
        }
        if ((seen & required) != required) unfollowed();
        // The times are compared only after the closing brace, because "endMs" may come before
        // "startMs". Equal times pass.
        if (!std::isfinite(startMs) || startMs < 0) unfollowed();
        if (!std::isfinite(endMs) || endMs < startMs || endMs > TranscriptSegments::maximumEndMs) unfollowed();
        // The key needs both the source and the id, so it cannot be inserted while members are
        // still being read.
        if (!keys.insert(systemAudio, id)) unfollowed();
        if (textBytes > SavedTranscript::maximumTextBytes) unfollowed();
        summary.allFinal = summary.allFinal && isFinal;
        if (isFinal && !blank) ++summary.spokenSegments;
        // The id and text stay views into the bytes read, so those bytes must outlive the
        // summary's views. An absent timing source becomes an empty text.
        if (withViews_)
            summary.views.push_back({id, systemAudio, startMs, endMs, textView, isFinal, timing ? timing : ""});
        if (withSegments_) {
            // Moving `text_` out is fine for the next segment: "text" is required, and reading it
            // assigns the string anew.
            summary.segments.push_back(SavedTranscriptSummary::Segment{
                std::string(id), systemAudio ? "system-audio" : "microphone", startMs, endMs, std::move(text_), isFinal,
                timing ? std::optional<std::string>(timing) : std::nullopt});
        }
    }

    bool inInput(std::string_view text) const noexcept {
        const auto* data = reinterpret_cast<const Byte*>(text.data());
        return data >= begin_ && data + text.size() <= end_;
    }

    // Set after the base class has taken the input and before a token is read, so it marks the
    // first byte.
    const Byte* begin_ = p_;
    const bool withSegments_;
    const bool withViews_;
    // The text of the segment being read: a string from the lexer's buffer
    // does not outlast the next escaped string.
    std::string text_;
};

}  // namespace

// Makes an owning copy that no longer depends on the bytes the view points into. An empty timing
// source turns back into none.
SavedTranscriptSummary::Segment SavedTranscriptSummary::SegmentView::segment() const {
    return Segment{std::string(id),
                   std::string(source()),
                   startMs,
                   endMs,
                   std::string(text),
                   isFinal,
                   timingSource.empty() ? std::nullopt : std::optional<std::string>(timingSource)};
}

// Reads leniently: a member that is missing or of another type leaves its field at the default,
// and nothing is refused. The segment and view lists are not filled.
SavedTranscriptSummary SavedTranscriptSummary::of(const JSValue& transcript) {
    SavedTranscriptSummary summary;
    if (const JSValue* session = transcript["sessionId"]; session && session->string())
        summary.sessionId = *session->string();
    summary.incomplete = JSValue::isText(transcript["status"], "incomplete");
    if (const JSValue* message = transcript["message"]; message && message->string())
        summary.message = *message->string();
    if (const JSValue::Array* list = transcript.arrayMember("segments")) {
        for (const JSValue& segment : *list) {
            // An element that is not an object counts as not final, so `allFinal` holds only when
            // every element is a final segment.
            if (!segment.object() || !JSValue::isTrue(segment["isFinal"])) summary.allFinal = false;
        }
    }
    summary.spokenSegments = SavedTranscript::spokenSegmentCount(&transcript);
    return summary;
}

// No result means that this reader could not settle the matter, not that the transcript is
// invalid. Other exceptions, such as running out of memory, pass through to the caller.
std::optional<SavedTranscriptSummary> SavedTranscriptSummary::scan(std::string_view bytes, Kept kept) {
    try {
        return SummaryReader(bytes, kept).read();
    } catch (const Unfollowed&) {
    } catch (const JSONParseError&) {
    }
    return std::nullopt;
}

}  // namespace orvane
