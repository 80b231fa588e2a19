#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "CoreDomain/Log/CoreLog.hpp"
#include "CoreProtocol/JSONValue.hpp"

namespace orvane::testing {

// Points the process's log at an in-memory file for as long as it lives and
// reads the lines back, so a test can check what a thread logged.
class CapturedLog {
public:
    CapturedLog() : descriptor_(::memfd_create("orvane-test-log", MFD_CLOEXEC)) {
        if (descriptor_ < 0) throw std::runtime_error("memfd_create failed");
        previous_ = CoreLog::redirect(descriptor_);
    }
    ~CapturedLog() {
        CoreLog::redirect(previous_);
        ::close(descriptor_);
    }
    CapturedLog(const CapturedLog&) = delete;
    CapturedLog& operator=(const CapturedLog&) = delete;

    // Every line written so far, as text.
    std::vector<std::string> lines() const {
        std::string text;
        char buffer[4096];
        off_t offset = 0;
        for (ssize_t count; (count = ::pread(descriptor_, buffer, sizeof buffer, offset)) > 0; offset += count) {
            text.append(buffer, static_cast<std::size_t>(count));
        }
        std::vector<std::string> out;
        for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
            out.push_back(text.substr(start, end - start));
        }
        return out;
    }

    // The lines whose "event" is `event`, parsed.
    std::vector<JSONValue::Object> events(const std::string& event) const {
        std::vector<JSONValue::Object> found;
        for (const std::string& line : lines()) {
            const JSONValue value = JSONValue::parse(line);
            const JSONValue::Object* object = value.object();
            if (object == nullptr) continue;
            auto name = object->find("event");
            if (name != object->end() && name->second.string() != nullptr && *name->second.string() == event) {
                found.push_back(*object);
            }
        }
        return found;
    }

    // Waits up to 20 seconds for `count` lines of `event`.
    std::vector<JSONValue::Object> waitFor(const std::string& event, std::size_t count = 1) const {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (;;) {
            std::vector<JSONValue::Object> found = events(event);
            if (found.size() >= count || std::chrono::steady_clock::now() > deadline) return found;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    // A detail of a logged line as text; nothing when absent or not text.
    static std::optional<std::string> text(const JSONValue::Object& line, const std::string& key) {
        auto entry = line.find(key);
        if (entry == line.end() || entry->second.string() == nullptr) return std::nullopt;
        return *entry->second.string();
    }

private:
    int descriptor_;
    int previous_ = -1;
};

}  // namespace orvane::testing
