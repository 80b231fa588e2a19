#include "CoreDomain/MeetingViews/MeetingReadingCut.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "CoreDomain/MeetingViews/MeetingReadingValues.hpp"
#include "CoreJS/JSMember.hpp"
#include "CoreJS/JSNumber.hpp"
#include "CoreJS/JSText.hpp"

namespace orvane {

namespace {

using namespace MeetingReadingValues;

std::optional<double> safeMember(const JSValue& value, std::string_view key) {
    const std::optional<double> found = number(value, key);
    if (!found || !JSNumber::isSafeInteger(*found)) return std::nullopt;
    return found;
}

std::string chapterId(std::size_t index) { return "chapter-" + std::to_string(index + 1); }

// One pass over the rows; the members are the working state between rows.
class Cutter {
public:
    Cutter(MeetingReadingCut& out, const JSValue::Array& chapters, const MeetingReadingCut::Named& named)
        : out_(out), chapters_(chapters), named_(named), used_(chapters.size(), false) {}

    void indexSegments(const JSValue::Array& segments) {
        for (const JSValue& segment : segments) {
            const std::string* source = string(segment, "source");
            const std::string* id = string(segment, "id");
            if (!hasMembers(segment) || !source || !id) throw MeetingReadingCut::Invalid();
            const std::string* text = string(segment, "text");
            texts_[MeetingReadingCut::key(*source, *id)] = text ? JSText::units(*text) : std::u16string();
        }
    }

    void indexChapters() {
        for (std::size_t index = 0; index < chapters_.size(); ++index) {
            const JSValue& chapter = chapters_[index];
            const std::string* source = string(chapter, "source");
            const std::string* segmentId = string(chapter, "segmentId");
            const std::optional<double> textStart = safeMember(chapter, "textStart");
            const std::string* heading = string(chapter, "heading");
            if (!hasMembers(chapter) || !source || !segmentId || !textStart || *textStart < 0 || !heading ||
                JSText::trimView(*heading).empty()) {
                throw MeetingReadingCut::Invalid();
            }
            starts_[MeetingReadingCut::key(*source, *segmentId)].emplace_back(static_cast<std::int64_t>(*textStart),
                                                                              index);
        }
        for (auto& [key, list] : starts_) std::stable_sort(list.begin(), list.end());
    }

    void row(const JSValue& row) {
        const std::string* rowId = string(row, "id");
        const JSValue* partsValue = row["parts"];
        const JSValue::Array* parts = partsValue ? partsValue->array() : nullptr;
        if (!rowId || !parts || parts->empty()) throw MeetingReadingCut::Invalid();
        std::vector<const JSValue*> spoken;
        for (const JSValue& part : *parts) {
            if (!MeetingReadingCut::wordless(part, texts_)) spoken.push_back(&part);
        }
        if (spoken.empty()) return;
        const std::string* source = string(*spoken.front(), "source");
        if (!source) throw MeetingReadingCut::Invalid();

        rowId_ = *rowId;
        turnSource_ = *source;
        turnSpeaker_ = remember(MeetingReadingCut::speaker(row, named_));
        const std::string* role = string(row, "role");
        role_ = role && *role == "aside" ? "aside" : "contribution";
        piece_ = 0;
        pending_.clear();
        current_ = carried_;
        continued_ = false;
        openedAtEnd_.reset();

        for (const JSValue* part : spoken) this->part(*part);

        carried_ = openedAtEnd_ && pending_.empty() ? openedAtEnd_ : std::nullopt;
        if (!pending_.empty()) flush();
    }

    void finish() {
        for (const std::string& id : order_) out_.speakers.push_back(speakersById_.at(id));
    }

private:
    void part(const JSValue& part) {
        const std::string* source = string(part, "source");
        const std::string* segmentId = string(part, "segmentId");
        if (!hasMembers(part) || !source || *source != turnSource_ || !segmentId) throw MeetingReadingCut::Invalid();
        const std::string segmentKey = MeetingReadingCut::key(*source, *segmentId);
        const auto text = texts_.find(segmentKey);
        if (text == texts_.end()) throw MeetingReadingCut::Invalid();

        const JSValue* range = part["textRange"];
        std::optional<double> start = range && hasMembers(*range) ? safeMember(*range, "start") : std::nullopt;
        std::optional<double> end = range && hasMembers(*range) ? safeMember(*range, "end") : std::nullopt;
        const std::optional<double> startMs = number(part, "startMs");
        const std::optional<double> endMs = number(part, "endMs");
        if (!start || !end || !startMs || !endMs || !std::isfinite(*startMs) || !std::isfinite(*endMs) ||
            *startMs < 0 || *endMs < *startMs) {
            throw MeetingReadingCut::Invalid();
        }
        const auto n = static_cast<double>(text->second.size());
        if (!(0 <= *start && *start < *end && *end <= n)) throw MeetingReadingCut::Invalid();

        const JSValue partSpeaker = MeetingReadingCut::speaker(part, named_);
        const std::string* status = string(part, "status");
        const std::optional<std::string> unclear =
            status && (*status == "unknown" || *status == "overlap") ? std::optional<std::string>(*status)
                                                                     : std::nullopt;
        const Line line{*source, *segmentId, *startMs, *endMs, text->second, partSpeaker, unclear};

        const auto first = static_cast<std::int64_t>(*start);
        const auto last = static_cast<std::int64_t>(*end);
        std::int64_t position = first;
        const auto starts = starts_.find(segmentKey);
        if (starts != starts_.end()) {
            for (const auto& [offset, index] : starts->second) {
                if (used_[index] || offset < first || offset >= last) continue;
                if (position < offset) emit(line, position, offset);
                if (!pending_.empty()) flush();
                current_ = chapterId(index);
                used_[index] = true;
                heading(index, *startMs);
                position = offset;
            }
        }
        if (position < last) emit(line, position, last);
        if (last == static_cast<std::int64_t>(text->second.size()) && starts != starts_.end()) {
            for (const auto& [offset, index] : starts->second) {
                if (used_[index] || offset != last) continue;
                begin(index, *endMs);
                openedAtEnd_ = current_;
            }
        }
    }

    struct Line {
        const std::string& source;
        const std::string& segmentId;
        double startMs;
        double endMs;
        const std::u16string& units;
        const JSValue& speaker;
        const std::optional<std::string>& unclear;
    };

    void emit(const Line& line, std::int64_t a, std::int64_t b) {
        std::string text = JSText::slice(line.units, a, b);
        if (JSText::trimView(text).empty()) return;
        // Members moved in: a braced list would copy each of them.
        JSObject object = JSMember::object({{"source", JSValue(line.source)},
                                            {"segmentId", JSValue(line.segmentId)},
                                            {"textStart", JSValue(a)},
                                            {"startMs", JSValue(line.startMs)},
                                            {"endMs", JSValue(line.endMs)},
                                            {"text", JSValue(std::move(text))}});
        if (line.unclear) {
            object.set("unclear", JSValue(*line.unclear));
        } else if (line.speaker.object() && !sameId(line.speaker, turnSpeaker_)) {
            object.set("speaker", remember(line.speaker));
        }
        pending_.push_back(JSValue(std::move(object)));
    }

    static bool sameId(const JSValue& a, const JSValue& b) {
        const std::string* left = string(a, "id");
        const std::string* right = string(b, "id");
        return left && right && *left == *right;
    }

    void flush() {
        JSObject turn{{"id", JSValue(piece_ == 0 ? rowId_ : rowId_ + "#" + std::to_string(piece_ + 1))}};
        if (turnSpeaker_.object()) turn.set("speaker", turnSpeaker_);
        turn.set("source", JSValue(turnSource_));
        turn.set("role", JSValue(role_));
        if (current_) turn.set("chapterId", JSValue(*current_));
        turn.set("continued", JSValue(continued_));
        turn.set("lines", JSValue(std::move(pending_)));
        out_.turns.push_back(JSValue(std::move(turn)));
        ++piece_;
        continued_ = true;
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
        if (!pending_.empty()) flush();
        current_ = chapterId(index);
        used_[index] = true;
        heading(index, at);
    }

    JSValue remember(const JSValue& speaker) {
        const std::string* id = string(speaker, "id");
        if (!id) return JSValue();
        auto [slot, added] = speakersById_.insert_or_assign(*id, speaker);
        if (added) order_.push_back(*id);
        return speaker;
    }

    MeetingReadingCut& out_;
    const JSValue::Array& chapters_;
    const MeetingReadingCut::Named& named_;
    MeetingReadingCut::SegmentTexts texts_;
    std::unordered_map<std::string, std::vector<std::pair<std::int64_t, std::size_t>>> starts_;
    std::vector<bool> used_;
    std::unordered_map<std::string, JSValue> speakersById_;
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
    // Length-prefixed so that no pair of texts can collide.
    return std::to_string(source.size()) + ":" + source + id;
}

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

bool MeetingReadingCut::wordless(const JSValue& part, const SegmentTexts& texts) {
    const std::string* source = string(part, "source");
    const std::string* segmentId = string(part, "segmentId");
    if (!hasMembers(part) || !source || !segmentId) return false;
    const auto text = texts.find(key(*source, *segmentId));
    if (text == texts.end() || !text->second.empty()) return false;
    const JSValue* range = part["textRange"];
    if (!range) return false;
    return number(*range, "start") == 0.0 && number(*range, "end") == 0.0;
}

JSValue MeetingReadingCut::speaker(const JSValue& value, const Named& named) {
    const std::string* id = string(value, "speakerId");
    const std::string* label = string(value, "speaker");
    if (!hasMembers(value) || !id || id->empty() || !label || JSText::trimView(*label).empty()) return JSValue();
    const JSValue* provisional = value["provisional"];
    return JSValue::obj({{"id", JSValue(*id)},
                         {"name", JSValue(JSText::prefix(*label, 1000))},
                         {"provisional", JSValue(provisional && provisional->boolean() == true)},
                         {"named", JSValue(named.contains(*id))}});
}

}  // namespace orvane
