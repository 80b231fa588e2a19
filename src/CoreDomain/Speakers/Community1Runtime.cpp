/*
 * Labels speakers in one audio track by running an installed helper process, and reports
 * beforehand whether that can work. The manifest names and fingerprints the models, while the
 * helper and its runtime library are hashed from disk on each check. A readiness check goes from
 * helper hashes to the helper's own probe answer, then to manifest, scratch folder and model
 * digest. An analysis repeats that check, takes its own fingerprints, and compares the files with
 * them both before and after the helper runs. lock_ guards the remembered probe answer and the
 * flag that marks a running analysis.
 */
#include "CoreDomain/Speakers/Community1Runtime.hpp"

#include <initializer_list>
#include <string_view>

#include "CoreDomain/Ports/CoreFileSystem.hpp"
#include "CoreDomain/Ports/ProcessRunning.hpp"
#include "CoreDomain/Speakers/InstalledAsset.hpp"
#include "CoreDomain/Speakers/InstalledAssetError.hpp"
#include "CoreDomain/Speakers/SpeakerCancellation.hpp"
#include "CoreDomain/Speakers/SpeakerHelperFiles.hpp"
#include "CoreDomain/Speakers/SpeakerHelperRun.hpp"
#include "CoreDomain/Speakers/SpeakerRuntimeError.hpp"
#include "CoreDomain/SpeakerRecords/SpeakerSchemas.hpp"
#include "CoreJS/JSText.hpp"
#include "CoreJS/MutexLock.hpp"
#include "CoreJS/UnicodeText.hpp"

namespace orvane {

namespace community1_detail {

// Goes into the configuration fingerprint, the output parser and the provider record alike, so a
// change here also changes the digest of otherwise equal configurations.
constexpr const char* requestedCompute = "community1-onnxruntime-cpu";
// Names the interval clean-up rule in both the fingerprint and the normalising step; it belongs
// with the 10-second overshoot limit used in both places.
constexpr const char* normalisation = "community1-clip-at-audio-end-v1";
constexpr const char* helperMissing =
    "The speaker helper is missing. Reinstall Orvane to label speakers on this computer.";
// parseProbe attaches this text before any model has been checked, but availability() passes on a
// probe answer only when it is not "ready", so callers see it there only after the model digest
// matched.
constexpr const char* readyReason = "The speaker helper and the installed Community-1 models match their fingerprints.";
constexpr const char* notVerified =
    "Local speaker models could not be verified. Install them again before labeling speakers.";

// Equal counts plus the presence of each listed key rule out extra keys, provided the list has no
// duplicates. For four listed keys, an object with those four and a fifth fails on the count, and
// one with a misspelled key fails on the lookup.
bool hasExactly(const JSObject& object, std::initializer_list<std::string_view> keys) {
    if (object.count() != keys.size()) return false;
    for (std::string_view key : keys) {
        if (!object.has(key)) return false;
    }
    return true;
}

}  // namespace community1_detail

// The file system and the runner are kept as references, so both must outlive this object; the
// configuration and the ID maker are owned.
Community1Runtime::Community1Runtime(Community1Configuration configuration, const CoreMediaFileSystem& fileSystem,
                                     const ProcessRunning& runner, std::function<std::string()> makeID)
    : configuration_(std::move(configuration)), fileSystem_(fileSystem), runner_(runner), makeID_(std::move(makeID)) {}

// Accepts a manifest completely or not at all. Wrong shape, wrong type and a thrown error all give
// nullopt, which keeps the noexcept promise and leaves the choice of message to the caller.
std::optional<Community1Assets> Community1Runtime::parseAssets(const JSValue& manifest) noexcept {
    using community1_detail::hasExactly;
    try {
        const JSObject* top = manifest.object();
        // The exact key check comes first because the lookups below dereference get() without a
        // null test.
        if (top == nullptr || !hasExactly(*top, {"schemaVersion", "purpose", "version", "model"})) return std::nullopt;
        const auto schema = top->get("schemaVersion")->number();
        const std::string* purpose = top->get("purpose")->string();
        const JSValue* version = top->get("version");
        const JSObject* model = top->get("model")->object();
        // Each pointer or optional is tested before it is read, and the short-circuit order
        // matters: model must be known non-null before hasExactly receives it.
        if (!schema || *schema != 1 || purpose == nullptr || *purpose != "community1-local-diarization" ||
            !SpeakerSchemas::isText(version, 200) || model == nullptr ||
            !hasExactly(*model, {"id", "revision", "sha256"}))
            return std::nullopt;
        const std::string* sha256 = model->get("sha256")->string();
        if (!SpeakerSchemas::isId(model->get("id")) || !SpeakerSchemas::isText(model->get("revision"), 200) ||
            sha256 == nullptr || !JSText::isSHA256(*sha256))
            return std::nullopt;
        // version, id and revision are dereferenced without a test here because isText and isId
        // have already accepted them above.
        return Community1Assets{*version->string(), *model->get("id")->string(), *model->get("revision")->string(),
                                *sha256};
    } catch (...) {
        return std::nullopt;
    }
}

// Only two answers count: "ready" with a null reason, or "unsupported" with a reason of valid
// text. For example {"type":"probe","status":"ready","reason":null,"runtime":null} gives ready,
// while the same object with a reason text gives nullopt.
std::optional<SpeakerAvailability> Community1Runtime::parseProbe(std::string_view output) noexcept {
    using community1_detail::hasExactly;
    try {
        // Helper output is raw bytes, so the encoding is checked before the parser sees it.
        if (!isValidUTF8(output)) return std::nullopt;
        const JSValue answer = JSValue::parse(output);
        const JSObject* object = answer.object();
        if (object == nullptr || !hasExactly(*object, {"type", "status", "reason", "runtime"})) return std::nullopt;
        const std::string* type = object->get("type")->string();
        const std::string* status = object->get("status")->string();
        const JSValue* reason = object->get("reason");
        const JSValue* runtime = object->get("runtime");
        // runtime must be null or valid text, yet its value is not carried into the answer; it
        // only decides whether the answer is well formed.
        if (type == nullptr || *type != "probe" || status == nullptr ||
            !(runtime->isNull() || SpeakerSchemas::isText(runtime, 200)))
            return std::nullopt;
        if (*status == "ready" && reason->isNull()) return SpeakerAvailability{"ready", community1_detail::readyReason};
        if (*status == "unsupported" && SpeakerSchemas::isText(reason, 1'000))
            return SpeakerAvailability{"unsupported", *reason->string()};
        return std::nullopt;
    } catch (...) {
        return std::nullopt;
    }
}

// Takes the helper's identity from the files as they are now, since the manifest holds no digest
// for them. Every failure, from a bad path to an unreadable file, ends in the same reinstall
// message.
Community1Runtime::Helper Community1Runtime::hashHelper() const {
    const auto fingerprint = [this](const std::string& path, bool executable) {
        if (!InstalledAsset::isCanonicalAbsolutePath(path)) throw SpeakerRuntimeError(community1_detail::helperMissing);
        try {
            const CoreFileMetadata metadata = fileSystem_.metadata(path);
            // The empty error only jumps to the catch below, which replaces it. The mask keeps the
            // three execute bits: mode 0644 gives 0 and is refused, 0755 gives 0111 and passes.
            // The runtime library is exempt from that test.
            if (!metadata.isRegular() || (executable && (metadata.mode & 0111u) == 0)) throw SpeakerRuntimeError("");
            return InstalledAssetFingerprint{path, InstalledAsset::hash(path, fileSystem_).sha256};
        } catch (...) {
            throw SpeakerRuntimeError(community1_detail::helperMissing);
        }
    };
    return {fingerprint(configuration_.helper, true), fingerprint(configuration_.runtimeLibrary, false)};
}

// Runs the helper's self-check once per identity. The key holds paths and digests of both files,
// so a replaced helper or library no longer matches and is probed again.
SpeakerAvailability Community1Runtime::probe(const Helper& helper) {
    {
        MutexLock guard(lock_);
        // The lock is released before the process starts, so a slow probe does not hold up other
        // users of lock_. Two callers that both miss may therefore both run the helper, and the
        // later one's answer stays.
        if (probed_ && probed_->first == helper) return probed_->second;
    }
    ProcessRun run;
    run.executable = helper.executable.path;
    run.arguments = {"probe"};
    run.environment = SpeakerHelperRun::environment(configuration_.environment);
    run.maximumOutputBytes = 65'536;
    run.timeoutSeconds = 30;
    run.terminateGraceSeconds = 0;
    // Blocks the calling thread until the probe ends; the run asks for a limit of 30 seconds and
    // 65,536 output bytes.
    const ProcessOutcome outcome = runner_.start(run)->wait();
    if (outcome.succeeded()) {
        const auto answer =
            parseProbe(std::string_view(reinterpret_cast<const char*>(outcome.stdout.data()), outcome.stdout.size()));
        if (answer) {
            MutexLock guard(lock_);
            // One entry is kept, and a new identity overwrites the old one. "unsupported" is
            // remembered just like "ready".
            probed_ = std::make_pair(helper, *answer);
            return *answer;
        }
    }
    // A failed run or a malformed answer is not stored, so the next call tries the probe again.
    return {"runtime-required",
            "The speaker helper could not check this computer. Reinstall Orvane if this continues."};
}

// Replaces the manifest's file name with the model folder: "/data/speakers/manifest.json" becomes
// "/data/speakers/community1". The manifest path must contain a slash for this to work.
std::string Community1Runtime::modelDirectory() const {
    const std::string& manifest = configuration_.manifestPath;
    return manifest.substr(0, manifest.rfind('/')) + "/community1";
}

// Prepares the scratch folder before reading the manifest. A failed read throws, whereas a
// manifest that was read but rejected gives nullopt; availability() relies on that difference.
std::optional<Community1Assets> Community1Runtime::readAssets() const {
    SpeakerHelperFiles::prepareScratch(configuration_.scratchDirectory, fileSystem_);
    return parseAssets(SpeakerHelperFiles::manifest(configuration_.manifestPath, fileSystem_));
}

// Reports the first obstacle in a fixed order, so a user without a working helper is not asked to
// install models first. Failures of the individual checks become a status and a reason instead of
// an exception.
SpeakerAvailability Community1Runtime::availability() {
    if (!configuration_.supported)
        return {"unsupported",
                "This computer records audio only for now. Speaker labels on this kind of computer will come later."};
    Helper helper;
    try {
        helper = hashHelper();
    } catch (...) {
        return {"runtime-required", community1_detail::helperMissing};
    }
    const SpeakerAvailability answer = probe(helper);
    if (answer.status != "ready") return answer;
    std::optional<Community1Assets> assets;
    try {
        assets = readAssets();
    } catch (const SpeakerHelperFiles::ManifestError& error) {
        // Only a missing manifest gets the "not installed" text. Other errors leave assets empty
        // and fall through to the "could not be verified" answer below.
        if (error.kind == SpeakerHelperFiles::ManifestError::Kind::missing)
            return {"models-required",
                    "Local speaker models are not installed. Install them to label speakers on this computer."};
    } catch (...) {
    }
    if (!assets) return {"models-required", community1_detail::notVerified};
    try {
        SpeakerHelperFiles::privateScratch(configuration_.scratchDirectory, fileSystem_);
    } catch (...) {
        return {"runtime-required", "The local speaker-analysis workspace is unavailable or not private."};
    }
    try {
        // The flag is true for the model folder and false for the single helper files in verify().
        InstalledAsset::verify({modelDirectory(), assets->modelSha256}, true, fileSystem_);
    } catch (...) {
        return {"models-required", "The installed speaker models are unavailable or changed."};
    }
    return {"ready", community1_detail::readyReason};
}

// Compares the files on disk with fingerprints taken earlier, so it detects a change between two
// moments of one analysis. Whatever goes wrong leaves as a SpeakerRuntimeError, with the asset
// error's own reason where there is one.
void Community1Runtime::verify(const Helper& helper, const Community1Assets& assets) const {
    try {
        InstalledAsset::verify(helper.executable, false, fileSystem_);
        InstalledAsset::verify(helper.runtime, false, fileSystem_);
        InstalledAsset::verify({modelDirectory(), assets.modelSha256}, true, fileSystem_);
    } catch (const InstalledAssetError& error) {
        throw SpeakerRuntimeError(error.reason());
    } catch (...) {
        throw SpeakerRuntimeError("Installed asset changed.");
    }
}

// Digests everything that identifies a configuration: versions, settings, file digests and
// timeout. Paths are left out, so moving identical files elsewhere does not alter the result.
std::string Community1Runtime::configurationSha256(const Community1Assets& assets, const Helper& helper,
                                                   double timeoutMs) {
    const JSValue document = JSValue::obj({
        {"schemaVersion", JSValue(1)},
        {"provider", JSValue("community1")},
        {"version", JSValue(assets.version)},
        {"settings",
         JSValue::obj({{"helperProtocol", JSValue(1)},
                       {"requestedCompute", JSValue(community1_detail::requestedCompute)},
                       {"outputNormalization", JSValue::obj({{"id", JSValue(community1_detail::normalisation)},
                                                             {"maximumOvershootMs", JSValue(10'000)}})}})},
        {"executableSha256", JSValue(helper.executable.sha256)},
        {"runtimeSha256", JSValue(helper.runtime.sha256)},
        {"model", JSValue::obj({{"id", JSValue(assets.modelId)},
                                {"revision", JSValue(assets.modelRevision)},
                                {"sha256", JSValue(assets.modelSha256)}})},
        {"timeoutMs", JSValue(timeoutMs)},
    });
    return SpeakerHelperRun::fingerprint(document);
}

// Recomputes the digest from the files as they are now. Unlike availability() it throws on
// failure, and it does not run the probe.
std::string Community1Runtime::configurationSha256() {
    std::optional<Community1Assets> assets;
    std::optional<Helper> helper;
    try {
        assets = readAssets();
        helper = hashHelper();
    } catch (...) {
    }
    if (!assets || !helper) throw SpeakerRuntimeError("Speaker runtime configuration cannot be verified.");
    SpeakerHelperFiles::privateScratch(configuration_.scratchDirectory, fileSystem_);
    // The models are compared with the manifest here for the first time, since reading the
    // manifest alone says nothing about the files.
    verify(*helper, *assets);
    return configurationSha256(*assets, *helper, configuration_.timeoutMs);
}

// Checks the request, claims the runtime, confirms readiness, then works inside an attempt folder.
// Cancellation is tested again after each lengthy step, and onPhase reports "loading",
// "processing" and "finalizing" in that order.
JSValue Community1Runtime::diarize(const std::string& id, const JSValue& input, SpeakerCancellation& cancellation,
                                   const std::function<void(const std::string&)>& onPhase,
                                   const SpeakerAudioWriter& writeAudio) {
    const JSValue checked = SpeakerHelperRun::checkedInput(
        id, input, "Local speaker analysis requires one mono 16 kHz track of at most two hours.");
    if (cancellation.isCancelled())
        throw SpeakerRuntimeError("Local speaker analysis was cancelled before starting.", true);
    // Must stay a named local so that it lives until diarize returns; an unnamed temporary would
    // end at this semicolon.
    const SpeakerHelperRun::Ownership owned(lock_, running_);

    const SpeakerAvailability ready = availability();
    SpeakerHelperRun::checkCancelled(cancellation);
    if (ready.status != "ready") throw SpeakerRuntimeError(ready.reason, false, true);
    std::optional<Community1Assets> assets;
    std::optional<Helper> helper;
    try {
        // availability() hands back only a status, so the manifest and the helper hashes are taken
        // again. This one pair then serves the digest, both verify calls and the provider record.
        assets = parseAssets(SpeakerHelperFiles::manifest(configuration_.manifestPath, fileSystem_));
        helper = hashHelper();
    } catch (...) {
    }
    if (!assets || !helper) throw SpeakerRuntimeError(community1_detail::notVerified);
    const std::string configuration = configurationSha256(*assets, *helper, configuration_.timeoutMs);
    onPhase("loading");

    const JSValue& track = checked["tracks"]->array()->front();
    return SpeakerHelperRun::inAttempt(
        configuration_.scratchDirectory, providerId(), fileSystem_, makeID_, [&](const std::string& attempt) {
            const std::string wave = attempt + "/input.wav";
            // 7'200'000 is the two-hour limit in milliseconds: 2 × 3,600 × 1,000.
            SpeakerHelperFiles::writeWave(wave, track, 7'200'000, cancellation, fileSystem_, writeAudio);
            SpeakerHelperRun::checkCancelled(cancellation);
            // Comes after the audio is written, close to the start of the helper, to keep the time
            // in which a file could change unnoticed short.
            verify(*helper, *assets);
            SpeakerHelperRun::checkCancelled(cancellation);
            onPhase("processing");
            const std::vector<std::uint8_t> output = SpeakerHelperRun::runHelper(
                runner_, helper->executable.path, {"--models=" + modelDirectory(), "--audio=" + wave},
                SpeakerHelperRun::environment(configuration_.environment), attempt, configuration_.timeoutMs,
                cancellation, "The local speaker helper did not finish successfully.");
            onPhase("finalizing");
            // Output is parsed only if the helper, library and models still match after the run;
            // otherwise the result would carry a digest that no longer describes the files.
            verify(*helper, *assets);
            SpeakerHelperRun::checkCancelled(cancellation);

            const char* invalidIntervals = "The local speaker helper returned invalid intervals.";
            const SpeakerHelperFiles::Output parsed = SpeakerHelperFiles::parseOutput(
                std::string_view(reinterpret_cast<const char*>(output.data()), output.size()),
                community1_detail::requestedCompute, 100'000,
                SpeakerRuntimeError("The local speaker helper returned invalid output."),
                SpeakerRuntimeError(invalidIntervals));
            std::vector<JSValue> warnings;
            // The limit of 10 is in seconds and must stay equal to maximumOvershootMs, 10'000, in
            // the fingerprinted settings.
            const auto kept =
                SpeakerHelperRun::normalised(parsed.segments, *track["durationMs"]->number(), 10,
                                             community1_detail::normalisation, invalidIntervals, warnings);
            const JSValue provider = JSValue::obj({
                {"id", JSValue("community1")},
                {"version", JSValue(assets->version)},
                {"models", JSValue(JSValue::Array{JSValue::obj({{"id", JSValue(assets->modelId)},
                                                                {"revision", JSValue(assets->modelRevision)},
                                                                {"sha256", JSValue(assets->modelSha256)}})})},
                {"configurationSha256", JSValue(configuration)},
                {"requestedCompute", JSValue(community1_detail::requestedCompute)},
                {"actualCompute", JSValue(nullptr)},
            });
            return SpeakerHelperFiles::result(id, checked, kept, provider, warnings, parsed.processingMs,
                                              parsed.peakMemoryBytes);
        });
}

}  // namespace orvane
