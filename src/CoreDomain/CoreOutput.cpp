/*
 * Turns a notification into one line of JSON on a descriptor, after showing it to the registered
 * observers. send copies the observers under their own lock, calls them with no lock held, builds
 * the frame and passes it to write, which keeps the stream lock until the last byte is out. The
 * observers sit in a shared record that a Cancel refers to weakly.
 */
#include "CoreDomain/CoreOutput.hpp"

#include <cerrno>
#include <system_error>
#include <sys/uio.h>
#include <unistd.h>
#include <vector>

namespace orvane {

CoreOutput::CoreOutput(int descriptor) : descriptor_(descriptor), observers_(std::make_shared<Observers>()) {}

CoreOutput& CoreOutput::standard() {
    static CoreOutput shared(STDOUT_FILENO);
    return shared;
}

void CoreOutput::send(const CoreNotification& notification) {
    std::vector<Observer> copied;
    {
        std::lock_guard guard(observers_->lock);
        copied.reserve(observers_->entries.size());
        // Ids only grow and the map is sorted, so observers run in order of registration. Working
        // on copies lets an observer register or cancel without a deadlock; one cancelled
        // meanwhile may still get this notification.
        for (const auto& [id, observer] : observers_->entries) copied.push_back(observer);
    }
    for (const auto& observer : copied) observer(notification);

    std::string frame = R"({"jsonrpc":"2.0","method":)";
    JSONValue(notification.method).serialize(frame);
    frame += R"(,"params":)";
    notification.params.serialize(frame);
    frame.push_back('}');
    write(frame);
}

CoreOutput::Cancel CoreOutput::observe(Observer observer) {
    std::uint64_t id;
    {
        std::lock_guard guard(observers_->lock);
        id = ++observers_->nextObserver;
        observers_->entries.emplace(id, std::move(observer));
    }
    return Cancel(observers_, id);
}

void CoreOutput::Cancel::operator()() const {
    if (auto observers = observers_.lock()) {
        std::lock_guard guard(observers->lock);
        observers->entries.erase(id_);
    }
}

std::string CoreOutput::encode(const JSONValue& value) {
    return value.serialized(JSONValue::Slash::Raw);
}

void CoreOutput::write(std::string_view encoded) {
    // The limit covers the encoded text alone; the newline is not counted.
    if (encoded.size() > frameLimit) throw CoreFrameTooLarge();
    char newline = '\n';
    iovec parts[2] = {{const_cast<char*>(encoded.data()), encoded.size()}, {&newline, 1}};
    iovec* next = parts;
    int count = 2;

    std::lock_guard guard(lock_);
    while (count > 0) {
        ssize_t written = ::writev(descriptor_, next, count);
        if (written < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "write");
        }
        auto done = static_cast<std::size_t>(written);
        // Skips the parts that went out whole. With 10 bytes and the newline, a write of 4 leaves
        // 6 bytes and the newline, a write of 10 leaves the newline, and 11 ends the loop.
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

}  // namespace orvane
