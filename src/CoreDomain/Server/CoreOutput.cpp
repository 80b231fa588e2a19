/*
 * Turns notifications and already encoded frames into newline-terminated writes on one descriptor.
 * Both send() overloads build the frame text and end in write(), which either appends it to the
 * gathered bytes or passes it to writeHeld(). Two locks are involved: one for the observer list,
 * and lock_ for the stream and the held bytes. lock_ stays held while waiting for a full
 * descriptor, so a slow reader stalls every writing thread.
 */
#include "CoreDomain/Server/CoreOutput.hpp"

#include <cerrno>
#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>
#include <vector>

#include "CoreDomain/Log/CoreLog.hpp"
#include "CoreJS/MutexLock.hpp"
#include "CoreProtocol/JSONWireText.hpp"

namespace orvane {

namespace detail_output {

// Waits until `descriptor` takes bytes again; for descriptors the parent
// left non-blocking.
void awaitWritable(int descriptor) {
    // The timeout of -1 waits without limit. poll also returns on a hang-up or error, and the next
    // writev then reports it.
    pollfd ready{descriptor, POLLOUT, 0};
    while (::poll(&ready, 1, -1) < 0) {
        if (errno != EINTR) throw CoreOutputFailure(errno, std::generic_category(), "poll");
    }
}

// Writes every part whole, in order.
void writeParts(int descriptor, iovec* next, int count) {
    while (count > 0) {
        ssize_t written = ::writev(descriptor, next, count);
        if (written < 0) {
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) {
                awaitWritable(descriptor);
                continue;
            }
            throw CoreOutputFailure(errno, std::generic_category(), "write");
        }
        auto done = static_cast<std::size_t>(written);
        // writev may stop anywhere, even inside a part. With parts of 10 and 1 bytes and 4
        // written, the first part moves on by 4 and keeps 6; if the next call writes 6, that part
        // is dropped and only the 1-byte part remains.
        while (count > 0 && done >= next->iov_len) {
            done -= next->iov_len;
            ++next;
            --count;
        }
        if (count > 0) {
            next->iov_base = static_cast<char*>(next->iov_base) + done;
            next->iov_len -= done;
        }
    }
}

}  // namespace detail_output

CoreOutput::CoreOutput(int descriptor) : descriptor_(descriptor), observers_(std::make_shared<Observers>()) {}

CoreOutput& CoreOutput::standard() {
    static CoreOutput shared(STDOUT_FILENO);
    return shared;
}

void CoreOutput::send(const CoreNotification& notification) {
    std::vector<Observer> copied;
    {
        // Observers are copied and then called without the lock, so one may register or cancel
        // observers from inside its call. An observer cancelled after the copy can still receive
        // this notification.
        MutexLock guard(observers_->lock);
        copied.reserve(observers_->entries.size());
        for (const auto& [id, observer] : observers_->entries) copied.push_back(observer);
    }
    for (const auto& observer : copied) {
        try {
            observer(notification);
        } catch (...) {
            // One observer's failure is its own; the frame still goes out.
            CoreLog::log("core_observer_failed", "info");
        }
    }

    std::string frame = R"({"jsonrpc":"2.0","method":)";
    JSONValue(notification.method).serialize(frame);
    frame += R"(,"params":)";
    notification.params.serialize(frame);
    frame.push_back('}');
    write(frame);
}

void CoreOutput::send(const std::string& method, const JSValue& params) {
    bool observed;
    {
        MutexLock guard(observers_->lock);
        observed = !observers_->entries.empty();
    }
    // The conversion to a wire value is paid for only when someone observes. The lock is already
    // released here because the other send() takes it again.
    if (observed) {
        send(CoreNotification{method, JSONValue::from(params)});
        return;
    }
    std::string frame = R"({"jsonrpc":"2.0","method":)";
    JSONWireText::string(frame, method, JSONValue::Slash::Raw);
    frame += R"(,"params":)";
    JSONWireText::write(frame, params);
    frame.push_back('}');
    write(frame);
}

CoreOutput::Cancel CoreOutput::observe(Observer observer) {
    std::uint64_t id;
    {
        MutexLock guard(observers_->lock);
        id = ++observers_->nextObserver;
        observers_->entries.emplace(id, std::move(observer));
    }
    return Cancel(observers_, id);
}

void CoreOutput::Cancel::operator()() const {
    // The weak pointer makes a late call harmless: once the writer has gone, lock() yields null.
    // Erasing an id that was already removed does nothing.
    if (auto observers = observers_.lock()) {
        MutexLock guard(observers->lock);
        observers->entries.erase(id_);
    }
}

std::string CoreOutput::encode(const JSONValue& value) { return value.serialized(JSONValue::Slash::Raw); }

void CoreOutput::write(std::string_view encoded) {
    if (encoded.size() > frameLimit) throw CoreFrameTooLarge();
    MutexLock guard(lock_);
    // The newline is not counted, and the strict comparison leaves room for it: with 65,000 bytes
    // held, a 535-byte frame is kept and fills the 65,536 exactly, while a 536-byte frame goes out
    // at once together with what is held.
    if (gatherer_ == std::this_thread::get_id() && held_.size() + encoded.size() < gatherLimit) {
        held_.append(encoded);
        held_.push_back('\n');
        return;
    }
    writeHeld(&encoded);
}

void CoreOutput::gather() {
    MutexLock guard(lock_);
    gatherer_ = std::this_thread::get_id();
}

void CoreOutput::flush() {
    MutexLock guard(lock_);
    // Cleared before the write, so gathering has ended even when writeHeld() throws.
    gatherer_ = std::thread::id();
    if (!held_.empty()) writeHeld(nullptr);
}

// Under lock_: what is held, then `frame` and its newline when given.
void CoreOutput::writeHeld(const std::string_view* frame) {
    char newline = '\n';
    // Three parts at most: held bytes, frame, newline. Passing them to one writev avoids copying a
    // large frame just to append its newline.
    iovec parts[3];
    int count = 0;
    if (!held_.empty()) parts[count++] = {held_.data(), held_.size()};
    if (frame) {
        // iov_base is not const, but writev only reads through it.
        if (!frame->empty()) parts[count++] = {const_cast<char*>(frame->data()), frame->size()};
        parts[count++] = {&newline, 1};
    }
    try {
        detail_output::writeParts(descriptor_, parts, count);
    } catch (...) {
        // The stream is broken mid-way; what was held cannot follow it.
        held_.clear();
        throw;
    }
    held_.clear();
}

}  // namespace orvane
