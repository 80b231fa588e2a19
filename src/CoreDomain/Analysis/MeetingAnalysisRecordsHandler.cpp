/*
 * Serves reading, updating and overriding of topic, chapter and category records. Each request is
 * handed to a call thread, where its parameters are checked against a named schema, a store is
 * obtained for the requested root and one store operation runs. The three record kinds share this
 * path through templates and differ only in their Records type and method prefix.
 */
#include "CoreDomain/Analysis/MeetingAnalysisRecordsHandler.hpp"

#include <exception>
#include <utility>

#include "CoreProtocol/Generated/AnalysisServices.hpp"
#include "CoreProtocol/JSONValue.hpp"

namespace orvane {

namespace analysis_records_handler_detail {

// A missing member and one that is not a string both give an empty string, so callers cannot tell
// them apart; the schema check has to come first.
std::string recordsParamText(const JSValue& params, std::string_view key) {
    const JSValue* value = params[key];
    return value && value->string() ? *value->string() : std::string();
}

}  // namespace analysis_records_handler_detail

using namespace analysis_records_handler_detail;

MeetingAnalysisRecordsHandler::MeetingAnalysisRecordsHandler(std::shared_ptr<const CoreDirectoryFileSystem> fileSystem,
                                                             std::shared_ptr<MeetingLibraryHandler> library)
    : fileSystem_(std::move(fileSystem)),
      library_(std::move(library)),
      calls_(std::make_shared<CallThreads>("orvane.analysis.request", callStackBytes)) {}

// Unbounded: the calls use this handler, which only a test frees; the process never does.
MeetingAnalysisRecordsHandler::~MeetingAnalysisRecordsHandler() { calls_->joinAll(); }

// With Request set to void the operation receives the raw parameters; otherwise it receives the
// decoded request. The updates use the raw form because they pass JSON values on to the store.
template <MeetingAnalysisRecords Records, typename Request, typename Operation>
CoreMethod MeetingAnalysisRecordsHandler::method(std::string name, std::string definition, Operation operation) {
    return CoreMethod::ordered(std::move(name), [this, definition = std::move(definition), operation](
                                                    JSValue params, std::shared_ptr<CoreReply> reply) {
        try {
            // The definition and operation are copied because this method object can be called
            // again, while params belongs to this one call and can be moved. The shared reply is
            // kept alive by the closure.
            calls_->start([this, definition, operation, params = std::move(params), reply] {
                reply->answer([&] {
                    // A value that is not an object is refused before conversion, with the same
                    // message as one that fails the schema.
                    if (params.object() == nullptr) throw MeetingAnalysisError(invalidRequestMessage);
                    const JSONValue wire = JSONValue::from(params);
                    if (!schemas_.accepts(wire, definition)) throw MeetingAnalysisError(invalidRequestMessage);
                    JSValue record;
                    if constexpr (std::is_void_v<Request>) {
                        const auto store = this->store<Records>(recordsParamText(params, "root"));
                        record = operation(*store, params);
                    } else {
                        const Request request = Request::decode(wire);
                        const auto store = this->store<Records>(request.root);
                        record = operation(*store, request);
                    }
                    return CoreMethodResult(JSValue(JSObject{{"record", std::move(record)}}));
                });
            });
        } catch (...) {
            // Covers a failure to start the call, so that the reply still gets an answer.
            // Exceptions thrown later on the call's own thread cannot reach this handler.
            reply->fail(std::current_exception());
        }
    });
}

template <MeetingAnalysisRecords Records>
void MeetingAnalysisRecordsHandler::addMethods(std::vector<CoreMethod>& methods, const std::string& feature) {
    using Store = MeetingAnalysisStore<Records>;
    methods.push_back(method<Records, AnalysisRecordRequest>(
        feature + ".read", "AnalysisRecordRequest",
        [](const Store& store, const AnalysisRecordRequest& request) { return store.get(request.meetingId); }));
    methods.push_back(method<Records, void>(
        feature + ".update", "AnalysisRecordUpdateRequest", [](const Store& store, const JSValue& params) {
            // An absent record is turned into JSON null, whereas expectedVersion is passed as the
            // lookup returned it, so a missing version is not replaced by a JSON null here.
            const JSValue* record = params["record"];
            return store.update(recordsParamText(params, "meetingId"), params["expectedVersion"],
                                record ? *record : JSValue(nullptr));
        }));
    methods.push_back(method<Records, void>(
        feature + ".updateOverride", "AnalysisRecordOverrideRequest", [](const Store& store, const JSValue& params) {
            // Both lookups are tested before use, because an absent member gives a null pointer;
            // the store then receives JSON null in its place.
            const JSValue* expected = params["expectedOverrideVersion"];
            const JSValue* value = params["override"];
            return store.updateOverride(recordsParamText(params, "meetingId"), expected ? *expected : JSValue(nullptr),
                                        value ? *value : JSValue(nullptr));
        }));
}

// Three kinds with three operations each give nine methods, named from "topics.read" to
// "categories.updateOverride".
std::vector<CoreMethod> MeetingAnalysisRecordsHandler::methods() {
    std::vector<CoreMethod> methods;
    addMethods<MeetingTopicsRecords>(methods, "topics");
    addMethods<MeetingChaptersRecords>(methods, "chapters");
    addMethods<MeetingCategoriesRecords>(methods, "categories");
    return methods;
}

}  // namespace orvane
