#pragma once

#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "CoreDomain/Calls/CoreLocalCalling.hpp"
#include "CoreJS/Mutex.hpp"

namespace orvane {

// In-process calls for a caller built before the call table: every call
// fails as an unknown method until connect(), then passes on unchanged.
class LateLocalCalls : public CoreLocalCalling {
public:
    void connect(std::shared_ptr<CoreLocalCalling> target);

    // Before connect(): CoreCallError::noMethod (-32000).
    JSValue call(std::string_view method, JSValue params, double timeout) override;
    std::vector<Outcome> callEach(std::string_view method, std::vector<JSValue> params, double timeout,
                                  std::size_t window) override;

private:
    std::shared_ptr<CoreLocalCalling> target() ORVANE_EXCLUDES(lock_);

    Mutex lock_;
    std::shared_ptr<CoreLocalCalling> target_ ORVANE_GUARDED_BY(lock_);
};

}  // namespace orvane
