#include "CoreDomain/Calendar/Assistant/Observers/MeetChromeRelayBuild.hpp"

namespace orvane {

const std::vector<MeetChromeRelayBuild>& MeetChromeRelayBuild::production() {
    static const std::vector<MeetChromeRelayBuild> builds;
    return builds;
}

}  // namespace orvane
