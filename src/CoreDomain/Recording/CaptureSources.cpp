/*
 * Asks an external audio helper which applications can be recorded, what their meeting title is
 * and whether it can observe an idle state. Each query checks platform support, starts the helper
 * through run, and validates the printed JSON before building its own answer from the accepted
 * values. Helper failures mostly become a reason or status in the result, while bad request
 * parameters are thrown as errors. runningApplication builds on sources and so starts the helper
 * anew for each call that gets past the support checks.
 */
#include "CoreDomain/Recording/CaptureSources.hpp"

#include <algorithm>
#include <set>

#include <sys/stat.h>
#include <unistd.h>

#include "CoreDomain/Errors/RecordingError.hpp"
#include "CoreJS/JSText.hpp"
#include "CoreJS/UnicodeText.hpp"
#include "CoreProtocol/Generated/RecordingSources.hpp"
#include "CoreProtocol/WireTypes.hpp"

namespace orvane {

namespace {

// runningApplication compares against this same value to tell a native list from an unsupported
// answer.
const char* const sourcesBackend = "native-app-audio";
const char* const sourcesInvalidApplication = "The native recorder returned an invalid application.";

// The empty check is needed because all_of is true for an empty range.
bool captureSourcesAsciiDigits(std::string_view text) {
    return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

bool captureSourcesIdByte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_';
}

// The view borrows the vector's memory, so the outcome must stay alive while it is parsed.
std::string_view captureSourcesText(const std::vector<std::uint8_t>& bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

JSValue captureSourcesUnavailableMetadata(const std::string& id, const char* reason) {
    return JSValue::obj(
        {{"applicationId", JSValue(id)}, {"status", JSValue("unavailable")}, {"reason", JSValue(reason)}});
}

}  // namespace

// An empty isExecutable falls back to the real file check, so the member can be called without
// testing it.
CaptureSources::CaptureSources(std::string executable, ComputerAudioSupport support,
                               std::shared_ptr<const ProcessRunning> runner,
                               std::map<std::string, std::string> environment, IsExecutable isExecutable)
    : executable_(std::move(executable)),
      support_(support),
      runner_(std::move(runner)),
      environment_(std::move(environment)),
      isExecutable_(isExecutable ? std::move(isExecutable) : defaultIsExecutable) {}

// The regular-file test matters because a folder can also pass the X_OK check. stat follows links,
// so a link to an executable file is accepted.
bool CaptureSources::defaultIsExecutable(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Blocks until the helper's run is over. The runner is not tested here, so callers must check
// runner_ first.
ProcessOutcome CaptureSources::run(std::vector<std::string> arguments, std::int64_t outputLimit, double timeout,
                                   double grace) const {
    ProcessRun request;
    request.executable = executable_;
    request.arguments = std::move(arguments);
    request.environment = environment_;
    request.maximumOutputBytes = outputLimit;
    request.timeoutSeconds = timeout;
    request.terminateGraceSeconds = grace;
    return runner_->start(request)->wait();
}

JSValue CaptureSources::unsupported(const std::string& message) {
    return JSValue::obj({{"backend", JSValue("unsupported")},
                         {"sources", JSValue(JSValue::Array{})},
                         {"unavailableReason", JSValue(message)}});
}

// The platform is checked before the helper, so an unsupported system is named as the reason even
// if the helper is missing too. Helper failures and invalid lists come back as an empty list with
// a reason.
JSValue CaptureSources::sources() const {
    if (support_ == ComputerAudioSupport::otherPlatform) {
        return unsupported("Computer audio recording is not implemented on this platform yet.");
    }
    if (support_ == ComputerAudioSupport::olderSystem) {
        return unsupported("Computer audio recording requires macOS 26 or later.");
    }
    if (!runner_ || !isExecutable_(executable_)) {
        return unsupported("The macOS audio helper is missing. Rebuild Orvane to record computer audio.");
    }
    const ProcessOutcome outcome = run({"list"}, 1'048'576, 10.0, 2.0);
    std::string problem;
    if (!outcome.succeeded()) {
        problem = failure(outcome);
    } else {
        try {
            JSValue::Array list;
            // parseSources checks the whole answer before the first entry is copied, so a partial
            // list is not returned.
            for (auto& [id, name] : parseSources(captureSourcesText(outcome.stdout))) {
                list.push_back(JSValue::obj({{"id", JSValue(std::move(id))}, {"name", JSValue(std::move(name))}}));
            }
            return JSValue::obj({{"backend", JSValue(sourcesBackend)}, {"sources", JSValue(std::move(list))}});
        } catch (const RecordingError& error) {
            problem = error.message();
        }
    }
    // The backend stays the native one here, so runningApplication goes on to the empty list and
    // reports the application as gone instead of passing on this reason.
    return JSValue::obj({{"backend", JSValue(sourcesBackend)},
                         {"sources", JSValue(JSValue::Array{})},
                         {"unavailableReason", JSValue("Unable to list application audio sources. " + problem)}});
}

// Meant for outcomes that did not succeed. The first matching cause wins, so a run that both timed
// out and overflowed is reported as a timeout; the status is read only once it is known to exist.
std::string CaptureSources::failure(const ProcessOutcome& outcome) {
    if (outcome.timedOut) return "The audio helper did not answer in time.";
    if (outcome.overflow) return "The audio helper's answer was too long.";
    if (outcome.launchFailed) return "The audio helper could not start.";
    if (!outcome.status) return "The audio helper ended unexpectedly.";
    return "The audio helper exited with status " + std::to_string(*outcome.status) + ".";
}

// One bad entry rejects the whole list. Order is kept, and names are returned as received, without
// trimming.
std::vector<std::pair<std::string, std::string>> CaptureSources::parseSources(std::string_view data) {
    const RecordingError invalidList("The native recorder returned an invalid application list.", -32000);
    JSValue document;
    try {
        document = JSValue::parse(data);
    } catch (const std::exception&) {
        // Turned into a RecordingError because sources catches only that type.
        throw invalidList;
    }
    const JSValue* type = document["type"];
    const JSValue* list = document["sources"];
    if (document.object() == nullptr || type == nullptr || type->string() == nullptr || *type->string() != "sources" ||
        list == nullptr || list->array() == nullptr) {
        throw invalidList;
    }
    // Exactly 1000 applications are accepted; 1001 are refused.
    if (list->array()->size() > 1000)
        throw RecordingError("The native recorder returned too many applications.", -32000);
    std::vector<std::pair<std::string, std::string>> result;
    std::set<std::string, std::less<>> seen;
    for (const JSValue& element : *list->array()) {
        const JSValue* id = element["id"];
        const JSValue* name = element["name"];
        if (element.object() == nullptr || id == nullptr || id->string() == nullptr || !isSourceId(*id->string()) ||
            name == nullptr || name->string() == nullptr || JSText::trimView(*name->string()).empty() ||
            JSText::length(*name->string()) > 200 || !seen.insert(*id->string()).second) {
            // The insert comes last in the condition, so it runs only for an otherwise valid
            // entry, and it fails for an id already seen. A duplicate is therefore treated like a
            // malformed entry.
            throw RecordingError(sourcesInvalidApplication, -32000);
        }
        result.emplace_back(*id->string(), *name->string());
    }
    return result;
}

// Checks the id against a fresh list, so an application that has ended is not accepted from an
// older one. The returned name has passed through visibleName.
std::pair<std::string, std::string> CaptureSources::runningApplication(const std::string& id) const {
    const JSValue listed = sources();
    const JSValue* backend = listed["backend"];
    if (backend == nullptr || backend->string() == nullptr || *backend->string() != sourcesBackend) {
        const JSValue* reason = listed["unavailableReason"];
        throw RecordingError(
            reason != nullptr && reason->string() != nullptr ? *reason->string() : "Selected-app audio is unavailable.",
            -32000);
    }
    const RecordingError gone("The selected application is no longer running. Refresh the application list.", -32000);
    const JSValue* list = listed["sources"];
    if (list == nullptr || list->array() == nullptr) throw gone;
    for (const JSValue& element : *list->array()) {
        const JSValue* elementId = element["id"];
        // The first match is enough, since parseSources refuses duplicate ids.
        if (elementId == nullptr || elementId->string() == nullptr || *elementId->string() != id) continue;
        const JSValue* name = element["name"];
        if (name == nullptr || name->string() == nullptr) throw gone;
        auto visible = visibleName(*name->string());
        // Control characters become spaces in visibleName, so a listed name can still turn out
        // empty here.
        if (!visible) throw RecordingError("Invalid recording capture target.", -32000);
        return {id, std::move(*visible)};
    }
    throw gone;
}

// Each run of control characters becomes one space: "A\r\nB" gives "A B". Ordinary spaces are not
// merged. Text that is empty after trimming, or longer than 200, gives nothing.
std::optional<std::string> CaptureSources::visibleName(std::string_view text) {
    std::string spaced;
    spaced.reserve(text.size());
    bool inControl = false;
    for (std::size_t at = 0; at < text.size();) {
        const unsigned char byte = static_cast<unsigned char>(text[at]);
        // Cc: U+0000...U+001F, U+007F, and U+0080...U+009F (C2 80...C2 9F).
        std::size_t controlBytes = 0;
        if (byte < 0x20 || byte == 0x7F) {
            controlBytes = 1;
        } else if (byte == 0xC2 && at + 1 < text.size() && static_cast<unsigned char>(text[at + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[at + 1]) <= 0x9F) {
            // U+0085 is stored as C2 85; both bytes must be skipped, or a stray 85 would remain
            // and break the UTF-8.
            controlBytes = 2;
        }
        if (controlBytes > 0) {
            if (!inControl) spaced += ' ';
            inControl = true;
            at += controlBytes;
        } else {
            // Copying single bytes keeps longer characters whole, because their continuation bytes
            // lie in 80 to BF and match neither control test.
            spaced += text[at];
            inControl = false;
            ++at;
        }
    }
    std::string trimmed = JSText::trim(spaced);
    if (trimmed.empty() || JSText::length(trimmed) > 200) return std::nullopt;
    return trimmed;
}

// Reduces each malformed request to the same error, whether the shape, the decoding or the id is
// wrong.
std::string CaptureSources::metadataRequest(const JSValue& params) {
    const auto invalid = RecordingError::invalid("Select an application to check its meeting title.");
    // Refused before the conversion: the record has a single member.
    const JSObject* object = params.object();
    if (object == nullptr || object->count() != 1) throw invalid;
    std::string id;
    try {
        id = RecordingMeetingMetadataRequest::decode(JSONValue::from(params)).applicationId;
    } catch (const WireDecodingError&) {
        throw invalid;
    }
    // Tighter than isSourceId alone, which allows 300 bytes: here 255 characters pass and 256 are
    // refused.
    if (!isSourceId(id) || JSText::length(id) >= 256) throw invalid;
    return id;
}

// Accepts the helper's answer only if each member fits its status, then builds a new object
// instead of passing the parsed one on. Each violation throws Invalid, which meetingMetadata turns
// into "invalid-response".
JSValue CaptureSources::parseMeetingMetadata(std::string_view data, const std::string& applicationId) {
    if (utf16Length(data) > 16'384) throw Invalid("too long");
    JSValue document;
    try {
        document = JSValue::parse(data);
    } catch (const std::exception&) {
        throw Invalid("not JSON");
    }
    const JSObject* object = document.object();
    if (object == nullptr) throw Invalid("not an object");
    const JSValue* version = document["schemaVersion"];
    const std::string* type = document.stringMember("type");
    const std::string* application = document.stringMember("applicationId");
    // The answer must repeat the requested id, so a title belonging to another application is not
    // attributed to this one.
    if (type == nullptr || *type != "meeting-metadata" || version == nullptr || version->number() != 1.0 ||
        application == nullptr || *application != applicationId) {
        throw Invalid("wrong header");
    }
    static const std::set<std::string, std::less<>> allowed{"type",   "schemaVersion", "applicationId",
                                                            "status", "reason",        "windowTitle"};
    for (const auto& key : object->keys()) {
        // An unexpected member fails the whole answer instead of being ignored.
        if (!allowed.contains(key)) throw Invalid("unknown member");
    }
    const std::string* status = document.stringMember("status");
    if (status == nullptr) throw Invalid("no status");
    // These record presence, not type, so a numeric reason still counts as an extra member below.
    const bool hasReason = document["reason"] != nullptr;
    const bool hasTitle = document["windowTitle"] != nullptr;
    if (*status == "available") {
        const std::string* title = document.stringMember("windowTitle");
        if (hasReason || title == nullptr || JSText::trimView(*title).empty() || JSText::length(*title) > 500 ||
            JSText::hasControl(*title)) {
            // A title must hold something besides blanks, at most 500 characters and no control
            // characters; unlike visibleName, nothing is repaired here.
            throw Invalid("bad title");
        }
        return JSValue::obj({{"applicationId", JSValue(applicationId)},
                             {"status", JSValue("available")},
                             {"windowTitle", JSValue(*title)}});
    }
    if (*status == "denied" || *status == "ambiguous") {
        if (hasReason || hasTitle) throw Invalid("extra member");
        return JSValue::obj({{"applicationId", JSValue(applicationId)}, {"status", JSValue(*status)}});
    }
    if (*status == "unavailable") {
        const std::string* reason = document.stringMember("reason");
        if (hasTitle || reason == nullptr ||
            (*reason != "app-unavailable" && *reason != "no-window-title" && *reason != "query-failed")) {
            throw Invalid("bad reason");
        }
        return JSValue::obj({{"applicationId", JSValue(applicationId)},
                             {"status", JSValue("unavailable")},
                             {"reason", JSValue(*reason)}});
    }
    throw Invalid("bad status");
}

// The request is validated first, so a bad one throws even where recording is unsupported. After
// that, support, helper and answer problems each give status "unavailable" with their own reason.
JSValue CaptureSources::meetingMetadata(const JSValue& params) const {
    const std::string id = metadataRequest(params);
    if (support_ != ComputerAudioSupport::supported) return captureSourcesUnavailableMetadata(id, "unsupported");
    if (!runner_ || !isExecutable_(executable_)) return captureSourcesUnavailableMetadata(id, "helper-unavailable");
    const ProcessOutcome outcome = run({"meeting-metadata", "--bundle-id", id}, 16'384, 5.0, 0.0);
    if (!outcome.succeeded()) return captureSourcesUnavailableMetadata(id, "query-failed");
    try {
        return parseMeetingMetadata(captureSourcesText(outcome.stdout), id);
    } catch (const Invalid&) {
        return captureSourcesUnavailableMetadata(id, "invalid-response");
    }
}

// Reports true only for one exact answer; a failed run, unreadable JSON or another version falls
// back to the unconfirmed object.
JSValue CaptureSources::observationCapabilities() const {
    const JSValue unconfirmed = JSValue::obj({{"healthyIdle", JSValue(false)}, {"protocolVersion", JSValue(nullptr)}});
    // Whether the helper is executable is not tested here; a run that does not succeed gives the
    // same unconfirmed answer.
    if (support_ != ComputerAudioSupport::supported || !runner_) return unconfirmed;
    const ProcessOutcome outcome = run({"observation-capabilities"}, 4'096, 5.0, 0.0);
    if (!outcome.succeeded() || outcome.stdout.size() > 4'096) return unconfirmed;
    try {
        const JSValue document = JSValue::parse(captureSourcesText(outcome.stdout));
        const JSValue* type = document["type"];
        const JSValue* healthyIdle = document["healthyIdle"];
        const JSValue* version = document["protocolVersion"];
        // Comparing with true means that only a real boolean true counts, not merely a member that
        // is present.
        if (document.object() != nullptr && type != nullptr && type->string() != nullptr &&
            *type->string() == "observation-capabilities" && healthyIdle != nullptr && healthyIdle->boolean() == true &&
            version != nullptr && version->string() != nullptr && *version->string() == "paired-native-idle-v1") {
            return JSValue::obj(
                {{"healthyIdle", JSValue(true)}, {"protocolVersion", JSValue("paired-native-idle-v1")}});
        }
    } catch (const std::exception&) {
    }
    return unconfirmed;
}

// Decides from the major number of a three-part Darwin release: "25.0.0" is supported, "24.6.0" is
// not. Text of another shape, such as "25.0", counts as an older system.
ComputerAudioSupport CaptureSources::support(std::string_view darwinRelease) {
    std::vector<std::string_view> pieces;
    std::size_t from = 0;
    for (;;) {
        const auto dot = darwinRelease.find('.', from);
        // Empty pieces are kept, so "25..0" yields three pieces and then fails the digit test.
        pieces.push_back(
            darwinRelease.substr(from, dot == std::string_view::npos ? std::string_view::npos : dot - from));
        if (dot == std::string_view::npos) break;
        from = dot + 1;
    }
    if (pieces.size() != 3 || !std::all_of(pieces.begin(), pieces.end(), captureSourcesAsciiDigits)) {
        return ComputerAudioSupport::olderSystem;
    }
    // Leading zeros do not change the value; past 19 significant digits it no
    // longer fits 64 bits.
    std::string_view major = pieces[0];
    while (major.size() > 1 && major.front() == '0') major.remove_prefix(1);
    if (major.size() > 19) return ComputerAudioSupport::olderSystem;
    // With equal lengths and digits only, comparing text gives the same order as comparing
    // numbers, so no conversion can overflow.
    if (major.size() == 19 && major > "9223372036854775807") return ComputerAudioSupport::olderSystem;
    // Relies on the zeros being stripped: "024" has become "24" and is not above it, while "100"
    // is above by its length alone.
    const bool above24 = major.size() > 2 || (major.size() == 2 && major > "24");
    return above24 ? ComputerAudioSupport::supported : ComputerAudioSupport::olderSystem;
}

// The first character must be a letter or digit, so an id passed as a helper argument cannot begin
// with "-" and look like an option.
bool CaptureSources::isSourceId(std::string_view text) {
    if (text.empty() || text.size() > 300) return false;
    const char first = text.front();
    const bool letterOrDigit =
        (first >= 'a' && first <= 'z') || (first >= 'A' && first <= 'Z') || (first >= '0' && first <= '9');
    return letterOrDigit && std::all_of(text.begin(), text.end(), captureSourcesIdByte);
}

}  // namespace orvane
