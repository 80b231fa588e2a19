#pragma once

#include <map>
#include <mutex>
#include <string>

namespace orvane {

// Per meeting, the writes of its live transcript file still in flight, so
// other areas can tell that the transcript is still being saved.
class TranscriptWrites {
public:
    void begin(const std::string& meetingId);
    void end(const std::string& meetingId);
    bool pending(const std::string& meetingId);

private:
    std::mutex condition_;
    // A meeting without writes in flight has no entry.
    std::map<std::string, long long, std::less<>> pending_;
};

}  // namespace orvane
