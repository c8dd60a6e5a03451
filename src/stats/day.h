// One day of a site's visitor statistics as the agent's traffic scan
// reports it; the store turns these reports into stored counts.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace velqor::stats {

// One visitor of a day. Country and language are empty when unknown.
struct Visitor {
  std::string Country;   // "country"
  std::string Language;  // "language"
  std::string Device;    // "device"
  std::string Browser;   // "browser"
  std::string OS;        // "os"
};

struct Day {
  int64_t PageViews = 0;                       // "pageviews"
  int64_t BotHits = 0;                         // "bot_hits"
  std::map<std::string, Visitor> Visitors;     // by the visitor's daily hash; "visitors"
  std::map<std::string, int64_t> Pages;        // "pages"
  std::map<std::string, int64_t> Referrers;    // "referrers"
  std::map<std::string, int64_t> NotFound;     // paths answered with 404; "not_found"
};

}  // namespace velqor::stats
