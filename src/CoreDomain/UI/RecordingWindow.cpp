#include "CoreDomain/UI/RecordingWindow.hpp"

// The clock part is all inline; the recording family's state adds its
// definitions here.
