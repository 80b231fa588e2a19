#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "CoreDomain/Speakers/InstalledAsset.hpp"
#include "CorePlatform/Files/PosixCoreFileSystem.hpp"
#include "CoreJS/JSValue.hpp"
#include "support/TempFiles.hpp"

namespace orvane::test {

// A private test folder holding a profile and a speaker runtime installed the
// way a user would: the diarizer double as the helper, a model folder, and a
// private manifest (0600, one link) in "<profile>/speaker-runtime/" naming
// both with the fingerprints InstalledAsset::hash gives them.
class SpeakerRuntimeInstall {
public:
    explicit SpeakerRuntimeInstall(const std::string& doubleBinary) {
        PosixCoreFileSystem fileSystem;
        root_ = fileSystem.canonicalPath(folder_.path().string());
        std::filesystem::create_directories(root_ + "/install/models");
        std::filesystem::create_directories(profile() + "/speaker-runtime");
        ::chmod((root_ + "/profile").c_str(), 0700);
        std::filesystem::copy_file(doubleBinary, helper());
        ::chmod(helper().c_str(), 0700);
        std::ofstream(models() + "/weights.bin", std::ios::binary) << std::string(1'000, '\x2a');
        std::ofstream(models() + "/config.json") << "{\"layers\":3}";
    }

    const std::string& root() const { return root_; }
    std::string profile() const { return root_ + "/profile"; }
    std::string helper() const { return root_ + "/install/orvane-fake-diarizer"; }
    std::string models() const { return root_ + "/install/models"; }
    std::string manifestPath() const { return profile() + "/speaker-runtime/manifest.json"; }
    std::string scratch() const { return profile() + "/speaker-scratch"; }
    std::string log() const { return root_ + "/helper.log"; }

    static std::string fingerprint(const std::string& path) {
        PosixCoreFileSystem fileSystem;
        return InstalledAsset::hash(path, fileSystem).sha256;
    }

    // The default runtime's manifest of the installed helper and models.
    JSValue fluidManifest(const char* outputPolicy = nullptr) const {
        JSValue manifest = JSValue::obj({
            {"schemaVersion", JSValue(1)},
            {"purpose", JSValue("user-installed-local-diarization")},
            {"version", JSValue("0.7.1")},
            {"executable", JSValue::obj({{"path", JSValue(helper())}, {"sha256", JSValue(fingerprint(helper()))}})},
            {"model", JSValue::obj({{"id", JSValue("speaker-diarization-coreml")},
                                    {"revision", JSValue("r2")},
                                    {"path", JSValue(models())},
                                    {"sha256", JSValue(fingerprint(models()))}})},
        });
        if (outputPolicy) manifest.object()->set("outputPolicy", JSValue(outputPolicy));
        return manifest;
    }

    // The alternative runtime's manifest; its model folder lies beside it.
    JSValue community1Manifest() const {
        const std::string folder = profile() + "/speaker-runtime/community1";
        if (!std::filesystem::exists(folder)) {
            std::filesystem::create_directories(folder);
            std::ofstream(folder + "/segmentation.onnx", std::ios::binary) << std::string(500, '\x11');
        }
        return JSValue::obj({
            {"schemaVersion", JSValue(1)},
            {"purpose", JSValue("community1-local-diarization")},
            {"version", JSValue("1.0.0")},
            {"model", JSValue::obj({{"id", JSValue("community-1")},
                                    {"revision", JSValue("main")},
                                    {"sha256", JSValue(fingerprint(folder))}})},
        });
    }

    // Replaces the manifest with a new private single-link file.
    void writeManifest(const std::string& text) const { writePrivate(manifestPath(), text); }
    // The default runtime's manifest written into another profile, for a
    // core started over a profile of its own.
    void installIn(const std::string& otherProfile) const {
        std::filesystem::create_directories(otherProfile + "/speaker-runtime");
        writePrivate(otherProfile + "/speaker-runtime/manifest.json", fluidManifest().pretty());
    }
    void writeManifest(const JSValue& manifest) const { writeManifest(manifest.pretty()); }

    // The run scenario the double reads from its model folder; the folder's
    // fingerprint covers it, so the manifest is written again after it.
    void runScenario(const std::string& json, const char* outputPolicy = nullptr) const {
        std::ofstream(models() + "/scenario.json") << json;
        writeManifest(fluidManifest(outputPolicy));
    }
    // The probe scenario the double reads beside itself.
    void probeScenario(const std::string& json) const { std::ofstream(helper() + ".json") << json; }

private:
    static void writePrivate(const std::string& path, const std::string& text) {
        std::filesystem::remove(path);
        std::ofstream(path, std::ios::binary) << text;
        ::chmod(path.c_str(), 0600);
    }

    TempFolder folder_{"orvane-speaker-runtime"};
    std::string root_;
};

}  // namespace orvane::test
