#pragma once

#include <initializer_list>
#include <optional>
#include <string_view>
#include <utility>

#include "CoreJS/JSValue.hpp"

namespace orvane {

// One member of an object literal whose value is moved into the object. A
// braced JSObject literal copies every value out of its initializer list, and
// a value that is a whole array of passages is copied with it; the value here
// is mutable, so it can be taken from the list. An absent value leaves the
// member out, as JSObject::set does.
struct JSMember {
    std::string_view key;
    mutable std::optional<JSValue> value;

    // The members set in order, values moved.
    static JSObject object(std::initializer_list<JSMember> members) {
        JSObject made;
        std::size_t present = 0;
        for (const JSMember& member : members) present += member.value.has_value();
        made.reserve(present);
        for (const JSMember& member : members) made.set(member.key, std::move(member.value));
        return made;
    }
};

}  // namespace orvane
