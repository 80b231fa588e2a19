#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "CoreDomain/Server/CoreDomainHandler.hpp"
#include "CoreDomain/Calls/CoreMainRequests.hpp"
#include "CoreDomain/Server/CoreNotification.hpp"
#include "CoreDomain/Server/CoreOutput.hpp"
#include "CoreDomain/Calls/LateLocalCalls.hpp"
#include "CoreDomain/Playback/MeetingAudioCleanupChoice.hpp"
#include "CoreDomain/UI/SessionAudio.hpp"
#include "CoreDomain/UI/UIGatewayError.hpp"
#include "CoreDomain/Errors/CoreBusy.hpp"
#include "CoreJS/JSValue.hpp"
#include "CoreJS/Mutex.hpp"
#include "CoreJS/MutexLock.hpp"
#include "CoreProtocol/WireSchemaValidator.hpp"

namespace orvane {

class AssistantWindow;
class AudioWork;
class CallThreads;
class RecordingWindow;
// The microphone-permission request in flight; defined by the recording
// setup family.
class SharedAnswer;

// The renderer's one handler, domain "ui": every "ui." method, the library
// session and "shell.respond". It keeps no store: each method checks the
// renderer's params, calls other handlers in process and the desktop shell,
// and reshapes their answers. The families of methods are classes of their
// own (UILibrarySession, UIAssistantMethods, …) over the fields held here;
// `lock` guards the fields that change after construction, and is never held
// across a call, a shell request or a wait.
class UIGatewayHandler final : public CoreDomainHandler {
public:
    using MakeID = std::function<std::string()>;
    // Epoch milliseconds now.
    using Now = std::function<std::int64_t()>;
    // The IANA id of the current time zone, read each time.
    using TimeZone = std::function<std::string()>;
    // A family body: the renderer's params in, the ordered result out; what it
    // throws is the call's error.
    using Body = std::function<JSValue(const JSValue& params)>;
    using CleanupChoice = std::function<std::optional<MeetingAudioCleanupChoice>(
        const std::string& root, const std::string& meetingId, const JSValue* request)>;

    static constexpr const char* requestThreadName = "orvane.ui.request";
    static constexpr const char* closeThreadName = "orvane.ui.close";
    static constexpr std::size_t threadStackBytes = 4 * 1024 * 1024;
    // Calls in flight, each on its own thread; none waits for a thread. Calls
    // may wait on the user for long, so the bound is generous; it keeps a
    // renderer that calls in a loop from taking the machine's threads and
    // process ids.
    static constexpr std::size_t maximumCalls = 1024;
    static constexpr double defaultShellTimeout = 2.0;
    // Cut lengths of passed-through failure messages, in user-perceived characters.
    static constexpr std::size_t shortCut = 512;
    static constexpr std::size_t longCut = 1000;

    // Messages of the shared request helpers.
    static constexpr const char* invalidParams = "Invalid params.";
    static constexpr const char* invalidLibraryRequest = "Invalid meeting library request.";
    static constexpr const char* invalidMeetingId = "Invalid meeting identifier.";
    static constexpr const char* libraryGone =
        "The meeting library is no longer available. Reload the library and try again.";
    // A call over `maximumCalls`.
    static constexpr const char* coreBusy = CoreBusy::text;
    static constexpr const char* libraryFailure =
        "Could not read or update the local meeting library. Check storage permissions and free space, then try again.";

    // The jobs started from the open window; filled by the saved-audio family.
    struct WindowJobs {
        std::set<std::string> reprocessing;
        std::set<std::string> speakers;
        // Ids of recently ended jobs.
        std::vector<std::string> ended;
    };

    // With a 2 s shell time-out, the system clock and the current time zone.
    // `output` may be null: then nothing is sent or observed. Throws when the
    // schema resource cannot be loaded.
    static std::shared_ptr<UIGatewayHandler> make(std::shared_ptr<AudioWork> work, CoreOutput* output,
                                                  std::optional<std::string> profile, bool calendarTiming,
                                                  MakeID makeID);
    static std::shared_ptr<UIGatewayHandler> make(std::shared_ptr<AudioWork> work, CoreOutput* output,
                                                  std::optional<std::string> profile, bool calendarTiming,
                                                  MakeID makeID, double shellTimeout, Now now, TimeZone timeZone);

    // Private by convention: use make(), which also builds the assistant
    // window and the output observer over a weak reference to the gateway.
    UIGatewayHandler(std::shared_ptr<AudioWork> work, CoreOutput* output, std::optional<std::string> profile,
                     MakeID makeID, double shellTimeout, Now now, TimeZone timeZone);
    UIGatewayHandler(const UIGatewayHandler&) = delete;
    UIGatewayHandler& operator=(const UIGatewayHandler&) = delete;
    // Stops observing the output, then waits for the calls still running.
    ~UIGatewayHandler() override;

    std::string domain() const override { return "ui"; }
    // The families' entries in their fixed order, built anew on each read.
    std::vector<CoreMethod> methods() override;
    // The assistant window stops announcing, then the shell channel closes,
    // which ends every wait for the shell's answers and every pause(), and
    // nothing more is written to the output; the library session stays open
    // and running calls are not awaited.
    void shutdown() override;

    // Held weakly: the table owns the handlers, the gateway among them.
    void connect(std::shared_ptr<CoreLocalCalling> table);
    // Replaces (or, given none, clears) the audio-cleanup choice.
    void setCleanupChoice(CleanupChoice choice) ORVANE_EXCLUDES(lock);
    // Told when the session opens a library (true) and when it closes one,
    // or opens another in its place (false). Never throws.
    using LibraryTurn = std::function<void(const std::string& root, bool open)>;
    void setLibraryTurn(LibraryTurn turn) ORVANE_EXCLUDES(lock);
    // Calls the library turn, if any, outside `lock`.
    void libraryTurned(const std::string& root, bool open) ORVANE_EXCLUDES(lock);
    // The open library's root and audio, when both are set.
    std::optional<std::pair<std::string, SessionAudio>> openAudio() ORVANE_EXCLUDES(lock);
    // The open library's root, read under `lock`.
    std::optional<std::string> openRoot() ORVANE_EXCLUDES(lock);

    // One table entry: each call runs `body` on a new "orvane.ui.request"
    // thread (4 MiB stack) and answers its value as the ordered result; a
    // call over `maximumCalls` is answered at once with `coreBusy`. Null
    // params reach `body` as null: each family takes them as none or refuses
    // them with its own sentence.
    CoreMethod method(std::string name, Body body);

    // --- failure wording ---
    // The first `count` user-perceived characters of the text, never cut
    // inside one.
    static std::string cut(std::string_view text, std::size_t count);
    // An in-process call's failure: a -32000 CoreRPCFailure keeps its message
    // cut to `count` characters (with `checked`, only a non-empty one free of
    // control and line-break characters; with `needsText`, only a non-empty
    // one); anything else, a time-out included, becomes `generic` (-32000).
    static UIGatewayError passed(const std::exception_ptr& error, std::size_t count, std::string_view generic,
                                 bool checked = false, bool needsText = false);
    // A shell request's failure: a CalendarError with a message that is not
    // empty and not the channel's "did not answer" keeps it (cut to
    // `count`); anything else becomes `generic`.
    static UIGatewayError shellFailed(const std::exception_ptr& error, std::size_t count, std::string_view generic);
    // Absent (given as null), null, or an object without keys.
    static bool isEmpty(const JSValue& params);
    // {} as an ordered value: the params and answers of many calls.
    static JSValue emptyObject() { return JSValue(JSObject()); }
    // Throws `message` (-32000) unless isEmpty(params).
    static void emptyParams(const JSValue& params, std::string_view message);

    // --- in-process calls and shell requests ---
    // The callee's answer, or what it threw, unchanged.
    JSValue call(std::string_view method, JSValue params, double timeout);
    // The callee's answer; a failure worded by passed().
    JSValue call(std::string_view method, JSValue params, double timeout, std::size_t count, std::string_view generic);
    // The shell's answer, or the CalendarError it failed with. The call is
    // not counted as one a user waits on meanwhile (CoreForeground::Aside),
    // nor during a pause(): it only waits.
    JSValue ask(std::string_view method, JSValue params, double timeout);
    // Sleeps the calling thread `seconds` before a call asks again; false,
    // at once, when the gateway is shutting down: what the call waits for
    // comes only from the shell, and the shell is gone.
    bool pause(double seconds);
    // Sends a notification through the output; a failed write is dropped.
    void send(std::string_view method, const JSValue& params);

    // --- request helpers shared by the families ---
    // The object under "request" of params the schema "UiRequest" accepts;
    // otherwise "Invalid meeting library request.".
    JSObject requestObject(const JSValue& params) const;
    // Null or an object without keys; otherwise "Invalid meeting library request.".
    static void noArguments(const JSValue& params);
    // The inner request of params: none for absent or null params or {}; the
    // value of "request" for an object with only that key; otherwise
    // `refusal` (-32000).
    static std::optional<JSValue> innerRequest(const JSValue& params, std::string_view refusal);
    // The request's "meetingId" when it is a UUID text; otherwise
    // "Invalid meeting identifier.".
    static std::string meetingId(const JSObject& request);
    // An object whose "id", "title", "startedAt" and "recordingStatus" are texts.
    static bool isMeeting(const JSValue& value);
    // An object without its "transcriptDocument" key; anything else unchanged.
    static JSValue windowMeeting(const JSValue& value);
    // 64 lower-case hexadecimal digits.
    static bool isSha256(std::string_view text);
    // Runs `body` under a generation lease once `root` is checked to be still
    // the open library (byte for byte); the lease is released on every path.
    JSValue leased(const std::string& root, const std::function<JSValue()>& body);
    // The recognition locale of a saved meeting's transcript; "en-US" when
    // it has none that is valid.
    std::string transcriptLocale(const std::string& meetingId);

    // --- relay of outgoing notifications, run on the sending thread ---
    void heard(const CoreNotification& notification);

    // --- fields, in declaration order ---
    // Under its implementation's lock, unannotated: the pointer never changes, and every AudioWork locks itself.
    const std::shared_ptr<AudioWork> work;
    const std::shared_ptr<LateLocalCalls> calls = std::make_shared<LateLocalCalls>();
    const WireSchemaValidator schemas;
    const MakeID makeID;
    CoreOutput* const output;
    // The way to `output` of every write. The output's owner may release it
    // once the handlers have shut down (a core run in process does), while a
    // window build or a shell request of a running call may still write.
    // Closing lets no new write through and waits for the writes under way,
    // but at most `closeSeconds`: a write to a shell that stopped reading
    // never ends, and must not hold the core's shutdown.
    struct OutputGate {
        explicit OutputGate(CoreOutput* output) : output(output) {}
        Mutex lock;
        std::condition_variable idle;
        CoreOutput* output ORVANE_GUARDED_BY(lock);
        int writing ORVANE_GUARDED_BY(lock) = 0;
        // Under no lock, unannotated: set before the gate is shared; as long as the other handlers' shutdowns
        // wait for their work.
        double closeSeconds = 15;
        void send(const std::string& method, const JSValue& params) ORVANE_EXCLUDES(lock) {
            CoreOutput* target = nullptr;
            {
                MutexLock guard(lock);
                if (output == nullptr) return;
                target = output;
                ++writing;
            }
            struct Done {
                OutputGate& gate;
                ~Done() {
                    {
                        MutexLock guard(gate.lock);
                        --gate.writing;
                    }
                    gate.idle.notify_all();
                }
            } done{*this};
            target->send(method, params);
        }
        void close() ORVANE_EXCLUDES(lock) {
            MutexLock guard(lock);
            output = nullptr;
            const auto deadline = guard.deadlineAfter(std::chrono::duration<double>(closeSeconds));
            while (writing != 0)
                if (guard.waitUntil(idle, deadline) == std::cv_status::timeout) break;
        }
    };
    const std::shared_ptr<OutputGate> outputGate;
    Mutex lock;
    std::optional<std::string> root ORVANE_GUARDED_BY(lock);
    std::optional<SessionAudio> audio ORVANE_GUARDED_BY(lock);
    std::optional<std::string> storageMessage ORVANE_GUARDED_BY(lock);
    WindowJobs windowJobs ORVANE_GUARDED_BY(lock);
    CleanupChoice cleanupChoice ORVANE_GUARDED_BY(lock);
    LibraryTurn libraryTurn ORVANE_GUARDED_BY(lock);
    std::int64_t closes ORVANE_GUARDED_BY(lock) = 0;
    // Serialises "library.session.open"; always taken before `lock`.
    Mutex opening;
    std::int64_t describeTurn ORVANE_GUARDED_BY(lock) = 0;
    std::int64_t generationCancels ORVANE_GUARDED_BY(lock) = 0;
    // Under no lock, unannotated: set while it is made, before another thread can reach it, and only read after.
    std::optional<CoreOutput::Cancel> stopObserving;
    // Under no lock, unannotated: as stopObserving.
    std::shared_ptr<AssistantWindow> assistant;
    // Under its own lock, unannotated: the pointer never changes, and the RecordingWindow it points to locks itself.
    const std::shared_ptr<RecordingWindow> recordingWindow;
    const std::shared_ptr<CoreMainRequests> shell;
    const double shellTimeout;
    const std::optional<std::string> profile;
    std::shared_ptr<SharedAnswer> microphoneRequest ORVANE_GUARDED_BY(lock);
    bool exporting ORVANE_GUARDED_BY(lock) = false;
    const Now clock;
    const TimeZone timeZone;

private:
    // The request threads, shared with the table's entries.
    // Under its own lock, unannotated: the pointer never changes, and the CallThreads it points to locks itself.
    const std::shared_ptr<CallThreads> threads_;
};

}  // namespace orvane
