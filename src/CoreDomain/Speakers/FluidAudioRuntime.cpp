/*
 * Labels speakers in one audio track with a helper and a model that the manifest names by path and
 * digest. The parsed manifest supplies the expected fingerprints for readiness checks, for the
 * configuration digest and for the checks around a helper run. Readiness rests on those
 * comparisons and an execute-bit test, with no trial run of the helper. An analysis claims the
 * runtime, reads the manifest afresh, writes the audio into an attempt folder, runs the helper and
 * turns its intervals into a result. An optional output policy in the manifest alters the helper's
 * arguments, the digest and the warnings.
 */
#include "CoreDomain/Speakers/FluidAudioRuntime.hpp"

#include <initializer_list>
#include <string_view>

#include "CoreDomain/Ports/CoreFileSystem.hpp"
#include "CoreDomain/Speakers/InstalledAsset.hpp"
#include "CoreDomain/Speakers/InstalledAssetError.hpp"
#include "CoreDomain/Speakers/SpeakerCancellation.hpp"
#include "CoreDomain/Speakers/SpeakerHelperFiles.hpp"
#include "CoreDomain/Speakers/SpeakerHelperRun.hpp"
#include "CoreDomain/Speakers/SpeakerRuntimeError.hpp"
#include "CoreDomain/SpeakerRecords/SpeakerSchemas.hpp"
#include "CoreJS/JSText.hpp"
#include "CoreJS/JSValue.hpp"

namespace orvane {

namespace fluid_audio_detail {

// Refuses unknown keys as well as missing ones: the count must match and each listed key must be
// present. The list itself must be free of duplicates for that to hold.
bool hasExactly(const JSObject& object, std::initializer_list<std::string_view> keys) {
    if (object.count() != keys.size()) return false;
    for (std::string_view key : keys) {
        if (!object.has(key)) return false;
    }
    return true;
}

// Builds a fingerprint only from a canonical absolute path and a well-formed digest. It judges the
// form of the two values; whether the file exists and matches is left to InstalledAsset::verify.
std::optional<InstalledAssetFingerprint> fingerprint(const JSValue* path, const JSValue* sha256) {
    const std::string* pathText = JSValue::stringOf(path);
    const std::string* digest = JSValue::stringOf(sha256);
    if (pathText == nullptr || digest == nullptr || !InstalledAsset::isCanonicalAbsolutePath(*pathText) ||
        !JSText::isSHA256(*digest))
        return std::nullopt;
    return InstalledAssetFingerprint{*pathText, *digest};
}

// The same text is fingerprinted, given to the output parser and recorded as the requested
// compute, so the three cannot drift apart.
constexpr const char* requestedCompute = "coreml-all;fbank-cpuOnly";
constexpr const char* normalisation = "fluid-eof-crossing-end-250ms-drop-tail-v1";
// Must equal the literal that parseAssets accepts. If the two differed, a manifest with the policy
// would still load, but the helper would not get its overlap flag.
constexpr const char* overlapPolicy = "preserve-short-overlap-v1";
constexpr const char* notVerified =
    "Local speaker models could not be verified. Install them again before analyzing speakers.";

}  // namespace fluid_audio_detail

// Accepts two manifest shapes, with and without outputPolicy, and gives nullopt for anything else,
// including errors thrown on the way.
std::optional<FluidAudioAssets> FluidAudioRuntime::parseAssets(const JSValue& manifest) noexcept {
    using namespace fluid_audio_detail;
    try {
        const JSObject* top = manifest.object();
        if (top == nullptr) return std::nullopt;
        const bool hasPolicy = top->has("outputPolicy");
        // The policy key is looked up first to choose the exact key set: six keys with it, five
        // without. A misspelled policy key therefore makes six keys where five are expected, and
        // the manifest is refused instead of silently losing its policy.
        if (hasPolicy
                ? !hasExactly(*top, {"schemaVersion", "purpose", "version", "executable", "model", "outputPolicy"})
                : !hasExactly(*top, {"schemaVersion", "purpose", "version", "executable", "model"}))
            return std::nullopt;
        const auto schema = top->get("schemaVersion")->number();
        const std::string* purpose = top->get("purpose")->string();
        if (!schema || *schema != 1 || purpose == nullptr || *purpose != "user-installed-local-diarization")
            return std::nullopt;
        const JSValue* version = top->get("version");
        if (!SpeakerSchemas::isText(version, 200)) return std::nullopt;
        std::optional<std::string> policy;
        if (hasPolicy) {
            const std::string* text = top->get("outputPolicy")->string();
            // A policy that is present must be the one known value; an unknown one rejects the
            // manifest and is not treated as absent.
            if (text == nullptr || *text != "preserve-short-overlap-v1") return std::nullopt;
            policy = *text;
        }
        const JSObject* executable = top->get("executable")->object();
        const JSObject* model = top->get("model")->object();
        // The null tests must stay ahead of the hasExactly calls, which take references to the
        // nested objects.
        if (executable == nullptr || model == nullptr || !hasExactly(*executable, {"path", "sha256"}) ||
            !hasExactly(*model, {"id", "revision", "path", "sha256"}))
            return std::nullopt;
        auto executablePrint = fingerprint(executable->get("path"), executable->get("sha256"));
        auto modelPrint = fingerprint(model->get("path"), model->get("sha256"));
        // Also vouches for the id and revision strings that the return statement dereferences
        // without a further test.
        if (!executablePrint || !modelPrint || !SpeakerSchemas::isId(model->get("id")) ||
            !SpeakerSchemas::isText(model->get("revision"), 200))
            return std::nullopt;
        return FluidAudioAssets{*version->string(),
                                policy,
                                std::move(*executablePrint),
                                *model->get("id")->string(),
                                *model->get("revision")->string(),
                                std::move(*modelPrint)};
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace orvane

namespace orvane {

// fileSystem and runner are held by reference and have to outlive the runtime.
FluidAudioRuntime::FluidAudioRuntime(FluidAudioConfiguration configuration, const CoreMediaFileSystem& fileSystem,
                                     const ProcessRunning& runner, std::function<std::string()> makeID)
    : configuration_(std::move(configuration)), fileSystem_(fileSystem), runner_(runner), makeID_(std::move(makeID)) {}

// Throws when the scratch folder or the manifest cannot be used, and returns nullopt when the
// manifest was read but its content is refused.
std::optional<FluidAudioAssets> FluidAudioRuntime::readAssets() const {
    SpeakerHelperFiles::prepareScratch(configuration_.scratchDirectory, fileSystem_);
    return parseAssets(SpeakerHelperFiles::manifest(configuration_.manifestPath, fileSystem_));
}

// Stops at the first failed check and answers with the remedy that fits: models to install or a
// runtime to repair. The later steps need the manifest, because both expected digests come from
// it.
SpeakerAvailability FluidAudioRuntime::availability() {
    if (!configuration_.supported)
        return {"unsupported", "Local FluidAudio speaker analysis requires Apple Silicon macOS."};
    std::optional<FluidAudioAssets> assets;
    try {
        assets = readAssets();
    } catch (const SpeakerHelperFiles::ManifestError& error) {
        // A manifest that is absent means nothing was installed. Other read errors leave assets
        // empty and share the answer for a refused manifest.
        if (error.kind == SpeakerHelperFiles::ManifestError::Kind::missing)
            return {"models-required",
                    "Local speaker models are not installed. Install the approved local speaker runtime to analyze "
                    "speakers."};
    } catch (...) {
    }
    if (!assets) return {"models-required", fluid_audio_detail::notVerified};
    try {
        SpeakerHelperFiles::privateScratch(configuration_.scratchDirectory, fileSystem_);
        InstalledAsset::verify(assets->executable, false, fileSystem_);
        // The digest comparison is followed by a separate test of the execute bits: mode 0600 &
        // 0111 is 0 and fails, 0700 leaves 0100 and passes. The empty message is never shown, as
        // the catch supplies its own text.
        if ((fileSystem_.metadata(assets->executable.path).mode & 0111u) == 0) throw SpeakerRuntimeError("");
    } catch (...) {
        return {"runtime-required", "The local FluidAudio helper or its private workspace is unavailable or changed."};
    }
    // A separate try block lets a model failure report "models-required", while helper and
    // workspace failures above report "runtime-required".
    try {
        InstalledAsset::verify(assets->model, true, fileSystem_);
    } catch (...) {
        return {"models-required", "The installed FluidAudio model is unavailable or changed."};
    }
    return {"ready", "The installed FluidAudio helper and model match their configured fingerprints."};
}

// Repeats the helper and model checks of availability(), but throws with a specific reason.
// diarize calls it on both sides of the helper run.
void FluidAudioRuntime::verify(const FluidAudioAssets& assets) const {
    try {
        InstalledAsset::verify(assets.executable, false, fileSystem_);
        if ((fileSystem_.metadata(assets.executable.path).mode & 0111u) == 0)
            throw SpeakerRuntimeError("The installed FluidAudio helper is not executable.");
        InstalledAsset::verify(assets.model, true, fileSystem_);
    } catch (const SpeakerRuntimeError&) {
        throw;
    } catch (const InstalledAssetError& error) {
        throw SpeakerRuntimeError(error.reason());
    } catch (...) {
        throw SpeakerRuntimeError("Installed asset changed.");
    }
}

// Covers version, settings, digests and timeout but no paths, so the same files in another folder
// give the same digest. A missing policy enters as "baseline", which keeps it distinct from the
// overlap policy.
std::string FluidAudioRuntime::configurationSha256(const FluidAudioAssets& assets, double timeoutMs) {
    const JSValue document = JSValue::obj({
        {"schemaVersion", JSValue(1)},
        {"provider", JSValue("fluidaudio")},
        {"version", JSValue(assets.version)},
        {"settings",
         JSValue::obj({{"helperProtocol", JSValue(1)},
                       {"requestedCompute", JSValue(fluid_audio_detail::requestedCompute)},
                       {"outputNormalization", JSValue::obj({{"id", JSValue(fluid_audio_detail::normalisation)},
                                                             {"maximumOvershootMs", JSValue(250)}})},
                       {"outputPolicy", JSValue(assets.outputPolicy.value_or("baseline"))}})},
        {"executableSha256", JSValue(assets.executable.sha256)},
        {"model", JSValue::obj({{"id", JSValue(assets.modelId)},
                                {"revision", JSValue(assets.modelRevision)},
                                {"sha256", JSValue(assets.model.sha256)}})},
        {"timeoutMs", JSValue(timeoutMs)},
    });
    return SpeakerHelperRun::fingerprint(document);
}

// Reads and checks the current installation before digesting it, so a value is returned only when
// helper and model match the manifest. Manifest problems share one message, while scratch and
// verify errors pass through with their own.
std::string FluidAudioRuntime::configurationSha256() {
    std::optional<FluidAudioAssets> assets;
    try {
        assets = readAssets();
    } catch (...) {
    }
    if (!assets) throw SpeakerRuntimeError("Speaker runtime configuration cannot be verified.");
    SpeakerHelperFiles::privateScratch(configuration_.scratchDirectory, fileSystem_);
    verify(*assets);
    return configurationSha256(*assets, configuration_.timeoutMs);
}

// Input and early cancellation are settled before the runtime is claimed, so a refused request
// leaves running_ alone. Everything after the claim either returns a full result or throws.
JSValue FluidAudioRuntime::diarize(const std::string& id, const JSValue& input, SpeakerCancellation& cancellation,
                                   const std::function<void(const std::string&)>& onPhase,
                                   const SpeakerAudioWriter& writeAudio) {
    const JSValue checked = SpeakerHelperRun::checkedInput(
        id, input, "Local FluidAudio analysis requires one mono 16 kHz track of at most two hours.");
    if (cancellation.isCancelled())
        throw SpeakerRuntimeError("Local speaker analysis was cancelled before starting.", true);
    // Has to be a named variable: its lifetime spans the whole analysis, including the callback
    // below.
    const SpeakerHelperRun::Ownership owned(lock_, running_);

    const SpeakerAvailability ready = availability();
    SpeakerHelperRun::checkCancelled(cancellation);
    if (ready.status != "ready") throw SpeakerRuntimeError(ready.reason, false, true);
    std::optional<FluidAudioAssets> assets;
    try {
        // The manifest is read again because availability() returns no assets. This copy is then
        // used throughout, so digest, arguments, checks and provider record all describe the same
        // manifest.
        assets = parseAssets(SpeakerHelperFiles::manifest(configuration_.manifestPath, fileSystem_));
    } catch (...) {
    }
    if (!assets) throw SpeakerRuntimeError(fluid_audio_detail::notVerified);
    const std::string configuration = configurationSha256(*assets, configuration_.timeoutMs);
    onPhase("loading");

    // A reference into checked, which stays alive until diarize returns; the callback below also
    // captures locals by reference.
    const JSValue& track = checked["tracks"]->array()->front();
    return SpeakerHelperRun::inAttempt(
        configuration_.scratchDirectory, providerId(), fileSystem_, makeID_, [&](const std::string& attempt) {
            const std::string wave = attempt + "/input.wav";
            SpeakerHelperFiles::writeWave(wave, track, 7'200'000, cancellation, fileSystem_, writeAudio);
            SpeakerHelperRun::checkCancelled(cancellation);
            // Writing up to two hours of audio takes time, so the helper and model are compared
            // again just before the start.
            verify(*assets);
            SpeakerHelperRun::checkCancelled(cancellation);
            onPhase("processing");
            std::vector<std::string> arguments{"--models=" + assets->model.path, "--audio=" + wave};
            // An empty optional compares unequal to the text, so a manifest without a policy adds
            // no flag.
            if (assets->outputPolicy == fluid_audio_detail::overlapPolicy)
                arguments.emplace_back("--preserve-short-overlap");
            // The environment is a fixed set of four variables, independent of the configuration:
            // a plain C locale and two offline switches.
            const std::vector<std::uint8_t> output = SpeakerHelperRun::runHelper(
                runner_, assets->executable.path, std::move(arguments),
                {{"LANG", "C"}, {"LC_ALL", "C"}, {"HF_HUB_OFFLINE", "1"}, {"TRANSFORMERS_OFFLINE", "1"}}, attempt,
                configuration_.timeoutMs, cancellation, "The local FluidAudio helper did not finish successfully.");
            onPhase("finalizing");
            // The output is used only if the files still match after the run, since the digest in
            // the result was computed beforehand.
            verify(*assets);
            SpeakerHelperRun::checkCancelled(cancellation);

            const char* invalidIntervals = "The local FluidAudio helper returned invalid intervals.";
            const SpeakerHelperFiles::Output parsed = SpeakerHelperFiles::parseOutput(
                std::string_view(reinterpret_cast<const char*>(output.data()), output.size()),
                fluid_audio_detail::requestedCompute, 100'000,
                SpeakerRuntimeError("The local FluidAudio helper returned invalid output."),
                SpeakerRuntimeError(invalidIntervals));
            std::vector<JSValue> warnings;
            // Added before normalised receives the same list, so this notice comes first among the
            // warnings.
            if (assets->outputPolicy)
                warnings.emplace_back(
                    "Short and overlapping speaker intervals are retained; uncertain attribution remains unassigned.");
            // 0.25 seconds is the 250 given as maximumOvershootMs in the digest; change both
            // together, or the digest would misstate the rule applied.
            const auto kept =
                SpeakerHelperRun::normalised(parsed.segments, *track["durationMs"]->number(), 0.25,
                                             fluid_audio_detail::normalisation, invalidIntervals, warnings);
            // configurationSha256 is the value computed before the run, and the second verify
            // above is what lets it stand for the files that were used.
            const JSValue provider = JSValue::obj({
                {"id", JSValue("fluidaudio")},
                {"version", JSValue(assets->version)},
                {"models", JSValue(JSValue::Array{JSValue::obj({{"id", JSValue(assets->modelId)},
                                                                {"revision", JSValue(assets->modelRevision)},
                                                                {"sha256", JSValue(assets->model.sha256)}})})},
                {"configurationSha256", JSValue(configuration)},
                {"requestedCompute", JSValue(fluid_audio_detail::requestedCompute)},
                {"actualCompute", JSValue(nullptr)},
            });
            return SpeakerHelperFiles::result(id, checked, kept, provider, warnings, parsed.processingMs,
                                              parsed.peakMemoryBytes);
        });
}

}  // namespace orvane
