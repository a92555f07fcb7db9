// The host's hold flag raised for a clean-up: vxHoldSet(1) when the guard is made, the previous
// value restored when it goes.
#pragma once
#include <cstdint>
#include "common/host_services.h"

class HoldGuard {
public:
    HoldGuard() : previous_(vxHoldSet(1)) {}
    ~HoldGuard() { vxHoldSet(previous_); }
    HoldGuard(const HoldGuard&) = delete;
    HoldGuard& operator=(const HoldGuard&) = delete;

private:
    int32_t previous_;
};
