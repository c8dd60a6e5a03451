// Private helpers of the monitor area: date texts, plain answers and the
// day rows shared by its CSV downloads.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "store/site_stats.h"

namespace velqor::web {

class Page;
class Routes;

// "2026-03-05".
std::string isoDay(std::chrono::sys_days d);
// "20260305".
std::string compactDay(std::chrono::sys_days d);
// A plain text answer with its status.
void plainText(Page& p, int status, const std::string& text);
// day, visitors, pageviews, bot_requests rows.
std::vector<std::vector<std::string>> dayRows(const std::vector<store::StatsDay>& days);
// The site statistics routes (handlers_stats.cpp).
void statsRoutes(Routes& m);

}  // namespace velqor::web
