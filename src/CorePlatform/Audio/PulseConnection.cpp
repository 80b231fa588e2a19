/*
 * Connects to the audio server on a threaded main loop and turns its asynchronous calls into
 * bounded, blocking ones. Callers start an operation under the loop lock, release that lock, and
 * wait on a separate answer that the loop thread fills. Change events take another path: the loop
 * thread calls the stored listeners while holding their own lock. Calls on the context need the
 * loop lock, and waiting must happen without it, because the callbacks could not run otherwise.
 */
#include "CorePlatform/Audio/PulseConnection.hpp"
#include "CoreJS/Mutex.hpp"
#include "CoreJS/MutexLock.hpp"

#include <condition_variable>
#include <mutex>

#include <pulse/pulseaudio.h>

namespace orvane {

namespace {

// The answer of one asynchronous query, filled on the connection's thread.
template <typename Value>
struct PulseAnswer {
    // Separate from the loop lock, so the caller can sleep on the answer while the loop thread
    // keeps working.
    Mutex lock;
    std::condition_variable changed;
    bool done ORVANE_GUARDED_BY(lock) = false;
    Value value ORVANE_GUARDED_BY(lock){};
};

// Runs `start` under the loop lock; waits for the answer at most the time-out
// and cancels the query when it does not come.
template <typename Value>
std::optional<Value> pulseQuery(const PulseConnection& connection, const std::shared_ptr<PulseAnswer<Value>>& answer,
                                const std::function<pa_operation*()>& start) {
    pa_threaded_mainloop_lock(connection.loop());
    pa_operation* operation = start();
    pa_threaded_mainloop_unlock(connection.loop());
    // The request could not even be issued, so there is nothing to wait for, cancel or release.
    if (operation == nullptr) return std::nullopt;
    bool done;
    {
        MutexLock guard(answer->lock);
        const auto deadline = guard.deadlineAfter(connection.timeout());
        // The loop absorbs spurious wake-ups, and one deadline for the whole wait keeps them from
        // extending it.
        while (!answer->done)
            if (guard.waitUntil(answer->changed, deadline) == std::cv_status::timeout) break;
        // Read again after a time-out, so an answer that arrives right at the deadline still
        // counts.
        done = answer->done;
    }
    // Callbacks run under this lock, so none is active during the cancel and none follows it. That
    // matters because they hold a bare pointer to the answer, which the caller keeps alive only
    // until this function returns.
    pa_threaded_mainloop_lock(connection.loop());
    if (!done) pa_operation_cancel(operation);
    pa_operation_unref(operation);
    pa_threaded_mainloop_unlock(connection.loop());
    if (!done) return std::nullopt;
    MutexLock guard(answer->lock);
    return std::move(answer->value);
}

PulseSource pulseSourceOf(const pa_source_info& info) {
    PulseSource source;
    // The server may leave either text null, and a std::string cannot be built from a null
    // pointer.
    source.name = info.name != nullptr ? info.name : "";
    source.description = info.description != nullptr ? info.description : "";
    source.index = info.index;
    source.sampleRate = static_cast<int>(info.sample_spec.rate);
    source.channels = info.sample_spec.channels;
    source.monitor = info.monitor_of_sink != PA_INVALID_INDEX;
    return source;
}

struct PulseConnectState {
    Mutex lock;
    std::condition_variable changed;
    pa_context_state_t state ORVANE_GUARDED_BY(lock) = PA_CONTEXT_UNCONNECTED;
};

}  // namespace

// Listeners shared between the threads that set them and the loop thread that calls them.
struct PulseConnection::Events {
    Mutex lock;
    SourceEvent sources ORVANE_GUARDED_BY(lock);
    ServerEvent server ORVANE_GUARDED_BY(lock);
};

PulseConnection::PulseConnection(std::chrono::milliseconds timeout)
    : timeout_(timeout), events_(std::make_shared<Events>()) {}

std::shared_ptr<PulseConnection> PulseConnection::connect(std::chrono::milliseconds timeout) {
    // From here on, each early return lets the destructor release whatever has been created so
    // far.
    std::shared_ptr<PulseConnection> connection(new PulseConnection(timeout));
    connection->loop_ = pa_threaded_mainloop_new();
    if (connection->loop_ == nullptr) return nullptr;
    pa_threaded_mainloop_set_name(connection->loop_, "orvane.pulse");
    if (pa_threaded_mainloop_start(connection->loop_) < 0) return nullptr;

    auto state = std::make_shared<PulseConnectState>();
    // Kept alive by the context's callback data for the context's whole life.
    auto* holder = new std::shared_ptr<PulseConnectState>(state);
    // The loop thread is already running, so even creating the context needs the lock.
    pa_threaded_mainloop_lock(connection->loop_);
    connection->context_ = pa_context_new(pa_threaded_mainloop_get_api(connection->loop_), "Orvane");
    bool started = false;
    if (connection->context_ != nullptr) {
        pa_context_set_state_callback(
            connection->context_,
            [](pa_context* context, void* data) {
                auto& watched = *static_cast<std::shared_ptr<PulseConnectState>*>(data);
                MutexLock guard(watched->lock);
                watched->state = pa_context_get_state(context);
                watched->changed.notify_all();
            },
            holder);
        started = pa_context_connect(connection->context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0;
    }
    pa_threaded_mainloop_unlock(connection->loop_);
    bool ready = false;
    if (started) {
        MutexLock guard(state->lock);
        const auto deadline = guard.deadlineAfter(timeout);
        // Failure and termination also end the wait, so a refused connection returns without using
        // up the whole time-out.
        while (state->state != PA_CONTEXT_READY && state->state != PA_CONTEXT_FAILED &&
               state->state != PA_CONTEXT_TERMINATED)
            if (guard.waitUntil(state->changed, deadline) == std::cv_status::timeout) break;
        ready = state->state == PA_CONTEXT_READY;
    }
    pa_threaded_mainloop_lock(connection->loop_);
    if (connection->context_ != nullptr) {
        // From here on the context reports nothing to the connect state.
        pa_context_set_state_callback(connection->context_, nullptr, nullptr);
    }
    pa_threaded_mainloop_unlock(connection->loop_);
    // The callback was removed under the loop lock, so the loop thread can no longer be reading
    // this holder.
    delete holder;
    if (!ready) return nullptr;

    // A bare pointer is enough, since the connection owns the events and its destructor removes
    // the callback before they go.
    auto* events = connection->events_.get();
    pa_threaded_mainloop_lock(connection->loop_);
    pa_context_set_subscribe_callback(
        connection->context_,
        [](pa_context*, pa_subscription_event_type_t type, std::uint32_t index, void* data) {
            auto* watched = static_cast<Events*>(data);
            const auto facility = type & PA_SUBSCRIPTION_EVENT_FACILITY_MASK;
            const auto kind = type & PA_SUBSCRIPTION_EVENT_TYPE_MASK;
            // Held throughout the listener call, so a listener that called subscribe or
            // unsubscribe would block on itself.
            MutexLock guard(watched->lock);
            try {
                if (facility == PA_SUBSCRIPTION_EVENT_SOURCE && watched->sources) {
                    // New and changed sources both arrive as not removed; only a removal sets the
                    // flag.
                    watched->sources(index, kind == PA_SUBSCRIPTION_EVENT_REMOVE);
                } else if (facility == PA_SUBSCRIPTION_EVENT_SERVER && watched->server) {
                    watched->server();
                }
            } catch (...) {
                // A listener's failure must not reach the audio server's thread.
            }
        },
        events);
    pa_threaded_mainloop_unlock(connection->loop_);
    return connection;
}

// The context goes first, under the lock. The lock must then be released before the stop, which
// waits for the loop thread to end, and that thread needs the lock to finish.
PulseConnection::~PulseConnection() {
    if (loop_ == nullptr) return;
    pa_threaded_mainloop_lock(loop_);
    if (context_ != nullptr) {
        pa_context_set_subscribe_callback(context_, nullptr, nullptr);
        pa_context_disconnect(context_);
        pa_context_unref(context_);
    }
    pa_threaded_mainloop_unlock(loop_);
    pa_threaded_mainloop_stop(loop_);
    pa_threaded_mainloop_free(loop_);
}

std::optional<std::vector<PulseSource>> PulseConnection::sources() {
    auto answer = std::make_shared<PulseAnswer<std::vector<PulseSource>>>();
    auto* holder = answer.get();
    return pulseQuery<std::vector<PulseSource>>(*this, answer, [&] {
        return pa_context_get_source_info_list(
            context_,
            [](pa_context*, const pa_source_info* info, int last, void* data) {
                auto* filled = static_cast<PulseAnswer<std::vector<PulseSource>>*>(data);
                MutexLock guard(filled->lock);
                // The callback runs once per source and then once more with a nonzero marker:
                // positive at the end of the list, negative on an error. Both wake the caller, so
                // an error yields the sources gathered so far.
                if (last != 0) {
                    filled->done = true;
                    filled->changed.notify_all();
                    return;
                }
                if (info != nullptr) filled->value.push_back(pulseSourceOf(*info));
            },
            holder);
    });
}

std::optional<PulseSource> PulseConnection::source(const std::string& name) {
    auto answer = std::make_shared<PulseAnswer<std::optional<PulseSource>>>();
    auto* holder = answer.get();
    auto found = pulseQuery<std::optional<PulseSource>>(*this, answer, [&] {
        return pa_context_get_source_info_by_name(
            context_, name.c_str(),
            [](pa_context*, const pa_source_info* info, int last, void* data) {
                auto* filled = static_cast<PulseAnswer<std::optional<PulseSource>>*>(data);
                MutexLock guard(filled->lock);
                if (last != 0) {
                    filled->done = true;
                    filled->changed.notify_all();
                    return;
                }
                // An unknown name brings only the error marker, so the value stays empty.
                if (info != nullptr) filled->value = pulseSourceOf(*info);
            },
            holder);
    });
    // Merges the two levels of absence: no answer in time and no such source look the same to the
    // caller.
    return found ? *found : std::nullopt;
}

std::optional<std::string> PulseConnection::defaultSourceName() {
    auto answer = std::make_shared<PulseAnswer<std::optional<std::string>>>();
    auto* holder = answer.get();
    auto found = pulseQuery<std::optional<std::string>>(*this, answer, [&] {
        return pa_context_get_server_info(
            context_,
            [](pa_context*, const pa_server_info* info, void* data) {
                auto* filled = static_cast<PulseAnswer<std::optional<std::string>>*>(data);
                MutexLock guard(filled->lock);
                // The text belongs to the server info and lasts only for this callback, so it is
                // copied.
                if (info != nullptr && info->default_source_name != nullptr) filled->value = info->default_source_name;
                // Server info comes in a single call without an end marker, so the answer is
                // complete at once.
                filled->done = true;
                filled->changed.notify_all();
            },
            holder);
    });
    return found ? *found : std::nullopt;
}

void PulseConnection::subscribe(SourceEvent sources, ServerEvent server) {
    {
        // The listeners are stored before the server is asked for events, so the first event
        // already finds them. A second call replaces both.
        MutexLock guard(events_->lock);
        events_->sources = std::move(sources);
        events_->server = std::move(server);
    }
    pa_threaded_mainloop_lock(loop_);
    pa_operation* operation = pa_context_subscribe(
        context_, static_cast<pa_subscription_mask_t>(PA_SUBSCRIPTION_MASK_SOURCE | PA_SUBSCRIPTION_MASK_SERVER),
        nullptr, nullptr);
    // Released without waiting for the server's confirmation, so events may begin some time after
    // this returns.
    if (operation != nullptr) pa_operation_unref(operation);
    pa_threaded_mainloop_unlock(loop_);
}

void PulseConnection::unsubscribe() {
    // Waits for a listener that is running; once this returns, neither listener is called again
    // until the next subscribe. The server keeps sending events, which are then ignored.
    MutexLock guard(events_->lock);
    events_->sources = nullptr;
    events_->server = nullptr;
}

}  // namespace orvane
