#include "CoreDomain/Setup/SetupHandler.hpp"

#include <utility>

#include "CoreDomain/Setup/OnboardingError.hpp"
#include "CoreDomain/Setup/SettingsFiles.hpp"
#include "CoreDomain/Setup/UpdatePreferencesError.hpp"
#include "CoreJS/MutexLock.hpp"
#include "CoreProtocol/WireTypes.hpp"

namespace orvane {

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

std::shared_ptr<OnboardingStore> SetupHandler::onboarding() {
    MutexLock guard(lock_);
    return onboarding_;
}

std::shared_ptr<OnboardingStore> SetupHandler::readyOnboarding() {
    auto store = onboarding();
    if (!store) throw OnboardingError(OnboardingError::notReady, -32000);
    return store;
}

std::vector<CoreMethod> SetupHandler::methods() {
    auto snapshot = [](const OnboardingSnapshot& value) { return CoreMethodResult(value.json()); };
    std::vector<CoreMethod> table;

    table.emplace_back("onboarding.initialize", true, [this, snapshot](const JSONValue& params) {
        if (!schemas_.accepts(params, "OnboardingInitializeRequest"))
            throw OnboardingError(OnboardingError::invalidParams, -32602);
        const JSONValue* returning = params["returningProfile"];
        const bool returningProfile = returning && returning->boolean() == true;
        auto store = OnboardingStore::initialize(directory_, fs_, returningProfile);
        {
            MutexLock guard(lock_);
            onboarding_ = store;
        }
        return snapshot(store->get());
    });
    table.emplace_back("onboarding.get", false,
                       [this, snapshot](const JSONValue&) { return snapshot(readyOnboarding()->get()); });
    table.emplace_back("onboarding.selectPage", true, [this, snapshot](const JSONValue& params) {
        if (!schemas_.accepts(params, "OnboardingSelectPageRequest"))
            throw OnboardingError(OnboardingError::invalidParams, -32602);
        const JSONValue* name = params["page"];
        auto page = name && name->string() ? onboardingPageFromRaw(*name->string()) : std::nullopt;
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
        const JSONValue* enabled = params["enabled"];
        if (!schemas_.accepts(params, "UpdatePreferencesSaveRequest") || !params.object() || !enabled ||
            !enabled->boolean())
            throw UpdatePreferencesError(UpdatePreferencesError::invalidPreferences, -32602);
        return CoreMethodResult(UpdatePreferencesStore::json(updates_->save(*enabled->boolean())));
    });
    table.emplace_back("updates.channel.get", false, [channel = channel_](const JSONValue&) {
        return CoreMethodResult(UpdateChannelStore::json(channel->get()));
    });
    table.emplace_back("updates.channel.save", true, [this](const JSONValue& params) {
        const JSONValue* chosen = params["channel"];
        if (!schemas_.accepts(params, "UpdateChannelSaveRequest") || !params.object() || !chosen || !chosen->string())
            throw UpdatePreferencesError(UpdatePreferencesError::invalidChannel, -32602);
        return CoreMethodResult(UpdateChannelStore::json(channel_->save(*chosen->string())));
    });

    table.emplace_back("rendererHealth.record", true, [this](const JSONValue& params) {
        if (!schemas_.accepts(params, "RendererHealthRecordRequest"))
            throw OnboardingError(OnboardingError::invalidParams, -32602);
        if (const JSONValue* event = params["event"]) {
            try {
                health_->record(ordered(*event));
            } catch (...) {
                // A value that cannot be ordered (a non-finite number) is no event.
            }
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
