#pragma once

#include <string>
#include <utility>

#include "support/FuseMount.hpp"

namespace orvane::test {

// A folder served by `rclone mount` with its file cache for writes, as a user
// puts a library or a profile on a cloud drive, with the user's further options.
class RcloneMount : public FuseMount {
public:
    explicit RcloneMount(std::string options = "") : FuseMount(Kind::rclone, std::move(options)) {}
};

}  // namespace orvane::test
