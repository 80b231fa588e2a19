/*
 * Turns a finished export into a JSON object with three members.
 */
#include "CoreDomain/Exchange/MeetingExportSnapshot.hpp"

namespace orvane {

JSValue MeetingExportSnapshot::json() const {
    return JSValue::obj({{"text", text}, {"fileName", fileName}, {"fingerprint", fingerprint}});
}

}  // namespace orvane
