/*
 * Runs a function on a pthread with a chosen stack size, a short OS name and a full label. start()
 * hands these over in a heap block that run() takes ownership of on the new thread. After that,
 * started_ tells whether the handle still has to be joined or detached, and whoever does so or
 * moves the handle away clears it, so it is given up only once.
 */
#include "CoreDomain/Work/WorkThread.hpp"

#include "CoreDomain/Threads/CoreThreadBoundary.hpp"
#include "CoreDomain/Threads/CoreThreadName.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <system_error>
#include <utility>

namespace orvane {

namespace {

thread_local std::string label_;

struct Launch {
    std::string label;
    std::string osName;
    std::function<void()> body;
};

void* run(void* argument) {
    std::unique_ptr<Launch> launch(static_cast<Launch*>(argument));
    // Named from inside, so the body never runs under the creator's name.
    pthread_setname_np(pthread_self(), launch->osName.c_str());
    label_ = launch->label;
    std::function<void()> body = std::move(launch->body);
    // The body may run for long, so the block is freed before it starts.
    launch.reset();
    CoreThreadBoundary::run("core_thread_failed", label_, body);
    return nullptr;
}

}  // namespace

WorkThread WorkThread::start(std::string label, std::size_t stackBytes, std::function<void()> body) {
    pthread_attr_t attributes;
    if (int failed = pthread_attr_init(&attributes)) throw std::system_error(failed, std::generic_category(), label);
    int failed = pthread_attr_setstacksize(&attributes, stackBytes);
    // Has to come before the next statement, which moves the label away.
    std::string name = CoreThreadName::system(label);
    auto launch = std::make_unique<Launch>(Launch{std::move(label), std::move(name), std::move(body)});
    WorkThread thread;
    if (!failed) failed = pthread_create(&thread.handle_, &attributes, run, launch.get());
    pthread_attr_destroy(&attributes);
    // No thread took the block in this case, so launch still owns it and its label can be read.
    if (failed) throw std::system_error(failed, std::generic_category(), "thread " + launch->label);
    // The new thread owns the block by now and may already have freed it, so the pointer is let go
    // without being read.
    launch.release();
    thread.started_ = true;
    return thread;
}

bool WorkThread::lowerPriority() noexcept {
    // Linux keeps the nice value per thread, and a new thread takes its creator's.
    return ::setpriority(PRIO_PROCESS, static_cast<id_t>(::gettid()), 19) == 0;
}

WorkThread::WorkThread(WorkThread&& other) noexcept
    : handle_(other.handle_), started_(std::exchange(other.started_, false)) {}

WorkThread& WorkThread::operator=(WorkThread&& other) noexcept {
    if (this != &other) {
        // The thread held so far keeps running on its own; assigning over it does not wait for it.
        if (started_) pthread_detach(handle_);
        handle_ = other.handle_;
        started_ = std::exchange(other.started_, false);
    }
    return *this;
}

WorkThread::~WorkThread() {
    if (started_) pthread_detach(handle_);
}

void WorkThread::join() {
    if (!started_) return;
    started_ = false;
    pthread_join(handle_, nullptr);
}

void WorkThread::detach() {
    if (!started_) return;
    started_ = false;
    pthread_detach(handle_);
}

const std::string& WorkThread::currentLabel() noexcept { return label_; }

}  // namespace orvane
