#pragma once

#include "CoreDomain/Threads/CoreThreadName.hpp"

#include <cstddef>
#include <memory>
#include <pthread.h>
#include <system_error>

namespace orvane {

// A worker thread that serves `queue` until its `serve()` returns and owns a
// reference to it until then, so the queue outlives whoever made it. Named after
// `queue->name`; throws std::system_error when the thread cannot start.
template <class Queue>
void startDetachedWorker(const std::shared_ptr<Queue>& queue, std::size_t stackBytes) {
    struct Body {
        static void* run(void* argument) {
            auto* handed = static_cast<std::shared_ptr<Queue>*>(argument);
            std::shared_ptr<Queue> owned = std::move(*handed);
            delete handed;
            owned->serve();
            return nullptr;
        }
    };
    pthread_attr_t attributes;
    if (int error = pthread_attr_init(&attributes)) throw std::system_error(error, std::generic_category());
    int error = pthread_attr_setstacksize(&attributes, stackBytes);
    if (!error) error = pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    auto* argument = new std::shared_ptr<Queue>(queue);
    if (!error) error = pthread_create(&thread, &attributes, &Body::run, argument);
    pthread_attr_destroy(&attributes);
    if (error) {
        delete argument;
        throw std::system_error(error, std::generic_category(), "cannot start " + queue->name);
    }
    // A name the system refuses only loses the label in tools like top.
    pthread_setname_np(thread, CoreThreadName::system(queue->name).c_str());
}

}  // namespace orvane
