// The line-per-passage form of a prepared input.
#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "CoreDomain/Briefs/BriefValues.hpp"
#include "CoreDomain/Briefs/MeetingBriefPlanning.hpp"
#include "CoreDomain/Generation/MeetingBriefOutput.hpp"
#include "CoreJS/JSText.hpp"
#include "CoreJS/JSTruthy.hpp"

namespace orvane::MeetingBriefPlanning {

using BriefValues::textOr;

namespace {

constexpr double hourMs = 3'600'000;

// Printable ASCII with single inner spaces is already in collapsed, trimmed form.
bool isCollapsed(std::string_view text) {
    if (text.empty() || text.front() == ' ' || text.back() == ' ') return text.empty();
    char previous = '\0';
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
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

std::string two(std::int64_t number) { return (number <= 9 ? "0" : "") + std::to_string(number); }

// Whole decimal count of a member, fraction dropped toward zero; 0 otherwise.
std::int64_t count(const JSValue* provisional, std::string_view member) {
    const JSValue* value = provisional ? (*provisional)[member] : nullptr;
    const std::optional<double> number = value ? value->number() : std::nullopt;
    if (!number || !std::isfinite(*number)) return 0;
    return static_cast<std::int64_t>(std::trunc(*number));
}

struct Mark {
    std::string text;
    std::optional<std::string> id;
};

class LineMaker {
public:
    explicit LineMaker(Lines& lines) : lines_(lines) {}

    Mark mark(std::string_view status, const JSValue* speaker, bool corrected) {
        const std::string suffix = corrected ? " corrected" : "";
        if (status == "known" && JSText::isTruthy(speaker)) {
            const JSValue* idValue = (*speaker)["id"];
            const std::string id = idValue && idValue->string() ? *idValue->string() : "P?";
            std::string listing = speakerName(*speaker);
            auto [first, added] = firstListing_.try_emplace(id, listing);
            if (added) lines_.speakerTable.emplace_back(id, listing);
            if (first->second == listing) return {"{" + id + suffix + "}", id};
            return {"{" + listing + suffix + "}", std::nullopt};
        }
        if (status == "overlap") return {"{overlap}", std::nullopt};
        return {"{unknown speaker" + suffix + "}", std::nullopt};
    }

private:
    Lines& lines_;
    std::unordered_map<std::string, std::string> firstListing_;
};

struct Group {
    Mark mark;
    std::string raw;
};

}  // namespace

std::string clock(double ms, bool hours) {
    const double whole = std::floor(ms / 1000);
    const std::int64_t s = whole > 0 ? static_cast<std::int64_t>(whole) : 0;
    if (!hours) return std::to_string(s / 60) + ":" + two(s % 60);
    return std::to_string(s / 3600) + ":" + two((s / 60) % 60) + ":" + two(s % 60);
}

std::string speakerName(const JSValue& speaker) {
    const JSValue* id = speaker["id"];
    std::string listing = id && id->string() ? *id->string() : "P?";
    if (const JSValue* label = speaker["label"]; label && label->string()) (listing += ' ') += label->compact();
    const std::string_view origin = textOr(speaker["origin"]);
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
    if (const JSValue* locale = head.get("locale"); locale && locale->string()) text += "\nLanguage: " + *locale->string();
    text += "\nTranscript: ";
    text += textOr(head.get("transcriptStatus")) == "incomplete" ? "incomplete" : "complete";
    text += '\n';
    return text;
}

Lines lines(const Input& input) {
    struct Members {
        const JSValue* reference;
        const JSValue* source;
        const JSValue* startMs;
        const JSValue* text;
    };
    std::vector<Members> members;
    members.reserve(input.segments.size());
    bool hours = false;
    for (const JSValue& segment : input.segments) {
        const JSObject* object = segment.object();
        const auto member = [&](std::string_view key) { return object ? object->get(key) : nullptr; };
        members.push_back({member("reference"), member("source"), member("startMs"), member("text")});
        const JSValue* start = members.back().startMs;
        if (start && start->number().value_or(0) >= hourMs) hours = true;
    }
    Lines result;
    LineMaker maker(result);
    result.entries.reserve(input.segments.size());
    std::string prefix;  // reused: one passage's reference, clock and source
    for (std::size_t i = 0; i < input.segments.size(); ++i) {
        const JSValue& p = input.segments[i];
        const Members& m = members[i];
        prefix.assign(textOr(m.reference));
        prefix += ' ';
        prefix += clock(m.startMs ? m.startMs->number().value_or(0) : 0, hours);
        if (textOr(m.source) == "microphone") prefix += " (mic)";
        const std::string_view text = textOr(m.text);

        Lines::Entry entry;
        entry.line.reserve(prefix.size() + text.size() + 16);
        entry.line += prefix;
        const auto addMark = [&](const Mark& mark) {
            ((entry.line += ' ') += mark.text) += ' ';
            if (mark.id && std::find(entry.speakers.begin(), entry.speakers.end(), *mark.id) == entry.speakers.end())
                entry.speakers.push_back(*mark.id);
        };
        const JSValue* spans = p["speakerSpans"];
        const JSValue* status = p["speakerStatus"];
        bool marked = false;
        if (spans && spans->array() && JSText::isTruthy(spans)) {
            std::vector<Group> groups;
            for (const JSValue& span : *spans->array()) {
                const std::string_view t = textOr(span["text"]);
                if (BriefValues::isBlank(t)) {
                    if (!groups.empty()) groups.back().raw += t;
                    continue;
                }
                Mark mark = maker.mark(textOr(span["speakerStatus"]), span["speaker"], false);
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
            marked = !groups.empty();
        } else if (status && status->string()) {
            addMark(maker.mark(*status->string(), p["speaker"], JSText::isTruthy(p["corrected"])));
            appendNormalized(entry.line, text);
            marked = true;
        }
        if (!marked) {
            entry.line += ' ';
            appendNormalized(entry.line, text);
        } else {
            std::string& plain = entry.plain.emplace();
            plain.reserve(prefix.size() + text.size() + 1);
            (plain += prefix) += ' ';
            appendNormalized(plain, text);
        }
        result.entries.push_back(std::move(entry));
    }
    result.head = linesHead(input.head);
    return result;
}

std::string Lines::prefix(const std::set<std::string, std::less<>>& naming) const {
    std::string text = head;
    bool listed = false;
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
    std::set<std::string, std::less<>> naming;
    for (const Row& row : rows) naming.insert(row.speakers.begin(), row.speakers.end());
    std::string text = prefix(naming);
    for (std::size_t i = 0; i < rows.size(); ++i) {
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

Input linedInput(Input input, const Lines& lines, const MeetingBriefOptions& options) {
    input.system = linesSystem(input.templateVersion, options);
    const std::vector<Lines::Row> rows = lines.rows();
    input.prompt = lines.prompt(rows);
    return input;
}

}  // namespace orvane::MeetingBriefPlanning
