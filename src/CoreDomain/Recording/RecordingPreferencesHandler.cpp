/*
 * Publishes the preferences store as three methods, each of which calls the store directly and
 * returns the complete preferences in wire form.
 */
#include "CoreDomain/Recording/RecordingPreferencesHandler.hpp"

#include <utility>

namespace orvane {

RecordingPreferencesHandler::RecordingPreferencesHandler(std::string directory,
                                                         std::shared_ptr<const CoreFileSystem> fileSystem)
    : store_(std::make_shared<RecordingPreferencesStore>(std::move(directory), std::move(fileSystem))) {}

std::vector<CoreMethod> RecordingPreferencesHandler::methods() {
    std::vector<CoreMethod> table;
    // Each method captures its own copy of the store pointer instead of this, so the table stays
    // usable after the handler is gone.
    table.emplace_back("recording.preferences.get", false,
                       [store = store_](const JSONValue&) { return CoreMethodResult(store->get().encoded()); });
    // The answer is what was saved, including the microphone carried over from the file, so a
    // client needs no second get.
    table.emplace_back("recording.preferences.rememberSelection", true, [store = store_](const JSONValue& params) {
        return CoreMethodResult(store->rememberSelection(params).encoded());
    });
    table.emplace_back("recording.preferences.setPreferredMicrophone", true, [store = store_](const JSONValue& params) {
        return CoreMethodResult(store->setPreferredMicrophone(params).encoded());
    });
    return table;
}

}  // namespace orvane
