/*
 * Pairs microphone segments with the system-audio segment whose words they repeat, and checks the
 * evidence and links that record such pairs. Pairing works on normalized text and start times, and
 * keeps a pair only when it is unique from both sides. A candidate can be checked later by
 * deriving it again from its two segments. Evidence is checked first on its own by
 * parseEvidence(), then against its candidate by assertAnchors(). corroborated() needs the whole
 * list of measured pairs at once, since a short text stands only through a long one nearby.
 * Between calls nothing is kept but constant tables and error messages.
 */
#include "CoreDomain/Transcripts/TranscriptEcho.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include <unicode/locid.h>
#include <unicode/normalizer2.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include "CoreDomain/Transcripts/SavedTranscript.hpp"
#include "CoreDomain/Transcripts/TranscriptDataError.hpp"
#include "CoreDomain/Transcripts/TranscriptValues.hpp"
#include "CoreJS/JSText.hpp"
#include "CoreJS/JSUnicode.hpp"
#include "CoreJS/UnicodeText.hpp"

namespace orvane {
namespace transcript_echo_detail {

// Symbols separate words just as punctuation does: "a+b" and "a b" normalize alike. An apostrophe
// separates too, so "don't" becomes "don t" and counts as two words.
bool separatorOf(char32_t scalar) {
    if (JSText::isWhitespace(scalar) || JSUnicode::isPunctuation(scalar)) return true;
    switch (u_charType(static_cast<UChar32>(scalar))) {
        case U_MATH_SYMBOL:
        case U_CURRENCY_SYMBOL:
        case U_MODIFIER_SYMBOL:
        case U_OTHER_SYMBOL:
            return true;
        default:
            return false;
    }
}

bool isSeparator(char32_t scalar) {
    // Nearly every scalar of a transcript is ASCII: their answers are taken
    // once instead of asking the character tables per byte.
    static const std::array<bool, 128> ascii = [] {
        std::array<bool, 128> table{};
        for (char32_t c = 0; c < 128; ++c) table[c] = separatorOf(c);
        return table;
    }();
    return scalar < 128 ? ascii[scalar] : separatorOf(scalar);
}

// Appends one scalar or, for a separator, one space unless one was just written.
struct NormalizedWriter {
    std::string out;
    // Starts as if after a separator, so that none leads.
    bool lastSeparator = true;
    // Since a space is written only after a non-separator, `out` never holds two spaces in a row;
    // finish() and wordCount() rely on that.
    void separate() {
        if (!lastSeparator) out.push_back(' ');
        lastSeparator = true;
    }
    // For a byte already known to be an ASCII non-separator in lower case; nothing is checked
    // here. Other scalars go through add().
    void put(char byte) {
        out.push_back(byte);
        lastSeparator = false;
    }
    void add(char32_t scalar) {
        if (isSeparator(scalar)) {
            separate();
        } else {
            appendUTF8(out, scalar);
            lastSeparator = false;
        }
    }
    // Without the one space a trailing run of separators left.
    std::string finish() {
        // One pop is enough, because separate() never leaves more than one space at the end. The
        // text is moved out, so the writer is spent afterwards.
        if (!out.empty() && out.back() == ' ') out.pop_back();
        return std::move(out);
    }
};

const TranscriptDataError& evidenceError() {
    static const TranscriptDataError error("The duplicate-speech evidence is invalid.");
    return error;
}

// Ids that are canonically equal give the same key, so a plain string set finds them as
// duplicates. The result is an owned copy and does not depend on the local buffer.
std::string nfcKey(std::string_view text) {
    std::string buffer;
    return std::string(nfcForm(text, buffer));
}

// Expects the output of normalize(), where single spaces stand only between words: "thank you very
// much" has three spaces, hence four words. Raw text with double or outer spaces would be counted
// too high.
std::size_t wordCount(std::string_view normalized) {
    if (normalized.empty()) return 0;
    return static_cast<std::size_t>(std::count(normalized.begin(), normalized.end(), ' ')) + 1;
}

// Lag values of long pairs; a probe finds the first lag within 40 ms below a
// short pair's lag with the same rounded subtraction the rule uses, which is
// monotone in the stored lag.
struct LagProbe {
    double lag;
};
struct LagOrder {
    using is_transparent = void;
    bool operator()(double a, double b) const { return a < b; }
    // The order lower_bound() asks for. With a probe of 100, a stored 59 gives -41 and is passed
    // over, while a stored 60 gives -40 and is the first found.
    bool operator()(double stored, LagProbe probe) const { return stored - probe.lag < -40.0; }
    bool operator()(LagProbe probe, double stored) const { return stored - probe.lag > -40.0; }
};

}  // namespace transcript_echo_detail

namespace TranscriptEcho {
// Must agree with PairKey::Hash: both treat canonically equal ids as the same, otherwise equal
// keys could land in different buckets.
bool operator==(const PairKey& a, const PairKey& b) {
    return canonicallyEqual(a.kept, b.kept) && canonicallyEqual(a.suppressed, b.suppressed);
}
}  // namespace TranscriptEcho

std::size_t TranscriptEcho::PairKey::Hash::operator()(const PairKey& key) const {
    std::string buffer;
    std::size_t hash = std::hash<std::string_view>{}(nfcForm(key.kept, buffer));
    // The first hash is already a number, so the buffer it may have used is free for the second
    // id.
    buffer.clear();
    const std::size_t second = std::hash<std::string_view>{}(nfcForm(key.suppressed, buffer));
    // Mixes the two hashes unevenly, so that swapping kept and suppressed does not simply give the
    // same value.
    return hash ^ (second + 0x9e3779b97f4a7c15ULL + (hash << 6) + (hash >> 2));
}

JSValue TranscriptEcho::completedTranscript(const JSValue& transcript) {
    JSValue parsed = SavedTranscript::parse(transcript);
    bool completed = JSValue::isText(parsed["status"], "completed");
    for (const JSValue& segment : *parsed["segments"]->array()) {
        // One segment that is not final disqualifies the whole transcript, whatever its status
        // says.
        completed = completed && segment.object() && JSValue::isTrue(segment["isFinal"]);
    }
    if (!completed) throw TranscriptDataError("Only a completed transcript can be reconciled.");
    return parsed;
}

// Has a table path for pure ASCII and an ICU path for the rest. The two must agree: NFKC leaves
// ASCII unchanged and its lower case touches only A to Z, so "Hello, World!" gives "hello world"
// without ICU. Text made up of separators alone gives an empty string.
std::string TranscriptEcho::normalize(std::string_view text) {
    transcript_echo_detail::NormalizedWriter writer;
    writer.out.reserve(text.size());
    if (isASCII(text)) {
        // Each ASCII byte as it reads normalized: in lower case, or `separator`.
        constexpr unsigned char separator = 0xFF;
        static const std::array<unsigned char, 128> normalized = [] {
            std::array<unsigned char, 128> table{};
            for (char32_t c = 0; c < 128; ++c) {
                const char32_t lower = (c >= 'A' && c <= 'Z') ? c - 'A' + 'a' : c;
                table[c] = transcript_echo_detail::isSeparator(c) ? separator : static_cast<unsigned char>(lower);
            }
            return table;
        }();
        for (const char c : text) {
            const unsigned char mapped = normalized[static_cast<unsigned char>(c)];
            if (mapped == separator) {
                writer.separate();
            } else {
                writer.put(static_cast<char>(mapped));
            }
        }
        return writer.finish();
    }
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfkc = icu::Normalizer2::getNFKCInstance(status);
    icu::UnicodeString unicode =
        icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
    // If ICU offers no normalizer or the call fails, the text goes on as it was and is still
    // lower-cased and split.
    if (U_SUCCESS(status) && nfkc) {
        icu::UnicodeString composed = nfkc->normalize(unicode, status);
        if (U_SUCCESS(status)) unicode = std::move(composed);
    }
    // Follows NFKC so that letters it unfolds are lowered too: a full-width Ａ becomes A, then a.
    // The root locale keeps the result independent of the machine's language settings, which
    // matters for the Turkish dotted and dotless i.
    unicode.toLower(icu::Locale::getRoot());
    for (int32_t at = 0; at < unicode.length();) {
        const UChar32 scalar = unicode.char32At(at);
        writer.add(static_cast<char32_t>(scalar));
        // Advances by one or two UTF-16 units, so a surrogate pair is read as one scalar.
        at += U16_LENGTH(scalar);
    }
    return writer.finish();
}

// A missing or non-numeric time reads as 0, here and in end(). A segment without both times thus
// lasts 0 ms, and eligible() refuses it.
double TranscriptEcho::start(const JSValue& segment) {
    const JSValue* value = segment["startMs"];
    return value && value->number() ? *value->number() : 0;
}

double TranscriptEcho::end(const JSValue& segment) {
    const JSValue* value = segment["endMs"];
    return value && value->number() ? *value->number() : 0;
}

// Leaves 600 ms before the earlier start, the largest lag that parseEvidence() accepts, and never
// goes below zero. Starts of 1000 and 1200 give 400; starts of 200 and 500 give 0.
double TranscriptEcho::windowStart(const JSValue& kept, const JSValue& suppressed) {
    return std::max(std::min(start(kept), start(suppressed)) - 600, 0.0);
}

double TranscriptEcho::windowEnd(const JSValue& kept, const JSValue& suppressed) {
    return std::max(end(kept), end(suppressed)) + 600;
}

bool TranscriptEcho::eligible(const JSValue& segment) {
    if (!JSValue::isTrue(segment["isFinal"])) return false;
    const double duration = end(segment) - start(segment);
    // The same range parseEvidence() demands of durationMs, both ends included. Written as a
    // negated test so that a NaN duration is refused as well.
    if (!(duration >= 160 && duration <= 15'000)) return false;
    const JSValue* text = segment["text"];
    // Only an overlong text is refused. A segment with no text passes, so callers must know from
    // elsewhere that the text exists before they read it.
    return !(text && text->string() && JSText::length(*text->string()) > 32'768);
}

// Symmetric in its arguments. The last test lets the segments miss each other by less than 600 ms:
// 1000 to 1200 against 1800 to 2000 passes both 800 ms tests but fails here, since 1800 is not
// below 1200 + 600.
bool TranscriptEcho::anchorsCouldMatch(const JSValue& a, const JSValue& b) {
    return std::abs(start(a) - start(b)) <= 800 && std::abs(end(a) - end(b)) <= 800 &&
           std::max(start(a), start(b)) < std::min(end(a), end(b)) + 600;
}

std::vector<TranscriptEcho::Candidate> TranscriptEcho::candidates(const JSValue& transcript) {
    return candidatesOfCompleted(completedTranscript(transcript));
}

// Takes the transcript as already parsed: the segment array and the text of eligible segments are
// read without a null check. Times are compared before texts are normalized, so that the costly
// step runs only for segments with a possible partner.
std::vector<TranscriptEcho::Candidate> TranscriptEcho::candidatesOfCompleted(const JSValue& parsed) {
    const JSValue::Array& segments = *parsed["segments"]->array();

    // The eligible system segments by start, equal starts in transcript
    // order. Only those a microphone segment starts near enough to are
    // normalized and grouped by text: most have no microphone segment in reach.
    struct System {
        double startMs;
        std::size_t index;
    };
    std::vector<System> systems;
    std::vector<double> microphoneStarts;
    for (std::size_t i = 0; i < segments.size(); ++i) {
        const JSValue& segment = segments[i];
        if (!eligible(segment)) continue;
        if (JSValue::isText(segment["source"], "system-audio")) {
            systems.push_back({start(segment), i});
        } else if (JSValue::isText(segment["source"], "microphone")) {
            microphoneStarts.push_back(start(segment));
        }
    }
    // The order is relied on twice: the binary searches below need ascending starts, and the lists
    // in `bySystemText` inherit it.
    std::stable_sort(systems.begin(), systems.end(),
                     [](const System& a, const System& b) { return a.startMs < b.startMs; });
    std::sort(microphoneStarts.begin(), microphoneStarts.end());
    // Each list in start order, as the systems are.
    std::unordered_map<std::string, std::vector<std::size_t>> bySystemText;
    // In reach: a microphone start m with m - 800 <= start <= m + 800, the
    // bounds written as the reading below writes them. Both move with m, so
    // the first m whose m + 800 reaches the start is in reach if any is.
    auto nearest = microphoneStarts.begin();
    for (const System& system : systems) {
        // The search resumes where the last one ended, which is valid because the system starts
        // ascend and a microphone start once too early stays too early. A microphone start of 5000
        // reaches system starts from 4200 to 5800.
        nearest =
            std::partition_point(nearest, microphoneStarts.end(), [&](double m) { return m + 800 < system.startMs; });
        if (nearest == microphoneStarts.end() || system.startMs < *nearest - 800) continue;
        std::string text = normalize(*segments[system.index]["text"]->string());
        // Segments of nothing but punctuation are left out, as their empty texts would all match
        // each other.
        if (!text.empty()) bySystemText[std::move(text)].push_back(system.index);
    }

    std::vector<Candidate> appended;
    std::vector<std::size_t> keptPosition;
    // How many microphone segments chose each segment as their only match, by position in
    // `segments`.
    std::vector<std::size_t> claims(segments.size(), 0);
    for (const JSValue& microphone : segments) {
        if (!JSValue::isText(microphone["source"], "microphone") || !eligible(microphone)) continue;
        const double from = start(microphone) - 800;
        const double to = start(microphone) + 800;
        const auto first = std::partition_point(systems.begin(), systems.end(),
                                                [&](const System& system) { return system.startMs < from; });
        if (first == systems.end() || first->startMs > to) continue;
        std::string text = normalize(*microphone["text"]->string());
        if (text.empty()) continue;
        const auto found = bySystemText.find(text);
        if (found == bySystemText.end()) continue;
        const std::vector<std::size_t>& list = found->second;
        // The system segments of the same text, in start order, that start in reach.
        auto at = std::partition_point(list.begin(), list.end(),
                                       [&](std::size_t index) { return start(segments[index]) < from; });
        std::size_t matches = 0;
        std::size_t match = 0;
        // Stops at the second match, since two already make the microphone segment ambiguous.
        for (; at != list.end() && matches < 2; ++at) {
            if (start(segments[*at]) > to) break;
            if (anchorsCouldMatch(segments[*at], microphone)) {
                ++matches;
                match = *at;
            }
        }
        // A microphone segment with no match or several yields no candidate and adds no claim
        // either, so it does not spoil the system segment for another one.
        if (matches != 1) continue;
        ++claims[match];
        const JSValue& kept = segments[match];
        appended.push_back(
            Candidate{kept, microphone, std::move(text), windowStart(kept, microphone), windowEnd(kept, microphone)});
        // Runs parallel to `appended`, so the final pass can look up the claims of each entry.
        keptPosition.push_back(match);
        // Counts pairs before ambiguous ones are dropped, so the limit can be hit although fewer
        // would be returned.
        if (appended.size() > maximumCandidates) {
            throw TranscriptDataError("The transcript has too many duplicate-speech candidates.");
        }
    }
    // A system segment that two microphone segments claim is ambiguous: no candidate.
    std::vector<Candidate> result;
    result.reserve(appended.size());
    for (std::size_t i = 0; i < appended.size(); ++i) {
        // Waits until all microphone segments are read, because a later one can still claim the
        // same system segment. With two claims, both pairs are dropped.
        if (claims[keptPosition[i]] == 1) result.push_back(std::move(appended[i]));
    }
    return result;
}

// Trusts none of the derived fields: text and window are computed again from the two segments and
// must be identical.
bool TranscriptEcho::isValid(const Candidate& candidate) {
    const JSValue& kept = candidate.kept;
    const JSValue& suppressed = candidate.suppressed;
    if (!JSValue::isText(kept["source"], "system-audio") || !JSValue::isText(suppressed["source"], "microphone"))
        return false;
    if (!eligible(kept) || !eligible(suppressed) || !anchorsCouldMatch(kept, suppressed)) return false;
    const JSValue* keptText = kept["text"];
    const JSValue* suppressedText = suppressed["text"];
    // Needed although eligible() has passed, since that accepts a segment without text.
    if (!keptText || !keptText->string() || !suppressedText || !suppressedText->string()) return false;
    if (candidate.normalizedText.empty() || candidate.normalizedText != normalize(*keptText->string()) ||
        candidate.normalizedText != normalize(*suppressedText->string())) {
        return false;
    }
    // Exact comparison of doubles works here because the same functions on the same times give the
    // same bits.
    return candidate.windowStartMs == windowStart(kept, suppressed) &&
           candidate.windowEndMs == windowEnd(kept, suppressed);
}

// Equal counts plus every name present rule out extra members, provided the names passed are
// distinct. Callers then use get() on these names without a null check. The reference points into
// `value`, which must outlive it.
const JSObject& TranscriptEcho::exact(const JSValue* value, std::initializer_list<std::string_view> names) {
    const JSObject* object = JSValue::objectOf(value);
    if (!object || object->count() != names.size()) throw transcript_echo_detail::evidenceError();
    for (auto name : names) {
        if (!object->has(name)) throw transcript_echo_detail::evidenceError();
    }
    return *object;
}

JSValue TranscriptEcho::parseEvidence(const JSValue* value) {
    // A confirmation by the user carries no measurements, so it is accepted with its algorithm
    // member alone. Any further member makes exact() throw.
    if (value && JSValue::isText((*value)["algorithm"], "user-confirmed-v1")) {
        exact(value, {"algorithm"});
        return JSValue(JSObject{{"algorithm", JSValue("user-confirmed-v1")}});
    }
    const JSObject& object =
        exact(value, {"algorithm", "sampleRate", "systemStartMs", "microphoneStartMs", "durationMs", "lagMs",
                      "correlation", "explainedEnergyRatio", "activeCoverageRatio", "minimumWindowCorrelation"});
    static const TranscriptDataError uncertain("The duplicate-speech audio evidence is invalid or uncertain.");
    // Both bounds are included; a missing, non-numeric or non-finite member throws. Some calls
    // below drop the result and serve only as this check.
    const auto within = [&](std::string_view key, double low, double high) {
        const auto number = JSValue::finiteNumberOf(object.get(key));
        if (!number || *number < low || *number > high) throw uncertain;
        return *number;
    };
    if (!JSValue::isText(object.get("algorithm"), "waveform-correlation-v1")) throw uncertain;
    if (object.get("sampleRate")->number() != 8000.0) throw uncertain;
    const double systemStart = within("systemStartMs", 0, 604'800'000);
    const double microphoneStart = within("microphoneStartMs", 0, 604'800'000);
    within("durationMs", 160, 15'000);
    const double lag = within("lagMs", 0, 600);
    // The three times must tell one story: system start 4950 and microphone start 5000 require a
    // lag of 50.
    if (!(std::abs(microphoneStart - systemStart - lag) <= 0.0001)) throw uncertain;
    const double correlation = within("correlation", 0.99, 1);
    const double explained = within("explainedEnergyRatio", 0.98, 1);
    // The energy ratio has to be the square of the correlation, so 0.995 goes with 0.990025. The
    // tolerance absorbs rounding.
    if (!(std::abs(explained - correlation * correlation) <= 0.0001)) throw uncertain;
    within("activeCoverageRatio", 0.98, 1);
    within("minimumWindowCorrelation", 0.97, 1);
    return *value;
}

// Only for evidence with measurements: the user-confirmed form lacks the three numbers read first
// and would throw here.
void TranscriptEcho::assertAnchors(const Candidate& candidate, const JSValue& evidence) {
    static const TranscriptDataError error("The duplicate-speech evidence does not cover both utterances.");
    const auto number = [&](std::string_view key) {
        const JSValue* value = evidence[key];
        if (!value || !value->number()) throw error;
        return *value->number();
    };
    const double S = number("systemStartMs");
    const double D = number("durationMs");
    const double M = number("microphoneStartMs");
    const JSValue& k = candidate.kept;
    const JSValue& m = candidate.suppressed;
    // Exact, so the evidence must carry the segment's own start unrounded.
    if (M != start(m)) throw error;
    // Allows for one sample at 8 kHz, as a duration cut to whole samples can fall that much short:
    // 1000.1 ms becomes 1000 ms.
    if (!(std::abs(D - (end(m) - start(m))) <= 0.125)) throw error;
    // The stretch heard on the system track, S to S + D, against the kept segment. With S 950, D
    // 1000 and a segment from 1000 to 2000, the overlap is 950 ms, or 0.95 of each. Were the
    // segment to end at 2300, it would cover 0.73 of it and be refused. A zero length gives NaN,
    // which the negated tests also refuse.
    const double overlap = std::max(0.0, std::min(S + D, end(k)) - std::max(S, start(k)));
    if (!(overlap / D >= 0.8) || !(overlap / (end(k) - start(k)) >= 0.8)) throw error;
}

JSValue::Array TranscriptEcho::parseLinks(const JSValue* value) {
    static const TranscriptDataError invalid("The duplicate-speech links are invalid.");
    const JSValue::Array* list = JSValue::arrayOf(value);
    if (!list || list->empty() || list->size() > 50'000) throw invalid;
    // One set for each side, so a system and a microphone segment may share an id, but no segment
    // can appear in two links on the same side.
    std::unordered_set<std::string> keptIds;
    std::unordered_set<std::string> suppressedIds;
    keptIds.reserve(list->size());
    suppressedIds.reserve(list->size());
    JSValue::Array out;
    out.reserve(list->size());
    for (const JSValue& element : *list) {
        const JSObject& link = exact(&element, {"kept", "suppressed", "evidence"});
        const JSObject& kept = exact(link.get("kept"), {"source", "segmentId"});
        const JSObject& suppressed = exact(link.get("suppressed"), {"source", "segmentId"});
        if (!JSValue::isText(kept.get("source"), "system-audio") ||
            !JSValue::isText(suppressed.get("source"), "microphone")) {
            throw invalid;
        }
        const std::string* keptId = kept.get("segmentId")->string();
        const std::string* suppressedId = suppressed.get("segmentId")->string();
        for (const std::string* id : {keptId, suppressedId}) {
            if (!id || id->empty() || JSText::length(*id) > 200) throw invalid;
        }
        if (!keptIds.insert(transcript_echo_detail::nfcKey(*keptId)).second) throw invalid;
        if (!suppressedIds.insert(transcript_echo_detail::nfcKey(*suppressedId)).second) throw invalid;
        JSValue evidence = parseEvidence(link.get("evidence"));
        // Builds each link afresh from the checked parts. The ids keep their given spelling; the
        // NFC form serves only to find duplicates.
        out.emplace_back(JSObject{
            {"kept", JSValue(JSObject{{"source", JSValue("system-audio")}, {"segmentId", JSValue(*keptId)}})},
            {"suppressed", JSValue(JSObject{{"source", JSValue("microphone")}, {"segmentId", JSValue(*suppressedId)}})},
            {"evidence", std::move(evidence)}});
    }
    return out;
}

std::vector<bool> TranscriptEcho::corroborated(const std::vector<MeasuredPair>& pairs) {
    using transcript_echo_detail::wordCount;
    // Indexed like `pairs`; the sorting below moves only index lists, so the answers stay in input
    // order.
    std::vector<bool> stands(pairs.size(), false);
    std::vector<std::size_t> longPairs;
    std::vector<std::size_t> shortPairs;
    for (std::size_t i = 0; i < pairs.size(); ++i) {
        if (wordCount(pairs[i].normalizedText) >= 4) {
            stands[i] = true;
            longPairs.push_back(i);
        } else {
            shortPairs.push_back(i);
        }
    }
    const auto byStart = [&](std::size_t a, std::size_t b) {
        return pairs[a].microphoneStartMs < pairs[b].microphoneStartMs;
    };
    std::sort(longPairs.begin(), longPairs.end(), byStart);
    std::sort(shortPairs.begin(), shortPairs.end(), byStart);
    // A window of long pairs within 15,000 ms of each short pair's start, as it
    // slides forward; their lags in order.
    std::multiset<double, transcript_echo_detail::LagOrder> lags;
    // Long pairs from `removed` up to `added` are the ones in the window. Both only grow, because
    // the short pairs are visited by ascending start, so each long pair enters and leaves at most
    // once.
    std::size_t added = 0;
    std::size_t removed = 0;
    for (std::size_t index : shortPairs) {
        const double at = pairs[index].microphoneStartMs;
        // Adding comes before removing: a long pair that lies too far back already still enters
        // here and is taken out again just below.
        while (added < longPairs.size() && pairs[longPairs[added]].microphoneStartMs - at <= 15'000) {
            lags.insert(pairs[longPairs[added]].lagMs);
            ++added;
        }
        while (removed < added && at - pairs[longPairs[removed]].microphoneStartMs > 15'000) {
            // Erases through an iterator to remove a single entry; erasing by value would also
            // drop equal lags of other pairs still in the window.
            lags.erase(lags.find(pairs[longPairs[removed]].lagMs));
            ++removed;
        }
        const double lag = pairs[index].lagMs;
        // The first stored lag not more than 40 ms below; it passes when it is
        // not more than 40 ms above either.
        auto it = lags.lower_bound(transcript_echo_detail::LagProbe{lag});
        // Checking one lag is enough, as all later ones are larger still. For a lag of 100 and
        // stored lags 55 and 130, 55 is skipped and 130 passes; with 55 and 150, the pair falls.
        stands[index] = it != lags.end() && std::abs(*it - lag) <= 40.0;
    }
    return stands;
}

}  // namespace orvane
