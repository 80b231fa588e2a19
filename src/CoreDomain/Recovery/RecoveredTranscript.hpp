#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "CoreDomain/Ports/CoreFileMetadata.hpp"
#include "CoreDomain/Recovery/RecoveryKeepAside.hpp"
#include "CoreJS/JSValue.hpp"

namespace orvane {

class RecoveryFolder;

// The live transcript of a recording left open and its record of final
// lines (LiveTranscriptLines), each read once, and the text either settles
// into. A transcript is the meeting's only where the library's own check
// takes it, as the settling would leave it (its "recording" said
// "incomplete"), and for this meeting; anything else at its name is not.
class RecoveredTranscript {
public:
    static constexpr std::string_view name = "transcript.json";
    // The sentence an interrupted stop leaves in the live transcript.
    static constexpr std::string_view transcriptMessage =
        "Recording ended before transcription could finish. The available transcript has been kept.";
    // What a transcript rebuilt from the record of final lines says after
    // `transcriptMessage`, where no transcript that reads was left.
    static constexpr std::string_view rebuiltTranscriptNote =
        "This transcript was rebuilt from the lines shown during the recording.";

    // Where a transcript that could not be read is kept beside the rebuilt one.
    static constexpr std::string_view unreadableTranscriptName = "transcript.unreadable.json";
    // The names tried in turn for it: `unreadableTranscriptName` first, then
    // "transcript.unreadable.<number>.json" from 2 up to this.
    static constexpr int keptAsideNames = 100;
    // The `number`th of them, from 1.
    static std::string keptAsideName(int number);
    // Whether `name` is one of them: a file of the folder the transcript does
    // not read, kept for its bytes alone.
    static bool isKeptAsideName(std::string_view name) noexcept;

    enum class State {
        missing,
        // No regular file: never opened or followed; only its name is moved.
        other,
        // A regular file that is not the meeting's transcript: torn, not
        // JSON, too large, of another shape, or one the library refuses.
        unreadable,
        readable,
    };
    // How the settled transcript's status and message are made.
    enum class Settling {
        // Still "recording": "incomplete", saying why.
        recording,
        // Made from the record: "incomplete", saying why and that it was rebuilt.
        rebuilt,
        // Already final: its status and message kept, the notes added.
        incomplete,
        completed,
    };
    // A settled transcript's text, and whether it holds every line of the record.
    struct Settled {
        std::string text;
        bool holdsRecord = false;
    };

    // Throws where a read fails for a reason that may pass; a record that
    // cannot be read otherwise is there but holds nothing, and stays.
    static RecoveredTranscript read(const RecoveryFolder& folder, std::string_view meetingId);
    // Whether the library's check would take `document` as the transcript of `meetingId`.
    static bool acceptable(const JSValue& document, std::string_view meetingId);

    State state() const { return state_; }
    // What was judged at the name: the file read, or the entry looked at.
    const std::optional<CoreFileMetadata>& look() const { return look_; }
    // What was judged at the name, for the keep-aside: the look, with the
    // bytes read where it is a file that is not the meeting's transcript.
    // Only where something is there.
    RecoveryKeepAside::Judged judged() const { return {*look_, unreadBytes_}; }
    // Readable only.
    const JSObject& document() const { return *document_.object(); }
    // The transcript's status, where it is readable.
    bool says(std::string_view status) const;
    // Whether a record of final lines is beside it.
    bool hasRecord() const { return recordLook_.has_value(); }
    // The record as it was read, or the entry looked at where it was not.
    const std::optional<CoreFileMetadata>& recordLook() const { return recordLook_; }
    // The record's look with the bytes read of it, where it is there.
    RecoveryKeepAside::Judged recordRead() const {
        return {*recordLook_, recordRead_ ? std::optional(record_) : std::nullopt};
    }
    // Whether the record holds a final line.
    bool recordHasLines() const;
    // Whether the transcript that reads holds a line, or else the record does.
    bool holdsLines() const;
    // Whether the transcript in place holds every line of the record, by
    // source and id with its text; true where there is no record, false
    // where a whole line of it is no final line the transcript could hold.
    bool holdsRecord() const;
    // The transcript as the settling leaves it, with the record's lines it
    // lacks and each of `notes` its message lacks; nothing where a final one
    // would not change. Readable only.
    std::optional<Settled> settled(Settling how, std::span<const std::string_view> notes) const;
    // The record's lines as the transcript of `meetingId` started at `startedAt`.
    Settled rebuilt(std::string_view meetingId, const std::string& startedAt,
                    std::span<const std::string_view> notes) const;
    // Not the meeting's transcript, and either no JSON at all or one that
    // still says "recording": what a stop cut short leaves.
    bool leftOpen() const { return leftOpen_; }
    // Its "startedAt", where it is readable and gives one.
    std::optional<std::int64_t> startedAtMs() const;
    // The latest end of a line it or the record holds, from the recording's start.
    double latestLineEndMs() const;

private:
    std::optional<Settled> settledFrom(const JSObject& object, Settling how,
                                       std::span<const std::string_view> notes) const;
    bool holds(const JSValue::Array& segments) const;

    State state_ = State::missing;
    std::optional<CoreFileMetadata> look_;
    JSValue document_;
    // What was read of an unreadable one.
    std::optional<std::string> unreadBytes_;
    bool leftOpen_ = false;
    std::string meetingId_;
    std::optional<CoreFileMetadata> recordLook_;
    bool recordRead_ = false;
    std::string record_;
    // Its final lines, each as the merge reads it.
    std::vector<JSValue> recordLines_;
    // Every line of it is one of `recordLines_`, and all of it was read:
    // nothing that no transcript can hold, which keeps the record.
    bool recordWhole_ = true;
};

}  // namespace orvane
