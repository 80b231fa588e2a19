#include "CoreDomain/Speakers/FluidAudioRuntime.hpp"

#include <initializer_list>
#include <string_view>

#include "CoreDomain/Speakers/InstalledAsset.hpp"
#include "CoreDomain/Speakers/SpeakerSchemas.hpp"
#include "CoreJS/JSText.hpp"
#include "CoreJS/JSValue.hpp"

namespace orvane {

namespace fluid_audio_detail {

bool hasExactly(const JSObject& object, std::initializer_list<std::string_view> keys) {
    if (object.count() != keys.size()) return false;
    for (std::string_view key : keys) {
        if (!object.has(key)) return false;
    }
    return true;
}

std::optional<InstalledAssetFingerprint> fingerprint(const JSValue* path, const JSValue* sha256) {
    const std::string* pathText = path ? path->string() : nullptr;
    const std::string* digest = sha256 ? sha256->string() : nullptr;
    if (pathText == nullptr || digest == nullptr || !InstalledAsset::isCanonicalAbsolutePath(*pathText) ||
        !JSText::isSHA256(*digest))
        return std::nullopt;
    return InstalledAssetFingerprint{*pathText, *digest};
}

} // namespace fluid_audio_detail

std::optional<FluidAudioAssets> FluidAudioRuntime::parseAssets(const JSValue& manifest) noexcept {
    using namespace fluid_audio_detail;
    try {
        const JSObject* top = manifest.object();
        if (top == nullptr) return std::nullopt;
        const bool hasPolicy = top->has("outputPolicy");
        if (hasPolicy ? !hasExactly(*top, {"schemaVersion", "purpose", "version", "executable", "model", "outputPolicy"})
                      : !hasExactly(*top, {"schemaVersion", "purpose", "version", "executable", "model"}))
            return std::nullopt;
        const auto schema = top->get("schemaVersion")->number();
        const std::string* purpose = top->get("purpose")->string();
        if (!schema || *schema != 1 || purpose == nullptr || *purpose != "user-installed-local-diarization") return std::nullopt;
        const JSValue* version = top->get("version");
        if (!SpeakerSchemas::isText(version, 200)) return std::nullopt;
        std::optional<std::string> policy;
        if (hasPolicy) {
            const std::string* text = top->get("outputPolicy")->string();
            if (text == nullptr || *text != "preserve-short-overlap-v1") return std::nullopt;
            policy = *text;
        }
        const JSObject* executable = top->get("executable")->object();
        const JSObject* model = top->get("model")->object();
        if (executable == nullptr || model == nullptr || !hasExactly(*executable, {"path", "sha256"}) ||
            !hasExactly(*model, {"id", "revision", "path", "sha256"}))
            return std::nullopt;
        auto executablePrint = fingerprint(executable->get("path"), executable->get("sha256"));
        auto modelPrint = fingerprint(model->get("path"), model->get("sha256"));
        if (!executablePrint || !modelPrint || !SpeakerSchemas::isId(model->get("id")) ||
            !SpeakerSchemas::isText(model->get("revision"), 200))
            return std::nullopt;
        return FluidAudioAssets{*version->string(), policy, std::move(*executablePrint), *model->get("id")->string(),
                                *model->get("revision")->string(), std::move(*modelPrint)};
    } catch (...) {
        return std::nullopt;
    }
}

} // namespace orvane
