#include "CoreDomain/Calendar/Assistant/Observers/NativeMeetingProcess.hpp"

#include "CoreDomain/Calendar/Assistant/Observers/NativeMeetingText.hpp"

namespace orvane {

bool NativeMeetingProcess::valid(NativeDesktopMeetingSurface native) const noexcept {
    return applicationId == identity(native).applicationId && processId >= 1 && processId <= 9007199254740991 &&
           NativeMeetingText::isShaped(processInstanceId, 128, NativeMeetingText::isInstance,
                                       NativeMeetingText::isInstance) &&
           NativeMeetingText::isVersion(version);
}

}  // namespace orvane
