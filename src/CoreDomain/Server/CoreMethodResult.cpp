/*
 * Stores a method's answer by moving the by-value arguments into the members; the ordered form
 * fills `result` with null because that field always exists.
 */
#include "CoreDomain/Server/CoreMethodResult.hpp"

namespace orvane {

CoreMethodResult::CoreMethodResult(JSONValue result, std::vector<CoreNotification> notifications)
    : result(std::move(result)), notifications(std::move(notifications)) {}

CoreMethodResult::CoreMethodResult(JSValue ordered, std::vector<CoreNotification> notifications)
    : result(nullptr), ordered(std::move(ordered)), notifications(std::move(notifications)) {}

}  // namespace orvane
