/*
 * Keeps one on/off setting through an UpdateSettingsFile, which does the locking and file work.
 * json() shapes both the file and the method result, so a member added there also changes the
 * reply and must be accepted by the count in parse().
 */
#include "CoreDomain/Setup/UpdatePreferencesStore.hpp"
#include "CoreJS/MutexLock.hpp"

#include <utility>

namespace orvane {

UpdatePreferencesStore::UpdatePreferencesStore(std::string directory, std::shared_ptr<const CoreFileSystem> fileSystem)
    : file_(std::move(directory), "update-preferences", std::move(fileSystem), &UpdatePreferencesStore::parse,
            [](const bool& enabled) { return UpdatePreferencesStore::json(enabled); }) {}

bool UpdatePreferencesStore::get() {
    MutexLock guard(file_.lock());
    auto snapshot = file_.read();
    // Only a missing file or folder gives the default true; a damaged file has already made read()
    // throw.
    return snapshot ? snapshot->value : true;
}

bool UpdatePreferencesStore::save(bool enabled) { return file_.save(enabled); }

JSValue UpdatePreferencesStore::json(bool enabled) {
    return JSValue::obj({{"schemaVersion", JSValue(1)}, {"enabled", JSValue(enabled)}});
}

std::optional<bool> UpdatePreferencesStore::parse(const JSValue& value) {
    const JSObject* object = value.object();
    const JSValue* version = value["schemaVersion"];
    const JSValue* enabled = value["enabled"];
    if (!object || object->count() != 2 || !version || version->number() != 1.0 || !enabled) return std::nullopt;
    return enabled->boolean();
}

}  // namespace orvane
