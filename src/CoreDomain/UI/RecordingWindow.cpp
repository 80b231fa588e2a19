#include "CoreDomain/UI/RecordingWindow.hpp"

namespace orvane {

JSValue RecordingWindow::state(const JSValue& value) const {
    const JSObject* object = value.object();
    if (object == nullptr) return value;
    const JSValue* revision = object->get("revision");
    const double shifted = base + (revision != nullptr ? revision->number().value_or(0) : 0);
    return JSValue(object->setting("revision", JSValue(shifted)));
}

JSValue RecordingWindow::update(const JSValue& value) const {
    JSValue shifted = state(value);
    JSObject* object = shifted.object();
    if (object == nullptr) return shifted;
    if (const JSValue* inner = object->get("state"); inner != nullptr && inner->object() != nullptr)
        object->set("state", state(*inner));
    return shifted;
}

}  // namespace orvane
