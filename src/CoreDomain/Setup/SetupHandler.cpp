/*
 * Builds the method table of the setup domain and connects each entry to the store that does its
 * work. Entries that read params pass them through decoded(), which checks the schema and builds
 * the request record before a store is touched. The update, health and introduction stores exist
 * from construction on, whereas the onboarding store appears only with a successful
 * onboarding.initialize; until then the other onboarding methods have nothing to work on and fail.
 * lock_ guards just that one pointer, not the work done through it.
 */
#include "CoreDomain/Setup/SetupHandler.hpp"

#include <utility>

#include "CoreDomain/Setup/OnboardingError.hpp"
#include "CoreDomain/Setup/SettingsFiles.hpp"
#include "CoreDomain/Setup/UpdatePreferencesError.hpp"
#include "CoreJS/MutexLock.hpp"
#include "CoreProtocol/Generated/Setup.hpp"
#include "CoreProtocol/WireTypes.hpp"

namespace orvane {

// The stores are built from directory_ and fs_, not from the parameters, which have been moved
// from by then. This relies on both members being declared ahead of the stores, because members
// are initialised in declaration order.
SetupHandler::SetupHandler(std::string directory, std::shared_ptr<const CoreAppendFileSystem> fileSystem,
                           std::function<std::int64_t()> now)
    : directory_(std::move(directory)),
      fs_(std::move(fileSystem)),
      schemas_(),
      updates_(std::make_shared<UpdatePreferencesStore>(directory_, fs_)),
      channel_(std::make_shared<UpdateChannelStore>(directory_, fs_)),
      health_(std::make_shared<RendererHealthLog>(SettingsFiles::joined(directory_, "logs"), fs_, std::move(now))),
      introduction_(std::make_shared<RecordingIntroductionStore>(directory_, fs_)) {}

JSValue SetupHandler::ordered(const JSONValue& value) { return wireOrdered(value); }

void SetupHandler::shutdown() { health_->flush(RendererHealthLog::closeWait); }

template <class Request, class Refusal>
Request SetupHandler::decoded(const JSONValue& params, const char* definition, const Refusal& refusal) const {
    // Refusal is a template parameter so that the throw copies the caller's concrete error type;
    // through a reference to a base class it would be cut down to that base.
    if (!schemas_.accepts(params, definition)) throw refusal;
    return Request::decode(params);
}

std::shared_ptr<OnboardingStore> SetupHandler::onboarding() {
    MutexLock guard(lock_);
    // Returns a copy of the pointer, so a running call keeps its store alive even when another
    // initialize replaces it.
    return onboarding_;
}

std::shared_ptr<OnboardingStore> SetupHandler::readyOnboarding() {
    auto store = onboarding();
    if (!store) throw OnboardingError(OnboardingError::notReady, -32000);
    return store;
}

// Entries that capture this need the handler to outlive them; those that capture only a store's
// shared pointer keep that store alive themselves. The flag after the name is true exactly for the
// entries that read their params.
std::vector<CoreMethod> SetupHandler::methods() {
    auto snapshot = [](const OnboardingSnapshot& value) { return CoreMethodResult(value.json()); };
    std::vector<CoreMethod> table;

    table.emplace_back("onboarding.initialize", true, [this, snapshot](const JSONValue& params) {
        const auto request = decoded<OnboardingInitializeRequest>(
            params, "OnboardingInitializeRequest", OnboardingError(OnboardingError::invalidParams, -32602));
        // Runs outside lock_, and the store is published only once it is complete: if this throws,
        // the earlier onboarding_ stays in use. The reply comes from the local store, so a
        // concurrent initialize cannot swap it.
        auto store = OnboardingStore::initialize(directory_, fs_, request.returningProfile);
        {
            MutexLock guard(lock_);
            onboarding_ = store;
        }
        return snapshot(store->get());
    });
    table.emplace_back("onboarding.get", false,
                       [this, snapshot](const JSONValue&) { return snapshot(readyOnboarding()->get()); });
    table.emplace_back("onboarding.selectPage", true, [this, snapshot](const JSONValue& params) {
        const auto request = decoded<OnboardingSelectPageRequest>(
            params, "OnboardingSelectPageRequest", OnboardingError(OnboardingError::invalidParams, -32602));
        // Mapped before readyOnboarding() is asked, so an unknown page is reported as invalidPage
        // even when there is no store yet.
        auto page = onboardingPageFromRaw(request.page);
        if (!page) throw OnboardingError(OnboardingError::invalidPage, -32602);
        return snapshot(readyOnboarding()->selectPage(*page));
    });
    table.emplace_back("onboarding.skip", false,
                       [this, snapshot](const JSONValue&) { return snapshot(readyOnboarding()->skip()); });
    table.emplace_back("onboarding.complete", false,
                       [this, snapshot](const JSONValue&) { return snapshot(readyOnboarding()->complete()); });
    table.emplace_back("onboarding.restart", false,
                       [this, snapshot](const JSONValue&) { return snapshot(readyOnboarding()->restart()); });

    table.emplace_back("updates.preferences.get", false, [updates = updates_](const JSONValue&) {
        return CoreMethodResult(UpdatePreferencesStore::json(updates->get()));
    });
    table.emplace_back("updates.preferences.save", true, [this](const JSONValue& params) {
        const auto request = decoded<UpdatePreferencesSaveRequest>(
            params, "UpdatePreferencesSaveRequest",
            UpdatePreferencesError(UpdatePreferencesError::invalidPreferences, -32602));
        return CoreMethodResult(UpdatePreferencesStore::json(updates_->save(request.enabled)));
    });
    table.emplace_back("updates.channel.get", false, [channel = channel_](const JSONValue&) {
        return CoreMethodResult(UpdateChannelStore::json(channel->get()));
    });
    table.emplace_back("updates.channel.save", true, [this](const JSONValue& params) {
        const auto request = decoded<UpdateChannelSaveRequest>(
            params, "UpdateChannelSaveRequest", UpdatePreferencesError(UpdatePreferencesError::invalidChannel, -32602));
        return CoreMethodResult(UpdateChannelStore::json(channel_->save(std::string(rawValue(request.channel)))));
    });

    table.emplace_back("rendererHealth.record", true, [this](const JSONValue& params) {
        const auto request = decoded<RendererHealthRecordRequest>(
            params, "RendererHealthRecordRequest", OnboardingError(OnboardingError::invalidParams, -32602));
        // The reply is the same empty object whether the event was queued, dropped by the rate
        // limit or not recognised.
        try {
            health_->record(ordered(request.event));
        } catch (...) {
            // A value that cannot be ordered (a non-finite number) is no event.
        }
        return CoreMethodResult(JSONValue(JSONValue::Object{}));
    });
    table.emplace_back("setup.recordingIntroduction.get", false, [introduction = introduction_](const JSONValue&) {
        return CoreMethodResult(JSValue::obj({{"dismissed", JSValue(introduction->dismissed())}}));
    });
    table.emplace_back("setup.recordingIntroduction.dismiss", false, [introduction = introduction_](const JSONValue&) {
        introduction->dismiss();
        return CoreMethodResult(JSONValue(JSONValue::Object{}));
    });
    return table;
}

}  // namespace orvane
