/*
 * Loads, checks, saves and deletes the custom AI settings file, and seals or opens the API key
 * kept in it. Reads go from the folder check through the checked file read to a strict parse, and
 * a file that fails the parse is an error, not an empty result. A save validates the request,
 * takes the lock, reads the current file, decides which key to keep and replaces the file only
 * against that same reading. One lock covers the file work and the remembered answer on whether
 * secure storage works.
 */
#include "CoreDomain/Briefs/CustomAISettingsStore.hpp"
#include "CoreDomain/Ports/CoreTemporaryFile.hpp"

#include <algorithm>
#include <span>
#include <utility>

#include "CoreDomain/Log/CoreBoundaryLog.hpp"
#include "CoreDomain/Ports/CoreFileClosing.hpp"
#include "CoreDomain/Ports/CoreFileError.hpp"
#include "CoreDomain/Generation/GenerationProviderError.hpp"
#include "CoreDomain/Generation/LocalGenerationConfig.hpp"
#include "CoreDomain/Secrets/CoreSealError.hpp"
#include "CoreJS/MutexLock.hpp"
#include "CoreJS/UnicodeText.hpp"
#include "CoreProtocol/WireTypes.hpp"

namespace orvane {

namespace {

using Failure = GenerationProviderError;

// Returns its own argument so that the constructor can check the path inside the initializer list,
// before the file member is built from it.
const std::string& absoluteDirectory(const std::string& directory) {
    if (!directory.starts_with('/')) throw Failure(CustomAISettingsStore::directoryMessage);
    return directory;
}

// Our own failures keep their message; anything else is a storage problem.
template <typename Body>
auto mapped(Body&& body) -> decltype(body()) {
    try {
        return body();
    } catch (const GenerationProviderError&) {
        // Without this handler the catch-all below would log our own failures and replace their
        // specific messages with the general storage one.
        throw;
    } catch (...) {
        CoreBoundaryLog::caught("custom_ai_settings_failed", "reading or saving the custom AI settings");
        throw Failure(CustomAISettingsStore::storageMessage);
    }
}

// The span only points into the text, so the text must outlive it.
std::span<const std::uint8_t> bytesOf(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

CustomAISettingsStore::CustomAISettingsStore(std::string directory, const CoreMediaFileSystem& fileSystem,
                                             std::shared_ptr<const CustomAIKeySealing> sealer,
                                             std::function<std::string()> makeID)
    : fs_(fileSystem),
      file_(fileSystem, absoluteDirectory(directory), fileName, maximumBytes),
      sealer_(std::move(sealer)),
      makeID_(std::move(makeID)) {}

// These values are only for showing. With nothing saved, connection() refuses to run and does not
// fall back to them.
JSObject CustomAISettingsStore::defaults() {
    return JSObject{{"endpoint", "http://127.0.0.1:8000/v1"},
                    {"model", ""},
                    {"contextWindowTokens", 8192},
                    {"maxOutputTokens", 4096},
                    {"thinkingMode", "server-default"},
                    {"outputBudgetMode", "automatic"}};
}

// Builds a fresh object from the known keys, so an "apiKey" in the request cannot reach the part
// that is written in the clear. The mode argument decides the stored "outputBudgetMode", whatever
// the request holds.
JSObject CustomAISettingsStore::config(const JSObject& request, std::string_view outputBudgetMode) {
    JSObject present;
    for (const std::string_view key : configKeys) {
        if (const JSValue* value = request.get(key)) present.set(key, *value);
    }
    const JSValue presentValue(present);
    const LocalGenerationConfig::Config validated = LocalGenerationConfig::validate(&presentValue);
    JSObject result;
    result.set("endpoint", JSValue(validated.endpoint));
    result.set("model", JSValue(validated.model));
    // The token limits are copied only when given. The budget step at the end works on the result
    // object, so it must come after these fields and the mode are set.
    if (const JSValue* value = present.get("contextWindowTokens")) result.set("contextWindowTokens", *value);
    if (const JSValue* value = present.get("maxOutputTokens")) result.set("maxOutputTokens", *value);
    const JSValue* thinking = present.get("thinkingMode");
    result.set("thinkingMode", thinking ? *thinking : JSValue("server-default"));
    result.set("outputBudgetMode", JSValue(outputBudgetMode));
    LocalGenerationConfig::resolveLocalBudget(result, outputBudgetMode == "automatic");
    return result;
}

// Accepts only what this store could have written and returns nothing for the rest, without saying
// which check failed. The caller turns that into one message.
std::optional<CustomAISettingsStore::Stored> CustomAISettingsStore::parse(std::string_view bytes) {
    if (!isValidUTF8(bytes)) return std::nullopt;
    JSValue value;
    try {
        value = JSValue::parse(bytes);
    } catch (...) {
        return std::nullopt;
    }
    const JSObject* object = value.object();
    if (object == nullptr) return std::nullopt;
    // An unknown key rejects the file. A save writes only the fields known here, so an accepted
    // extra field would be lost by the next one.
    for (const std::string& key : object->keys()) {
        if (key != "schemaVersion" && key != "config" && key != "encryptedApiKey") return std::nullopt;
    }
    const auto number = object->numberMember("schemaVersion");
    if (!number || (*number != 1 && *number != 2)) return std::nullopt;
    const int schemaVersion = *number == 1 ? 1 : 2;

    const JSObject* fileConfig = object->objectMember("config");
    if (fileConfig == nullptr) return std::nullopt;
    for (const std::string& key : fileConfig->keys()) {
        // Version 1 files may hold the first five keys, which is all but "outputBudgetMode". This
        // depends on the order of configKeys: a key inserted before the last one would change what
        // version 1 accepts.
        const auto allowed = schemaVersion == 1 ? std::span(configKeys).first(5) : std::span(configKeys);
        if (std::find(allowed.begin(), allowed.end(), key) == allowed.end()) return std::nullopt;
    }
    // Version 1 has no mode field and counts as "manual". Version 2 must name one of the two
    // modes.
    std::string mode = "manual";
    if (schemaVersion == 2) {
        const std::string* text = fileConfig->stringMember("outputBudgetMode");
        if (text == nullptr || (*text != "automatic" && *text != "manual")) return std::nullopt;
        mode = *text;
    }
    Stored result;
    result.schemaVersion = schemaVersion;
    try {
        result.config = config(*fileConfig, mode);
    } catch (...) {
        return std::nullopt;
    }
    // A file whose address would be rewritten is not one this store wrote.
    if (!JSValue::bothAbsentOrPrintAlike(result.config.get("endpoint"), fileConfig->get("endpoint")))
        return std::nullopt;

    if (const JSValue* sealed = object->get("encryptedApiKey")) {
        const std::string* text = sealed->string();
        // The text length is checked before decoding, which bounds the work. The limits agree:
        // 16384 bytes make 5462 groups of three, the last one padded, and 5462 times 4 is 21848
        // characters.
        if (text == nullptr || text->empty() || text->size() > maximumSealedText) return std::nullopt;
        const auto decoded = wireBase64Decoded(*text);
        if (!decoded || decoded->empty() || decoded->size() > maximumSealedBytes) return std::nullopt;
        // Encoding the bytes again must give the same text, so a blob has just one accepted
        // spelling.
        if (wireBase64Encoded(*decoded) != *text) return std::nullopt;
        result.sealedKey = *text;
    }
    return result;
}

// Callers rely on three outcomes: nothing when the field is absent, an empty string when it is "",
// and the key otherwise. A value that is not a string, such as a JSON null, throws and does not
// count as absent.
std::optional<std::string> CustomAISettingsStore::apiKey(const JSValue* value) {
    if (value == nullptr) return std::nullopt;
    const std::string* text = value->string();
    // Printable ASCII without the space: one byte per UTF-16 unit.
    if (text == nullptr || text->size() > maximumKeyLength ||
        !std::all_of(text->begin(), text->end(), [](char c) { return c >= 33 && c <= 126; }))
        throw Failure(keyMessage);
    return *text;
}

void CustomAISettingsStore::requireKeys(const JSObject& object, std::initializer_list<std::string_view> allowed) {
    for (const std::string& key : object.keys()) {
        if (std::find(allowed.begin(), allowed.end(), key) == allowed.end()) throw Failure(unsupportedFieldsMessage);
    }
}

bool CustomAISettingsStore::folderExists() const {
    return mapped([&] {
        CoreFileMetadata metadata;
        try {
            metadata = fs_.metadata(file_.directory());
        } catch (const CoreFileError& error) {
            // Only a missing folder means "nothing saved". Other errors, such as denied access, go
            // on to become the storage message, so they are not mistaken for empty settings.
            if (error.code() == CoreFileError::notFound) return false;
            throw;
        }
        if (!metadata.isDirectory()) throw Failure(folderMessage);
        return true;
    });
}

// Returns nothing when the folder or file is missing, but throws when a file exists and is not
// valid. Since save() starts here, it cannot overwrite a damaged file; remove() does not call this
// and can delete one.
std::optional<CustomAISettingsStore::Snapshot> CustomAISettingsStore::snapshot() const {
    if (!folderExists()) return std::nullopt;
    std::optional<CheckedSettingsFile::Contents> contents;
    try {
        contents = file_.read();
    } catch (const CheckedSettingsFile::Failure& failure) {
        using Change = CheckedSettingsFile::Failure::Change;
        if (failure.unacceptableFile) throw Failure(fileMessage);
        if (failure.change == Change::whileOpening) throw Failure(changedOpeningMessage);
        if (failure.change == Change::whileReading) throw Failure(changedReadingMessage);
        throw Failure(storageMessage);
    } catch (...) {
        CoreBoundaryLog::caught("custom_ai_settings_failed", "reading the custom AI settings");
        throw Failure(storageMessage);
    }
    if (!contents) return std::nullopt;
    auto stored = parse(contents->text());
    if (!stored) throw Failure(invalidMessage);
    // The parsed settings travel with the contents they came from, which write() later needs for
    // its unchanged check.
    return Snapshot{std::move(*stored), *contents};
}

std::optional<CustomAISettingsStore::Stored> CustomAISettingsStore::read() const {
    auto current = snapshot();
    if (!current) return std::nullopt;
    return std::move(current->stored);
}

JSValue CustomAISettingsStore::publicSettings(const std::optional<Stored>& stored) const {
    JSObject result = stored ? stored->config : defaults();
    // This says only that a sealed key is stored, not that it can be opened. Showing settings
    // never calls the sealer, so "secureStorageAvailable" stays null until this object has tried
    // to seal or open a key.
    result.set("hasApiKey", JSValue(stored && stored->sealedKey.has_value()));
    result.set("secureStorageAvailable",
               secureStorageAvailable_ ? JSValue(*secureStorageAvailable_) : JSValue(nullptr));
    return JSValue(std::move(result));
}

JSValue CustomAISettingsStore::settings(const std::shared_ptr<GenerationCancellation>&) {
    MutexLock guard(lock);
    return publicSettings(read());
}

JSValue CustomAISettingsStore::connection(const std::shared_ptr<GenerationCancellation>&) {
    MutexLock guard(lock);
    const auto stored = read();
    if (!stored) throw Failure(notSetUpMessage);
    JSObject result;
    result.set("config", JSValue(stored->config));
    // A stored key that cannot be opened fails the whole call. "apiKey" is left out only when none
    // is stored, so a brief never runs without a key the user had saved.
    if (auto key = unseal(*stored)) result.set("apiKey", JSValue(std::move(*key)));
    return JSValue(std::move(result));
}

// The request is fully checked before the lock is taken and before the file is read, so a bad
// request changes nothing.
JSValue CustomAISettingsStore::save(const JSValue* request) {
    const JSObject* object = JSValue::objectOf(request);
    if (object == nullptr) throw Failure(notObjectMessage);
    requireKeys(*object,
                {configKeys[0], configKeys[1], configKeys[2], configKeys[3], configKeys[4], configKeys[5], "apiKey"});
    const JSValue* requestedMode = object->get("outputBudgetMode");
    // A request without a mode is saved as "manual".
    const bool automatic = requestedMode && requestedMode->string() && *requestedMode->string() == "automatic";
    Stored next;
    next.config = config(*object, automatic ? "automatic" : "manual");
    const std::optional<std::string> key = apiKey(object->get("apiKey"));

    MutexLock guard(lock);
    // Read under the same lock as the write below, so no other call on this object can save in
    // between.
    const std::optional<Snapshot> current = snapshot();
    if (key) {
        if (!key->empty()) next.sealedKey = seal(*key, *next.config.get("endpoint"));
    } else if (current &&
               JSValue::bothAbsentOrPrintAlike(current->stored.config.get("endpoint"), next.config.get("endpoint"))) {
        // A new server address never inherits the old key.
        next.sealedKey = current->stored.sealedKey;
    }
    write(next, current ? std::optional(current->file) : std::nullopt);
    // Built after sealing, so the answer already carries what this save learned about secure
    // storage.
    return publicSettings(next);
}

// Returns the base64 text for the file. Availability turns false only without a sealer or on its
// "unavailable" error; other sealing errors leave the earlier answer as it was.
std::string CustomAISettingsStore::seal(const std::string& key, const JSValue& endpoint) {
    if (!sealer_) {
        secureStorageAvailable_ = false;
        throw Failure(noSecureStorageSaveMessage);
    }
    // The address is sealed with the key, so the key opens only for it.
    const std::string plaintext = JSValue::obj({{"endpoint", endpoint}, {"apiKey", JSValue(key)}}).compact();
    std::vector<std::uint8_t> sealed;
    try {
        sealed = sealer_->seal(bytesOf(plaintext));
    } catch (const CoreSealError& error) {
        if (error.code() != CoreSealError::unavailable) throw Failure(encryptMessage);
        secureStorageAvailable_ = false;
        throw Failure(noSecureStorageSaveMessage);
    } catch (...) {
        throw Failure(encryptMessage);
    }
    secureStorageAvailable_ = true;
    // The same size limit as in parse(). A larger blob would produce a file that the next read
    // rejects.
    if (sealed.empty() || sealed.size() > maximumSealedBytes) throw Failure(encryptMessage);
    return wireBase64Encoded(sealed);
}

// Returns nothing when no key is stored; otherwise it returns a key that is not empty or throws.
// The address inside the blob is compared with the stored one, so editing the address in the file
// does not carry the key along.
std::optional<std::string> CustomAISettingsStore::unseal(const Stored& stored) {
    if (!stored.sealedKey) return std::nullopt;
    if (!sealer_) {
        secureStorageAvailable_ = false;
        throw Failure(noSecureStorageOpenMessage);
    }
    std::vector<std::uint8_t> opened;
    try {
        // Text that came through parse() has already been decoded once, so the empty fallback is
        // not expected to be used.
        opened = sealer_->unseal(wireBase64Decoded(*stored.sealedKey).value_or(std::vector<std::uint8_t>{}));
    } catch (const CoreSealError& error) {
        // Any other sealer error means that storage did answer, so it counts as available and the
        // message asks for the key again.
        secureStorageAvailable_ = error.code() != CoreSealError::unavailable;
        throw Failure(*secureStorageAvailable_ ? unlockMessage : noSecureStorageOpenMessage);
    } catch (...) {
        secureStorageAvailable_ = true;
        throw Failure(unlockMessage);
    }
    secureStorageAvailable_ = true;
    // The helpers below throw messages about request fields. The catch-all turns those, and parse
    // errors, into the unlock message, which fits a stored key.
    try {
        const std::string_view text(reinterpret_cast<const char*>(opened.data()), opened.size());
        if (opened.size() > maximumSealedBytes || !isValidUTF8(text)) throw Failure(unlockMessage);
        const JSValue value = JSValue::parse(text);
        const JSObject* object = value.object();
        if (object == nullptr) throw Failure(unlockMessage);
        requireKeys(*object, {"endpoint", "apiKey"});
        auto key = apiKey(object->get("apiKey"));
        // save() never seals an empty key, so a missing or empty one means the blob is not usable.
        if (!key || key->empty()) throw Failure(unlockMessage);
        // A key sealed for another address does not open here.
        if (!JSValue::bothAbsentOrPrintAlike(object->get("endpoint"), stored.config.get("endpoint")))
            throw Failure(unlockMessage);
        return key;
    } catch (...) {
        throw Failure(unlockMessage);
    }
}

// Sets the folder to mode 0700, so only its owner can list or enter it. File systems of another
// type than CoreProcessFileSystem are left alone.
void CustomAISettingsStore::restrictFolder() const {
    const auto* process = dynamic_cast<const CoreProcessFileSystem*>(&fs_);
    if (process == nullptr) return;
    const std::int32_t descriptor = process->openDirectory(file_.directory());
    try {
        process->setMode(descriptor, 0700);
    } catch (...) {
        // The descriptor must be closed on this path too, and the first error still goes on to the
        // caller.
        closeQuietly(fs_, descriptor);
        throw;
    }
    fs_.close(descriptor);
}

// Writes version 2 in every case, so a version 1 file is converted by the next save.
void CustomAISettingsStore::write(const Stored& stored, const std::optional<CheckedSettingsFile::Contents>& before) {
    JSObject content;
    content.set("schemaVersion", JSValue(2));
    content.set("config", JSValue(stored.config));
    if (stored.sealedKey) content.set("encryptedApiKey", JSValue(*stored.sealedKey));
    std::string text = JSValue(std::move(content)).compact();
    text.push_back('\n');
    // Measured with the closing newline and before the folder is created, so settings that are too
    // large leave the disk untouched.
    if (static_cast<std::int64_t>(text.size()) > maximumBytes) throw Failure(tooLargeMessage);
    const std::string temporary = CoreTemporaryFile::name(".local-generation-settings.", makeID_());
    mapped([&] {
        // The order matters: the folder must exist before it can be checked, and it is restricted
        // before the new file is put in it.
        fs_.makeDirectory(file_.directory());
        if (!folderExists()) throw Failure(disappearedMessage);
        restrictFolder();
        // Another store object on the same folder may have saved since our
        // read: the file is replaced only while it is still the one we read.
        file_.replace(text, before, temporary);
    });
}

JSValue CustomAISettingsStore::remove() {
    MutexLock guard(lock);
    // Read here, under the lock: the file system calls below do not change it.
    JSValue cleared = publicSettings(std::nullopt);
    // A missing folder, like a missing file below, counts as success, so removing twice gives the
    // same answer.
    if (!folderExists()) return cleared;
    return mapped([&] {
        CoreFileMetadata metadata;
        try {
            metadata = fs_.metadata(file_.path());
        } catch (const CoreFileError& error) {
            if (error.code() == CoreFileError::notFound) return cleared;
            throw;
        }
        // Only a directory is refused here. The content is not looked at.
        if (metadata.isDirectory()) throw Failure(notRegularMessage);
        fs_.remove(file_.path());
        return cleared;
    });
}

// Saves nothing. An address is required, while the key may be given, given as "" or left out.
CustomAISettingsStore::TestConnection CustomAISettingsStore::connectionForTest(const JSValue* request) {
    const JSObject* object = JSValue::objectOf(request);
    if (object == nullptr) throw Failure(notObjectMessage);
    requireKeys(*object, {"endpoint", "apiKey"});
    const JSValue* given = object->get("endpoint");
    if (given == nullptr || given->string() == nullptr) throw Failure(endpointMessage);
    TestConnection result{LocalGenerationConfig::endpoint(given), std::nullopt};
    const std::optional<std::string> key = apiKey(object->get("apiKey"));

    MutexLock guard(lock);
    // A given key settles the matter before the file is read, so a damaged file does not block the
    // test. An empty one means testing without a key.
    if (key) {
        if (!key->empty()) result.apiKey = key;
        return result;
    }
    const auto stored = read();
    const JSValue* storedEndpoint = stored ? stored->config.get("endpoint") : nullptr;
    // The request's address was normalized above, as the stored one was, so plain text comparison
    // works. For another address the stored key is neither opened nor returned, and the test goes
    // on without one.
    if (storedEndpoint && storedEndpoint->string() && *storedEndpoint->string() == result.endpoint)
        result.apiKey = unseal(*stored);
    return result;
}

}  // namespace orvane
