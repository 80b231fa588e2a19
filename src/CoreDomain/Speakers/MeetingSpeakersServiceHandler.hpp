#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "CoreDomain/Server/CoreDomainHandler.hpp"
#include "CoreDomain/Server/CoreOutput.hpp"
#include "CoreDomain/Library/MeetingLibraryHandler.hpp"
#include "CoreDomain/Playback/PlaybackHandler.hpp"
#include "CoreDomain/Speakers/MeetingSpeakersService.hpp"
#include "CoreDomain/Speakers/SpeakerPanelJobs.hpp"
#include "CoreDomain/Speakers/SpeakersCompositionPort.hpp"
#include "CoreDomain/Speakers/SpeakersHandler.hpp"
#include "CoreDomain/Transcripts/TranscriptRevisionsHandler.hpp"
#include "CoreDomain/Work/AudioWork.hpp"
#include "CoreDomain/Work/CallThreads.hpp"
#include "CoreProtocol/WireSchemaValidator.hpp"

namespace orvane {

// The "speakers_service" methods: the speaker state of a transcript, label
// edits and passage corrections, and the panel's speaker jobs, each call on a
// new "orvane.speakers.service" thread. It keeps no services: each call builds
// one over the other handlers' per-root stores. After a speaker change it
// republishes the meeting's current transcript and announces it. Must be
// owned by a shared pointer: the speakers handler's callback holds it weakly.
class MeetingSpeakersServiceHandler final : public CoreDomainHandler,
                                            public std::enable_shared_from_this<MeetingSpeakersServiceHandler> {
public:
    static constexpr std::size_t callStackBytes = 4'194'304;
    // The audio cleanup choice of a meeting's newest audio, when there is one.
    using CleanupChoice =
        std::function<std::optional<MeetingAudioCleanupChoice>(const std::string& root, const std::string& meetingId)>;

    // Makes the panel and installs the speakers handler's `published`
    // callback. Throws what the wire schema validator's construction throws.
    static std::shared_ptr<MeetingSpeakersServiceHandler> make(
        std::shared_ptr<SpeakersHandler> speakers, std::shared_ptr<MeetingLibraryHandler> library,
        std::shared_ptr<TranscriptRevisionsHandler> revisions, std::shared_ptr<PlaybackHandler> playback,
        CleanupChoice cleanup, std::shared_ptr<SpeakersCompositionPort> composition, std::shared_ptr<AudioWork> work,
        CoreOutput& output, std::function<std::int64_t()> nowMs,
        SpeakerPanelJobs::Waits waits = SpeakerPanelJobs::Waits());

    MeetingSpeakersServiceHandler(std::shared_ptr<SpeakersHandler> speakers,
                                  std::shared_ptr<MeetingLibraryHandler> library,
                                  std::shared_ptr<TranscriptRevisionsHandler> revisions,
                                  std::shared_ptr<PlaybackHandler> playback, CleanupChoice cleanup,
                                  std::shared_ptr<SpeakersCompositionPort> composition, CoreOutput& output,
                                  std::function<std::int64_t()> nowMs, std::shared_ptr<SpeakerPanelJobs> panel);
    ~MeetingSpeakersServiceHandler() override;

    std::string domain() const override { return "speakers_service"; }
    std::vector<CoreMethod> methods() override;
    // Closes the panel: its running job is cancelled, awaited and ended.
    void shutdown() override;

    // The speaker service of an absolute library root over the given audio.
    MeetingSpeakersService service(const std::string& root, std::shared_ptr<MeetingAudioStore> audio);
    // Republishes the current transcript after a change; never throws.
    void publish(const std::string& root, const MeetingSpeakersService::Change& change);
    const std::shared_ptr<SpeakerPanelJobs>& panel() const noexcept { return panel_; }

private:
    using Body = std::function<JSValue(const std::string& root, const JSValue& params, const JSValue& request)>;
    CoreMethod method(std::string name, Body body);
    std::shared_ptr<MeetingAudioStore> audioOf(const JSValue& params);

    const std::shared_ptr<SpeakersHandler> speakers_;
    const std::shared_ptr<MeetingLibraryHandler> library_;
    const std::shared_ptr<TranscriptRevisionsHandler> revisions_;
    const std::shared_ptr<PlaybackHandler> playback_;
    const CleanupChoice cleanup_;
    const std::shared_ptr<SpeakersCompositionPort> composition_;
    CoreOutput& output_;
    const WireSchemaValidator schemas_;
    const std::function<std::int64_t()> nowMs_;
    const std::shared_ptr<SpeakerPanelJobs> panel_;
    std::shared_ptr<CallThreads> calls_;
};

}  // namespace orvane
