#include "CoreDomain/UI/UIJournalsMethods.hpp"

#include "CoreDomain/CoreRPCFailure.hpp"
#include "CoreDomain/Journals/JournalStore.hpp"
#include "CoreDomain/UI/UIGatewayHandler.hpp"

namespace orvane {

std::vector<CoreMethod> UIJournalsMethods::entries(UIGatewayHandler&) { return {}; }

JSValue UIJournalsMethods::journals(UIGatewayHandler& gateway, std::string_view method, JSObject params) {
    try {
        return gateway.call(method, JSValue(std::move(params)), journalsTimeout);
    } catch (const CoreRPCFailure& failure) {
        if (failure.rpcCode() == UIGatewayError::userCode) {
            throw UIGatewayError(UIGatewayHandler::cut(failure.message(), UIGatewayHandler::shortCut));
        }
        if (failure.rpcCode() == UIGatewayError::invalidParamsCode) throw UIGatewayError(invalidJournalRequest);
        throw UIGatewayError(journalsFailure);
    } catch (...) {
        throw UIGatewayError(journalsFailure);
    }
}

JournalBook UIJournalsMethods::journalBook(UIGatewayHandler& gateway) {
    std::optional<JournalBook> book = JournalStore::parse(journals(gateway, "journals.get", JSObject()));
    if (!book) throw UIGatewayError(journalsFailure);
    return std::move(*book);
}

}  // namespace orvane
