#include "CoreDomain/Calendar/Assistant/Observers/ValidatedChromeNativeClient.hpp"

namespace orvane {

const std::vector<ValidatedChromeNativeClient>& ValidatedChromeNativeClient::production() {
    static const std::vector<ValidatedChromeNativeClient> clients;
    return clients;
}

}  // namespace orvane
