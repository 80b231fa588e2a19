/*
 * Routes each brief call by target id: targets in the delegated set become named requests to the
 * desktop shell for the root given at construction, while the others go to the in-process core
 * port with their arguments untouched. Each request carries its own time limit and the shared
 * no-answer message. The delegated set is fixed once the object is built, so a target keeps its
 * route for the object's lifetime.
 */
#include "CoreDomain/Briefs/DelegatedBriefProviders.hpp"

#include <utility>

namespace orvane {

DelegatedBriefProviders::DelegatedBriefProviders(std::string root, std::set<std::string> delegated,
                                                 std::shared_ptr<BriefMainRequests> requests,
                                                 std::shared_ptr<BriefProviderPort> core)
    : root_(std::move(root)),
      delegated_(std::move(delegated)),
      requests_(std::move(requests)),
      core_(std::move(core)) {}

JSValue DelegatedBriefProviders::status(const std::string& targetId,
                                        const std::shared_ptr<GenerationCancellation>& cancellation) {
    if (!delegated_.contains(targetId)) return core_->status(targetId, cancellation);
    return requests_->call(root_, "provider.status", JSValue::obj({{"targetId", targetId}}), cancellation,
                           statusSeconds, noAnswerMessage);
}

JSValue DelegatedBriefProviders::generate(const std::string& targetId, const JSValue& prepared, const JSValue* config,
                                          const std::optional<std::string>& apiKey,
                                          const std::shared_ptr<GenerationCancellation>& cancellation) {
    if (!delegated_.contains(targetId)) return core_->generate(targetId, prepared, config, apiKey, cancellation);
    JSObject params{{"targetId", targetId}, {"prepared", prepared}};
    // A null config leaves the member out of the request instead of sending an empty one.
    if (config) params.set("config", *config);
    return requests_->call(root_, "provider.generate", JSValue(std::move(params)), cancellation, generateSeconds,
                           noAnswerMessage);
}

void DelegatedBriefProviders::stopWork(const std::string& targetId) noexcept {
    if (!delegated_.contains(targetId)) {
        core_->stopWork(targetId);
        return;
    }
    // The shell's answer, or its absence, changes nothing for the caller.
    try {
        // No cancellation token is passed, so a caller cannot cancel the stop request itself. The
        // catch below is required because an exception leaving a noexcept function would end the
        // process.
        requests_->call(root_, "provider.stopWork", JSValue::obj({{"targetId", targetId}}), nullptr, stopSeconds,
                        noAnswerMessage);
    } catch (...) {
    }
}

}  // namespace orvane
