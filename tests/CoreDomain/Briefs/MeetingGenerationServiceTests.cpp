/*
 * Drives brief generation against scripted providers and checks the refusals a caller sees, what
 * reaches the provider, and what is saved in the meeting's notes folder. Conditions are staged
 * through fixture state such as cloudEnabled, authorizations, provider statuses and scripted
 * answers, which the service consults while it works. Some tests go through generate() from
 * request to saved record. Others take a ProviderSetup from Access::providerSetup and call its
 * provider step directly, which isolates the checks made at each step. failureOf yields the
 * message of a refusal, or "ok" when nothing is thrown, so a table row can compare one string.
 */
#include <gtest/gtest.h>

#include "CoreDomain/Briefs/GenerationServiceFixtures.hpp"

namespace orvane::brief_library {
namespace {

// --- Request checks ---

TEST_F(ServiceTest, RequestChecksWriteNothing) {
    struct Case {
        // A row that gives just a label, a request and a message runs with cloud assistants
        // enabled and without an Execution.
        Case(const char* name, JSValue request, std::string expected, bool cloud = true,
             std::optional<std::string> attemptId = std::nullopt)
            : name(name),
              request(std::move(request)),
              expected(std::move(expected)),
              cloud(cloud),
              attemptId(std::move(attemptId)) {}
        const char* name;
        JSValue request;
        std::string expected;
        // False stages the offline phase. The two rows that use it name a valid cloud target, so
        // the offline refusal shows that target selection itself succeeded.
        bool cloud;
        // When set, generate() receives an Execution with this attempt id; otherwise it receives
        // nullopt. The one row that sets it shows that an id handed in by a caller must be a UUID
        // too.
        std::optional<std::string> attemptId;
    };
    const std::string badId = "Invalid recording or summary identifier.";
    const std::string larger = "A larger output budget requires an explicit retry of a Custom AI brief.";
    const std::string offline =
        "Cloud assistants are unavailable in this offline phase. Saved connection settings and briefs remain "
        "available.";
    // Setting a member to nullopt takes it out of the object, which differs from storing
    // JSValue(nullptr): a missing providerId is accepted beside a target, while a null one is
    // refused.
    JSValue noMeeting = request("codex-cli");
    noMeeting.object()->set("meetingId", std::nullopt);
    JSValue noTarget = request("codex-cli");
    noTarget.object()->set("targetId", std::nullopt);
    // providerOnly must be a separate copy, because noTarget is used below as the request that
    // names neither a target nor a provider.
    JSValue providerOnly = noTarget;
    providerOnly.object()->set("providerId", JSValue("codex-cli"));
    JSValue noConsent = request("codex-cli");
    noConsent.object()->set("allowIncomplete", std::nullopt);
    // Several rows turn on a field being present rather than on its value. retryWithMoreOutput set
    // to false is refused even beside a valid retryOf, so an ordinary retry has to leave the field
    // out, and a null codexModel is refused like a named model.
    const std::vector<Case> cases = {
        {"not an object", JSValue(JSValue::Array{}), "Invalid meeting notes request."},
        {"no meeting id", noMeeting, badId},
        {"meeting id not a UUID", request("codex-cli", {{"meetingId", JSValue("meeting")}}), badId},
        {"revision id not a UUID", request("codex-cli", {{"transcriptRevisionId", JSValue("r1")}}), badId},
        {"retried id a number", request("codex-cli", {{"retryOf", JSValue(5)}}), badId},
        {"no consent field", noConsent, "Confirm whether to use an incomplete transcript."},
        {"consent as text", request("codex-cli", {{"allowIncomplete", JSValue("yes")}}),
         "Confirm whether to use an incomplete transcript."},
        {"unknown target", request("openai"), "Choose a supported generation target."},
        {"null provider", request("codex-cli", {{"providerId", JSValue(nullptr)}}),
         "Choose a supported generation target."},
        {"target and provider differ", request("codex-cli", {{"providerId", JSValue("claude-cli")}}),
         "The selected generation target and provider do not match. Choose one target for this brief."},
        {"target and provider agree", request("codex-cli", {{"providerId", JSValue("codex-cli")}}), offline, false},
        {"provider alone selects", providerOnly, offline, false},
        {"no target", noTarget, "Choose a generation target for this brief. Orvane does not choose one automatically."},
        {"more output false",
         request("local-openai-compatible", {{"retryOf", JSValue(uuid(5))}, {"retryWithMoreOutput", JSValue(false)}}),
         larger},
        {"more output without retry", request("local-openai-compatible", {{"retryWithMoreOutput", JSValue(true)}}),
         larger},
        {"restart without retry", request("local-openai-compatible", {{"retryFromBeginning", JSValue(true)}}),
         "Restarting a brief requires an explicit prior attempt."},
        {"legacy cloud field as text", request("local-openai-compatible", {{"allowCloud", JSValue("yes")}}),
         "The legacy cloud permission field must be a boolean. Configure processing permission in Settings."},
        {"codex model null", request("local-openai-compatible", {{"codexModel", JSValue(nullptr)}}),
         "Codex model overrides are not supported. Use the configured Codex connection."},
        {"claude model", request("local-openai-compatible", {{"claudeModel", JSValue("opus")}}),
         "Claude model overrides are not supported. Use the configured Claude connection."},
        {"attempt id not a UUID", request("local-openai-compatible"), badId, true, "attempt-1"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cloudEnabled = c.cloud;
        Service& target = make();
        std::optional<Service::Execution> run;
        if (c.attemptId) run = execution(*c.attemptId);
        EXPECT_EQ(failureOf([&] { target.generate(&c.request, run); }), c.expected);
        // A refused request must leave no record behind, not even a pending one, or the library
        // would show a brief that was never started.
        EXPECT_FALSE(wroteNotes());
    }
    // Counted over the whole table: no refusal may cost a provider call or even a status query.
    // This fixes the order of work, with request checks and the offline check ahead of any
    // question about readiness.
    EXPECT_TRUE(providers->calls().empty());
    EXPECT_EQ(providers->statusCalls(), 0);
}

// --- Provider set-up ---

TEST_F(ServiceTest, ProviderReadiness) {
    struct Case {
        const char* name;
        std::string target;
        std::optional<JSValue> status;
        // The first argument of preferences() is the permission for Codex and the second the one
        // for Claude, as the two "not allowed" rows show.
        JSValue authorizations;
        std::string expected;
    };
    const std::string signIn =
        " sign-in. Open Settings, choose Connect Codex and complete official sign-in, then check the connection again. "
        "API-key billing is not enabled by this integration.";
    // In the "not allowed" rows the status is a ready one, so the refusal can come from the
    // permission alone. In the on-device rows the provider's message is put in front of the fixed
    // sentence; with no message the text begins with a space. The text "true" does not count as
    // available, since a boolean is required.
    const std::vector<Case> cases = {
        {"codex signed in with a key", "codex-cli", cloudStatus("api-key"), preferences(true, true),
         "Codex is not ready with ChatGPT" + signIn},
        {"claude signed in with a key", "claude-cli", cloudStatus("api-key"), preferences(true, true),
         "Claude is not ready with Claude subscription sign-in. Open Settings, choose Connect Claude and complete "
         "official sign-in, then check the connection again. API-key billing is not enabled by this integration."},
        {"codex unavailable", "codex-cli", JSValue::obj({{"available", JSValue(false)}, {"auth", JSValue("chatgpt")}}),
         preferences(true, true),
         "Codex generation is not available. Check the Codex connection status for details. No transcript was sent."},
        {"codex not allowed", "codex-cli", cloudStatus("chatgpt"), preferences(false, true),
         "Allow Codex processing in Settings before generating a brief."},
        {"claude not allowed", "claude-cli", cloudStatus("claude-subscription"), preferences(true, false),
         "Allow Claude processing in Settings before generating a brief."},
        {"on-device without message", "apple-foundation-models", JSValue::obj({{"available", JSValue(false)}}),
         preferences(true, true), " No transcript was sent."},
        {"on-device with message", "apple-foundation-models",
         JSValue::obj({{"available", JSValue("true")}, {"message", JSValue("The on-device model is off.")}}),
         preferences(true, true), "The on-device model is off. No transcript was sent."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The status has to be in place before generate() runs, because readiness is judged from
        // it inside that call.
        if (c.status) providers->setStatus(c.target, *c.status);
        authorizations = c.authorizations;
        const JSValue asked = request(c.target);
        EXPECT_EQ(failureOf([&] { make().generate(&asked, std::nullopt); }), c.expected);
        EXPECT_FALSE(wroteNotes());
    }
    EXPECT_TRUE(providers->calls().empty());

    // Settings that no longer hold a readable preference document stop the attempt too.
    authorizations = JSValue(nullptr);
    // The local target needs neither cloud permission, yet unreadable preferences still stop it.
    // The assertion pins no message, only that the attempt is refused and writes nothing.
    const JSValue asked = request("local-openai-compatible");
    EXPECT_NE(failureOf([&] { make().generate(&asked, std::nullopt); }), "ok");
    EXPECT_FALSE(wroteNotes());
}

// The key is optional, so absent, null and empty all mean that there is none. Anything else must
// be text of at most 4096 characters without a trailing space, control characters or non-ASCII
// bytes. A bad value is refused rather than trimmed or ignored.
TEST_F(ServiceTest, ApiKeyRule) {
    const std::string invalid = "The saved Custom AI connection is invalid. Check Custom AI in Settings.";
    // Exactly at the limit; the next row adds one character to reach 4097 and is refused.
    const std::string longest(4096, 'k');
    struct Case {
        const char* name;
        std::optional<JSValue> value;
        std::string expected;  // the key, "(none)", or the refusal
    };
    const std::vector<Case> cases = {
        {"absent", std::nullopt, "(none)"},
        {"null", JSValue(nullptr), "(none)"},
        {"empty", JSValue(""), "(none)"},
        {"4096 characters", JSValue(longest), longest},
        {"4097 characters", JSValue(longest + "k"), invalid},
        {"trailing space", JSValue("sk-1 "), invalid},
        {"control character", JSValue("sk-\t1"), invalid},
        {"not ASCII", JSValue("sk-\xC3\xA9"), invalid},
        {"a number", JSValue(5), invalid},
        {"an object", JSValue(JSObject{}), invalid},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string got;
        const std::string failure = failureOf([&] {
            // An absent value is passed as a null pointer, while the "null" row passes a pointer
            // to a JSON null. Both must lead to no key.
            const auto key = Service::apiKey(c.value ? &*c.value : nullptr);
            got = key ? *key : "(none)";
        });
        // got stays empty when apiKey throws, so the message is compared instead. One column can
        // then hold a key, "(none)" or a refusal.
        EXPECT_EQ(failure == "ok" ? got : failure, c.expected);
    }
}

TEST_F(ServiceTest, CustomAIConfigurationAndStepBudget) {
    Service& target = make();
    // No brief is run here. The setup holds the configuration, the key, the metadata for the
    // record and the step function that the loop below calls.
    const Service::ProviderSetup setup = Access::providerSetup(target, {"local-openai-compatible"});
    EXPECT_EQ(setup.config["tokenEstimate"]->compact(), "\"text-v1\"");
    EXPECT_EQ(setup.config["briefRequests"]->compact(), "\"reliable-v1\"");
    EXPECT_EQ(setup.apiKey, apiKeyText);
    EXPECT_EQ(JSValue(setup.metadata).compact(),
              R"({"providerId":"local-openai-compatible","endpoint":"http://127.0.0.1:8000/v1","model":"llama",)"
              R"("thinkingMode":"server-default","locality":"local-endpoint","billing":"user-managed"})");

    const std::string limits = "The request budget exceeds this brief's planning limits.";
    struct Case {
        const char* name;
        int context;
        int output;
        bool askAgain;
        std::string expected;
    };
    // The setup plans with a context of 16384 and an output of 2048 tokens. A step may ask for
    // less output, such as 1024, but 4096 is over the plan. The context must match exactly, so
    // 8192 is refused although its output of 1024 would fit.
    const std::vector<Case> cases = {
        {"same budget", 16384, 2048, true, "ok"},
        {"smaller output", 16384, 1024, false, "ok"},
        {"larger output", 16384, 4096, true, limits},
        {"other context", 8192, 1024, true, limits},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const JSValue prepared = JSValue::obj({{"budget", JSValue::obj({{"contextWindowTokens", JSValue(c.context)},
                                                                        {"maxOutputTokens", JSValue(c.output)},
                                                                        {"tokenEstimate", JSValue("text-v1")}})}});
        // The call list grows across rows, so a refused step is checked against the count taken
        // just before it rather than against zero.
        const std::size_t before = providers->calls().size();
        EXPECT_EQ(failureOf([&] { setup.provider(prepared, c.askAgain, std::make_shared<GenerationCancellation>()); }),
                  c.expected);
        if (c.expected != "ok") {
            EXPECT_EQ(providers->calls().size(), before);
            continue;
        }
        const Call sent = providers->calls().back();
        EXPECT_EQ(sent.apiKey, apiKeyText);
        // The step's own budget replaces the planned one in what is sent: the second row sends
        // 1024, not 2048.
        EXPECT_EQ(sent.config["maxOutputTokens"]->number(), c.output);
        EXPECT_EQ(text(sent.config["outputBudgetMode"]), "manual");
        // Asking again stays allowed unless the step forbids it.
        EXPECT_EQ(sent.config["briefAskAgain"] ? sent.config["briefAskAgain"]->compact() : "absent",
                  c.askAgain ? "absent" : "false");
    }
}

TEST_F(ServiceTest, CloudModelMustNotChange) {
    // Both pairs deduce to pair<const char*, const char*>, which the braced list needs, as its
    // elements must share one type.
    for (auto [targetId, name] : {std::pair{"codex-cli", "Codex"}, std::pair{"claude-cli", "Claude"}}) {
        SCOPED_TRACE(targetId);
        // Converting one side to std::string compares the characters; comparing two const char*
        // values would compare addresses.
        providers->setStatus(targetId,
                             cloudStatus(targetId == std::string("codex-cli") ? "chatgpt" : "claude-subscription"));
        const Service::ProviderSetup setup = Access::providerSetup(make(), {targetId});
        EXPECT_EQ(text(setup.metadata.get("cliVersion")), "1.0.0");
        // Scripted answers are used up in order, one for each step below. The third reports
        // runtime 1.1.0 with the same model, so a change of version alone is enough to stop the
        // brief.
        providers->script(cloudAnswer("1.0.0"));
        providers->script(cloudAnswer("1.0.0"));
        providers->script(cloudAnswer("1.1.0"));
        const auto token = std::make_shared<GenerationCancellation>();
        // The first answer fixes the model and version that later steps of this setup must repeat.
        // The setup has to be kept across the three calls, since a new one would start without
        // that memory.
        const JSValue first = setup.provider(JSValue(JSObject{}), true, token);
        EXPECT_EQ(first["providerMetadata"]->compact(),
                  R"({"model":"gpt-5","version":"1.0.0","modelSelection":"provider-selected"})");
        EXPECT_EQ(failureOf([&] { setup.provider(JSValue(JSObject{}), true, token); }), "ok");
        EXPECT_EQ(failureOf([&] { setup.provider(JSValue(JSObject{}), true, token); }),
                  std::string(name) +
                      " changed model or runtime during this brief. Start a new brief after checking the connection.");
    }
}

TEST_F(ServiceTest, RetryWithMoreOutputBudget) {
    Service& target = make();
    // Builds the earlier attempt's record with the fields that a retry compares. Passing nullopt
    // for thinking leaves the mode out of the record.
    const auto previous = [](std::string_view model, int context, int output, std::optional<std::string> thinking) {
        JSObject record{{"endpoint", JSValue("http://127.0.0.1:8000/v1")},
                        {"model", JSValue(model)},
                        {"contextWindowTokens", JSValue(context)},
                        {"maxOutputTokens", JSValue(output)}};
        if (thinking) record.set("thinkingMode", JSValue(*thinking));
        return JSValue(std::move(record));
    };
    const JSValue plain = previous("llama", 16384, 2048, std::nullopt);
    // The third member of the selection asks for more output, and the last argument is the record
    // being retried. The new output budget must exceed the earlier 2048, while the context stays
    // at 16384.
    const Service::ProviderSetup setup = Access::providerSetup(target, {"local-openai-compatible", {}, true}, &plain);
    EXPECT_EQ(text(setup.config["outputBudgetMode"]), "manual");
    EXPECT_GT(*setup.config["maxOutputTokens"]->number(), 2048);
    EXPECT_EQ(setup.config["contextWindowTokens"]->number(), 16384);

    const std::string changed =
        "The server, model, or thinking mode changed. Create a new brief instead of retrying with more output.";
    // One record differs in model and the other in thinking mode. Either difference is enough to
    // refuse, because a larger budget is meant for repeating the same setup.
    for (const JSValue& earlier : {previous("qwen", 16384, 2048, std::nullopt),
                                   previous("llama", 16384, 2048, std::string("qwen-non-thinking"))}) {
        EXPECT_EQ(failureOf([&] {
                      Access::providerSetup(target, {"local-openai-compatible", {}, true}, &earlier);
                  }),
                  changed);
    }
    // An explicit "server-default" equals an absent mode.
    const JSValue explicitDefault = previous("llama", 16384, 2048, std::string("server-default"));
    EXPECT_EQ(failureOf([&] {
                  Access::providerSetup(target, {"local-openai-compatible", {}, true}, &explicitDefault);
              }),
              "ok");
    // An earlier output of 15000 leaves 1384 of the 16384 context tokens for everything else, so
    // there is no room to raise it and the retry is refused instead of sent with the same budget.
    const JSValue full = previous("llama", 16384, 15000, std::nullopt);
    EXPECT_EQ(failureOf([&] {
                  Access::providerSetup(target, {"local-openai-compatible", {}, true}, &full);
              }),
              "A larger output budget does not fit the current context budget. Review Custom AI\u2019s model options "
              "before creating a new brief.");
}

TEST_F(ServiceTest, CancelledTokenStopsBeforeTheProvider) {
    // Both cloud targets need a ready status, or providerSetup would refuse before there is a step
    // to cancel.
    providers->setStatus("codex-cli", cloudStatus("chatgpt"));
    providers->setStatus("claude-cli", cloudStatus("claude-subscription"));
    for (const char* targetId : {"apple-foundation-models", "codex-cli", "claude-cli", "local-openai-compatible"}) {
        SCOPED_TRACE(targetId);
        const Service::ProviderSetup setup = Access::providerSetup(make(), {targetId});
        const auto token = std::make_shared<GenerationCancellation>();
        // Cancelled after set-up and before the step, so the check under test is the one that the
        // step makes itself. An empty prepared request is enough, because the step stops before
        // using it.
        token->cancel();
        EXPECT_EQ(failureOf([&] { setup.provider(JSValue(JSObject{}), true, token); }), cancelledText);
    }
    EXPECT_TRUE(providers->calls().empty());
    // Withdrawing the authorization stops the next step.
    const Service::ProviderSetup setup = Access::providerSetup(make(), {"codex-cli"});
    // Permission was granted when the setup was made and is taken away afterwards. The refusal
    // shows that the step looks at the permission again instead of relying on the earlier check.
    authorizations = preferences(false, true);
    EXPECT_EQ(failureOf([&] { setup.provider(JSValue(JSObject{}), true, std::make_shared<GenerationCancellation>()); }),
              "Allow Codex processing in Settings before generating a brief.");
    EXPECT_TRUE(providers->calls().empty());
}

TEST_F(ServiceTest, SpeakerProvenanceHashesThePrintedContext) {
    // a and b differ only in the order of x and y within the passage. They hold the same data but
    // print differently, so their digests must differ. Whoever recomputes the digest has to keep
    // the member order.
    const JSValue a = json(R"({"schemaVersion":1,"attemptId":"a1","labelVersion":3,"passages":[{"x":1,"y":2}]})");
    const JSValue b = json(R"({"schemaVersion":1,"attemptId":"a1","labelVersion":3,"passages":[{"y":2,"x":1}]})");
    const JSValue provenance = Service::speakerProvenance(a);
    // The passages are left out of the provenance; only the version fields, the attempt id and the
    // digest of the whole printed context are kept.
    EXPECT_EQ(provenance.compact(), R"({"schemaVersion":1,"attemptId":"a1","labelVersion":3,"sha256":")" +
                                        CoreSHA256::hex(std::string_view(a.compact())) + "\"}");
    EXPECT_NE(text(provenance["sha256"]), text(Service::speakerProvenance(b)["sha256"]));
}

// --- Single step ---

TEST_F(ServiceTest, SingleStepOutcomes) {
    // Wraps an edit of a valid completed result as a scripted answer, so a row shows just what
    // departs from a good one. change is captured by value because the answer runs long after this
    // helper has returned.
    const auto withResult = [](std::function<void(JSObject&)> change) {
        return ScriptedBriefProviders::answer([change](const JSValue& prepared) {
            JSValue result = ScriptedBriefProviders::completed(prepared);
            change(*result.object());
            return result;
        });
    };
    // The limit is 128 warnings. One more fails the whole brief rather than being cut off, and so
    // does a result without a warnings member.
    JSValue::Array warnings128(128, JSValue("Note."));
    JSValue::Array warnings129(129, JSValue("Note."));
    // A failure quoting the key, long enough to be cut inside a surrogate pair.
    const std::string shown = "Server refused key [redacted]: ";
    // The shown prefix is 31 units long, so 968 x's bring the redacted message to 999. The emoji
    // takes units 1000 and 1001, and a cut at 1000 keeps half of it, which is saved as U+FFFD, the
    // bytes EF BF BD.
    const std::string quoted = "Server refused key " + apiKeyText + ": " +
                               std::string(999 - JSText::length(shown), 'x') + "\xF0\x9F\x98\x80 tail";
    struct Case {
        const char* name;
        Answer answer;
        std::string status;
        std::string error;  // "(none)" when the record has none
        // Left empty where status and error say enough; the loop calls it only when it is set.
        std::function<void(const JSValue& saved)> check;
    };
    const std::vector<Case> cases = {
        {"completed",
         ScriptedBriefProviders::answer([](const JSValue& p) { return ScriptedBriefProviders::completed(p); }),
         "completed", "(none)",
         [](const JSValue& saved) {
             EXPECT_NE(text(saved["text"]).find("We ship Friday."), std::string::npos);
             EXPECT_EQ(text(saved["suggestedTitle"]), "Launch review");
             EXPECT_EQ(text(saved["finishReason"]), "stop");
             EXPECT_TRUE(saved["extraction"]);
         }},
        {"stopped by length",
         withResult([](JSObject& r) { r.set("finishReason", JSValue("length")); }),
         "failed",
         "The generation result is not a validated complete brief.",
         {}},
        {"incomplete", withResult([](JSObject& r) {
             // Being cut off by length is acceptable when the result itself says "incomplete", and
             // the record then has no text and no extraction. The row above keeps the status
             // "completed" with the same finish reason, and that contradiction fails.
             r.set("status", JSValue("incomplete"));
             r.set("finishReason", JSValue("length"));
         }),
         "incomplete", "(none)",
         [](const JSValue& saved) {
             EXPECT_EQ(text(saved["text"]), "");
             EXPECT_FALSE(saved["extraction"]);
             EXPECT_EQ(text(saved["finishReason"]), "length");
         }},
        {"status done",
         withResult([](JSObject& r) { r.set("status", JSValue("done")); }),
         "failed",
         "The generation result status is invalid.",
         {}},
        {"128 warnings",
         withResult([&](JSObject& r) { r.set("warnings", JSValue(warnings128)); }),
         "completed",
         "(none)",
         {}},
        {"129 warnings",
         withResult([&](JSObject& r) { r.set("warnings", JSValue(warnings129)); }),
         "failed",
         "The generation result warnings are invalid.",
         {}},
        {"no warnings",
         withResult([](JSObject& r) { r.set("warnings", std::nullopt); }),
         "failed",
         "The generation result warnings are invalid.",
         {}},
        {"empty suggested title", withResult([](JSObject& r) { r.set("suggestedTitle", JSValue("  ")); }), "completed",
         "(none)", [](const JSValue& saved) { EXPECT_FALSE(saved["suggestedTitle"]); }},
        {"failure quoting the key", ScriptedBriefProviders::failing(quoted), "failed", "(checked)",
         [&](const JSValue& saved) {
             const std::string error = text(saved["error"]);
             // The key must not reach the saved file through an error that a server echoes back.
             EXPECT_EQ(error.find(apiKeyText), std::string::npos);
             EXPECT_EQ(error.rfind("Server refused key [redacted]: ", 0), 0u);
             EXPECT_EQ(JSText::length(error), 1000);
             EXPECT_TRUE(error.ends_with("x\xEF\xBF\xBD"));
         }},
        {"answer after a cancel",
         [](const Call& call, const std::shared_ptr<GenerationCancellation>& token) {
             // The provider still returns a valid completed brief after the cancel. The cancel
             // wins, and the late text is not saved.
             token->cancel();
             return ScriptedBriefProviders::completed(call.prepared);
         },
         "cancelled", "(none)", [](const JSValue& saved) { EXPECT_EQ(text(saved["text"]), ""); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Notes from the previous row are removed so that each outcome starts from an empty
        // history.
        fs::remove_all(meeting(meetingId) / "notes");
        providers->script(c.answer);
        const JSValue asked = request("local-openai-compatible");
        // generate() is called without failureOf: once the attempt has a record, a provider
        // failure is reported in that record rather than thrown.
        const JSValue returned = make().generate(&asked, std::nullopt);
        const JSValue saved = savedFile(text(returned["id"]));
        EXPECT_EQ(text(saved["status"]), c.status);
        // "(checked)" leaves the error to the row's own check, which needs more than an equality.
        if (c.error != "(checked)") {
            EXPECT_EQ(text(saved["error"]), c.error);
        }
        EXPECT_EQ(text(saved["updatedAt"]), "2026-03-01T13:00:00.000Z");
        if (c.check) c.check(saved);
    }
}

TEST_F(ServiceTest, CancelBeforeDispatchAndUnsentAttempts) {
    for (bool preserve : {false, true}) {
        SCOPED_TRACE(preserve);
        fs::remove_all(meeting(meetingId) / "notes");
        Service::Execution run = execution();
        // Captures the shared token, not run, so the hook cancels the right attempt even when the
        // service works on a copy of run. It fires at the last moment before sending.
        run.beforeDispatch = [token = run.cancellation] { token->cancel(); };
        // Decides what becomes of an attempt that was cancelled before anything was sent. With
        // true the file stays pending and generate() throws; with false the record is closed as
        // cancelled and generate() returns normally.
        run.shouldPreserveUnsent = [preserve] { return preserve; };
        const JSValue asked = request("local-openai-compatible");
        const std::string failure = failureOf([&] { make().generate(&asked, run); });
        const JSValue saved = savedFile(run.attemptId);
        if (preserve) {
            EXPECT_EQ(failure, cancelledText);
            EXPECT_EQ(text(saved["status"]), "pending");
            // The job resumes its own unsent file when it runs again.
            const JSValue again = make().generate(&asked, execution());
            EXPECT_EQ(text(again["id"]), run.attemptId);
            EXPECT_EQ(text(again["status"]), "completed");
        } else {
            EXPECT_EQ(failure, "ok");
            EXPECT_EQ(text(saved["status"]), "cancelled");
            EXPECT_EQ(text(saved["error"]), "Generation cancelled. The recording and transcript are unchanged.");
        }
    }
    // Both cancelled runs stop short of the provider, so the single call belongs to the resumed
    // attempt.
    EXPECT_EQ(providers->calls().size(), 1u);
}

TEST_F(ServiceTest, FailedSaveStillReturnsTheText) {
    // Fails only renames into a notes folder. The pending record still gets written, as the last
    // assertion finds it, so the fault hits the saving of the finished result.
    files.hook = [](const std::string& operation, const std::string& target) {
        if (operation == "rename" && target.find("/notes/") != std::string::npos)
            throw CoreFileError(CoreFileError::noSpace);
    };
    const JSValue asked = request("local-openai-compatible");
    const JSValue returned = make().generate(&asked, std::nullopt);
    files.hook = nullptr;
    // The brief itself completed, but the caller is told "incomplete" with saveFailed set, because
    // the returned text is the sole copy. Without it the user would lose the result.
    EXPECT_EQ(text(returned["status"]), "incomplete");
    EXPECT_EQ(returned["saveFailed"]->compact(), "true");
    EXPECT_NE(text(returned["text"]).find("We ship Friday."), std::string::npos);
    EXPECT_EQ(text(&returned["warnings"]->array()->back()),
              "The result could not be saved. Copy this text before closing Orvane; the pending record will be marked "
              "interrupted on reload.");
    // No title may be applied to the meeting from a brief that is not on disk.
    EXPECT_FALSE(returned["titleApplication"]);
    EXPECT_EQ(text(savedFile(text(returned["id"]))["status"]), "pending");
}

TEST_F(ServiceTest, CloudResultSetsModelDetails) {
    // The status reports 2.0.1 and the answer 2.1.0. The record takes the answer's version, and
    // the difference is no "changed runtime" failure, since that comparison is between answers of
    // one brief.
    providers->setStatus("claude-cli", cloudStatus("claude-subscription", "2.0.1"));
    providers->script(cloudAnswer("2.1.0", "claude-sonnet"));
    const JSValue asked = request("claude-cli");
    const JSValue returned = make().generate(&asked, std::nullopt);
    const JSValue saved = savedFile(text(returned["id"]));
    EXPECT_EQ(text(saved["status"]), "completed");
    EXPECT_EQ(text(saved["model"]), "claude-sonnet");
    EXPECT_EQ(text(saved["modelSelection"]), "provider-selected");
    EXPECT_EQ(text(saved["cliVersion"]), "2.1.0");
    EXPECT_EQ(text(saved["endpoint"]), std::string(MeetingSummaryRecords::claudeEndpoint));
}

}  // namespace
}  // namespace orvane::brief_library
