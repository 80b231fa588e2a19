/*
 * Supplies the time in epoch milliseconds, either from the system clock or from a fixture file.
 * The fixture clock reads its file anew at each call, so an edited file takes effect at the next
 * reading, and any failure on the way leads back to the wall clock.
 */
#include "CorePlatform/Calendar/CalendarPlatform.hpp"

#include <chrono>
#include <cmath>
#include <memory>

#include "CoreDomain/Ports/CoreFileClosing.hpp"
#include "CorePlatform/Files/PosixCoreFileSystem.hpp"

namespace orvane {

std::int64_t CalendarPlatform::wallClockMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

std::optional<std::int64_t> CalendarPlatform::clockValue(const JSValue* value) {
    const std::optional<double> number = JSValue::numberOf(value);
    // 1.5 fails the trunc comparison and -1 the sign check. The upper limit also keeps the cast to
    // a 64-bit integer in range.
    if (!number || !std::isfinite(*number) || std::trunc(*number) != *number || *number < 0 ||
        *number > 9'007'199'254'740'991.0) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(*number);
}

std::optional<JSValue> CalendarPlatform::clockFile(const std::string& path) {
    try {
        const PosixCoreFileSystem files;
        const std::int32_t descriptor = files.openRead(path);
        std::vector<std::uint8_t> bytes;
        try {
            // The one byte above the limit reveals a file that is too large: 4096 bytes are
            // accepted, 4097 refused, and the rest is never read.
            bytes = files.read(descriptor, maximumClockFileBytes + 1);
        } catch (...) {
            closeQuietly(files, descriptor);
            throw;
        }
        closeQuietly(files, descriptor);
        if (static_cast<std::int64_t>(bytes.size()) > maximumClockFileBytes) return std::nullopt;
        return JSValue::parse(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    } catch (...) {
        return std::nullopt;
    }
}

std::function<std::int64_t()> CalendarPlatform::fixtureClock(const std::string& fixture, const std::string& name) {
    // The path is built once and owned by the closure, so the arguments need not outlive it.
    return [path = fixture + "/" + name]() -> std::int64_t {
        const std::optional<JSValue> value = clockFile(path);
        if (value) {
            if (const std::optional<std::int64_t> now = clockValue((*value)["nowMs"])) return *now;
        }
        return wallClockMs();
    };
}

}  // namespace orvane
