#pragma once

#include <cstddef>
#include <initializer_list>
#include <string>
#include <string_view>

#include "CoreJS/JSObject.hpp"
#include "CoreJS/UnicodeText.hpp"

namespace orvane::RecordKeys {

// Whether every key of the object is one of the listed names, byte for
// byte, and every required name is among them: one pass over the keys, no
// lookups. Keys of an object are unique, so counting the required ones found
// is enough. False says nothing: the caller's full check decides then.
inline bool listedExactly(const JSObject& object, std::initializer_list<std::string_view> required,
                          std::initializer_list<std::string_view> optional) {
    std::size_t found = 0;
    for (const std::string& key : object.keys()) {
        bool listed = false;
        for (std::string_view name : required) {
            if (sameText(key, name)) {
                listed = true;
                ++found;
                break;
            }
        }
        if (listed) continue;
        for (std::string_view name : optional) {
            if (sameText(key, name)) {
                listed = true;
                break;
            }
        }
        if (!listed) return false;
    }
    return found == required.size();
}

}  // namespace orvane::RecordKeys
