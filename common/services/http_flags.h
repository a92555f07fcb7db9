// HttpRequestDesc.flags: the word every request carries, and the bits a caller adds to it.
#pragma once
#include <cstdint>

constexpr uint32_t kHttpRequestFlags = 0xa4000000u;

// The caller looks up the outcome of a change whose answer was lost (or sends it again) itself,
// so a change whose body is held whole (a PROPPATCH) goes on a kept connection without waiting
// for 100 Continue. Changes without a body, and producers' bodies, are sent as without it.
constexpr uint32_t kHttpResendable = 0x1;
