#pragma once

#include <cstddef>
#include <exception>
#include <string>
#include <string_view>

#include "CoreDomain/CoreRPCFailure.hpp"
#include "CoreDomain/UI/UIGatewayError.hpp"
#include "CoreDomain/UI/UIGatewayHandler.hpp"

namespace orvane {

// UIGatewayHandler::passed for the call sites that pass a -32000 message only
// when it says something: an empty one becomes `generic` too.
inline UIGatewayError passedWithText(const std::exception_ptr& error, std::size_t count, std::string_view generic) {
    try {
        std::rethrow_exception(error);
    } catch (const CoreRPCFailure& failure) {
        if (failure.message().empty()) return UIGatewayError(std::string(generic));
    } catch (...) {
    }
    return UIGatewayHandler::passed(error, count, generic);
}

}  // namespace orvane
