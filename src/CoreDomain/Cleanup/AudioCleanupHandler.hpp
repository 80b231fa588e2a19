#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "CoreDomain/Cleanup/AudioCleanupEnvironment.hpp"
#include "CoreDomain/Cleanup/AudioCleanupResult.hpp"
#include "CoreDomain/Cleanup/AudioCleanupSettingsStore.hpp"
#include "CoreDomain/Cleanup/AudioCleanupStore.hpp"
#include "CoreDomain/CoreDomainHandler.hpp"
#include "CoreDomain/CoreFileSystem.hpp"
#include "CoreDomain/CoreOutput.hpp"
#include "CoreDomain/Playback/MeetingAudioCleanupChoice.hpp"
#include "CoreDomain/Playback/PlaybackHandler.hpp"
#include "CoreDomain/Recording/LiveEchoCleanup.hpp"
#include "CoreDomain/Work/AudioWork.hpp"
#include "CoreDomain/Work/CallThreads.hpp"
#include "CoreProtocol/WireSchemaValidator.hpp"

namespace orvane {

// The "cleanup." methods: the cleanup setting, a meeting's audio versions and
// transcript references, one cleanup run at a time in the whole process, and
// cancellation; in process, the choice of which microphone audio a saved
// meeting uses. Every call runs on a new "orvane.cleanup.request" thread.
class AudioCleanupHandler final : public CoreDomainHandler {
 public:
  static constexpr double timeoutSeconds = 600;
  static constexpr std::size_t maximumCancelled = 64;
  static constexpr std::size_t callStackBytes = 1'048'576;
  static constexpr int shutdownWaitSeconds = 15;

  // Throws what the settings store's construction throws.
  AudioCleanupHandler(AudioCleanupEnvironment environment, std::shared_ptr<const CoreMediaFileSystem> fileSystem,
                      std::shared_ptr<PlaybackHandler> playback, std::shared_ptr<AudioWork> work,
                      CoreOutput& output);
  ~AudioCleanupHandler() override;

  std::string domain() const override { return "cleanup"; }
  std::vector<CoreMethod> methods() override;
  // Refuses later runs, stops the active one and waits at most 15 s for it.
  void shutdown() override;

  // Which microphone audio a saved meeting uses. A missing request asks for
  // the newest version as the setting says, "original" describes the newest
  // without using it, a UUID asks for that version; anything else gives no
  // choice. Never throws: failures give the "unavailable" warning.
  std::optional<MeetingAudioCleanupChoice> choice(const std::string& root, const std::string& meetingId,
                                                  const JSValue* audioVersionId);
  // Live echo cleanup for a new recording when the engine may run and the
  // setting allows it; otherwise, or when no canceller can be made, none.
  std::unique_ptr<LiveEchoCleanup> liveEchoCleanup();
  static constexpr std::int64_t liveMaximumWaitFrames = 24'000;
  // The store of one recordings folder, made on first use.
  std::shared_ptr<AudioCleanupStore> store(const std::string& root);

 private:
  struct Run {
    explicit Run(std::string operation) : operation(std::move(operation)) {}
    std::string operation;
    std::optional<std::pair<std::string, std::string>> meeting;  // root and meeting of a flow run
    std::mutex lock;
    bool stopped = false;
    void stop() {
      std::lock_guard guard(lock);
      stopped = true;
    }
    bool isStopped() {
      std::lock_guard guard(lock);
      return stopped;
    }
  };
  using Body = std::function<JSValue(const JSValue& params)>;

  CoreMethod method(std::string name, std::string definition, Body body);
  void reserve(const std::shared_ptr<Run>& run);
  void finish(const std::shared_ptr<Run>& run);
  std::optional<AudioCleanupResult> clean(const JSValue& params, const std::shared_ptr<Run>& run);
  JSValue runMethod(const JSValue& params);
  JSValue cancelMethod(const JSValue& params);
  JSValue stopMethod(const JSValue& params);
  JSValue stateMethod(const JSValue& params);
  JSValue processMethod(const JSValue& params);
  // The errors of the reading methods as the user may see them.
  [[noreturn]] static void rethrowReading();

  const AudioCleanupEnvironment environment_;
  const std::shared_ptr<const CoreMediaFileSystem> fileSystem_;
  const std::shared_ptr<PlaybackHandler> playback_;
  const std::shared_ptr<AudioWork> work_;
  CoreOutput& output_;
  const WireSchemaValidator schemas_;
  AudioCleanupSettingsStore settings_;
  std::shared_ptr<CallThreads> calls_;

  std::mutex lock_;
  std::map<std::string, std::shared_ptr<AudioCleanupStore>> stores_;
  std::shared_ptr<Run> active_;
  std::vector<std::string> cancelled_;
  bool closed_ = false;
  std::mutex idleLock_;
  std::condition_variable idle_;
};

}  // namespace orvane
