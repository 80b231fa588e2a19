#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CoreDomain/SpeakerAttribution/NamePassage.hpp"
#include "CoreDomain/SpeakerAttribution/SpeakerNamePiece.hpp"
#include "CoreDomain/SpeakerAttribution/SpeakerNameSuggestions.hpp"

namespace orvane::SpeakerNameSuggestions {

// One stretch of speech for naming: 1 to 12 pieces in time order. Turns are
// told apart by identity (the same object), never by their contents, so they
// are held through TurnRef and compared by address.
class Turn {
public:
    // Throws std::invalid_argument for an empty list.
    explicit Turn(std::vector<Piece> pieces);

    const std::vector<Piece>& pieces() const { return pieces_; }
    // The one speaker the pieces name (pieces without one aside), else absent.
    const std::optional<std::string>& speakerId() const { return speakerId_; }
    double startMs() const { return startMs_; }  // of the first piece
    double endMs() const { return endMs_; }      // the latest end of any piece
    const std::string& source() const { return pieces_.front().passage.source; }
    // The passage texts joined with one space, and its UTF-16 length.
    const std::string& text() const { return text_; }
    std::int64_t textLength() const { return textLength_; }

private:
    std::vector<Piece> pieces_;
    std::optional<std::string> speakerId_;
    double startMs_ = 0;
    double endMs_ = 0;
    std::string text_;
    std::int64_t textLength_ = 0;
};

using TurnRef = std::shared_ptr<const Turn>;

// Whether the piece may extend the turn: it starts no earlier and at most
// 2.5 s after the turn ends, the extended turn spans at most 60 s, holds at
// most 12 pieces and 4,000 UTF-16 units of text.
bool withinEvidenceBounds(const Turn& turn, const Piece& piece);

// The known part in which the cue's name is said; nothing when the name is
// not inside one known part.
std::optional<NamePassage> knownAddressAnchor(const Turn& turn, const Cue& cue);
// The first known part of the turn's own speaker that holds a letter or digit.
std::optional<NamePassage> responseAnchor(const Turn& turn);
// The whole passage at a UTF-16 offset of the turn's text; the joining space
// belongs to the next passage, and past the end the last passage answers.
const NamePassage& anchorAt(const Turn& turn, std::int64_t offset);

}  // namespace orvane::SpeakerNameSuggestions
