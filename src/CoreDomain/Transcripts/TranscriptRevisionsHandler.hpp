#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "CoreDomain/Server/CoreDomainHandler.hpp"
#include "CoreDomain/Ports/CoreFileSystem.hpp"
#include "CoreDomain/Threads/SerialWorkerThread.hpp"
#include "CoreDomain/Transcripts/TranscriptRevisionStore.hpp"
#include "CoreJS/Mutex.hpp"
#include "CoreProtocol/WireSchemaValidator.hpp"

namespace orvane {

// The "transcript.revisions." methods, one at a time on their own thread, and
// the process-wide registry of revision stores, one per exact root text.
class TranscriptRevisionsHandler final : public CoreDomainHandler {
public:
    TranscriptRevisionsHandler(std::shared_ptr<const CoreDirectoryFileSystem> fileSystem,
                               TranscriptRevisionStore::Clock now, TranscriptRevisionStore::MakeID makeID);
    TranscriptRevisionsHandler(std::shared_ptr<const CoreDirectoryFileSystem> fileSystem,
                               TranscriptRevisionStore::Clock now, TranscriptRevisionStore::MakeID makeID,
                               WireSchemaValidator schemas, std::chrono::milliseconds wait = shutdownWait);
    ~TranscriptRevisionsHandler() override;

    // Roots whose stores are kept while nothing uses them; clients name
    // roots freely, so unused stores beyond this are let go.
    static constexpr std::size_t maximumIdleRoots = 16;
    // How long shutdown() waits for the calls queued before it: well inside
    // the server's wait for unanswered calls.
    static constexpr std::chrono::milliseconds shutdownWait{5'000};

    std::string domain() const override { return "transcript"; }
    std::vector<CoreMethod> methods() override;
    // Waits for the calls already queued, at most the constructor's `wait`,
    // then drops every prepared reconciliation (later, when a call outlasts it).
    void shutdown() override;

    // The store of a root, made on first use (and again after it was let go
    // unused); throws
    // "The transcript revision directory must be absolute." for a relative root.
    std::shared_ptr<TranscriptRevisionStore> store(std::string_view root);

private:
    // A call whose params the schema accepted: the params and their wire form.
    using Accepted = std::function<JSValue(const JSValue& params, const JSONValue& wire)>;
    CoreMethod accepting(std::string name, std::string definition, Accepted body);
    // Reads the params as they came: they carry a transcript or links that
    // go on to the store as they are, so they are not copied into a record.
    using Body = std::function<JSValue(TranscriptRevisionStore&, const JSValue& params)>;
    CoreMethod method(std::string name, std::string definition, Body body);
    template <class Request>
    using RecordBody = std::function<JSValue(TranscriptRevisionStore&, const Request& request)>;
    template <class Request>
    CoreMethod method(std::string name, std::string definition, RecordBody<Request> body);
    void discardReconciliations() noexcept;

    const std::shared_ptr<const CoreDirectoryFileSystem> fileSystem_;
    const TranscriptRevisionStore::Clock now_;
    const TranscriptRevisionStore::MakeID makeID_;
    const WireSchemaValidator schemas_;
    const std::chrono::milliseconds shutdownWait_;
    // Under its own lock, unannotated: the pointer never changes, and the SerialWorkerThread it points to locks itself.
    const std::shared_ptr<SerialWorkerThread> queue_;
    Mutex lock_;
    std::map<std::string, std::shared_ptr<TranscriptRevisionStore>, std::less<>> stores_ ORVANE_GUARDED_BY(lock_);
};

}  // namespace orvane
