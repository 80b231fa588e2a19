#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "CoreDomain/Briefs/CustomAIKeySealing.hpp"
#include "CoreDomain/Briefs/CustomAISettingsPort.hpp"
#include "CoreDomain/Ports/CheckedSettingsFile.hpp"
#include "CoreDomain/Ports/CoreFileMetadata.hpp"
#include "CoreDomain/Ports/CoreFileSystem.hpp"
#include "CoreJS/JSValue.hpp"
#include "CoreJS/Mutex.hpp"

namespace orvane {

// The custom AI settings in <settings>/local-generation-settings.json: the
// server address on this computer, the model, the token limits and modes,
// and the API key sealed together with the address it was saved for, so a
// key never follows the settings to another server. The key is opened only
// for a connection, never for showing the settings, and never leaves memory
// in the clear. Every failure is a GenerationProviderError.
class CustomAISettingsStore final : public CustomAISettingsPort {
public:
    static constexpr const char* fileName = "local-generation-settings.json";
    static constexpr std::int64_t maximumBytes = 65'536;
    static constexpr std::size_t maximumSealedText = 21'848;  // base64 of the largest blob
    static constexpr std::size_t maximumSealedBytes = 16'384;
    static constexpr std::size_t maximumKeyLength = 4'096;
    static constexpr std::array<std::string_view, 6> configKeys{
        "endpoint", "model", "contextWindowTokens", "maxOutputTokens", "thinkingMode", "outputBudgetMode"};

    static constexpr const char* directoryMessage = "The Custom AI settings directory must be absolute.";
    static constexpr const char* folderMessage = "The Custom AI settings folder must not be a link or a file.";
    static constexpr const char* fileMessage =
        "The Custom AI settings file must be a bounded regular file, not a link.";
    static constexpr const char* changedOpeningMessage = "The Custom AI settings file changed while opening.";
    static constexpr const char* changedReadingMessage = "The Custom AI settings file changed while reading.";
    static constexpr const char* invalidMessage =
        "The saved Custom AI settings are invalid. They were not loaded or changed.";
    static constexpr const char* storageMessage =
        "Could not read or save the Custom AI settings. Check storage permissions and free space, then try again.";
    static constexpr const char* notObjectMessage = "Custom AI settings must be an object.";
    static constexpr const char* unsupportedFieldsMessage = "Custom AI settings contain unsupported fields.";
    static constexpr const char* keyMessage =
        "The API key must contain at most 4096 printable header characters without spaces or controls.";
    static constexpr const char* noSecureStorageSaveMessage =
        "OS secure storage is unavailable. The API key was not saved.";
    static constexpr const char* encryptMessage =
        "OS secure storage could not encrypt the API key. Settings were not changed.";
    static constexpr const char* tooLargeMessage = "The Custom AI settings are too large to save.";
    static constexpr const char* disappearedMessage = "The settings directory disappeared.";
    static constexpr const char* notRegularMessage = "The Custom AI settings file must be a regular file.";
    static constexpr const char* endpointMessage = "Enter a valid server address.";
    static constexpr const char* noSecureStorageOpenMessage =
        "OS secure storage is unavailable. The saved API key cannot be used.";
    static constexpr const char* unlockMessage =
        "OS secure storage could not unlock the saved API key. Re-enter or clear it in settings.";
    static constexpr const char* notSetUpMessage = "Set up Custom AI before generating a brief.";

    // The content of a valid file.
    struct Stored {
        int schemaVersion = 2;
        JSObject config;                       // the normalized settings
        std::optional<std::string> sealedKey;  // the "encryptedApiKey" text
    };

    // The address and key to test a server with.
    struct TestConnection {
        std::string endpoint;
        std::optional<std::string> apiKey;
    };

    // Without a sealer no key can be saved or opened. The port must outlive
    // the store.
    CustomAISettingsStore(std::string directory, const CoreMediaFileSystem& fileSystem,
                          std::shared_ptr<const CustomAIKeySealing> sealer, std::function<std::string()> makeID);

    const std::string& directory() const noexcept { return file_.directory(); }
    const std::string& path() const noexcept { return file_.path(); }

    // Serialises every operation of this object. Readers outside the store
    // hold it around read() and publicSettings(); the others take it.
    Mutex lock;

    // The stored settings, or nothing without a folder or file. Caller holds `lock`.
    std::optional<Stored> read() const ORVANE_REQUIRES(lock);
    // The settings to show: stored (or default) settings, "hasApiKey" and
    // "secureStorageAvailable". Caller holds `lock`.
    JSValue publicSettings(const std::optional<Stored>& stored) const ORVANE_REQUIRES(lock);

    JSValue settings(const std::shared_ptr<GenerationCancellation>& cancellation) override ORVANE_EXCLUDES(lock);
    JSValue connection(const std::shared_ptr<GenerationCancellation>& cancellation) override ORVANE_EXCLUDES(lock);

    // Saves a request of settings and an optional "apiKey" ("" clears the
    // key; no "apiKey" keeps the stored key only for the same address).
    JSValue save(const JSValue* request) ORVANE_EXCLUDES(lock);
    // Deletes the file without reading it, so a damaged file can be cleared.
    JSValue remove() ORVANE_EXCLUDES(lock);
    // {"endpoint", "apiKey"?}: a new key is used as given; without one the
    // stored key is opened only when the address is the stored one.
    TestConnection connectionForTest(const JSValue* request) ORVANE_EXCLUDES(lock);

    // The settings shown when nothing is saved.
    static JSObject defaults();
    // The normalized settings of a request or a file's config.
    static JSObject config(const JSObject& request, std::string_view outputBudgetMode);
    // Nothing when the bytes are not a valid settings file.
    static std::optional<Stored> parse(std::string_view bytes);
    // Nothing when absent; the key text (maybe empty) when acceptable.
    static std::optional<std::string> apiKey(const JSValue* value);
    static void requireKeys(const JSObject& object, std::initializer_list<std::string_view> allowed);

private:
    struct Snapshot {
        Stored stored;
        CheckedSettingsFile::Contents file;  // as read: a replace must find it unchanged
    };

    bool folderExists() const;
    std::optional<Snapshot> snapshot() const;
    void write(const Stored& stored, const std::optional<CheckedSettingsFile::Contents>& before);
    void restrictFolder() const;
    std::string seal(const std::string& key, const JSValue& endpoint) ORVANE_REQUIRES(lock);
    std::optional<std::string> unseal(const Stored& stored) ORVANE_REQUIRES(lock);

    const CoreMediaFileSystem& fs_;
    const CheckedSettingsFile file_;
    const std::shared_ptr<const CustomAIKeySealing> sealer_;
    const std::function<std::string()> makeID_;
    // What the last sealing or opening learned; nothing until then.
    std::optional<bool> secureStorageAvailable_ ORVANE_GUARDED_BY(lock);
};

}  // namespace orvane
