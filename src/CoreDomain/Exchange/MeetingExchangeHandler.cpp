/*
 * Turns the exchange calls into jobs on two serial worker threads and answers each reply from its
 * job. An export job checks the params against a wire schema, decodes them, parses the nested
 * request and runs a MeetingExport whose lookups read one recordings folder through the other
 * handlers. A save builds its text afresh and compares fingerprints, so the caller has to bring
 * the fingerprint of the content it expects. An import job goes through its own checks and polls
 * the stop flag that shutdown() sets.
 */
#include "CoreDomain/Exchange/MeetingExchangeHandler.hpp"

#include <exception>
#include <utility>

#include "CoreDomain/Analysis/MeetingChaptersRecords.hpp"
#include "CoreDomain/Briefs/MeetingNotesStore.hpp"
#include "CoreDomain/Server/CoreReply.hpp"
#include "CoreDomain/Exchange/MeetingExportError.hpp"
#include "CoreDomain/Exchange/MeetingExportFile.hpp"
#include "CoreDomain/Exchange/MeetingImport.hpp"
#include "CoreDomain/Exchange/MeetingImportError.hpp"
#include "CoreJS/MutexLock.hpp"
#include "CoreProtocol/Generated/NotesExchange.hpp"
#include "CoreProtocol/JSONValue.hpp"

namespace orvane {

namespace {

// Queues one job answering `reply`; a thread that cannot start fails the call.
void queue(SerialWorkerThread& worker, std::shared_ptr<CoreReply> reply, std::function<CoreMethodResult()> work) {
    try {
        // The job copies the shared reply instead of taking it over, because the catch block still
        // needs it when async throws.
        worker.async([reply, work = std::move(work)] { reply->answer(work); });
    } catch (...) {
        reply->fail(std::current_exception());
    }
}

}  // namespace

MeetingExchangeHandler::MeetingExchangeHandler(std::shared_ptr<const CoreMediaFileSystem> fileSystem,
                                               std::shared_ptr<MeetingLibraryHandler> library,
                                               std::shared_ptr<TranscriptRevisionsHandler> revisions,
                                               std::shared_ptr<SpeakersHandler> speakers,
                                               std::shared_ptr<MeetingAnalysisRecordsHandler> analysis,
                                               std::shared_ptr<TranscriptCompositionHandler> composition, Clock now,
                                               MakeID makeID, std::optional<MeetingExportDestinations> destinations)
    : fileSystem_(std::move(fileSystem)),
      library_(std::move(library)),
      revisions_(std::move(revisions)),
      speakers_(std::move(speakers)),
      analysis_(std::move(analysis)),
      composition_(std::move(composition)),
      now_(std::move(now)),
      makeID_(std::move(makeID)),
      destinations_(std::move(destinations)) {}

void MeetingExchangeHandler::shutdown() {
    MutexLock guard(stopLock_);
    // Nothing here sets the flag back to false, so an import that is still queued at shutdown sees
    // it too once it runs.
    stopping_ = true;
}

bool MeetingExchangeHandler::stopping() const {
    MutexLock guard(stopLock_);
    return stopping_;
}

MeetingExport MeetingExchangeHandler::exporter(const std::string& root) const {
    // The empty test comes first, since front() on an empty string is undefined.
    if (root.empty() || root.front() != '/') throw MeetingExportError::failed();
    MeetingExport made;
    // The lookups run after this function has returned, so each holds its own copy of `root`. They
    // also hold `this`, so the export must not outlive the handler.
    made.detail = [this, root](const JSValue& query) {
        if (!query.object()) throw MeetingExportError::failed();
        return composition_->perform(
            root, [&](TranscriptComposition& composition) { return JSValue(composition.get(*query.object())); });
    };
    made.summary = [this, root](const std::string& meetingId, const std::string& summaryId) {
        MeetingNotesStore notes(root, *fileSystem_, revisions_->store(root), library_->store(root));
        return notes.readSavedSummary(meetingId, summaryId);
    };
    made.speakers = [this, root](const std::string& meetingId) { return speakers_->store(root)->get(meetingId); };
    made.chapters = [this, root](const std::string& meetingId) {
        return analysis_->store<MeetingChaptersRecords>(root)->get(meetingId);
    };
    return made;
}

// Wraps an export body in the checks both export calls share. Each call may come many times, so
// `definition` and `body` are copied into the job while the params are moved. On the worker, a
// MeetingExportError passes unchanged and any other exception, such as one from decoding, becomes
// the generic export failure.
template <class Request>
CoreMethod MeetingExchangeHandler::exportMethod(std::string name, std::string definition, ExportBody<Request> body) {
    return CoreMethod::ordered(std::move(name), [this, definition = std::move(definition), body = std::move(body)](
                                                    JSValue params, std::shared_ptr<CoreReply> reply) {
        queue(exports_, std::move(reply), [this, definition, body, params = std::move(params)]() -> CoreMethodResult {
            try {
                if (!params.object()) throw MeetingExportError::failed();
                const JSONValue wire = JSONValue::from(params);
                // The schema check has to pass before decode, which turns the wire value into the
                // typed request.
                if (!schemas_.accepts(wire, definition)) throw MeetingExportError::failed();
                const Request decoded = Request::decode(wire);
                // Read from `params` and not from the decoded request. The reference points into
                // the job's own params, which live until the body has returned.
                const JSObject& request = MeetingExport::parseRequest(params.object()->get("request"));
                return CoreMethodResult(body(decoded, request));
            } catch (const MeetingExportError&) {
                throw;
            } catch (...) {
                throw MeetingExportError::failed();
            }
        });
    });
}

JSValue MeetingExchangeHandler::save(const ExportSaveRequest& params, const JSObject& request) const {
    const MeetingExport exporting = exporter(params.root);
    const std::string* format = request.stringMember("format");
    // parseRequest has let only "text" and "markdown" through, so "txt" here stands for "text".
    const std::string extension = format && *format == "markdown" ? "md" : "txt";
    const std::string fileName = MeetingExportFile::write(
        *fileSystem_, params.filePath, extension, params.protectedDirectories,
        [&]() -> std::string {
            // The text is built inside the callback that write() is given, so a failed build or a
            // changed meeting reaches write() as an exception and never as text.
            MeetingExportSnapshot built;
            try {
                built = exporting.build(request);
            } catch (const MeetingExportError&) {
                throw;
            } catch (...) {
                throw MeetingExportError::failed();
            }
            // The fingerprint covers the document and not its format, so a snapshot taken as text
            // can be saved as Markdown. A title edited since the snapshot gives another digest and
            // ends the save here.
            if (built.fingerprint != params.fingerprint) throw MeetingExportError::changed();
            return std::move(built.text);
        },
        destinations_ ? &*destinations_ : nullptr);
    // The name reported is the one write() returns, not the file name suggested by the build.
    return JSValue(JSObject{{"fileName", JSValue(fileName)}});
}

// Params that are not an object or fail the schema count as a folder format error. Later failures
// keep their own type, as nothing here converts them.
JSValue MeetingExchangeHandler::importMeeting(const JSValue& params) const {
    if (!params.object()) throw MeetingImportError::folderFormat();
    const JSONValue wire = JSONValue::from(params);
    if (!schemas_.accepts(wire, "ImportMeetingRequest")) throw MeetingImportError::folderFormat();
    const ImportMeetingRequest request = ImportMeetingRequest::decode(wire);
    MeetingImport importing;
    importing.fileSystem = fileSystem_;
    importing.rootDirectory = request.root;
    // The lookup passes a meeting id alone, with no revision or snapshot id, and reads from the
    // folder being imported into.
    importing.savedMeeting = [this, root = request.root](const std::string& meetingId) {
        return composition_->perform(root, [&](TranscriptComposition& composition) {
            return JSValue(composition.get(JSObject{{"meetingId", JSValue(meetingId)}}));
        });
    };
    importing.makeID = makeID_;
    importing.now = now_;
    // A callback and not a copied bool, so a shutdown during the import is seen at the next poll.
    importing.stopped = [this] { return stopping(); };
    return JSValue(JSObject{{"entry", importing.importDirectory(request.sourceDirectory)}});
}

std::vector<CoreMethod> MeetingExchangeHandler::methods() {
    std::vector<CoreMethod> table;
    table.push_back(
        exportMethod<ExportSnapshotRequest>("export.snapshot", "ExportSnapshotRequest",
                                            [this](const ExportSnapshotRequest& params, const JSObject& request) {
                                                return exporter(params.root).snapshot(request).json();
                                            }));
    table.push_back(exportMethod<ExportSaveRequest>(
        "export.save", "ExportSaveRequest",
        [this](const ExportSaveRequest& params, const JSObject& request) { return save(params, request); }));
    // Does not go through exportMethod, which would turn import errors into the generic export
    // failure; importMeeting does the checking on the import thread.
    table.push_back(CoreMethod::ordered("import.meeting", [this](JSValue params, std::shared_ptr<CoreReply> reply) {
        queue(imports_, std::move(reply),
              [this, params = std::move(params)] { return CoreMethodResult(importMeeting(params)); });
    }));
    return table;
}

}  // namespace orvane
