#include "CoreDomain/TranscriptComposition/TranscriptCompositionHandler.hpp"

#include <chrono>
#include <system_error>

#include "CoreDomain/Errors/CoreBusy.hpp"
#include "CoreDomain/Library/MeetingLibraryError.hpp"
#include "CoreDomain/Playback/MeetingAudioStore.hpp"
#include "CoreDomain/Threads/CoreForeground.hpp"
#include "CoreDomain/Work/WorkThread.hpp"
#include "CoreJS/MutexLock.hpp"
#include "CoreProtocol/Generated/Library.hpp"
#include "CoreProtocol/JSONValue.hpp"

namespace orvane {

namespace {

// {"detail": detail}, the detail moved in: an initializer list would copy it.
JSValue detailAnswer(JSObject detail) {
    JSObject answer;
    answer.set("detail", JSValue(std::move(detail)));
    return JSValue(std::move(answer));
}

// Runs a library step; its failures reach the caller through the storage mapping.
template <typename Step>
auto stored(Step&& step) -> decltype(step()) {
    try {
        return step();
    } catch (...) {
        throw MeetingLibraryError::storage(std::current_exception());
    }
}

}  // namespace

TranscriptCompositionHandler::TranscriptCompositionHandler(std::shared_ptr<const CoreMediaFileSystem> fileSystem,
                                                           std::shared_ptr<MeetingLibraryHandler> library,
                                                           std::shared_ptr<TranscriptRevisionsHandler> revisions,
                                                           std::shared_ptr<SpeakersHandler> speakers,
                                                           std::shared_ptr<MeetingAnalysisRecordsHandler> analysis,
                                                           Clock now, TranscriptComposition::BriefPassage briefPassage,
                                                           Republished republished)
    : fileSystem_(std::move(fileSystem)),
      library_(std::move(library)),
      revisions_(std::move(revisions)),
      speakers_(std::move(speakers)),
      analysis_(std::move(analysis)),
      now_(std::move(now)),
      briefPassage_(std::move(briefPassage)),
      republished_(std::move(republished)) {}

TranscriptCompositionHandler::~TranscriptCompositionHandler() {
    std::optional<Warming> current;
    std::vector<Warming> stopped;
    {
        MutexLock guard(warmLock_);
        current = std::exchange(warming_, std::nullopt);
        stopped = std::exchange(stopped_, {});
    }
    if (current) stopped.push_back(std::move(*current));
    // Every reading uses this handler: each ends before it goes.
    for (Warming& warming : stopped) warming.state->stop = true;
    CoreForeground::ring();
    for (Warming& warming : stopped) warming.thread.join();
}

void TranscriptCompositionHandler::libraryOpened(const std::string& root) noexcept {
    stopWarming();
    {
        MutexLock guard(warmLock_);
        // A reading stopped by this library's close may end after the new
        // one has read ahead: it no longer lets go of what is kept.
        for (Warming& stopped : stopped_) {
            if (stopped.root == root) stopped.state->closed = false;
        }
    }
    try {
        auto state = std::make_shared<Warming::State>();
        // A search accepted from now on reads for itself what is left.
        const std::uint64_t searches = search_.load();
        // The core's first open, as the app starts, is not stood aside for:
        // what it reads meanwhile, a search sent as that open answers finds
        // kept. A later open, of this library or another, is.
        std::shared_ptr<const std::atomic<bool>> starter;
        if (!opened_.exchange(true)) starter = CoreForeground::current();
        Warming started{
            root, state,
            WorkThread::start("orvane.library.search.warm", searchStackBytes, [this, root, state, searches, starter] {
                try {
                    WorkThread::lowerPriority();
                    const std::function<bool()> cancelled = [this, &state, searches] {
                        return state->stop.load() || search_.load() != searches;
                    };
                    // The composition's stores are made here, not on the open
                    // that called: it waits for none of this.
                    if (CoreForeground::waitIdle(cancelled, starter.get())) {
                        const std::shared_ptr<TranscriptComposition> opened = composition(root);
                        opened->warmSearch(cancelled, starter.get());
                        // What the meetings read when the close came kept,
                        // unless the library opened again: its cache is then
                        // the open library's, and its new reading's.
                        if (state->closed) {
                            MutexLock guard(warmLock_);
                            if (state->closed) opened->searched().clear();
                        }
                    }
                } catch (...) {
                    // No composition, or the next search reads what is not kept.
                }
                state->done = true;
            })};
        MutexLock guard(warmLock_);
        warming_ = std::move(started);
    } catch (...) {
        // No thread: the first search reads it all, as without this.
    }
}

void TranscriptCompositionHandler::libraryClosed(const std::string& root) noexcept {
    std::optional<Warming> stopping;
    {
        MutexLock guard(warmLock_);
        if (warming_ && warming_->root == root) {
            warming_->state->closed = true;
            stopping = std::exchange(warming_, std::nullopt);
        }
        // Those stopped before, whose library opened again since, are closed as well.
        for (Warming& stopped : stopped_) {
            if (stopped.root == root) stopped.state->closed = true;
        }
    }
    letGo(stopping);
    try {
        std::shared_ptr<TranscriptComposition> closed;
        {
            MutexLock guard(lock_);
            closed = compositions_.find(root);
        }
        if (closed) closed->searched().clear();
    } catch (...) {
    }
}

void TranscriptCompositionHandler::stopWarming() noexcept {
    std::optional<Warming> stopping;
    {
        MutexLock guard(warmLock_);
        stopping = std::exchange(warming_, std::nullopt);
    }
    letGo(stopping);
}

void TranscriptCompositionHandler::letGo(std::optional<Warming>& warming) noexcept {
    std::vector<Warming> ended;
    try {
        MutexLock guard(warmLock_);
        if (warming) {
            warming->state->stop = true;
            stopped_.push_back(std::move(*warming));
            warming.reset();
        }
        for (auto at = stopped_.begin(); at != stopped_.end();) {
            if (at->state->done) {
                ended.push_back(std::move(*at));
                at = stopped_.erase(at);
            } else {
                ++at;
            }
        }
        // Opens in a quick row leave no more than a few behind: the oldest,
        // told to stop the longest ago, is waited for instead.
        while (stopped_.size() > maximumStopped) {
            ended.push_back(std::move(stopped_.front()));
            stopped_.erase(stopped_.begin());
        }
    } catch (...) {
        // No room to keep it: it is waited for here instead.
        if (warming) {
            warming->state->stop = true;
            CoreForeground::ring();
            warming->thread.join();
            warming.reset();
        }
    }
    // A reading that stands aside sees its stop at once.
    CoreForeground::ring();
    // These have ended, or end at their next meeting.
    for (Warming& warming : ended) warming.thread.join();
}

std::int64_t TranscriptCompositionHandler::wallClock() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::shared_ptr<TranscriptComposition> TranscriptCompositionHandler::composition(const std::string& root) {
    if (root.empty() || root.front() != '/')
        throw MeetingLibraryError("The meeting library directory must be absolute.");
    {
        MutexLock guard(lock_);
        if (auto found = compositions_.find(root)) return found;
    }
    // Stores are obtained outside the lock; two threads may build one root's
    // composition at once and the first insert wins.
    auto made = stored([&] {
        auto library = library_->store(root);
        auto revisions = revisions_->store(root);
        auto speakers = speakers_->store(root);
        auto chapters = analysis_->store<MeetingChaptersRecords>(root);
        auto topics = analysis_->store<MeetingTopicsRecords>(root);
        return std::make_shared<TranscriptComposition>(
            root, *fileSystem_, std::move(library), std::move(revisions), std::move(speakers), std::move(chapters),
            std::move(topics), [this, root](const std::string& meetingId) { return inspectAudio(root, meetingId); },
            now_, briefPassage_,
            [republished = republished_, root](const std::string& meetingId) {
                if (republished) republished(root, meetingId);
            });
    });
    MutexLock guard(lock_);
    return compositions_.keep(root, std::move(made));
}

JSValue TranscriptCompositionHandler::inspectAudio(const std::string& root, const std::string& meetingId) const {
    MeetingAudioStore audio(root, *fileSystem_);
    const JSValue original("original");
    return audio.inspect(meetingId, &original, std::nullopt, [] { return false; });
}

JSONValue TranscriptCompositionHandler::accepted(const JSValue& params, const std::string& definition) const {
    if (!params.object()) throw MeetingLibraryError::invalidRequest();
    JSONValue wire = JSONValue::from(params);
    if (!schemas_.accepts(wire, definition)) throw MeetingLibraryError::invalidRequest();
    return wire;
}

std::pair<JSObject, std::shared_ptr<TranscriptComposition>> TranscriptCompositionHandler::accept(
    const JSValue& params, const std::string& definition) {
    accepted(params, definition);
    const JSValue* root = (*params.object()).get("root");
    if (!root || !root->string()) throw MeetingLibraryError::invalidRequest();
    return {*params.object(), composition(*root->string())};
}

CoreMethod TranscriptCompositionHandler::ordered(std::string name, std::string definition, Work work) {
    return CoreMethod::ordered(std::move(name), [this, definition = std::move(definition), work = std::move(work)](
                                                    JSValue params, std::shared_ptr<CoreReply> reply) {
        try {
            worker_.async([this, definition, work, params = std::move(params), reply] {
                reply->answer([&] {
                    auto [object, composition] = accept(params, definition);
                    return CoreMethodResult(work(object, *composition));
                });
            });
        } catch (...) {
            reply->fail(std::current_exception());
        }
    });
}

template <class Request>
CoreMethod TranscriptCompositionHandler::ordered(std::string name, std::string definition, RecordWork<Request> work) {
    return CoreMethod::ordered(std::move(name), [this, definition = std::move(definition), work = std::move(work)](
                                                    JSValue params, std::shared_ptr<CoreReply> reply) {
        try {
            worker_.async([this, definition, work, params = std::move(params), reply] {
                reply->answer([&] {
                    const Request request = Request::decode(accepted(params, definition));
                    const std::shared_ptr<TranscriptComposition> target = composition(request.root);
                    return CoreMethodResult(work(request, *params.object(), *target));
                });
            });
        } catch (...) {
            reply->fail(std::current_exception());
        }
    });
}

JSValue TranscriptCompositionHandler::published(const TranscriptComposition::Published& publication) {
    return JSValue(JSObject{{"detail", JSValue(publication.detail)}, {"published", JSValue(publication.published)}});
}

TranscriptComposition::Published TranscriptCompositionHandler::publishPrepared(
    TranscriptComposition& composition, const std::function<MeetingLibraryStore::Prepared()>& prepare,
    const std::optional<std::string>& publishedAt) {
    const MeetingLibraryStore::Prepared prepared = stored(prepare);
    return composition.publish(prepared, publishedAt);
}

JSValue TranscriptCompositionHandler::withSnapshot(const MeetingRead& read, TranscriptComposition& composition) const {
    if (read.transcriptSnapshotId) {
        return detailAnswer(composition.withDocument(read.detail, read.transcriptSnapshotId));
    }
    return JSValue(JSObject{{"detail", JSValue(read.detail)}});
}

std::vector<CoreMethod> TranscriptCompositionHandler::methods() {
    std::vector<CoreMethod> table = {
        ordered("library.get", "LibraryGetRequest",
                [](const JSObject& params, TranscriptComposition& composition) {
                    return detailAnswer(composition.get(params));
                }),
        ordered("library.captureTranscriptSnapshot", "LibraryCaptureRequest",
                [](const JSObject& params, TranscriptComposition& composition) {
                    return detailAnswer(composition.capture(params));
                }),
        ordered<LibraryPublicationRequest>(
            "library.publishCurrentTranscript", "LibraryPublicationRequest",
            [this](const LibraryPublicationRequest& request, const JSObject&, TranscriptComposition& composition) {
                return published(publishPrepared(
                    composition,
                    [&] {
                        return library_->store(composition.root())
                            ->preparePublication(request.meetingId, request.preferredRevisionId.optional());
                    },
                    request.publishedAt.optional()));
            }),
        ordered<LibraryRefreshRequest>(
            "library.refreshCurrentTranscript", "LibraryRefreshRequest",
            [this](const LibraryRefreshRequest& request, const JSObject&, TranscriptComposition& composition) {
                return published(publishPrepared(
                    composition,
                    [&] {
                        return library_->store(composition.root())
                            ->prepareRefresh(request.meetingId, request.transcriptRevisionId.optional(),
                                             request.transcriptSha256);
                    },
                    request.publishedAt.optional()));
            }),
        ordered<LibraryCorrectionRequest>(
            "library.correctTranscript", "LibraryCorrectionRequest",
            [this](const LibraryCorrectionRequest& request, const JSObject& params,
                   TranscriptComposition& composition) {
                // The store runs the whole correction under its own lock:
                // the meeting cannot change between reading its current
                // transcript and registering the publication.
                return published(publishPrepared(
                    composition,
                    [&] {
                        // The corrections go on as they came, members in their order.
                        const JSValue* corrections = params.get("corrections");
                        return library_->store(composition.root())
                            ->correctTranscript(request.meetingId, request.transcriptRevisionId.optional(),
                                                request.transcriptSha256,
                                                corrections ? *corrections : JSValue(nullptr));
                    },
                    request.publishedAt.optional()));
            }),
        ordered<LibraryBeginPreparationRequest>(
            "library.beginPreparation", "LibraryBeginPreparationRequest",
            [this](const LibraryBeginPreparationRequest& request, const JSObject&, TranscriptComposition& composition) {
                const MeetingRead read = stored([&] {
                    return library_->store(composition.root())
                        ->beginPreparation(request.meetingId, request.firstUsableTranscriptAt, request.deadlineAt);
                });
                return withSnapshot(read, composition);
            }),
        ordered<LibraryMeetingRequest>(
            "library.ensureCurrentTranscript", "LibraryMeetingRequest",
            [this](const LibraryMeetingRequest& request, const JSObject&, TranscriptComposition& composition) {
                const MeetingRead read = stored(
                    [&] { return library_->store(composition.root())->ensureCurrentTranscript(request.meetingId); });
                return withSnapshot(read, composition);
            }),
        ordered<LibraryFailPreparationRequest>(
            "library.failPreparation", "LibraryFailPreparationRequest",
            [this](const LibraryFailPreparationRequest& request, const JSObject&, TranscriptComposition& composition) {
                const MeetingRead read = stored([&] {
                    return library_->store(composition.root())
                        ->failPreparation(request.meetingId, rawValue(request.reason));
                });
                return withSnapshot(read, composition);
            }),
    };
    table.push_back(CoreMethod::ordered("library.search", [this](JSValue params, std::shared_ptr<CoreReply> reply) {
        const std::uint64_t number = ++search_;
        // The reading ahead that stands aside ends at once.
        CoreForeground::ring();
        try {
            // Shares the handler: the core may let go of it while a search still reads.
            WorkThread::start("orvane.library.search", searchStackBytes,
                              [self = shared_from_this(), number, params = std::move(params), reply] {
                                  reply->answer([&] {
                                      // A user waits on it: the work nobody waits on stands
                                      // aside meanwhile. Dropped before the reply is written.
                                      const CoreForeground::Call counted;
                                      auto [object, composition] = self->accept(params, "LibrarySearchRequest");
                                      return CoreMethodResult(composition->search(
                                          object, [&self, number] { return self->search_.load() != number; }));
                                  });
                              })
                .detach();
        } catch (const std::system_error&) {
            // No thread to be had: refused for load, as any call the core has no thread for.
            reply->fail(std::make_exception_ptr(CoreBusy()));
        } catch (...) {
            // No answer from a thread: the call fails here instead of never answering.
            reply->fail(std::current_exception());
        }
    }));
    return table;
}

TranscriptPublishing::Publication TranscriptCompositionHandler::publishCurrentTranscript(
    const std::string& root, const std::string& meetingId, const std::optional<std::string>& preferredRevisionId) {
    auto publication = perform(root, [&](TranscriptComposition& composition) {
        return publishPrepared(
            composition,
            [&] { return library_->store(composition.root())->preparePublication(meetingId, preferredRevisionId); },
            std::nullopt);
    });
    return {std::move(publication.detail), publication.published};
}

bool TranscriptCompositionHandler::refreshCurrentTranscript(const std::string& root, const std::string& meetingId,
                                                            const std::string& transcriptSha256,
                                                            const std::optional<std::string>& transcriptRevisionId) {
    return perform(root, [&](TranscriptComposition& composition) {
        return publishPrepared(
                   composition,
                   [&] {
                       return library_->store(composition.root())
                           ->prepareRefresh(meetingId, transcriptRevisionId, transcriptSha256);
                   },
                   std::nullopt)
            .published;
    });
}

JSObject TranscriptCompositionHandler::detail(const std::string& root, const JSObject& params) {
    return perform(root, [&](TranscriptComposition& composition) { return composition.get(params); });
}

void TranscriptCompositionHandler::ensureCurrentTranscript(const std::string& root, const std::string& meetingId) {
    perform(root, [&](TranscriptComposition& composition) {
        stored([&] { library_->store(composition.root())->ensureCurrentTranscript(meetingId); });
    });
}

}  // namespace orvane
