/*
 * Turns JSON requests about one library root into calls on that root's categories, topics and
 * chapters services. A request passes from method(), which opens a thread and checks the params,
 * through a typed body built by addMethods() to resolve() and services(), which find or build the
 * root's set. A start also takes a lease through hold(); letGo() gives it back when the start
 * throws or when the service reports the end through the callback wired in context(). services_,
 * leases_ and closed_ share lock_, which is dropped before calling into a service, a lease or the
 * composition port. shutdown() sets closed_ under that lock, so a set built too late is refused
 * rather than missed.
 */
#include "CoreDomain/AnalysisServices/MeetingAnalysisServicesHandler.hpp"

#include <exception>
#include <optional>
#include <utility>

#include "CoreDomain/Log/CoreLog.hpp"
#include "CoreDomain/Log/CoreReleaseGuard.hpp"
#include "CoreDomain/Library/MeetingLibraryError.hpp"
#include "CoreJS/JSText.hpp"
#include "CoreJS/MutexLock.hpp"
#include "CoreProtocol/Generated/AnalysisServices.hpp"
#include "CoreProtocol/JSONValue.hpp"
#include "CoreProtocol/RecordDecoding.hpp"

namespace orvane {

// Each closure captures its own copy of the service pointer, so it stays valid even if the set it
// came from is dropped before it is called.
std::vector<std::function<std::shared_ptr<AnalysisRun>()>> MeetingAnalysisServicesHandler::Services::all() const {
    return {[categories = categories] { return categories->shutdown(); },
            [topics = topics] { return topics->shutdown(); }, [chapters = chapters] { return chapters->shutdown(); }};
}

// The output is kept by reference and must outlive the handler. A null work is accepted: hold()
// then takes no lease and attempts run without one.
MeetingAnalysisServicesHandler::MeetingAnalysisServicesHandler(const AnalysisEnvironment& environment,
                                                               std::shared_ptr<MeetingLibraryHandler> library,
                                                               std::shared_ptr<MeetingAnalysisRecordsHandler> analysis,
                                                               std::shared_ptr<AnalysisCompositionPort> composition,
                                                               CoreOutput& output, std::shared_ptr<AudioWork> work,
                                                               std::chrono::steady_clock::duration shutdownWait)
    : providers_(environment),
      library_(std::move(library)),
      analysis_(std::move(analysis)),
      composition_(std::move(composition)),
      output_(output),
      nowMs_(environment.nowMs),
      makeID_(environment.makeID),
      work_(std::move(work)),
      shutdownWait_(shutdownWait),
      calls_(std::make_shared<CallThreads>("orvane.analysis.request", callStackBytes)) {}

// Unbounded: the calls use this handler, which only a test frees; the process never does.
MeetingAnalysisServicesHandler::~MeetingAnalysisServicesHandler() { calls_->joinAll(); }

namespace meeting_analysis_services_detail {}  // namespace meeting_analysis_services_detail

using namespace meeting_analysis_services_detail;

// Wraps a body so that it runs on its own thread after the params pass the check. The closures
// capture this, which is why the destructor joins the threads before any member goes away.
CoreMethod MeetingAnalysisServicesHandler::method(std::string name, std::string definition,
                                                  const AnalysisServiceCopy& copy,
                                                  std::function<JSValue(const JSONValue&, const JSValue&)> body) {
    return CoreMethod::ordered(std::move(name), [this, definition = std::move(definition),
                                                 invalid = copy.invalidRequest, body = std::move(body)](
                                                    JSValue params, std::shared_ptr<CoreReply> reply) {
        // This catch covers only a thread that fails to start; what the body throws is raised on
        // the new thread, inside reply->answer. The reply is copied into the thread's closure, not
        // moved, so it is still here to carry the failure.
        try {
            calls_->start([this, definition, invalid, body, params = std::move(params), reply] {
                reply->answer([&] {
                    // An empty definition marks a method without params: {} passes, while {"a":1}
                    // or an array is refused with the feature's invalid-request message.
                    if (definition.empty()) {
                        // Readiness takes nothing: absent, null or an empty object.
                        const bool none = params.isNull() || (params.object() != nullptr && params.object()->empty());
                        if (!none) throw MeetingAnalysisError(invalid);
                        return CoreMethodResult(body(JSONValue(JSONValue::Object()), JSValue(JSObject{})));
                    }
                    if (params.object() == nullptr) throw MeetingAnalysisError(invalid);
                    const JSONValue wire = JSONValue::from(params);
                    // The schema check comes before the body, so the typed decoding there only
                    // sees a wire value that already fits the definition.
                    if (!schemas_.accepts(wire, definition)) throw MeetingAnalysisError(invalid);
                    return CoreMethodResult(body(wire, params));
                });
            });
        } catch (...) {
            reply->fail(std::current_exception());
        }
    });
}

// Returns just the picked service; the set itself is released at the end of the statement. The
// service's raised use count is then the only sign that a call is still using the set, and
// unused() looks for it.
template <typename Service>
std::shared_ptr<Service> MeetingAnalysisServicesHandler::resolve(const std::string& root, const Pick<Service>& pick) {
    // Checked before services() so that a root such as "" or "library" never gets an entry in the
    // map.
    if (root.empty() || root.front() != '/') throw MeetingAnalysisError(absoluteRootMessage);
    return pick(*services(root));
}

// Registers six methods named after the feature, such as "topics.get". The pick function chooses
// which service of a root's set they use, and takesVersion decides whether start accepts an
// analysis version.
template <typename Service>
void MeetingAnalysisServicesHandler::addMethods(std::vector<CoreMethod>& methods, const std::string& feature,
                                                const AnalysisServiceCopy& copy,
                                                const std::shared_ptr<const MeetingAnalysisProvider>& provider,
                                                bool takesVersion, Pick<Service> pick) {
    const auto state = [](JSValue value) { return JSValue(JSObject{{"state", std::move(value)}}); };
    // A method that hands the request to one call of the root's service and
    // answers its state.
    const auto forward = [&](const char* name, auto call) {
        // The service gets the raw "request" member, or null when there is none; the decoded
        // request is used only for its root.
        methods.push_back(
            method(feature + name, "AnalysisServiceRequest", copy,
                   decoding<AnalysisServiceRequest>(
                       [this, pick, state, call](const AnalysisServiceRequest& request, const JSValue& params) {
                           return state(call(*resolve(request.root, pick), params.memberOrNull("request")));
                       })));
    };
    // Readiness depends on the provider alone, so it names no root and builds no services.
    methods.push_back(method(feature + ".readiness", "", copy, [provider, &copy](const JSONValue&, const JSValue&) {
        return Service::readiness(*provider, copy);
    }));
    forward(".get", [](Service& service, const JSValue& request) { return service.get(request); });
    methods.push_back(method(
        feature + ".start", "AnalysisServiceStartRequest", copy,
        decoding<AnalysisServiceStartRequest>([this, pick, state, &copy, takesVersion](
                                                  const AnalysisServiceStartRequest& request, const JSValue& params) {
            // The id becomes the key of the lease and is repeated in the ended notification, so
            // anything but a lower-case UUID is refused before a root is opened or a lease taken.
            const JSValue attempt(request.attemptId);
            if (!JSText::isLowerUUID(&attempt)) throw MeetingAnalysisError(copy.invalidRequest);
            AnalysisStartOptions options;
            // With takesVersion, an absent version leaves the option at its default. Without it, a
            // version that is present is an error rather than being silently ignored.
            if (takesVersion) {
                if (request.analysisVersion.isPresent())
                    options.analysisVersion = std::string(rawValue(request.analysisVersion.value()));
            } else if (request.analysisVersion.isPresent()) {
                throw MeetingAnalysisError(copy.invalidRequest);
            }
            const std::string& attemptId = request.attemptId;
            const auto service = resolve(request.root, pick);
            // Taken after resolve(), so a bad root costs no lease, and before start(), so that a
            // run which ends at once already has a lease for the ended callback to give back.
            hold(attemptId, copy);
            try {
                // On success the lease outlives this call and stays in leases_ until the run's
                // ended callback removes it.
                return state(service->start(params.memberOrNull("request"), attemptId, options));
            } catch (...) {
                // A start that throws gives its lease back here. If the ended callback got there
                // first, letGo() finds no entry and does nothing.
                letGo(attemptId);
                throw;
            }
        })));
    forward(".cancel", [](Service& service, const JSValue& request) { return service.cancel(request); });
    forward(".edit", [](Service& service, const JSValue& request) { return service.edit(request); });
    methods.push_back(method(
        feature + ".close", "AnalysisServiceCloseRequest", copy,
        decoding<AnalysisServiceCloseRequest>([this, pick](const AnalysisServiceCloseRequest& request, const JSValue&) {
            const std::string& key = request.root;
            // Looks in the map directly instead of using resolve(), so closing a root that was
            // never opened builds nothing and still answers {}. The pointer is copied out so that
            // close() runs without lock_ while the set stays alive.
            std::shared_ptr<Services> cached;
            {
                MutexLock guard(lock_);
                const auto found = services_.find(key);
                if (found != services_.end()) cached = found->second;
            }
            if (cached) pick(*cached)->close();
            return JSValue(JSObject{});
        })));
}

std::vector<CoreMethod> MeetingAnalysisServicesHandler::methods() {
    std::vector<CoreMethod> methods;
    // Only chapters passes true for takesVersion; categories and topics refuse a start that names
    // a version.
    addMethods<MeetingCategoriesService>(methods, "categories", AnalysisServiceCopy::categories(),
                                         providers_.categories, false,
                                         [](const Services& services) { return services.categories; });
    addMethods<MeetingTopicsService>(methods, "topics", AnalysisServiceCopy::topics(), providers_.topics, false,
                                     [](const Services& services) { return services.topics; });
    addMethods<MeetingChaptersService>(methods, "chapters", AnalysisServiceCopy::chapters(), providers_.chapters, true,
                                       [](const Services& services) { return services.chapters; });
    return methods;
}

// Builds the records store and the callbacks one service works with. The services live in
// services_, so the callbacks that need the handler hold it weakly; a strong pointer would make a
// cycle that keeps both alive.
template <typename Records>
AnalysisServiceContext<Records> MeetingAnalysisServicesHandler::context(
    const std::string& root, const std::string& feature, const std::shared_ptr<MeetingLibraryStore>& library,
    std::shared_ptr<const MeetingAnalysisProvider> provider, bool republishes) {
    AnalysisServiceContext<Records> context;
    context.store = analysis_->store<Records>(root);
    context.source = [library](const std::string& meetingId, const std::optional<std::string>& revision) {
        try {
            // A call with a revision reads that "revision", one without reads the "original".
            // Whatever the read throws reaches the service as a storage error.
            return library->read(meetingId, revision ? "revision" : "original", revision).detail;
        } catch (...) {
            throw MeetingLibraryError::storage(std::current_exception());
        }
    };
    context.provider = std::move(provider);
    context.nowMs = nowMs_;
    context.makeID = makeID_;
    context.timeoutSeconds = attemptSeconds;
    context.diagnose = [feature](const JSValue& event) {
        JSONValue::Object details;
        if (const JSObject* object = event.object()) {
            for (const auto& entry : object->entries()) {
                if (entry.key != "event") details.insert_or_assign(entry.key, JSONValue::from(entry.value));
            }
        }
        const JSValue* name = event["event"];
        // The event's own name becomes the log name when it is a string; otherwise a fallback such
        // as "topics_analysis_failed" is used. The remaining members go into the details.
        CoreLog::log(name != nullptr && name->string() != nullptr ? *name->string() : feature + "_analysis_failed",
                     "warning", std::move(details));
    };
    // Empty unless a shared pointer owns the handler. The callbacks would then return at once, and
    // leases of ended runs would stay in leases_.
    std::weak_ptr<MeetingAnalysisServicesHandler> weak = weak_from_this();
    if (republishes) {
        context.publish = [weak, root](const std::string& meetingId, const std::string& transcriptSha256,
                                       const std::optional<std::string>& transcriptRevisionId) {
            const auto handler = weak.lock();
            if (!handler) return;
            // The notification goes out only when the composition reports a refresh; a false
            // result ends the callback quietly. A failed send is swallowed because the refresh has
            // already been done.
            if (!handler->composition_->refreshCurrentTranscript(root, meetingId, transcriptSha256,
                                                                 transcriptRevisionId)) {
                return;
            }
            try {
                handler->output_.send(CoreNotification{
                    "library.transcriptPublished",
                    JSONValue(JSONValue::Object{{"root", JSONValue(root)}, {"meetingId", JSONValue(meetingId)}})});
            } catch (...) {
            }
        };
    }
    context.ended = [weak, root, feature](const std::shared_ptr<AnalysisRun>& run) {
        const auto handler = weak.lock();
        if (!handler) return;
        // The lease goes back before the notification, so a client that starts again on hearing of
        // the end does not collide with this attempt's lease, and a failing send cannot keep it.
        handler->letGo(run->attemptId);
        try {
            JSONValue::Object params{{"root", JSONValue(root)},
                                     {"meetingId", JSONValue(run->meetingId)},
                                     {"attemptId", JSONValue(run->attemptId)}};
            handler->output_.send(CoreNotification{feature + ".ended", JSONValue(std::move(params))});
        } catch (...) {
        }
    };
    return context;
}

// Looks the root up under lock_, builds a missing set without the lock so that other roots are not
// held up, then takes the lock again to store it.
std::shared_ptr<MeetingAnalysisServicesHandler::Services> MeetingAnalysisServicesHandler::services(
    std::string_view root) {
    const std::string key(root);
    {
        MutexLock guard(lock_);
        const auto found = services_.find(key);
        if (found != services_.end()) return found->second;
    }
    std::shared_ptr<Services> made;
    try {
        const auto library = library_->store(key);
        made = std::make_shared<Services>();
        made->categories = std::make_shared<MeetingCategoriesService>(
            context<MeetingCategoriesRecords>(key, "categories", library, providers_.categories, false));
        // Topics and chapters get the publish callback; categories does not.
        made->topics = std::make_shared<MeetingTopicsService>(
            context<MeetingTopicsRecords>(key, "topics", library, providers_.topics, true));
        made->chapters = std::make_shared<MeetingChaptersService>(
            context<MeetingChaptersRecords>(key, "chapters", library, providers_.chapters, true));
    } catch (const MeetingAnalysisError&) {
        throw;
    } catch (const CoreRPCFailure& failure) {
        // A MeetingAnalysisError passes unchanged, while another CoreRPCFailure keeps only its
        // message. Other exceptions go through as they are.
        throw MeetingAnalysisError(failure.message());
    }
    MutexLock guard(lock_);
    // shutdown() sets closed_ and copies the map under this same lock, so a new set is either in
    // that copy or refused here; none is left running unnoticed.
    if (closed_) throw MeetingAnalysisError(closingMessage);
    // A set nothing uses is let go: made again on its root's next call, it is
    // then the root's only one, since a running attempt keeps its service.
    if (services_.size() >= maximumIdleRoots && !services_.contains(key)) {
        std::erase_if(services_,
                      [](const auto& entry) { return entry.second.use_count() == 1 && entry.second->unused(); });
    }
    // Two first calls may race: the set kept first wins and the other is never used.
    const auto [entry, inserted] = services_.try_emplace(key, made);
    // Returns the stored set, which may be the other thread's. A losing set is destroyed after the
    // lock is released, because made is declared before guard.
    return entry->second;
}

// A count of 1 means the set is the service's only owner. The counts can be trusted only while
// lock_ is held and the map alone holds the set, because new owners get their pointers through it.
bool MeetingAnalysisServicesHandler::Services::unused() const noexcept {
    return categories.use_count() == 1 && topics.use_count() == 1 && chapters.use_count() == 1;
}

// Records a generation lease under the attempt id, or throws and leaves nothing held. The lease is
// acquired outside lock_, so the id is checked twice: first to avoid asking for a lease in vain,
// then when it is stored.
void MeetingAnalysisServicesHandler::hold(const std::string& attemptId, const AnalysisServiceCopy& copy) {
    if (!work_) return;
    // A caller reusing a running attempt's id keeps that attempt's lease untouched.
    {
        MutexLock guard(lock_);
        if (leases_.contains(attemptId)) throw MeetingAnalysisError(copy.invalidRequest);
    }
    std::optional<AudioWork::Lease> lease;
    try {
        lease = work_->acquire(AudioWork::Kind::generation);
    } catch (const AudioWork::Busy& busy) {
        throw MeetingAnalysisError(busy.message());
    }
    // Gives the lease back on leaving the function unless dismissed. That happens when two starts
    // with the same id both pass the first check: the second to store finds the key taken, and its
    // lease is released once the inner lock scope has ended.
    CoreReleaseGuard refused("analysis_services_release_failed", "giving back a refused analysis lease",
                             [&] { lease->release(); });
    {
        MutexLock guard(lock_);
        if (leases_.try_emplace(attemptId, *lease).second) {
            refused.dismiss();
            return;
        }
    }
    throw MeetingAnalysisError(copy.invalidRequest);
}

// Removing the entry under the lock lets just one caller release the lease, even if a failed start
// and the ended callback both come here. An unknown id is ignored, which also covers running
// without a work object.
void MeetingAnalysisServicesHandler::letGo(const std::string& attemptId) {
    std::optional<AudioWork::Lease> lease;
    {
        MutexLock guard(lock_);
        const auto found = leases_.find(attemptId);
        if (found == leases_.end()) return;
        lease = found->second;
        leases_.erase(found);
    }
    lease->release();
}

void MeetingAnalysisServicesHandler::shutdown() {
    std::vector<std::shared_ptr<Services>> snapshot;
    {
        MutexLock guard(lock_);
        closed_ = true;
        for (const auto& [root, services] : services_) snapshot.push_back(services);
    }
    std::vector<std::shared_ptr<AnalysisRun>> runs;
    for (const auto& services : snapshot) {
        // The services are all shut down before any run is waited for, so the runs wind down side
        // by side. A service that returns no run adds nothing to wait for.
        for (const auto& close : services->all()) {
            if (auto run = close()) runs.push_back(std::move(run));
        }
    }
    // One deadline serves all runs: with the default 15 seconds, if the first run takes 10 to
    // finish, the rest have 5 left between them.
    const auto deadline = std::chrono::steady_clock::now() + shutdownWait_;
    for (const auto& run : runs) run->waitUntilFinished(deadline);
}

}  // namespace orvane
