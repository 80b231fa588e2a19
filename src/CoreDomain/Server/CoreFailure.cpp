/*
 * Supplies the type names used for logging and the last-resort copy for failures that matched none
 * of the kinds caughtAs() tried. Such a failure becomes an Other, which keeps the text and the
 * readable type name as plain strings.
 */
#include "CoreDomain/Server/CoreFailure.hpp"

#include <cxxabi.h>

#include <cstdlib>
#include <typeinfo>

namespace orvane {

CoreFailure::CoreFailure() : CoreFailure(of(Other("", "unknown"))) {}

std::string CoreFailure::type() const {
    const std::exception& held = error();
    // An Other already records the name of the type first caught; typeid would give only the name
    // of the carrier.
    if (const auto* carried = dynamic_cast<const Other*>(&held)) return carried->type;
    const std::type_info& caught = typeid(held);
    int status = 0;
    // __cxa_demangle allocates its result with malloc, hence free as the deleter.
    std::unique_ptr<char, decltype(&std::free)> readable(abi::__cxa_demangle(caught.name(), nullptr, nullptr, &status),
                                                         &std::free);
    return status == 0 && readable ? std::string(readable.get()) : std::string(caught.name());
}

CoreFailure CoreFailure::other() {
    std::string type = "unknown";
    // This reads the type without needing a std::exception: after `throw 5` the name is "int", and
    // the last catch below pairs it with an empty text.
    if (const std::type_info* caught = abi::__cxa_current_exception_type()) {
        int status = 0;
        std::unique_ptr<char, decltype(&std::free)> readable(
            abi::__cxa_demangle(caught->name(), nullptr, nullptr, &status), &std::free);
        type = status == 0 && readable ? std::string(readable.get()) : std::string(caught->name());
    }
    try {
        throw;
    } catch (const Other& carried) {
        return of(carried);
    } catch (const std::exception& error) {
        return of(Other(error.what(), std::move(type)));
    } catch (...) {
        return of(Other("", std::move(type)));
    }
}

}  // namespace orvane
