/*
 * Joins the passage texts of a turn's pieces into one string and maps UTF-16 offsets in that
 * string back to the passages they came from. The constructor puts one space between passages, and
 * knownAddressAnchor and anchorAt count that same space as they walk the pieces, so the three must
 * change together. withinEvidenceBounds has to be asked before a piece is added, since the
 * constructor refuses only an empty list.
 */
#include "CoreDomain/SpeakerAttribution/SpeakerNameTurn.hpp"

#include <algorithm>
#include <stdexcept>

#include "CoreJS/JSText.hpp"

namespace orvane::SpeakerNameSuggestions {

Turn::Turn(std::vector<Piece> pieces) : pieces_(std::move(pieces)) {
    if (pieces_.empty()) throw std::invalid_argument("a naming turn needs at least one piece");
    startMs_ = pieces_.front().passage.startMs;
    endMs_ = pieces_.front().passage.endMs;
    std::vector<const std::string*> speakers;
    for (std::size_t i = 0; i < pieces_.size(); ++i) {
        const Piece& piece = pieces_[i];
        endMs_ = std::max(endMs_, piece.passage.endMs);
        if (i > 0) text_.push_back(' ');
        text_.append(piece.passage.text);
        if (piece.speakerId && std::none_of(speakers.begin(), speakers.end(),
                                            [&](const std::string* seen) { return *seen == *piece.speakerId; })) {
            // A second distinct speaker leaves speakerId_ absent. The pointers stay good because
            // pieces_ does not change while they are used.
            speakers.push_back(&*piece.speakerId);
        }
    }
    if (speakers.size() == 1) speakerId_ = *speakers.front();
    textLength_ = JSText::length(text_);
}

bool withinEvidenceBounds(const Turn& turn, const Piece& piece) {
    const NamePassage& passage = piece.passage;
    // The limits are applied to the turn before the piece joins: 11 pieces become 12, and the + 1
    // is the joining space.
    return passage.startMs >= turn.startMs() && passage.startMs - turn.endMs() <= 2'500 &&
           passage.endMs - turn.startMs() <= 60'000 && turn.pieces().size() <= 11 &&
           turn.textLength() + JSText::length(passage.text) + 1 <= 4'000;
}

std::optional<NamePassage> knownAddressAnchor(const Turn& turn, const Cue& cue) {
    std::int64_t start = 0;
    for (const Piece& piece : turn.pieces()) {
        const std::int64_t length = JSText::length(piece.passage.text);
        const std::int64_t d = cue.offset - start;
        if (d >= 0 && d < length) {
            // The name must end inside the same known part: with offset 3 in the first piece and a
            // three-unit name, e is 6, so a range of 0 to 5 is passed over.
            const std::int64_t e = d + JSText::length(cue.name);
            for (const NamePassage& known : piece.known) {
                const bool startsBefore = !known.textRange || d >= known.textRange->start;
                const std::int64_t end = known.textRange ? known.textRange->end : length;
                if (startsBefore && end >= e) return known;
            }
            return std::nullopt;
        }
        start += length + 1;
    }
    return std::nullopt;
}

std::optional<NamePassage> responseAnchor(const Turn& turn) {
    const JSRegExp& letterOrDigit = cuePatterns().letterOrDigit;
    for (const Piece& piece : turn.pieces()) {
        for (const NamePassage& known : piece.known) {
            if (known.speakerId == turn.speakerId() && letterOrDigit.test(known.text)) return known;
        }
    }
    return std::nullopt;
}

const NamePassage& anchorAt(const Turn& turn, std::int64_t offset) {
    std::int64_t start = 0;
    for (const Piece& piece : turn.pieces()) {
        const std::int64_t length = JSText::length(piece.passage.text);
        // Offset 6 after a six-unit first passage fails 6 < 6 and falls to the next one.
        if (offset < start + length) return piece.passage;
        start += length + 1;
    }
    return turn.pieces().back().passage;
}

}  // namespace orvane::SpeakerNameSuggestions
