// The line-per-passage form of a prepared input.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <unordered_map>

#include "CoreDomain/Briefs/BriefValues.hpp"
#include "CoreDomain/Briefs/MeetingBriefPlanning.hpp"
#include "CoreDomain/Generation/MeetingBriefOutput.hpp"
#include "CoreJS/JSText.hpp"
#include "CoreJS/JSTruthy.hpp"

namespace orvane::MeetingBriefPlanning {

namespace {

// Turns a prepared input into text lines, one per passage, with a reference, a clock time, speaker
// marks and white-space-collapsed text. The member reader pulls each segment's fields into a flat
// record, then the line builder renders the records in order while a shared LineMaker adds
// speakers to the result's table as their marks first appear. A prompt is assembled afterwards
// from chosen rows: the head, the table entries those rows name, then the rows. Marks refer to
// speakers by id, so rows and table must come from the same result.
constexpr double hourMs = 3'600'000;

// Printable ASCII with single inner spaces is already in collapsed, trimmed form.
bool isCollapsed(std::string_view text) {
    // Empty text counts as collapsed, while a space at either end does not.
    if (text.empty() || text.front() == ' ' || text.back() == ' ') return text.empty();
    char previous = '\0';
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        // Tabs and line breaks fall below 0x20. Bytes of multi-byte characters also fail, because
        // such a character may itself be white space that needs the full collapse.
        if (byte < 0x20 || byte > 0x7E || (c == ' ' && previous == ' ')) return false;
        previous = c;
    }
    return true;
}

// Appends the text with white-space runs collapsed to one space and trimmed.
void appendNormalized(std::string& out, std::string_view text) {
    if (isCollapsed(text)) {
        out += text;
        return;
    }
    out += JSText::trimView(MeetingBriefOutput::collapseWhitespace(text));
}

void appendNumber(std::string& out, std::int64_t number) {
    // A 64-bit integer needs at most 20 characters with its sign, so the conversion cannot run out
    // of room.
    char digits[24];
    const auto end = std::to_chars(digits, digits + sizeof digits, number).ptr;
    out.append(digits, end);
}

// Pads to two digits for values from 0 to 59, which is what the clock passes: 5 becomes "05".
void appendTwo(std::string& out, std::int64_t number) {
    if (number <= 9) out += '0';
    appendNumber(out, number);
}

// The clock text of a time, appended.
void appendClock(std::string& out, double ms, bool hours) {
    const double whole = std::floor(ms / 1000);
    // Negative times and NaN both fail the comparison and show as zero. For 3,725,000 ms the count
    // is 3725 seconds, giving "1:02:05" with hours and "62:05" without.
    const std::int64_t s = whole > 0 ? static_cast<std::int64_t>(whole) : 0;
    if (hours) {
        appendNumber(out, s / 3600);
        out += ':';
        appendTwo(out, (s / 60) % 60);
    } else {
        appendNumber(out, s / 60);
    }
    out += ':';
    appendTwo(out, s % 60);
}

// Whole decimal count of a member, fraction dropped toward zero; 0 otherwise.
std::int64_t count(const JSValue* provisional, std::string_view member) {
    const JSValue* value = provisional ? (*provisional)[member] : nullptr;
    const std::optional<double> number = JSValue::numberOf(value);
    if (!number || !std::isfinite(*number)) return 0;
    return static_cast<std::int64_t>(std::trunc(*number));
}

// The id is set only when the text is the short form, which a reader must look up in the speaker
// table. Other marks explain themselves and leave it empty.
struct Mark {
    std::string text;
    std::optional<std::string> id;
};

class LineMaker {
public:
    explicit LineMaker(Lines& lines) : lines_(lines) {}

    // The first listing seen for an id goes into the table and gets the short mark, such as {P1}.
    // If the same id later arrives with a different label or origin, the mark carries that whole
    // listing instead, so {P1} keeps one meaning throughout. A "known" status without a speaker
    // falls through to the unknown mark, and an overlap never shows the correction.
    Mark mark(std::string_view status, const JSValue* speaker, bool corrected) {
        const std::string suffix = corrected ? " corrected" : "";
        if (status == "known" && JSText::isTruthy(speaker)) {
            const JSValue* idValue = (*speaker)["id"];
            const std::string id = idValue && idValue->string() ? *idValue->string() : "P?";
            const std::string& listing = listingOf(id, *speaker);
            auto [first, added] = firstListing_.try_emplace(id, listing);
            if (added) lines_.speakerTable.emplace_back(id, listing);
            if (first->second == listing) return {"{" + id + suffix + "}", id};
            return {"{" + listing + suffix + "}", std::nullopt};
        }
        if (status == "overlap") return {"{overlap}", std::nullopt};
        return {"{unknown speaker" + suffix + "}", std::nullopt};
    }

private:
    // The listing line of a speaker. Outside provisional names it depends only
    // on the id text, the label text and the origin, so the last listing
    // built for an id is reused while those stay the same.
    const std::string& listingOf(const std::string& id, const JSValue& speaker) {
        const std::string* label = speaker.stringMember("label");
        const std::string_view origin = speaker.stringMemberOr("origin", "");
        Listing& last = lastListing_[id];
        // Provisional listings are rebuilt on each call because they also contain support and
        // conflict counts, which this comparison does not cover. The labelled flag keeps a missing
        // label apart from an empty one.
        if (origin == "provisional" || !last.built || last.labelled != (label != nullptr) ||
            (label && last.label != *label) || last.origin != origin) {
            last.text = speakerName(speaker);
            last.built = origin != "provisional";
            last.labelled = label != nullptr;
            last.label = label ? *label : std::string();
            last.origin.assign(origin);
        }
        return last.text;
    }

    struct Listing {
        bool built = false;
        bool labelled = false;
        std::string label;
        std::string origin;
        std::string text;
    };

    Lines& lines_;
    std::unordered_map<std::string, std::string> firstListing_;
    std::unordered_map<std::string, Listing> lastListing_;
};

// Raw text stays unnormalized until the group is complete, so spaces where spans join survive as
// word breaks.
struct Group {
    Mark mark;
    std::string raw;
};

}  // namespace

std::string clock(double ms, bool hours) {
    std::string text;
    appendClock(text, ms, hours);
    return text;
}

std::string speakerName(const JSValue& speaker) {
    const JSValue* id = speaker["id"];
    std::string listing = id && id->string() ? *id->string() : "P?";
    if (const JSValue* label = speaker["label"]; label && label->string()) (listing += ' ') += label->compact();
    const std::string_view origin = speaker.stringMemberOr("origin", "");
    listing += " [";
    if (origin == "user") {
        listing += "user label";
    } else if (origin == "introduction") {
        listing += "introduced";
    } else if (origin == "provisional") {
        const JSValue* provisional = speaker["provisional"];
        listing += "provisional name, " + std::to_string(count(provisional, "supportCount")) + " supporting, " +
                   std::to_string(count(provisional, "conflictCount")) + " conflicting";
    } else {
        listing += "automatic label";
    }
    listing += "]";
    return listing;
}

std::string linesHead(const JSObject& head) {
    std::string text = "Meeting title: ";
    const JSValue* title = head.get("title");
    text += title ? title->compact() : "\"\"";
    if (const JSValue* locale = head.get("locale"); locale && locale->string())
        text += "\nLanguage: " + *locale->string();
    text += "\nTranscript: ";
    text += head.stringMemberOr("transcriptStatus", "") == "incomplete" ? "incomplete" : "complete";
    text += '\n';
    return text;
}

Lines lines(const Input& input) {
    std::vector<detail::PassageMembers> members;
    members.reserve(input.segments.size());
    // The names are in the order of the PassageMembers fields, and the results are copied by
    // position, so both lists must change together.
    BriefValues::MemberReader<8> reader(
        {"reference", "source", "startMs", "text", "speakerSpans", "speakerStatus", "speaker", "corrected"});
    for (const JSValue& segment : input.segments) {
        const JSObject* object = segment.object();
        if (object) {
            const auto m = reader.read(*object);
            members.push_back({m[0], m[1], m[2], m[3], m[4], m[5], m[6], m[7]});
        } else {
            // A segment that is no object still takes a slot, keeping entries aligned with
            // segments by index.
            members.emplace_back();
        }
    }
    return detail::lines(members, input.head);
}

Lines detail::lines(std::span<const PassageMembers> members, const JSObject& head) {
    // One late passage switches the clock form for the whole list, so times stay comparable: with
    // a passage at 3,600,000 ms, one at 3,599,999 ms reads "0:59:59" rather than "59:59".
    bool hours = false;
    for (const PassageMembers& m : members) {
        if (m.startMs && m.startMs->number().value_or(0) >= hourMs) hours = true;
    }
    Lines result;
    LineMaker maker(result);
    result.entries.reserve(members.size());
    std::string prefix;  // reused: one passage's reference, clock and source
    for (std::size_t i = 0; i < members.size(); ++i) {
        const PassageMembers& m = members[i];
        prefix.assign(JSValue::stringOr(m.reference, ""));
        prefix += ' ';
        appendClock(prefix, m.startMs ? m.startMs->number().value_or(0) : 0, hours);
        if (JSValue::stringOr(m.source, "") == "microphone") prefix += " (mic)";
        const std::string_view text = JSValue::stringOr(m.text, "");

        Lines::Entry entry;
        entry.line.reserve(prefix.size() + text.size() + 16);
        entry.line += prefix;
        const auto addMark = [&](const Mark& mark) {
            ((entry.line += ' ') += mark.text) += ' ';
            // Speakers are kept once per passage in order of first mention; prompts use this list
            // to choose table entries.
            if (mark.id && std::find(entry.speakers.begin(), entry.speakers.end(), *mark.id) == entry.speakers.end())
                entry.speakers.push_back(*mark.id);
        };
        const JSValue* spans = m.speakerSpans;
        const JSValue* status = m.speakerStatus;
        bool marked = false;
        if (spans && spans->array() && JSText::isTruthy(spans)) {
            std::vector<Group> groups;
            for (const JSValue& span : *spans->array()) {
                const std::string_view t = span.stringMemberOr("text", "");
                if (BriefValues::isBlank(t)) {
                    // A blank span never starts a group, but its space is kept for the one before
                    // it: "yes", " " and "no" from one speaker give "yes no". Leading blanks are
                    // dropped.
                    if (!groups.empty()) groups.back().raw += t;
                    continue;
                }
                Mark mark = maker.mark(span.stringMemberOr("speakerStatus", ""), span["speaker"], false);
                // Only neighbouring spans with the same mark merge, so a speaker who resumes after
                // another gets a new mark.
                if (!groups.empty() && groups.back().mark.text == mark.text) {
                    groups.back().raw += t;
                } else {
                    groups.push_back({std::move(mark), std::string(t)});
                }
            }
            for (const Group& group : groups) {
                addMark(group.mark);
                appendNormalized(entry.line, group.raw);
            }
            // If all spans are blank, the line goes out unmarked and the passage's own status is
            // not consulted.
            marked = !groups.empty();
        } else if (status && status->string()) {
            addMark(maker.mark(*status->string(), m.speaker, JSText::isTruthy(m.corrected)));
            appendNormalized(entry.line, text);
            marked = true;
        }
        if (!marked) {
            entry.line += ' ';
            appendNormalized(entry.line, text);
        } else {
            // Marked passages also keep a form without marks, built from the passage text rather
            // than its spans. Unmarked ones leave it unset, as their line already has that form.
            std::string& plain = entry.plain.emplace();
            plain.reserve(prefix.size() + text.size() + 1);
            (plain += prefix) += ' ';
            appendNormalized(plain, text);
        }
        result.entries.push_back(std::move(entry));
    }
    result.head = linesHead(head);
    return result;
}

std::string Lines::prefix(const std::set<std::string, std::less<>>& naming) const {
    std::string text = head;
    bool listed = false;
    // Walking the table rather than the set lists speakers in order of first appearance. Ids
    // absent from the table are ignored, and with no match the "Speakers:" heading is left out.
    for (const auto& [id, listing] : speakerTable) {
        if (!naming.contains(id)) continue;
        text += listed ? "\n" : "Speakers:\n";
        text += listing;
        listed = true;
    }
    if (listed) text += '\n';
    text += "Passages:\n";
    return text;
}

std::string Lines::prompt(std::span<const Row> rows) const {
    // Collecting ids from the given rows alone means a prompt for part of a meeting lists just the
    // speakers marked there.
    std::set<std::string, std::less<>> naming;
    for (const Row& row : rows) naming.insert(row.speakers.begin(), row.speakers.end());
    std::string text = prefix(naming);
    for (std::size_t i = 0; i < rows.size(); ++i) {
        // Newlines go between rows, with none after the last; without rows the text ends at the
        // "Passages:" heading.
        if (i) text += '\n';
        text += rows[i].line;
    }
    return text;
}

std::vector<Lines::Row> Lines::rows() const {
    std::vector<Row> all;
    all.reserve(entries.size());
    for (const Entry& entry : entries) all.push_back({entry.line, entry.speakers});
    return all;
}

// Replaces the system text and prompt together, since the prompt's line format has its own
// instructions. The other members pass through unchanged, and the lines should have been built
// from this same input.
Input linedInput(Input input, const Lines& lines, const MeetingBriefOptions& options) {
    input.system = linesSystem(input.templateVersion, options);
    const std::vector<Lines::Row> rows = lines.rows();
    input.prompt = lines.prompt(rows);
    return input;
}

}  // namespace orvane::MeetingBriefPlanning
