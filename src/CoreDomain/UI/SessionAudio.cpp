/*
 * Reads the three audio stores from JSON through one shared reader, `parseStore`. `parse` needs
 * all of them, while the two stray checks walk `members` in order and stop at the first problem,
 * so the array's order decides which one is reported.
 */
#include "CoreDomain/UI/SessionAudio.hpp"

#include <array>

#include "CoreDomain/Ports/CorePath.hpp"
#include "CoreJS/JSText.hpp"

namespace orvane {

namespace {

std::optional<SessionAudio::Store> parseStore(const JSValue* value) {
    if (value == nullptr || value->object() == nullptr) return std::nullopt;
    const JSValue* store = (*value)["store"];
    if (store == nullptr || store->string() == nullptr || !JSText::isUUID(*store->string())) return std::nullopt;
    SessionAudio::Store result;
    result.store = *store->string();
    // A cache folder of the wrong type doesn't fail the store; it is left unset, as if absent.
    if (const JSValue* cache = (*value)["cacheDirectory"]; cache != nullptr && cache->string() != nullptr)
        result.cacheDirectory = *cache->string();
    return result;
}

}  // namespace

JSObject SessionAudio::Store::params(const std::string& root) const {
    JSObject params{{"store", JSValue(store)}, {"root", JSValue(root)}};
    // Left out when unset, rather than sent as null.
    if (cacheDirectory) params.set("cacheDirectory", JSValue(*cacheDirectory));
    return params;
}

std::optional<SessionAudio> SessionAudio::parse(const JSValue* value) {
    if (value == nullptr || value->object() == nullptr) return std::nullopt;
    auto window = parseStore((*value)["window"]);
    auto background = parseStore((*value)["background"]);
    auto reprocessing = parseStore((*value)["reprocessing"]);
    if (!window || !background || !reprocessing) return std::nullopt;
    return SessionAudio{std::move(*window), std::move(*background), std::move(*reprocessing)};
}

namespace {

constexpr std::array<std::string_view, 3> members{"window", "background", "reprocessing"};

}  // namespace

std::optional<std::string_view> SessionAudio::strayStore(const JSValue& value) {
    for (const std::string_view member : members) {
        // Fails on the "store" member alone; a bad "cacheDirectory" never makes a member stray
        // here.
        if (!parseStore(value[member])) return member;
    }
    return std::nullopt;
}

std::optional<std::string> SessionAudio::strayCache(const JSValue& value,
                                                    std::string (*notAbsolute)(std::string_view member)) {
    for (const std::string_view member : members) {
        const std::optional<Store> store = parseStore(value[member]);
        // A store that doesn't parse is passed over in silence, so nullopt from here doesn't mean
        // the stores are valid; `strayStore` answers that.
        if (!store || !store->cacheDirectory) continue;
        // Told apart by its address: the relative folder's sentence names the member.
        static constexpr char relative[] = "";
        const char* refusal = CorePath::folderRefusal(*store->cacheDirectory, relative);
        // Compares pointers, not text, so `relative` must be the very array handed to
        // `folderRefusal`. A null refusal moves on to the next member.
        if (refusal == relative) return notAbsolute(member);
        if (refusal != nullptr) return refusal;
    }
    return std::nullopt;
}

}  // namespace orvane
