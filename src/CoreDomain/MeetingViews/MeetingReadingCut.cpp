/*
 * Turns a conversation's rows into turns, headings and speakers in one pass. The constructor
 * indexes segment texts and chapter starts first, since rows look both up by the same source and
 * segment key. A row's parts are then cut into lines that gather as pending, and a chapter start
 * flushes them as a turn before it opens. State set at the start of a row lasts for that row,
 * while the carried chapter, the used marks and the speaker lists pass from one row to the next.
 * The speakers are written out last, once the rows have supplied them.
 */
#include "CoreDomain/MeetingViews/MeetingReadingCut.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "CoreDomain/MeetingViews/MeetingReadingValues.hpp"
#include "CoreJS/JSMember.hpp"
#include "CoreJS/JSNumber.hpp"
#include "CoreJS/JSText.hpp"
#include "CoreJS/UnicodeText.hpp"

namespace orvane {

namespace {

using namespace MeetingReadingValues;

// Yields nothing for a fraction such as 3.5 or a number too large to be held exactly, so a later
// cast to an integer loses nothing.
std::optional<double> safeMember(const JSValue& value, std::string_view key) {
    const std::optional<double> found = value.numberMember(key);
    if (!found || !JSNumber::isSafeInteger(*found)) return std::nullopt;
    return found;
}

// Numbered from the chapter's position in the input, not from the order of opening: index 0 gives
// "chapter-1".
std::string chapterId(std::size_t index) { return "chapter-" + std::to_string(index + 1); }

// A segment's text in UTF-16 code units. An ASCII text is read where it is,
// one unit per byte; only other texts are widened.
class SegmentText {
public:
    explicit SegmentText(const std::string* text) {
        // A missing text counts as empty, so such a segment accepts no part but a wordless one.
        if (!text) return;
        if (isASCII(*text)) {
            // Points into the caller's segment, which must outlive this object.
            ascii_ = text;
        } else {
            units_ = JSText::units(*text);
        }
    }
    std::size_t size() const { return ascii_ ? ascii_->size() : units_.size(); }
    bool empty() const { return size() == 0; }
    // Units [a, b), as JSText::slice gives them.
    std::string slice(std::int64_t a, std::int64_t b) const {
        if (ascii_) return ascii_->substr(static_cast<std::size_t>(a), static_cast<std::size_t>(b - a));
        return JSText::slice(units_, a, b);
    }

private:
    const std::string* ascii_ = nullptr;
    std::u16string units_;
};

// (source, segment id) to the text of the segment.
using SegmentTexts = std::unordered_map<std::string, SegmentText>;

// One pass over the rows; the members are the working state between rows.
class Cutter {
public:
    Cutter(MeetingReadingCut& out, const JSValue::Array& chapters, const MeetingReadingCut::Named& named)
        : out_(out), chapters_(chapters), named_(named), used_(chapters.size(), false) {}

    // A segment needs a source and an id but may lack a text. When a pair occurs twice, the later
    // segment replaces the earlier.
    void indexSegments(const JSValue::Array& segments) {
        for (const JSValue& segment : segments) {
            const std::string* source = segment.stringMember("source");
            const std::string* id = segment.stringMember("id");
            if (!hasMembers(segment) || !source || !id) throw MeetingReadingCut::Invalid();
            texts_.insert_or_assign(MeetingReadingCut::key(*source, *id), SegmentText(segment.stringMember("text")));
        }
    }

    void indexChapters() {
        for (std::size_t index = 0; index < chapters_.size(); ++index) {
            const JSValue& chapter = chapters_[index];
            const std::string* source = chapter.stringMember("source");
            const std::string* segmentId = chapter.stringMember("segmentId");
            const std::optional<double> textStart = safeMember(chapter, "textStart");
            const std::string* heading = chapter.stringMember("heading");
            if (!hasMembers(chapter) || !source || !segmentId || !textStart || *textStart < 0 || !heading ||
                JSText::trimView(*heading).empty()) {
                throw MeetingReadingCut::Invalid();
            }
            starts_[MeetingReadingCut::key(*source, *segmentId)].emplace_back(static_cast<std::int64_t>(*textStart),
                                                                              index);
        }
        // Pairs sort by offset and then by chapter index, so chapters that start at the same unit
        // open in input order. The walk in part needs rising offsets, as its position moves
        // forward only.
        for (auto& [key, list] : starts_) std::stable_sort(list.begin(), list.end());
    }

    // Resets the row's state, cuts its parts and flushes what is left. A row whose parts are all
    // wordless returns before it touches the carried chapter, which then waits for the next row.
    void row(const JSValue& row) {
        const std::string* rowId = row.stringMember("id");
        const JSValue::Array* parts = row.arrayMember("parts");
        if (!rowId || !parts || parts->empty()) throw MeetingReadingCut::Invalid();
        // Each part's segment is looked up once, for the wordless test and
        // for its lines.
        spoken_.clear();
        for (const JSValue& part : *parts) {
            const auto text = segmentOf(part);
            // An empty text can't meet part's rule that start is below end, so a 0 to 0 range is
            // skipped here rather than refused. A part whose segment is unknown stays in the list,
            // and part throws on it.
            if (text != texts_.end() && text->second.empty() && wordlessRange(part)) continue;
            spoken_.push_back({&part, text});
        }
        if (spoken_.empty()) return;
        const std::string* source = (*spoken_.front().part).stringMember("source");
        if (!source) throw MeetingReadingCut::Invalid();

        rowId_ = *rowId;
        turnSource_ = *source;
        turnSpeaker_ = remember(speakerOf(row));
        const std::string* role = row.stringMember("role");
        role_ = role && *role == "aside" ? "aside" : "contribution";
        piece_ = 0;
        pending_.clear();
        // The previous row may have ended by opening a chapter with no speech yet, so this row's
        // first turn takes its id.
        current_ = carried_;
        continued_ = false;
        openedAtEnd_.reset();

        for (const Spoken& spoken : spoken_) part(*spoken.part, spoken.text);

        // Must be worked out before the flush, which empties pending_. Lines still pending take
        // the chapter id themselves, and the next row must not get it as well.
        carried_ = openedAtEnd_ && pending_.empty() ? openedAtEnd_ : std::nullopt;
        if (!pending_.empty()) flush();
    }

    void finish() {
        for (const std::string& id : order_) out_.speakers.push_back(speakersById_.at(id));
    }

private:
    using Text = SegmentTexts::const_iterator;
    struct Spoken {
        const JSValue* part;
        Text text;
    };

    // The part's segment text, or the end when the part names none.
    Text segmentOf(const JSValue& part) {
        const std::string* source = part.stringMember("source");
        const std::string* segmentId = part.stringMember("segmentId");
        if (!hasMembers(part) || !source || !segmentId) return texts_.end();
        MeetingReadingCut::appendKey(key_, *source, *segmentId);
        return texts_.find(key_);
    }

    static bool wordlessRange(const JSValue& part) {
        const JSValue* range = part["textRange"];
        return range && range->numberMember("start") == 0.0 && range->numberMember("end") == 0.0;
    }

    // The speaker value of a row or part. A speaker's members are alike in
    // every part it speaks, so the value made for one is shared by the next
    // whose id, label and provisional mark are the same.
    JSValue speakerOf(const JSValue& value) {
        const std::string* id = value.stringMember("speakerId");
        const std::string* label = value.stringMember("speaker");
        if (!hasMembers(value) || !id || id->empty() || !label) return MeetingReadingCut::speaker(value, named_);
        const JSValue* mark = value["provisional"];
        const bool provisional = mark && mark->boolean() == true;
        const auto made = madeSpeakers_.find(*id);
        if (made != madeSpeakers_.end() && made->second.label == *label && made->second.provisional == provisional) {
            return made->second.value;
        }
        JSValue speaker = MeetingReadingCut::speaker(value, named_);
        madeSpeakers_.insert_or_assign(*id, MadeSpeaker{*label, provisional, speaker});
        return speaker;
    }

    // Checks the part, then walks the chapter starts of its segment in rising order. With a range
    // of 0 to 20 and a chapter at 8, it emits units 0 to 8, flushes them as a turn, records the
    // heading, and emits 8 to 20 into the next turn.
    void part(const JSValue& part, Text text) {
        const std::string* source = part.stringMember("source");
        const std::string* segmentId = part.stringMember("segmentId");
        if (!hasMembers(part) || !source || *source != turnSource_ || !segmentId) throw MeetingReadingCut::Invalid();
        if (text == texts_.end()) throw MeetingReadingCut::Invalid();
        const std::string& segmentKey = text->first;

        const JSValue* range = part["textRange"];
        std::optional<double> start = range && hasMembers(*range) ? safeMember(*range, "start") : std::nullopt;
        std::optional<double> end = range && hasMembers(*range) ? safeMember(*range, "end") : std::nullopt;
        const std::optional<double> startMs = part.numberMember("startMs");
        const std::optional<double> endMs = part.numberMember("endMs");
        if (!start || !end || !startMs || !endMs || !std::isfinite(*startMs) || !std::isfinite(*endMs) ||
            *startMs < 0 || *endMs < *startMs) {
            throw MeetingReadingCut::Invalid();
        }
        const auto n = static_cast<double>(text->second.size());
        const double from = *start;
        const double to = *end;
        // Compared as doubles before the casts below. An empty or reversed range is refused, as is
        // one that runs past the text's end.
        if (!(0 <= from && from < to && to <= n)) throw MeetingReadingCut::Invalid();

        const JSValue partSpeaker = speakerOf(part);
        const std::string* status = part.stringMember("status");
        const std::optional<std::string> unclear = status && (*status == "unknown" || *status == "overlap")
                                                       ? std::optional<std::string>(*status)
                                                       : std::nullopt;
        const Line line{*source, *segmentId, *startMs, *endMs, text->second, partSpeaker, unclear};

        const auto first = static_cast<std::int64_t>(from);
        const auto last = static_cast<std::int64_t>(to);
        std::int64_t position = first;
        const auto starts = starts_.find(segmentKey);
        if (starts != starts_.end()) {
            for (const auto& [offset, index] : starts->second) {
                // A chapter opens once, in the part that holds its offset. One at the part's end
                // is passed over here: with parts 0 to 12 and 12 to 20, a chapter at 12 belongs to
                // the second.
                if (used_[index] || offset < first || offset >= last) continue;
                if (position < offset) emit(line, position, offset);
                // Of two chapters at one offset, the second finds no text between them and nothing
                // pending. Both get headings, and the turn that follows carries the second's id.
                if (!pending_.empty()) flush();
                current_ = chapterId(index);
                used_[index] = true;
                heading(index, *startMs);
                position = offset;
            }
        }
        if (position < last) emit(line, position, last);
        // An offset equal to the text's size lies past the final unit, so the loop above can't
        // reach it in any part. Such a chapter opens here, after the text.
        if (last == static_cast<std::int64_t>(text->second.size()) && starts != starts_.end()) {
            for (const auto& [offset, index] : starts->second) {
                if (used_[index] || offset != last) continue;
                begin(index, *endMs);
                openedAtEnd_ = current_;
            }
        }
    }

    // Holds references to part's locals and arguments, so a Line must not outlive that call.
    struct Line {
        const std::string& source;
        const std::string& segmentId;
        double startMs;
        double endMs;
        const SegmentText& segmentText;
        const JSValue& speaker;
        const std::optional<std::string>& unclear;
    };

    void emit(const Line& line, std::int64_t a, std::int64_t b) {
        std::string text = line.segmentText.slice(a, b);
        // A cut can leave nothing but whitespace on one side, and that makes no line.
        if (JSText::trimView(text).empty()) return;
        // Members moved in: a braced list would copy each of them.
        const bool ownSpeaker = !line.unclear && line.speaker.object() && !sameId(line.speaker, turnSpeaker_);
        pending_.push_back(JSMember::object(
            {{"source", JSValue(line.source)},
             {"segmentId", JSValue(line.segmentId)},
             {"textStart", JSValue(a)},
             {"startMs", JSValue(line.startMs)},
             {"endMs", JSValue(line.endMs)},
             {"text", JSValue(std::move(text))},
             {"unclear", line.unclear ? std::optional<JSValue>(*line.unclear) : std::nullopt},
             {"speaker", ownSpeaker ? std::optional<JSValue>(remember(line.speaker)) : std::nullopt}}));
    }

    static bool sameId(const JSValue& a, const JSValue& b) {
        const std::string* left = a.stringMember("id");
        const std::string* right = b.stringMember("id");
        return left && right && *left == *right;
    }

    // Callers check first that lines are pending. Row "r7" cut into three turns gives the ids
    // "r7", "r7#2" and "r7#3".
    void flush() {
        out_.turns.push_back(
            JSMember::object({{"id", JSValue(piece_ == 0 ? rowId_ : rowId_ + "#" + std::to_string(piece_ + 1))},
                              {"speaker", turnSpeaker_.object() ? std::optional<JSValue>(turnSpeaker_) : std::nullopt},
                              {"source", JSValue(turnSource_)},
                              {"role", JSValue(role_)},
                              {"chapterId", current_ ? std::optional<JSValue>(*current_) : std::nullopt},
                              {"continued", JSValue(continued_)},
                              {"lines", JSValue(std::move(pending_))}}));
        ++piece_;
        continued_ = true;
        // A moved-from array's content isn't specified, so it is set empty again. The chapter id
        // is dropped too, which leaves it on the chapter's first turn and off the later ones.
        pending_ = {};
        current_.reset();
    }

    void heading(std::size_t index, double startMs) {
        out_.headings.push_back(JSValue::obj({{"id", JSValue(chapterId(index))},
                                              {"heading", *chapters_[index]["heading"]},
                                              {"startMs", JSValue(startMs)}}));
    }

    // Opens a chapter where a segment ends, dated at the end of the speech before it.
    void begin(std::size_t index, double at) {
        // Flushing comes first because flush writes current_ into the turn it closes and then
        // clears it.
        if (!pending_.empty()) flush();
        current_ = chapterId(index);
        used_[index] = true;
        heading(index, at);
    }

    // Returns null for a speaker with no id and doesn't list it. A repeated id gets the newest
    // value but keeps its first place in order_.
    JSValue remember(const JSValue& speaker) {
        const std::string* id = speaker.stringMember("id");
        if (!id) return JSValue();
        auto [slot, added] = speakersById_.insert_or_assign(*id, speaker);
        if (added) order_.push_back(*id);
        return speaker;
    }

    MeetingReadingCut& out_;
    const JSValue::Array& chapters_;
    const MeetingReadingCut::Named& named_;
    // Not changed once rows are being read, since the iterators in spoken_ point into it.
    SegmentTexts texts_;
    std::unordered_map<std::string, std::vector<std::pair<std::int64_t, std::size_t>>> starts_;
    std::vector<bool> used_;
    std::unordered_map<std::string, JSValue> speakersById_;
    struct MadeSpeaker {
        std::string label;
        bool provisional;
        JSValue value;
    };
    std::unordered_map<std::string, MadeSpeaker> madeSpeakers_;
    std::vector<Spoken> spoken_;
    std::string key_;
    std::vector<std::string> order_;
    std::optional<std::string> carried_;

    std::string rowId_;
    std::string turnSource_;
    JSValue turnSpeaker_;
    std::string role_;
    std::int64_t piece_ = 0;
    JSValue::Array pending_;
    std::optional<std::string> current_;
    bool continued_ = false;
    std::optional<std::string> openedAtEnd_;
};

}  // namespace

std::string MeetingReadingCut::key(const std::string& source, const std::string& id) {
    std::string made;
    appendKey(made, source, id);
    return made;
}

void MeetingReadingCut::appendKey(std::string& out, const std::string& source, const std::string& id) {
    // Length-prefixed so that no pair of texts can collide.
    out.clear();
    // The length shows where the source ends: "mic" with "s12" gives "3:mics12", while "mics" with
    // "12" gives "4:mics12".
    out += std::to_string(source.size());
    out += ':';
    out += source;
    out += id;
}

// The cutter writes straight into this object's arrays. Segments and chapters are checked even
// when the conversation has no rows, in which case all three arrays stay empty.
MeetingReadingCut::MeetingReadingCut(const JSValue& conversation, const JSValue::Array& segments,
                                     const JSValue::Array& chapters, const Named& named) {
    Cutter cutter(*this, chapters, named);
    cutter.indexSegments(segments);
    cutter.indexChapters();
    const JSValue* rows = conversation["rows"];
    if (rows && rows->array()) {
        for (const JSValue& row : *rows->array()) cutter.row(row);
    }
    cutter.finish();
}

// A blank label gives null, just as a missing one does. The id alone decides "named", and an
// absent mark makes "provisional" false.
JSValue MeetingReadingCut::speaker(const JSValue& value, const Named& named) {
    const std::string* id = value.stringMember("speakerId");
    const std::string* label = value.stringMember("speaker");
    if (!hasMembers(value) || !id || id->empty() || !label || JSText::trimView(*label).empty()) return JSValue();
    const JSValue* provisional = value["provisional"];
    return JSValue::obj({{"id", JSValue(*id)},
                         {"name", JSValue(JSText::prefix(*label, 1000))},
                         {"provisional", JSValue(provisional && provisional->boolean() == true)},
                         {"named", JSValue(named.contains(*id))}});
}

}  // namespace orvane
