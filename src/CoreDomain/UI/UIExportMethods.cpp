/*
 * Copies a saved transcript or brief to the clipboard or saves it to a file the user picks. Both
 * calls enter through exporting(), which checks the request, claims the gateway's single export
 * slot, reads the open root and takes a generation lease before it runs copy or save. Both begin
 * with a snapshot from the export service, whose fingerprint is used to notice content that
 * changed on the way. Service failures are worded by passed() and shell failures by shellFailed().
 */
#include "CoreDomain/UI/UIExportMethods.hpp"

#include <mutex>
#include <optional>
#include <utility>

#include "CoreDomain/Log/CoreReleaseGuard.hpp"
#include "CoreDomain/UI/UIGatewayHandler.hpp"
#include "CoreDomain/UI/UIWorkLease.hpp"
#include "CoreDomain/Work/AudioWork.hpp"
#include "CoreJS/MutexLock.hpp"
#include "CoreProtocol/JSONValue.hpp"

namespace orvane {

namespace {

// One rendering of the content. The fingerprint identifies what was read, so two reads can be
// compared without comparing their texts.
struct Snapshot {
    std::string text;
    std::string fileName;
    std::string fingerprint;
};

// The flags passed to passed() let the service's message through without the check for control
// characters but replace an empty one with exportFailed.
Snapshot snapshot(UIGatewayHandler& gateway, const std::string& root, const JSObject& request) {
    JSValue answer;
    try {
        answer =
            gateway.call("export.snapshot", JSValue(JSObject{{"root", JSValue(root)}, {"request", JSValue(request)}}),
                         UIExportMethods::exportTimeout);
    } catch (...) {
        throw UIGatewayHandler::passed(std::current_exception(), UIGatewayHandler::longCut,
                                       UIExportMethods::exportFailed, false, true);
    }
    const std::string* text = answer.stringMember("text");
    const std::string* fileName = answer.stringMember("fileName");
    const std::string* fingerprint = answer.stringMember("fingerprint");
    // All three members are required; an answer lacking one is treated as a failed export.
    if (text == nullptr || fileName == nullptr || fingerprint == nullptr)
        throw UIGatewayError(UIExportMethods::exportFailed);
    return {*text, *fileName, *fingerprint};
}

// Wraps gateway.ask so that a shell failure carries either the shell's message or the export
// wording.
JSValue ask(UIGatewayHandler& gateway, std::string_view method, JSValue params, double timeout) {
    try {
        return gateway.ask(method, std::move(params), timeout);
    } catch (...) {
        throw UIGatewayHandler::shellFailed(std::current_exception(), UIGatewayHandler::longCut,
                                            UIExportMethods::exportFailed);
    }
}

JSValue copy(UIGatewayHandler& gateway, const std::string& root, const JSObject& request) {
    const Snapshot first = snapshot(gateway, root, request);
    // The clipboard gets the text only when two reads agree on what it is.
    if (snapshot(gateway, root, request).fingerprint != first.fingerprint)
        throw UIGatewayError(UIExportMethods::contentChanged);
    // Reached only after the fingerprints matched, so the first text is still current as of the
    // second read.
    ask(gateway, "copyText", JSValue::obj({{"text", JSValue(first.text)}}), UIExportMethods::copyTimeout);
    return JSValue::obj({{"status", JSValue("copied")}});
}

// The snapshot comes first because the dialog needs its file name, and its fingerprint goes along
// with the later write.
JSValue save(UIGatewayHandler& gateway, const std::string& root, const JSObject& request) {
    const Snapshot taken = snapshot(gateway, root, request);
    const JSValue* content = request.get("content");
    const JSValue* format = request.get("format");
    // The shell gets one of two fixed words for each choice: content "transcript" stays so and
    // anything else becomes "brief"; format "markdown" stays so and anything else becomes "text".
    const bool transcript = content != nullptr && content->string() != nullptr && *content->string() == "transcript";
    const bool markdown = format != nullptr && format->string() != nullptr && *format->string() == "markdown";
    const JSValue chosen = ask(gateway, "saveExportFile",
                               JSValue::obj({{"content", JSValue(transcript ? "transcript" : "brief")},
                                             {"format", JSValue(markdown ? "markdown" : "text")},
                                             {"fileName", JSValue(taken.fileName)}}),
                               UIExportMethods::dialogTimeout);
    const std::string* filePath = chosen.stringMember("filePath");
    // No path means that no file was chosen, which is reported as a normal outcome and not as an
    // error.
    if (filePath == nullptr) return JSValue::obj({{"status", JSValue("cancelled")}});
    // The dialog can stay open for a long time, so the library may have closed or changed since
    // the snapshot; nothing is written then.
    if (gateway.openRoot() != root) throw UIGatewayError(UIExportMethods::windowChanged);
    // The library root is always listed, and the profile directory only when the gateway has one.
    JSValue::Array protectedDirectories{JSValue(root)};
    if (gateway.profile) protectedDirectories.emplace_back(*gateway.profile);
    JSValue written;
    try {
        // The service gets the original request, not the simplified words sent to the dialog.
        written = gateway.call("export.save",
                               JSValue(JSObject{{"root", JSValue(root)},
                                                {"request", JSValue(request)},
                                                {"fingerprint", JSValue(taken.fingerprint)},
                                                {"filePath", JSValue(*filePath)},
                                                {"protectedDirectories", JSValue(std::move(protectedDirectories))}}),
                               UIExportMethods::exportTimeout);
    } catch (...) {
        throw UIGatewayHandler::passed(std::current_exception(), UIGatewayHandler::longCut,
                                       UIExportMethods::exportFailed, false, true);
    }
    const std::string* fileName = written.stringMember("fileName");
    if (fileName == nullptr) throw UIGatewayError(UIExportMethods::exportFailed);
    return JSValue(JSObject{{"status", JSValue("saved")}, {"fileName", JSValue(*fileName)}});
}

using Run = JSValue (*)(UIGatewayHandler&, const std::string&, const JSObject&);

JSValue exporting(UIGatewayHandler& gateway, const JSValue& params, Run run) {
    // Checked before the slot is claimed, so a malformed request gets its own message even while
    // another export runs.
    const JSObject request = UIExportMethods::exportRequest(gateway, params);
    {
        // Test and set happen under one lock, so of two calls arriving together just one gets the
        // slot.
        MutexLock guard(gateway.lock);
        if (gateway.exporting) throw UIGatewayError(UIExportMethods::inProgress);
        gateway.exporting = true;
    }
    // Created only after the slot is claimed: a refused second export must not clear the flag of
    // the first. Being declared before the lease, it is destroyed after it, so the slot frees
    // last.
    CoreReleaseGuard clear("ui_export_release_failed", "ending a window's export", [&] {
        MutexLock guard(gateway.lock);
        gateway.exporting = false;
    });
    const std::optional<std::string> root = gateway.openRoot();
    if (!root) throw UIGatewayError(UIExportMethods::windowChanged);
    // Held for the whole run, including the time the save dialog is open.
    const UIWorkLease lease = UIWorkLease::take<UIGatewayError>(*gateway.work, AudioWork::Kind::generation);
    return run(gateway, *root, request);
}

}  // namespace

JSObject UIExportMethods::exportRequest(const UIGatewayHandler& gateway, const JSValue& params) {
    if (gateway.schemas.accepts(JSONValue::from(params), "UiRequest")) {
        const JSObject* object = params.objectMember("request");
        if (object != nullptr && object->count() <= mostRequestKeys) {
            bool texts = true;
            // Any value that is not text refuses the whole request. An object without values
            // passes this loop.
            for (const JSValue& value : object->values()) texts = texts && value.string() != nullptr;
            if (texts) return *object;
        }
    }
    throw UIGatewayError(invalidRequest);
}

std::vector<CoreMethod> UIExportMethods::entries(UIGatewayHandler& gateway) {
    UIGatewayHandler* owner = &gateway;
    std::vector<CoreMethod> table;
    table.push_back(gateway.method("ui.meetingExport.copy",
                                   [owner](const JSValue& params) { return exporting(*owner, params, copy); }));
    table.push_back(gateway.method("ui.meetingExport.save",
                                   [owner](const JSValue& params) { return exporting(*owner, params, save); }));
    return table;
}

}  // namespace orvane
