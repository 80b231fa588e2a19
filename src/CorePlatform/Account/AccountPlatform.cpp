/*
 * Assembles the account environment from the POSIX file system, the curl transport and the
 * loopback listener, passing the sealer on by move.
 */
#include "CorePlatform/Account/AccountPlatform.hpp"

#include <memory>

#include "CorePlatform/Account/PosixLoopbackHTTP.hpp"
#include "CorePlatform/Calendar/CalendarPlatform.hpp"
#include "CorePlatform/Files/PosixCoreFileSystem.hpp"
#include "CorePlatform/Http/CurlHTTPTransport.hpp"

namespace orvane {

AccountEnvironment AccountPlatform::environment(const std::string& settingsDirectory, CoreHelloIdentity identity,
                                                const std::optional<std::string>& fixture, CoreSealer sealer) {
    // The values are positional, so their order must match AccountEnvironment. The presence of a
    // fixture, not its content, sets the flag and picks the fixture clock over the wall clock.
    return AccountEnvironment{
        settingsDirectory,
        std::make_shared<PosixCoreFileSystem>(),
        std::make_shared<CurlHTTPTransport>(),
        std::make_shared<PosixLoopbackHTTP>(PosixLoopbackHTTP::accountDefault()),
        identity == CoreHelloIdentity::development,
        fixture.has_value(),
        std::move(sealer),
        fixture ? CalendarPlatform::fixtureClock(*fixture, std::string(clockName)) : CalendarPlatform::wallClockMs,
    };
}

}  // namespace orvane
