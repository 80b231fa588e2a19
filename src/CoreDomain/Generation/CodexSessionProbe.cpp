/*
 * Drives a fixed chain of requests to the Codex app-server, with one answer awaited at a time.
 * start() sends the first request; receive() hands each message to handle(), which sorts notices
 * from answers, and answer() picks the next step by the id in expected_. Without an inventory the
 * chain ends at the skill list. With one it goes on to the account, the models and an ephemeral
 * thread, or stops after the models for a catalogue. A failed check sets rejected_ and throws, and
 * the getters for session, inventory and models refuse to answer unless finished_ is set without a
 * rejection.
 */
#include "CoreDomain/Generation/CodexSessionProbe.hpp"

#include <array>

#include "CoreDomain/Generation/CodexContext.hpp"
#include "CoreDomain/Generation/CodexContextRestriction.hpp"
#include "CoreDomain/Generation/CodexMCP.hpp"
#include "CoreDomain/Generation/CodexProtocolStop.hpp"
#include "CoreDomain/Generation/CodexShapeRefused.hpp"
#include "CoreDomain/Generation/CodexSkills.hpp"
#include "CoreDomain/Generation/CodexText.hpp"
#include "CoreDomain/Generation/GenerationProviderError.hpp"
#include "CoreJS/JSText.hpp"

namespace orvane {

namespace {

// Counted over the whole life of the probe, also after it has finished: the 129th notice is
// refused.
constexpr int maximumNotices = 128;
// Limits answers, not models: the ninth model/list answer is refused, so at most 8 pages of 100
// entries are taken in.
constexpr int maximumModelPages = 8;
constexpr std::size_t maximumPageEntries = 100;
constexpr std::int64_t maximumCursorUnits = 2048;
constexpr std::size_t maximumInstructionSources = 128;
// handle() refuses notices with these prefixes, apart from the two thread notices it tests first.
// Notices with another prefix are counted and then ignored.
constexpr std::array<std::string_view, 6> activityPrefixes{"thread/", "turn/",   "item/",
                                                           "hook/",   "skills/", "mcpServer/"};

const JSObject& objectOrRefuse(const JSValue* value) {
    if (value == nullptr || value->object() == nullptr) throw CodexShapeRefused();
    return *value->object();
}

}  // namespace

// Features that a locked-down configuration must report as false, checked one by one in
// readConfiguration().
const std::vector<std::string>& CodexSessionProbe::externalRuntimeFlags() {
    static const std::vector<std::string> flags{"hooks", "apps", "plugins", "remote_plugin"};
    return flags;
}

std::string_view CodexSessionProbe::rawValue(Auth auth) noexcept {
    switch (auth) {
        case Auth::notChecked:
            return "not-checked";
        case Auth::chatgpt:
            return "chatgpt";
        case Auth::signedOut:
            return "signed-out";
    }
    // Reached only with a value outside the enumerators, for example one made by a cast.
    return "not-checked";
}

// Inverse of rawValue(), found by comparing the text of each enumerator, so the strings live in
// one place. The match is exact: "Chatgpt" gives nullopt. A new enumerator must be added to this
// list as well.
std::optional<CodexSessionProbe::Auth> CodexSessionProbe::auth(std::string_view raw) noexcept {
    for (const Auth value : {Auth::notChecked, Auth::chatgpt, Auth::signedOut}) {
        if (rawValue(value) == raw) return value;
    }
    return std::nullopt;
}

CodexSessionProbe::CodexSessionProbe(Write write, Options options)
    : write_(std::move(write)), options_(std::move(options)) {
    // A catalogue needs the inventory because answer() leaves the chain after skills/list when
    // there is none, before an account or model is read.
    if (options_.modelCatalogOnly && !options_.inventory)
        throw GenerationProviderError("Invalid Codex model selection.");
}

// Records code and rejection before throwing, so that receive() finds failureCode_ set and passes
// this code on instead of the generic one.
void CodexSessionProbe::fail(std::string code) {
    failureCode_ = code;
    rejected_ = true;
    throw CodexProtocolStop(std::move(code));
}

// Sets expected_ before writing, so an answer that arrives while write_ is still running is
// already matched against the right id.
void CodexSessionProbe::send(int id, std::string_view method, JSValue params) {
    expected_ = id;
    sentMethods_.emplace_back(method);
    write_(JSValue::obj({{"id", id}, {"method", JSValue(method)}, {"params", std::move(params)}}));
}

void CodexSessionProbe::start() {
    // A second call on a running probe is not ignored: it rejects the probe.
    if (expected_ != 0 || finished_ || rejected_) fail("already-started");
    send(1, "initialize",
         JSValue::obj({{"clientInfo", JSValue::obj({{"name", "orvane_session_probe"},
                                                    {"title", "Orvane session probe"},
                                                    {"version", "0.0.0"}})},
                       {"capabilities", JSValue::obj({{"experimentalApi", false}})}}));
}

void CodexSessionProbe::receive(const JSValue& message) {
    if (rejected_) {
        // Takes the place of the earlier code, so the first reason has to be read before another
        // message is fed in.
        failureCode_ = "already-rejected";
        throw CodexProtocolStop("already-rejected");
    }
    try {
        handle(message);
    } catch (const CodexContextRestriction& restriction) {
        // The restriction brings its own code, which is reported in place of the generic one.
        failureCode_ = restriction.code();
        rejected_ = true;
        throw CodexProtocolStop(restriction.code());
    } catch (...) {
        rejected_ = true;
        // A code set by fail() is kept. Other exceptions, such as CodexShapeRefused or one thrown
        // by write_, get the generic code, so the caller sees a single exception type.
        if (!failureCode_) failureCode_ = "invalid-or-incompatible-response";
        throw CodexProtocolStop(*failureCode_);
    }
}

void CodexSessionProbe::handle(const JSValue& message) {
    const JSObject& object = objectOrRefuse(&message);
    const JSValue* method = object.get("method");
    // A string method marks a notice or a request from the server. An id beside it means the
    // server expects a reply, which this probe never gives.
    if (method != nullptr && method->string() != nullptr) {
        if (object.has("id")) fail("server-request-refused");
        if (++notices_ > maximumNotices) fail("too-many-notifications");
        const std::string& name = *method->string();
        // Accepted only once thread/start has been sent. Before that the notice falls through to
        // the "thread/" prefix below and is refused.
        if (name == "thread/started" && threadStarts_ == 1) {
            announceThread(message);
            return;
        }
        // Has to come before the prefix loop, where "thread/" would refuse it.
        if (name == "thread/settings/updated") return;
        for (const std::string_view prefix : activityPrefixes) {
            if (std::string_view(name).starts_with(prefix)) fail("unexpected-activity");
        }
        return;
    }
    const JSValue* id = object.get("id");
    // Only the latest request can be answered. An id that is missing or not a number never
    // matches. An answer after the end fails too, which turns a finished probe into a rejected
    // one.
    if (finished_ || expected_ == 0 || object.empty() || id == nullptr ||
        id->number() != static_cast<double>(expected_)) {
        fail("unexpected-response");
    }
    const JSValue* result = object.get("result");
    // The number in the code is the request id: a refused account/read gives
    // "rpc-stage-7-rejected".
    if (object.has("error") || result == nullptr) fail("rpc-stage-" + std::to_string(expected_) + "-rejected");
    answer(*result);
}

// Checks the thread/started notice, which may come before or after the answer to thread/start.
// Whichever comes second is compared with the id stored by the first: here with threadId_, in
// inspectThread() with notifiedThreadId_. A second notice is refused even if it repeats the same
// id.
void CodexSessionProbe::announceThread(const JSValue& message) {
    const JSObject& params = objectOrRefuse(message["params"]);
    const JSValue* threadValue = params.get("thread");
    const JSObject& thread = objectOrRefuse(threadValue);
    const JSValue* id = thread.get("id");
    if (notifiedThreadId_ || !CodexText::isIdentifier(id) || (threadId_ && *threadId_ != *id->string())) {
        fail("unexpected-thread-activity");
    }
    const JSValue* ephemeral = thread.get("ephemeral");
    // A value that is not a boolean differs from true as well, so it is refused just like false.
    if (ephemeral == nullptr || ephemeral->boolean() != true || !CodexText::isEmptyArray(thread.get("turns"))) {
        fail("unexpected-thread-activity");
    }
    notifiedThreadId_ = *id->string();
}

void CodexSessionProbe::answer(const JSValue& result) {
    // The cases are request ids, not positions. With an inventory the chain runs 1, 2, 3, 6, 7, 12
    // (once per model page), 8; discovery runs 1, 2, 3, 6.
    switch (expected_) {
        case 1:
            // A notice without an id, so no answer is awaited and expected_ moves on only with the
            // request that follows. It bypasses send() and is therefore logged by hand.
            sentMethods_.emplace_back("initialized");
            write_(JSValue::obj({{"method", "initialized"}, {"params", JSValue(JSObject{})}}));
            send(2, "configRequirements/read", JSValue(JSObject{}));
            return;
        case 2:
            send(3, "config/read", JSValue::obj({{"includeLayers", false}}));
            return;
        case 3:
            readConfiguration(result);
            send(6, "skills/list",
                 JSValue::obj({{"cwds", JSValue(JSValue::Array{JSValue(options_.cwd)})}, {"forceReload", true}}));
            return;
        case 6:
            // Discovery ends here, holding the server ids from the configuration and the skill
            // paths from this answer. Otherwise the listed skills must equal the inventory and all
            // be disabled before the account is read.
            if (!options_.inventory) {
                skillPaths_ = CodexSkills::discover(result, options_.cwd);
                finished_ = true;
                return;
            }
            CodexSkills::assertDisabled(result, options_.inventory->skillPaths, options_.cwd);
            send(7, "account/read", JSValue::obj({{"refreshToken", false}}));
            return;
        case 7:
            readAccount(result);
            return;
        case 12:
            readModelPage(result);
            return;
        case 8:
            inspectThread(result);
            return;
        default:
            fail("unexpected-stage");
    }
}

// Discovery only collects the MCP server ids. With an inventory the configuration has to prove the
// lock-down, and the first check that fails decides the code.
void CodexSessionProbe::readConfiguration(const JSValue& result) {
    if (!options_.inventory) {
        serverIds_ = CodexMCP::servers(result).second;
        return;
    }
    CodexMCP::assertDisabled(result, options_.inventory->serverIds);
    CodexContext::assertNoInheritedContext(result);
    const JSValue& config = *result["config"];
    if (options_.requireFileCredentialStore && !JSValue::isText(config["cli_auth_credentials_store"], "file")) {
        fail("file-credential-store-not-verified");
    }
    if (!JSValue::isText(config["web_search"], "disabled")) fail("web-search-not-disabled");
    const JSValue* features = config["features"];
    if (features == nullptr || features->object() == nullptr) fail("config-tools-not-disabled");
    for (const std::string& flag : externalRuntimeFlags()) {
        const JSValue* value = (*features)[flag];
        // Only an explicit false passes: a flag that is absent, true or not a boolean is refused.
        if (value == nullptr || value->boolean() != false) fail("config-tools-not-disabled");
    }
}

// Tells signed out from signed in. A null account together with requiresOpenaiAuth true counts as
// signed out and finishes the probe under every expectation, with no model or thread request. A
// caller that needs a session sees this in auth(), or by verifiedSession() throwing.
void CodexSessionProbe::readAccount(const JSValue& result) {
    const JSObject& object = objectOrRefuse(&result);
    const JSValue* account = object.get("account");
    const JSValue* requiresAuth = object.get("requiresOpenaiAuth");
    const bool accountNull = account != nullptr && account->isNull();
    const bool requiresTrue = requiresAuth != nullptr && requiresAuth->boolean() == true;
    if (accountNull && requiresTrue) {
        auth_ = Auth::signedOut;
        finished_ = true;
        return;
    }
    // Under signedOut, every state left at this point fails. Under chatgptOrSignedOut, a null
    // account without the auth requirement fails here; under chatgpt, the same account is refused
    // by objectOrRefuse() below and gets the generic code.
    if (options_.authExpectation == AuthExpectation::signedOut ||
        (options_.authExpectation == AuthExpectation::chatgptOrSignedOut && accountNull)) {
        fail("signed-out-state-not-verified");
    }
    const JSObject& details = objectOrRefuse(account);
    if (!JSValue::isText(details.get("type"), "chatgpt") || !requiresTrue) fail("chatgpt-auth-not-verified");
    auth_ = Auth::chatgpt;
    requestModels(std::nullopt);
}

void CodexSessionProbe::requestModels(const std::optional<std::string>& cursor) {
    JSObject params;
    // Has to stay in step with maximumPageEntries, since readModelPage() refuses a page with more
    // than 100 entries.
    params.set("limit", JSValue(100));
    params.set("includeHidden", JSValue(false));
    if (cursor) params.set("cursor", JSValue(*cursor));
    send(12, "model/list", JSValue(std::move(params)));
}

// Merges one page into models_ and decides what follows. A catalogue run reads on until no cursor
// is left. A session run stops paging once preferredModel has turned up, or falls back to the
// default model after the last page, and then starts the thread. With the preferred model on page
// 2 of 5, two model/list requests are sent.
void CodexSessionProbe::readModelPage(const JSValue& result) {
    const JSObject& object = objectOrRefuse(&result);
    const JSValue* data = object.get("data");
    if (data == nullptr || data->array() == nullptr || data->array()->size() > maximumPageEntries) {
        fail("invalid-model-list");
    }
    if (++modelPages_ > maximumModelPages) fail("invalid-model-list");
    for (const JSValue& entry : *data->array()) {
        const JSObject& fields = objectOrRefuse(&entry);
        const JSValue* model = fields.get("model");
        const JSValue* isDefault = fields.get("isDefault");
        if (!CodexText::isModelName(model) || isDefault == nullptr || !isDefault->boolean()) fail("invalid-model-list");
        const JSValue* hidden = fields.get("hidden");
        // Skipped before any bookkeeping, so a hidden model can become neither the selected nor
        // the default one.
        if (hidden != nullptr && hidden->boolean() == true) continue;
        const JSValue* modalities = fields.get("inputModalities");
        if (modalities != nullptr && modalities->array() != nullptr) {
            bool text = false;
            for (const JSValue& modality : *modalities->array()) text = text || JSValue::isText(&modality, "text");
            // A list without "text", even an empty one, drops the model. A model that has no such
            // list is kept.
            if (!text) continue;
        }
        const std::string& name = *model->string();
        const bool flag = *isDefault->boolean();
        bool known = false;
        for (const auto& [listed, listedDefault] : models_) {
            if (listed != name) continue;
            // A name may appear twice, on one page or on several, and is stored once, provided its
            // entries agree on the default flag.
            if (listedDefault != flag) fail("inconsistent-model-list");
            known = true;
        }
        if (!known) models_.emplace_back(name, flag);
        if (name == preferredModel) selectedModel_ = name;
        if (flag) {
            // Naming the same default again is accepted; two different names would leave the
            // fallback undecided.
            if (defaultModel_ && *defaultModel_ != name) fail("ambiguous-default-model");
            defaultModel_ = name;
        }
    }
    const JSValue* cursor = object.get("nextCursor");
    const bool more = cursor != nullptr && !cursor->isNull();
    // Runs only when another page is wanted, so a cursor that is not needed is not checked. A
    // cursor seen before would make the paging go round in circles and is refused.
    const auto nextPage = [&] {
        if (cursor->string() == nullptr || JSText::length(*cursor->string()) > maximumCursorUnits ||
            modelCursors_.contains(*cursor->string())) {
            fail("invalid-model-pagination");
        }
        modelCursors_.insert(*cursor->string());
        requestModels(*cursor->string());
    };
    if (options_.modelCatalogOnly) {
        if (!more) {
            finished_ = true;
            return;
        }
        nextPage();
        return;
    }
    if (!selectedModel_ && more) {
        nextPage();
        return;
    }
    if (!selectedModel_) {
        if (!defaultModel_) fail("no-available-default-model");
        selectedModel_ = defaultModel_;
    }
    // Raised before the request goes out, because handle() accepts thread/started only with this
    // count at 1.
    ++threadStarts_;
    send(8, "thread/start",
         JSValue::obj({{"cwd", JSValue(options_.cwd)},
                       {"model", JSValue(*selectedModel_)},
                       {"modelProvider", "openai"},
                       {"ephemeral", true},
                       {"approvalPolicy", "never"},
                       {"approvalsReviewer", "user"},
                       {"sandbox", "read-only"},
                       {"personality", "none"},
                       {"baseInstructions", JSValue(baseInstructions)},
                       {"developerInstructions", ""}}));
}

// Compares the thread the server reports with what thread/start asked for, since the request alone
// does not show what was granted. Results are stored after the last check, so a failure leaves
// threadId_ and acceptedModel_ unset.
void CodexSessionProbe::inspectThread(const JSValue& result) {
    const JSObject& object = objectOrRefuse(&result);
    const JSObject& thread = objectOrRefuse(object.get("thread"));
    const JSObject& sandbox = objectOrRefuse(object.get("sandbox"));
    const JSValue* sources = object.get("instructionSources");
    // Gives malformed entries a code of their own. A list made of strings passes this block and is
    // refused further down as inherited instructions.
    if (sources != nullptr && sources->array() != nullptr && !sources->array()->empty() &&
        sources->array()->size() <= maximumInstructionSources) {
        for (const JSValue& source : *sources->array()) {
            if (source.string() == nullptr) fail("invalid-instruction-source-metadata");
        }
    }
    // selectedModel_ is set by now: readModelPage() chooses a model before it sends thread/start.
    const bool sameModel = JSValue::isText(object.get("model"), *selectedModel_);
    const JSValue* id = thread.get("id");
    if (!CodexText::isIdentifier(id)) fail("invalid-thread-id");
    if (notifiedThreadId_ && *notifiedThreadId_ != *id->string()) fail("unexpected-thread-activity");
    if (!sameModel) fail("unexpected-model-provider");
    if (!JSValue::isText(object.get("modelProvider"), "openai") ||
        !JSValue::isText(thread.get("modelProvider"), "openai")) {
        fail("unexpected-model-provider");
    }
    const JSValue* network = sandbox.get("networkAccess");
    // The request spells the sandbox "read-only" while the answer is expected to say "readOnly",
    // so the two texts differ on purpose.
    if (!JSValue::isText(object.get("approvalPolicy"), "never") ||
        !JSValue::isText(object.get("approvalsReviewer"), "user") ||
        !JSValue::isText(sandbox.get("type"), "readOnly") || network == nullptr || network->boolean() != false) {
        fail("thread-permissions-not-restricted");
    }
    if (!JSValue::isText(object.get("cwd"), options_.cwd) || !JSValue::isText(thread.get("cwd"), options_.cwd)) {
        fail("thread-roots-not-restricted");
    }
    if (sources != nullptr && !CodexText::isEmptyArray(sources)) fail("inherited-instruction-files");
    const JSValue* ephemeral = thread.get("ephemeral");
    const JSValue* path = thread.get("path");
    if (ephemeral == nullptr || ephemeral->boolean() != true || (path != nullptr && !path->isNull()) ||
        !CodexText::isEmptyArray(thread.get("turns"))) {
        fail("thread-not-empty-ephemeral");
    }
    threadId_ = *id->string();
    acceptedModel_ = selectedModel_;
    finished_ = true;
}

// Throws after a catalogue run or a signed-out one too, since neither reaches inspectThread(),
// where both values are set.
std::pair<std::string, std::string> CodexSessionProbe::verifiedSession() const {
    if (!finished_ || rejected_ || !options_.inventory || auth_ != Auth::chatgpt || !threadId_ || !acceptedModel_) {
        throw GenerationProviderError("A restricted authenticated session is not available.");
    }
    return {*threadId_, *acceptedModel_};
}

// Serves discovery only: a probe built with an inventory compares against that list and does not
// collect one.
CodexInventory CodexSessionProbe::inventory() const {
    if (!finished_ || rejected_ || options_.inventory) throw GenerationProviderError("Inventory is not available.");
    return CodexInventory{serverIds_, skillPaths_};
}

// Pairs each model name with its default flag. The reference points into the probe and is valid
// only as long as the probe lives. A partial list is not handed out, because finished_ is set
// after the last page.
const std::vector<std::pair<std::string, bool>>& CodexSessionProbe::advertisedModels() const {
    if (!finished_ || rejected_ || !options_.modelCatalogOnly || auth_ != Auth::chatgpt) {
        throw GenerationProviderError("A complete authenticated model catalog is not available.");
    }
    return models_;
}

}  // namespace orvane
