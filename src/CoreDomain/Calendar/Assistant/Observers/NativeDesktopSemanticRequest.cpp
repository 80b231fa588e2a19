#include "CoreDomain/Calendar/Assistant/Observers/NativeDesktopSemanticRequest.hpp"

namespace orvane {

JSValue NativeDesktopSemanticRequest::json() const {
    return JSObject{{"schemaVersion", 1},
                    {"command", "observe-semantic-call"},
                    {"requestId", JSValue(requestId)},
                    {"profileId", JSValue(profileId)},
                    {"target", JSObject{{"processId", target.processId},
                                        {"processInstanceId", JSValue(target.processInstanceId)},
                                        {"applicationId", JSValue(target.applicationId)},
                                        {"version", JSValue(target.version)},
                                        {"surface", JSValue(rawValue(surface))}}},
                    {"requestedAtMs", requestedAtMs}};
}

}  // namespace orvane
