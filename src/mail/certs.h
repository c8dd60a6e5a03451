// When the certificate of a mail domain's names is due again.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace velqor::mail {

using Time = std::chrono::system_clock::time_point;

// Never tried; active and ending within 30 days (exactly 30 is not due; no
// recorded end: never due); failed and last tried 12 hours ago or more, or
// never. status is "", "active" or "failed".
bool mailCertDue(const std::string& status, const std::optional<Time>& expiry, const std::optional<Time>& attempt,
                 Time now);

}  // namespace velqor::mail
