/*
 * Keeps the chosen update channel through an UpdateSettingsFile, which does the locking and file
 * work, while this class supplies the format and the permitted names. file() and parse() are the
 * two halves of that format and must agree: a member added only in file() would make the next read
 * refuse what was saved.
 */
#include "CoreDomain/Setup/UpdateChannelStore.hpp"
#include "CoreJS/MutexLock.hpp"

#include <algorithm>
#include <utility>

namespace orvane {

const std::map<std::string, std::string, std::less<>>& UpdateChannelStore::earlierNames() {
    static const std::map<std::string, std::string, std::less<>> names = {{"canary", "daily"}, {"beta", "stable"}};
    return names;
}

UpdateChannelStore::UpdateChannelStore(std::string directory, std::shared_ptr<const CoreFileSystem> fileSystem)
    : file_(std::move(directory), "update-channel", std::move(fileSystem), &UpdateChannelStore::parse,
            [](const std::string& channel) { return UpdateChannelStore::file(channel); }) {}

std::optional<std::string> UpdateChannelStore::get() {
    // read() needs the lock held by its caller, whereas file_.save() takes it itself.
    MutexLock guard(file_.lock());
    auto snapshot = file_.read();
    if (!snapshot) return std::nullopt;
    return snapshot->value;
}

std::string UpdateChannelStore::save(const std::string& channel) {
    // Earlier names are not translated here: "beta" can be read from a file but not saved.
    if (std::find(channels.begin(), channels.end(), channel) == channels.end())
        throw UpdatePreferencesError(UpdatePreferencesError::invalidFile);
    return file_.save(channel);
}

JSValue UpdateChannelStore::file(const std::string& channel) {
    return JSValue::obj({{"schemaVersion", JSValue(1)}, {"channel", JSValue(channel)}});
}

JSValue UpdateChannelStore::json(const std::optional<std::string>& channel) {
    return JSValue::obj({{"channel", channel ? JSValue(*channel) : JSValue(nullptr)}});
}

std::optional<std::string> UpdateChannelStore::parse(const JSValue& value) {
    const JSObject* object = value.object();
    const JSValue* version = value["schemaVersion"];
    const JSValue* channel = value["channel"];
    if (!object || object->count() != 2 || !version || version->number() != 1.0 || !channel || !channel->string())
        return std::nullopt;
    std::string name = *channel->string();
    // Must come before the list check, which would refuse an earlier name. A file with "canary"
    // gives "daily" and keeps its own text until the next save.
    if (auto earlier = earlierNames().find(name); earlier != earlierNames().end()) name = earlier->second;
    if (std::find(channels.begin(), channels.end(), name) == channels.end()) return std::nullopt;
    return name;
}

}  // namespace orvane
