// Helpers shared by the cross-user copy, destination preparation and owner
// resolution units. Internal: nothing here is exported.
#pragma once

namespace vesk_copy {

constexpr char kTag[] = "tarv";

// Paths travel in fixed buffers of this size: 4095 characters and the NUL.
constexpr int kPathBuffer = 4096;
// Owner texts such as "1010055:1010055" or "u10_system:u10_system".
constexpr int kOwnerBuffer = 64;

// Turns the result of a failed removal or creation into the value the
// caller gets: a negated errno passes through; -1 means "see errno", which
// is logged and negated. Never reports success for a failure.
int removalFailure(int result);

}  // namespace vesk_copy
