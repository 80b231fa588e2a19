/*
 * Accepts a JSON value as a health event only when its shape and both texts match exactly, and
 * gives nothing instead of throwing otherwise.
 */
#include "CoreDomain/Setup/RendererHealthEvent.hpp"

#include <algorithm>

namespace orvane {

std::optional<RendererHealthEvent> RendererHealthEvent::parse(const JSValue& value) {
    const JSObject* object = value.object();
    const JSValue* kind = value["kind"];
    const JSValue* scope = value["scope"];
    // These checks come first because the lookups below dereference both texts.
    if (!object || object->count() != 2 || !kind || !kind->string() || !scope || !scope->string()) return std::nullopt;
    if (std::find(kinds.begin(), kinds.end(), *kind->string()) == kinds.end() ||
        std::find(scopes.begin(), scopes.end(), *scope->string()) == scopes.end())
        return std::nullopt;
    return RendererHealthEvent{*kind->string(), *scope->string()};
}

}  // namespace orvane
