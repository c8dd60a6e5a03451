// What every typed operation header needs: the transport, the time type of
// replies and the empty payload and reply. The pattern: client/ops.h.
#pragma once

#include <chrono>

#include "base/context.h"
#include "client/client.h"

namespace velqor::client {

using Time = std::chrono::system_clock::time_point;

// The payload of an operation that takes none: sent as {}.
struct NoPayload {};
void to_json(nlohmann::json& j, const NoPayload&);

// The reply of an operation whose result the panel does not use: whatever the
// agent sends with its success is not read.
struct NoResult {};

}  // namespace velqor::client
