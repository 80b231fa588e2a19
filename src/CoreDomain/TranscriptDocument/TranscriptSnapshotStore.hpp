#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "CoreDomain/Ports/CoreFileSystem.hpp"
#include "CoreDomain/TranscriptDocument/TranscriptDocumentBuilder.hpp"
#include "CoreDomain/TranscriptDocument/TranscriptSnapshotError.hpp"
#include "CoreJS/JSValue.hpp"

namespace orvane {

// Transcript snapshots: content-addressed, immutable files
// "<canonical root>/<meetingId>/transcript-snapshots/<sha>.json" holding one
// projected document with the compacted enrichment it was made from. Every
// load proves the bytes against their name, the snapshot against the detail
// it is read for, and the document against a fresh projection. No mutable
// state and no lock: two saves of one content meet at the hard link.
// Snapshot failures are TranscriptSnapshotError; file-system, JSON and
// document errors pass through unchanged.
class TranscriptSnapshotStore {
public:
    static constexpr std::int64_t maximumBytes = 67'108'864;

    // `root` is the recordings folder, taken as given; the port must outlive the store.
    TranscriptSnapshotStore(std::string root, const CoreDirectoryFileSystem& fileSystem);

    const std::string& root() const noexcept { return root_; }

    // Freezes the document of `detail` projected with the compacted
    // `enrichment` and returns the verified view of what was written.
    JSObject save(const JSObject& detail, const JSValue& enrichment) const;
    // The verified view of snapshot `id` of the detail's meeting: the detail
    // with "transcriptSnapshotId", "transcriptDocument" and
    // "transcriptEnrichment" set.
    JSObject load(const JSObject& detail, const std::string& id) const;
    // The same without copying the detail; when it throws, `detail` is left
    // as it was given.
    JSObject load(JSObject&& detail, const std::string& id) const;
    // Removes what killed writers left in the meeting's snapshot folder, once
    // per folder and process, as a load or save would; a meeting without the
    // folder has nothing to clear. Never fails.
    void sweep(const std::string& meetingId) const noexcept;

    // 64 lower-case hexadecimal digits.
    static std::string sha256(std::span<const std::uint8_t> bytes);

    // The reduction of an enrichment to what a frozen snapshot needs to
    // reproduce its document: the selected attempts, the attempts they
    // depend on, and the overrides, labels and corrections that still apply.
    // {"speakers"?, "chapters"?, "topics"?, "issues"?} of the enrichment,
    // each state compacted, the issues reduced to the three kind names.
    static JSValue compact(const JSValue& enrichment);
    static JSValue compactSpeakers(const JSValue& state);
    static JSValue compactChapters(const JSValue& state);
    static JSValue compactTopics(const JSValue& state);
    // The kept attempt a suggestion names; null without a suggestion.
    static JSValue selectedAttempt(const JSValue::Array& attempts, const JSValue* suggestion);
    // Both truthy and made for the same transcript revision and digest.
    static bool sameSource(const JSValue* a, const JSValue* b);

    // The enrichment with its compact speaker state's annotations and speaker
    // entries rebuilt from the stored document's speaker section, so that a
    // projection reproduces what the document shows.
    static JSValue frozenSpeakerProjection(const JSObject& detail, const JSValue& document,
                                           const std::optional<JSValue>& enrichment);
    // The attribution policy and producer the stored document was made with.
    static TranscriptDocumentBuilder::Policy savedSpeakerPolicy(const JSValue& document);

private:
    // The verified snapshot folder of a meeting, made first when `create`.
    std::string directory(const std::string& meetingId, bool create) const;

    std::string root_;
    const CoreDirectoryFileSystem& fileSystem_;
};

}  // namespace orvane
