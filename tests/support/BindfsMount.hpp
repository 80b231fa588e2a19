#pragma once

#include "support/FuseMount.hpp"

namespace orvane::test {

// A folder served by `bindfs`, a FUSE disk on libfuse's path-based interface
// as Debian ships it: renames without replacing are refused there (EINVAL)
// and, after a link and the removal of the other name, the kernel reports the
// old link count of the new name for up to a second. Mounted at once; empty
// `why()` once mounted.
class BindfsMount : public FuseMount {
public:
    BindfsMount() : FuseMount(Kind::bindfs) { mount(); }
};

}  // namespace orvane::test
