#include "CoreDomain/UI/UIJournalsMethods.hpp"

#include "CoreDomain/UI/UIGatewayHandler.hpp"

namespace orvane {

std::vector<CoreMethod> UIJournalsMethods::entries(UIGatewayHandler&) { return {}; }

}  // namespace orvane
