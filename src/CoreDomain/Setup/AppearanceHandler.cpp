/*
 * Exposes an AppearanceStore as three methods, turning its snapshots into replies and change
 * notifications. Params pass to the store unchecked, and its exceptions pass through, so a failed
 * save or reset announces nothing.
 */
#include "CoreDomain/Setup/AppearanceHandler.hpp"

#include <utility>

namespace orvane {

namespace appearance_handler_detail {

CoreMethodResult changed(const AppearanceSnapshot& snapshot) {
    JSONValue value = snapshot.encoded();
    std::vector<CoreNotification> notifications;
    // Copies the value; the move into the reply must come after this.
    notifications.push_back(CoreNotification{"appearance.changed", value});
    return CoreMethodResult(std::move(value), std::move(notifications));
}

}  // namespace appearance_handler_detail

AppearanceHandler::AppearanceHandler(std::shared_ptr<AppearanceStore> store) : store_(std::move(store)) {}

AppearanceHandler::AppearanceHandler(std::string directory, std::shared_ptr<const CoreFileSystem> fileSystem)
    : store_(std::make_shared<AppearanceStore>(std::move(directory), std::move(fileSystem))) {}

std::vector<CoreMethod> AppearanceHandler::methods() {
    std::vector<CoreMethod> table;
    // Each lambda holds its own shared pointer to the store, so the table stays usable after the
    // handler is gone.
    table.emplace_back("appearance.get", false,
                       [store = store_](const JSONValue&) { return CoreMethodResult(store->get().encoded()); });
    // The store checks the params before it takes its lock.
    table.emplace_back("appearance.save", true, [store = store_](const JSONValue& params) {
        return appearance_handler_detail::changed(store->save(params));
    });
    table.emplace_back("appearance.recover", true, [store = store_](const JSONValue& params) {
        return appearance_handler_detail::changed(store->recover(params));
    });
    return table;
}

}  // namespace orvane
