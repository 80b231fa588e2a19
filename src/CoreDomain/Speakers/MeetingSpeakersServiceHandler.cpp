#include "CoreDomain/Speakers/MeetingSpeakersServiceHandler.hpp"

#include <exception>
#include <utility>

#include "CoreDomain/Log/CoreBoundaryLog.hpp"
#include "CoreDomain/Log/CoreLog.hpp"
#include "CoreDomain/Library/MeetingLibraryError.hpp"
#include "CoreDomain/Speakers/MeetingSpeakersError.hpp"
#include "CoreDomain/Speakers/MeetingSpeakersJob.hpp"
#include "CoreJS/JSTruthy.hpp"
#include "CoreProtocol/Generated/Speakers.hpp"
#include "CoreProtocol/JSONValue.hpp"

namespace orvane {

namespace {}  // namespace

std::shared_ptr<MeetingSpeakersServiceHandler> MeetingSpeakersServiceHandler::make(
    std::shared_ptr<SpeakersHandler> speakers, std::shared_ptr<MeetingLibraryHandler> library,
    std::shared_ptr<TranscriptRevisionsHandler> revisions, std::shared_ptr<PlaybackHandler> playback,
    CleanupChoice cleanup, std::shared_ptr<SpeakersCompositionPort> composition, std::shared_ptr<AudioWork> work,
    CoreOutput& output, std::function<std::int64_t()> nowMs, SpeakerPanelJobs::Waits waits) {
    auto panel = SpeakerPanelJobs::make(speakers, std::move(work), waits);
    auto handler = std::make_shared<MeetingSpeakersServiceHandler>(
        speakers, std::move(library), std::move(revisions), std::move(playback), std::move(cleanup),
        std::move(composition), output, std::move(nowMs), std::move(panel));
    std::weak_ptr<MeetingSpeakersServiceHandler> weak = handler;
    speakers->setPublished([weak](const std::string& root, const std::string& meetingId, const JSValue& attempt) {
        const auto held = weak.lock();
        if (!held) return;
        MeetingSpeakersService::Change change;
        change.meetingId = meetingId;
        const JSValue* sha = attempt["transcriptSha256"];
        change.transcriptSha256 = sha != nullptr && sha->string() != nullptr ? *sha->string() : std::string();
        change.transcriptRevisionId =
            (JSText::isTruthy(attempt["transcriptRevisionId"]) ? JSValue::stringCopy(attempt["transcriptRevisionId"])
                                                               : std::nullopt);
        held->publish(root, change);
    });
    return handler;
}

MeetingSpeakersServiceHandler::MeetingSpeakersServiceHandler(
    std::shared_ptr<SpeakersHandler> speakers, std::shared_ptr<MeetingLibraryHandler> library,
    std::shared_ptr<TranscriptRevisionsHandler> revisions, std::shared_ptr<PlaybackHandler> playback,
    CleanupChoice cleanup, std::shared_ptr<SpeakersCompositionPort> composition, CoreOutput& output,
    std::function<std::int64_t()> nowMs, std::shared_ptr<SpeakerPanelJobs> panel)
    : speakers_(std::move(speakers)),
      library_(std::move(library)),
      revisions_(std::move(revisions)),
      playback_(std::move(playback)),
      cleanup_(std::move(cleanup)),
      composition_(std::move(composition)),
      output_(output),
      nowMs_(std::move(nowMs)),
      panel_(std::move(panel)),
      calls_(std::make_shared<CallThreads>("orvane.speakers.service", callStackBytes)) {}

// Unbounded: the calls use this handler, which only a test frees; the process never does.
MeetingSpeakersServiceHandler::~MeetingSpeakersServiceHandler() { calls_->joinAll(); }

CoreMethod MeetingSpeakersServiceHandler::method(std::string name, Body body) {
    return CoreMethod::ordered(std::move(name), [this, body = std::move(body)](JSValue params,
                                                                               std::shared_ptr<CoreReply> reply) {
        try {
            calls_->start([this, body, params = std::move(params), reply] {
                reply->answer([&] {
                    const auto refused = [] {
                        return MeetingSpeakersError(MeetingSpeakersService::invalidRequestMessage);
                    };
                    if (params.object() == nullptr) throw refused();
                    const JSONValue wire = JSONValue::from(params);
                    if (!schemas_.accepts(wire, "SpeakersServiceRequest")) throw refused();
                    const SpeakersServiceRequest request = SpeakersServiceRequest::decode(wire);
                    if (request.root.empty() || request.root.front() != '/') throw refused();
                    try {
                        // The service request goes on in its own order.
                        return CoreMethodResult(body(request.root, params, params.memberOrNull("request")));
                    } catch (const MeetingSpeakersError&) {
                        throw;
                    } catch (...) {
                        CoreBoundaryLog::caught("speakers_service_call_failed", "answering a speakers service request");
                        throw MeetingSpeakersError(MeetingSpeakersJob::couldNotFinishMessage);
                    }
                });
            });
        } catch (...) {
            reply->fail(std::current_exception());
        }
    });
}

std::shared_ptr<MeetingAudioStore> MeetingSpeakersServiceHandler::audioOf(const JSValue& params) {
    return playback_->store(params);
}

std::vector<CoreMethod> MeetingSpeakersServiceHandler::methods() {
    const auto state = [](JSValue value) { return JSValue::obj({{"state", std::move(value)}}); };
    std::vector<CoreMethod> methods;
    methods.push_back(
        method("speakers.state", [this, state](const std::string& root, const JSValue& params, const JSValue& request) {
            auto audio = audioOf(params);
            const auto speakers = service(root, std::move(audio));
            const auto [meetingId, revisionId] = MeetingSpeakersService::sourceRequest(request);
            return state(speakers.state(meetingId, revisionId));
        }));
    methods.push_back(method("speakers.update",
                             [this, state](const std::string& root, const JSValue& params, const JSValue& request) {
                                 auto audio = audioOf(params);
                                 return state(service(root, std::move(audio)).update(request));
                             }));
    methods.push_back(method("speakers.assign",
                             [this, state](const std::string& root, const JSValue& params, const JSValue& request) {
                                 auto audio = audioOf(params);
                                 return state(service(root, std::move(audio)).assign(request));
                             }));
    methods.push_back(
        method("speakers.job.start", [this](const std::string& root, const JSValue& params, const JSValue& request) {
            return panel_->start(
                request, root, [this, &params] { return audioOf(params); },
                [this, &root](const std::string& meetingId) -> std::optional<MeetingAudioCleanupChoice> {
                    if (!cleanup_) return MeetingAudioCleanupChoice{};
                    return cleanup_(root, meetingId).value_or(MeetingAudioCleanupChoice{});
                });
        }));
    methods.push_back(
        method("speakers.job.finish", [this, state](const std::string&, const JSValue& params, const JSValue& request) {
            const auto job = panel_->finish(request);
            JSObject source{{"meetingId", JSValue(job->meetingId)}};
            if (job->transcriptRevisionId) source.set("transcriptRevisionId", JSValue(*job->transcriptRevisionId));
            auto audio = audioOf(params);
            const auto speakers = service(job->root, std::move(audio));
            const auto [meetingId, revisionId] = MeetingSpeakersService::sourceRequest(JSValue(std::move(source)));
            return state(speakers.state(meetingId, revisionId));
        }));
    methods.push_back(method("speakers.job.cancel", [this](const std::string&, const JSValue&, const JSValue& request) {
        panel_->cancel(request);
        return JSValue(JSObject{});
    }));
    return methods;
}

MeetingSpeakersService MeetingSpeakersServiceHandler::service(const std::string& root,
                                                              std::shared_ptr<MeetingAudioStore> audio) {
    const auto libraryStore = library_->store(root);
    const auto revisionStore = revisions_->store(root);
    const auto speakerStore = speakers_->store(root);
    std::weak_ptr<MeetingSpeakersServiceHandler> weak = weak_from_this();
    MeetingSpeakersService::Sources sources;
    sources.record = [speakers = speakers_, root](const std::string& meetingId) {
        return speakers->record(root, meetingId);
    };
    sources.store = speakerStore;
    sources.detail = [libraryStore](const std::string& meetingId, const std::optional<std::string>& revisionId) {
        try {
            return JSValue(libraryStore->read(meetingId, revisionId ? "revision" : "original", revisionId).detail);
        } catch (...) {
            throw MeetingLibraryError::storage(std::current_exception());
        }
    };
    sources.revision = [revisionStore](const std::string& meetingId, const std::string& revisionId) {
        return revisionStore->get(meetingId, revisionId);
    };
    sources.inspectAudio = [audio, cleanup = cleanup_, root](const std::string& meetingId) {
        std::optional<MeetingAudioCleanupChoice> choice;
        if (cleanup) choice = cleanup(root, meetingId);
        return audio->inspect(meetingId, nullptr, choice);
    };
    sources.publish = [weak, root](const MeetingSpeakersService::Change& change) {
        if (const auto held = weak.lock()) held->publish(root, change);
    };
    sources.nowMs = nowMs_;
    sources.echoProjection = [composition = composition_, root](const JSValue& detail, const JSValue::Array& attempts,
                                                                const MeetingSpeakersService::Inspect& inspect,
                                                                const MeetingSpeakersService::MatchesAudio& matches) {
        return composition->echoProjection(root, detail, attempts, inspect, matches);
    };
    sources.sameAudioInput = MeetingSpeakersJob::sameAudioInput;
    return MeetingSpeakersService(std::move(sources));
}

void MeetingSpeakersServiceHandler::publish(const std::string& root, const MeetingSpeakersService::Change& change) {
    try {
        std::string sha = change.transcriptSha256;
        std::optional<std::string> revisionId = change.transcriptRevisionId;
        if (change.speakerLabelAttemptId) {
            const auto detail = composition_->currentDetail(root, change.meetingId);
            if (!detail) return;
            if (JSText::isTruthy((*detail)["currentTranscriptUnavailable"]) ||
                JSText::isTruthy((*detail)["transcriptSnapshotUnavailable"])) {
                return;
            }
            const JSValue* published = (*detail)["transcriptSha256"];
            if (published == nullptr || published->string() == nullptr || published->string()->empty()) return;
            const JSValue* enrichment = (*detail)["transcriptEnrichment"];
            const JSValue* speakers = enrichment != nullptr ? (*enrichment)["speakers"] : nullptr;
            if (!MeetingSpeakersService::dependsOnAttempt(speakers, *change.speakerLabelAttemptId)) return;
            sha = *published->string();
            revisionId = (JSText::isTruthy((*detail)["transcriptRevisionId"])
                              ? JSValue::stringCopy((*detail)["transcriptRevisionId"])
                              : std::nullopt);
        }
        if (!composition_->refreshCurrentTranscript(root, change.meetingId, sha, revisionId)) return;
        try {
            output_.send(CoreNotification{
                "library.transcriptPublished",
                JSONValue(JSONValue::Object{{"root", JSONValue(root)}, {"meetingId", JSONValue(change.meetingId)}})});
        } catch (...) {
        }
    } catch (...) {
        CoreLog::log("speakers_publication_failed", "warning");
    }
}

void MeetingSpeakersServiceHandler::shutdown() { panel_->close(); }

}  // namespace orvane
