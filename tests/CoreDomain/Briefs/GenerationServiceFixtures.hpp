/*
 * Builds the world a brief generation test runs in: a temporary profile with saved custom AI
 * settings, one stored meeting, scripted providers and a generation service created on demand. A
 * test changes the fixture's fields first and then calls make(), which gathers them into the
 * service's sources. Requests and executions are built for the same stored meeting, and the notes
 * helpers read back what a run left on disk. A separate access struct calls the service's provider
 * set-up directly, without a whole run.
 */
#pragma once

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "CoreDomain/Briefs/BriefJobDomain.hpp"
#include "CoreDomain/Briefs/BriefLibraryFixtures.hpp"
#include "CoreDomain/Briefs/BriefSpeakerFixtures.hpp"
#include "CoreDomain/Briefs/CoreCustomAIKeySealer.hpp"
#include "CoreDomain/Briefs/CustomAISettingsStore.hpp"
#include "CoreDomain/Briefs/MeetingGenerationService.hpp"
#include "CoreDomain/Briefs/ScriptedBriefProviders.hpp"
#include "CoreDomain/Ports/CoreFileError.hpp"
#include "CoreDomain/Shared/CoreSHA256.hpp"
#include "CoreJS/JSText.hpp"
#include "CorePlatform/Files/PosixCoreFileSystem.hpp"
#include "CorePlatform/Secrets/ProfileStorageKey.hpp"

// A library with one meeting, the real custom AI settings store with a saved
// key, a scripted provider port and the generation service over them.
namespace orvane {

// The service's private set-up steps, reached by the tests.
struct MeetingGenerationServiceAccess {
    using Service = MeetingGenerationService;
    // Each one gets its own cancellation by default; a test that wants to cancel during set-up
    // passes one it holds.
    struct AttemptOf {
        std::string target;
        std::shared_ptr<GenerationCancellation> cancellation = std::make_shared<GenerationCancellation>();
        bool retryWithMoreOutput = false;
    };
    // The attempt ID comes from 700 and the retried one from 701, so the two stay distinct.
    // retryOf is filled only together with retryWithMoreOutput; otherwise it keeps its default.
    static Service::Attempt attempt(const AttemptOf& of) {
        Service::Attempt made;
        made.meetingId = library_fixtures::uuid(1);
        made.id = library_fixtures::uuid(700);
        made.cancellation = of.cancellation;
        made.requested = of.target;
        made.retryWithMoreOutput = of.retryWithMoreOutput;
        if (of.retryWithMoreOutput) made.retryOf = library_fixtures::uuid(701);
        return made;
    }
    // The target goes in twice, as the attempt's requested target and as the target to set up, so
    // this path covers the case where both agree.
    static Service::ProviderSetup providerSetup(Service& service, const AttemptOf& of,
                                                const JSValue* previous = nullptr) {
        return service.providerSetup(attempt(of), of.target, previous);
    }
};

namespace brief_library {

using Access = MeetingGenerationServiceAccess;
using Service = MeetingGenerationService;
using test::briefs::ScriptedBriefProviders;
using Call = ScriptedBriefProviders::Call;
using Answer = ScriptedBriefProviders::Answer;

// Spliced unescaped into a JSON literal by SetUp, so it must not contain quotes or backslashes.
inline const std::string apiKeyText = "sk-test-123";
inline const std::string cancelledText = "The brief request was cancelled.";

inline JSValue preferences(bool codex, bool claude) {
    return JSValue::obj(
        {{"schemaVersion", JSValue(4)},
         {"automaticTargetId", JSValue(nullptr)},
         {"processingAuthorizations", JSValue::obj({{"codex-cli", JSValue(codex)}, {"claude-cli", JSValue(claude)}})}});
}

inline JSValue cloudStatus(std::string_view auth, std::string_view version = "1.0.0") {
    return JSValue::obj({{"available", JSValue(true)}, {"auth", JSValue(auth)}, {"version", JSValue(version)}});
}

// A cloud tool's answer with the model and runtime it reports.
inline Answer cloudAnswer(std::string version, std::string model = "gpt-5") {
    // The strings are captured by value because the answer runs later, after cloudAnswer's
    // parameters are gone.
    return [version, model](const Call& call, const std::shared_ptr<GenerationCancellation>&) {
        JSValue result = ScriptedBriefProviders::completed(call.prepared);
        // Set on top of the scripted completion, so the rest of the result stays as the script
        // made it for this prepared call.
        result.object()->set("providerMetadata", JSValue::obj({{"model", JSValue(model)},
                                                               {"version", JSValue(version)},
                                                               {"modelSelection", JSValue("provider-selected")}}));
        return result;
    };
}

class ServiceTest : public BriefLibraryTest {
protected:
    std::shared_ptr<PosixCoreFileSystem> posix = std::make_shared<PosixCoreFileSystem>();
    fs::path profile = folder.path() / "profile";
    // Members are initialised in declaration order, so posix and profile must stay above the
    // sealer that uses them.
    CoreSealer sealer{std::make_shared<ProfileStorageKey>((profile / "keys").string(), posix)};
    std::shared_ptr<CustomAISettingsStore> settings;
    std::shared_ptr<ScriptedBriefProviders> providers = std::make_shared<ScriptedBriefProviders>();
    std::shared_ptr<BriefProviderPort> port;  // when set, in place of the scripted providers
    JSValue authorizations = preferences(true, true);
    // Left empty unless a test assigns it; make() hands it over as it is, and the same goes for
    // snapshots.
    std::function<JSValue(const std::string&, const std::optional<std::string>&)> speakers;
    std::function<JSValue(const JSValue&)> snapshots;
    bool cloudEnabled = true;
    Service::PipelineRunner pipeline;
    std::shared_ptr<GenerationCancellation> deadlineReached;  // ends a run as its deadline does
    std::unique_ptr<Service> service;
    // The next ID that makeID gives out, so the first is uuid(800). The counter belongs to the
    // fixture and goes on counting when make() is called again.
    int summaryIds = 800;

    // The settings folder and store must exist before saveSettings writes through them, and the
    // meeting is written last. No service is made here, so tests can still change its sources.
    void SetUp() override {
        fs::create_directories(profile / "settings");
        settings = std::make_shared<CustomAISettingsStore>((profile / "settings").string(), files,
                                                           std::make_shared<CoreCustomAIKeySealer>(sealer),
                                                           [] { return std::string("tmp"); });
        saveSettings(R"("outputBudgetMode":"manual","apiKey":")" + apiKeyText + "\"");
        writeMeeting(meetingId);
    }
    // extra is raw JSON text placed after a comma, so it needs at least one "key":value pair and
    // no trailing comma; an empty string would leave ",}" and not parse.
    void saveSettings(const std::string& extra, int contextWindowTokens = 16384,
                      const std::string& endpoint = "http://127.0.0.1:8000/v1") {
        const JSValue request = json(R"({"endpoint":")" + endpoint + R"(","model":"llama","contextWindowTokens":)" +
                                     std::to_string(contextWindowTokens) + R"(,"maxOutputTokens":2048,)" + extra + "}");
        settings->save(&request);
    }
    // Most fields are copied at this call, so later changes to them need another make().
    // authorizations is read through the lambda instead, so a change reaches the existing service.
    // A second call destroys the earlier service, and references to it dangle.
    Service& make() {
        Service::Sources sources;
        sources.store = notes;
        sources.settings = settings;
        sources.preferences = [this] { return authorizations; };
        sources.providers = port ? port : std::shared_ptr<BriefProviderPort>(providers);
        sources.cloudProvidersEnabled = cloudEnabled;
        sources.speakers = speakers;
        sources.snapshots = snapshots;
        sources.nowISO = [] { return std::string("2026-03-01T13:00:00.000Z"); };
        sources.makeID = [this] { return uuid(summaryIds++); };
        sources.pipelineDeadlineReached = deadlineReached;
        service = std::make_unique<Service>(std::move(sources), pipeline);
        return *service;
    }
    // Extras are set after the three defaults, so passing allowIncomplete here takes the place of
    // false.
    JSValue request(std::string_view target, std::vector<std::pair<std::string, JSValue>> extra = {}) const {
        JSObject made{
            {"meetingId", JSValue(meetingId)}, {"targetId", JSValue(target)}, {"allowIncomplete", JSValue(false)}};
        for (auto& [key, value] : extra) made.set(key, std::move(value));
        return JSValue(std::move(made));
    }
    // The digest is read when this is called, so the meeting must already be saved. A transcript
    // rewritten afterwards no longer matches the execution.
    Service::Execution execution(std::string attemptId = uuid(900)) const {
        Service::Execution made;
        made.attemptId = std::move(attemptId);
        made.expectedTranscriptSha256 = savedDigest(meetingId);
        made.cancellation = std::make_shared<GenerationCancellation>();
        return made;
    }
    JSValue savedFile(const std::string& summaryId) const {
        return json(readFile(meeting(meetingId) / "notes" / (summaryId + ".json")));
    }
    // Looks for the notes folder itself, so even an empty one counts as written.
    bool wroteNotes() const { return fs::exists(meeting(meetingId) / "notes"); }
};

// Null and non-string values both give "(none)", so a failed comparison prints something readable
// and no null is dereferenced.
inline std::string text(const JSValue* value) { return value && value->string() ? *value->string() : "(none)"; }

}  // namespace brief_library
}  // namespace orvane
