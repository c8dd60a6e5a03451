// The strict reply decoder behind the typed operations: readers of single
// values, their messages and RFC 3339 times.
#include "client/ops/decode.h"

#include <cctype>

#include "base/strings.h"

namespace velqor::client {

namespace {

// Turns single JSON values into C++ values without converting between kinds, and words the errors
// when one does not fit. A reader throws DecodeError with an empty path because it does not know
// where its value sits; under adds the keys from the inside out, and invalidReply finally puts the
// operation's name in front. Times go through parseRFC3339, which answers nullopt for text it does
// not accept.
std::string quoted(std::string_view path) { return "\"" + std::string(path) + "\""; }

// An empty path means the value as a whole, giving "the reply is a string, not an object".
std::string message(std::string_view path, std::string_view problem) {
  return (path.empty() ? std::string("the reply") : quoted(path)) + " " + std::string(problem);
}

// A run of n decimal digits at s[i]; advances i.
bool digits(std::string_view s, std::size_t& i, std::size_t n, int64_t& out) {
  // The length is checked before any character is read, and i moves only on success.
  if (i + n > s.size()) return false;
  out = 0;
  for (std::size_t k = 0; k < n; ++k) {
    char c = s[i + k];
    if (c < '0' || c > '9') return false;
    out = out * 10 + (c - '0');
  }
  i += n;
  return true;
}

// "2006-01-02T15:04:05.999999999Z07:00": the form the agent writes times in.
std::optional<Time> parseRFC3339(std::string_view s) {
  using namespace std::chrono;
  std::size_t i = 0;
  int64_t y, mo, d, h, mi, se;
  // Steps over one expected character; b is an optional second spelling, as in 'T' or 't'.
  auto sep = [&](char a, char b = 0) {
    if (i >= s.size() || (s[i] != a && (b == 0 || s[i] != b))) return false;
    ++i;
    return true;
  };
  // The order of the chain is the format itself: each part starts where the last one stopped, and
  // the first mismatch ends it before an unset number is used.
  if (!digits(s, i, 4, y) || !sep('-') || !digits(s, i, 2, mo) || !sep('-') || !digits(s, i, 2, d) ||
      !sep('T', 't') || !digits(s, i, 2, h) || !sep(':') || !digits(s, i, 2, mi) || !sep(':') ||
      !digits(s, i, 2, se))
    return std::nullopt;
  year_month_day ymd{year{static_cast<int>(y)}, month{static_cast<unsigned>(mo)}, day{static_cast<unsigned>(d)}};
  // ok() refuses days such as February 30. Hour 24 and a leap second of 60 are refused too.
  if (!ymd.ok() || h > 23 || mi > 59 || se > 59) return std::nullopt;
  int64_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    std::size_t start = i;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) {
      // Digits after the ninth are stepped over and cut off, not rounded.
      if (i - start < 9) nanos = nanos * 10 + (s[i] - '0');
      ++i;
    }
    if (i == start) return std::nullopt;
    // Scales a short fraction to nanoseconds: ".25" gives 25, then seven more tens make 250000000.
    for (std::size_t k = i - start; k < 9; ++k) nanos *= 10;
  }
  int64_t offset = 0;  // seconds east of UTC
  if (sep('Z', 'z')) {
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    int sign = s[i++] == '-' ? -1 : 1;
    int64_t oh, om;
    if (!digits(s, i, 2, oh) || !sep(':') || !digits(s, i, 2, om) || oh > 23 || om > 59) return std::nullopt;
    // "-05:30" gives -(18000 + 1800) = -19800; subtracting it below moves the local time to UTC.
    offset = sign * (oh * 3600 + om * 60);
  } else {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;

  // Seconds since the epoch; the zero time of the agent's clock ("0001-01-01
  // T00:00:00Z", what an unset time is written as) is the panel's zero time.
  int64_t secs = static_cast<int64_t>(sys_days(ymd).time_since_epoch().count()) * 86400 + h * 3600 + mi * 60 + se -
                 offset;
  constexpr int64_t kAgentZero = -62135596800;
  // Has to come before the limit check, which would refuse the year 1.
  if (secs == kAgentZero && nanos == 0) return Time{};
  // Outside what the clock holds (about the years 1678 to 2262).
  constexpr int64_t kLimit = std::numeric_limits<int64_t>::max() / 1'000'000'000 - 1;
  if (secs > kLimit || secs < -kLimit) return std::nullopt;
  return Time{duration_cast<Time::duration>(seconds{secs} + nanoseconds{nanos})};
}

}  // namespace

void to_json(nlohmann::json& j, const NoPayload&) { j = nlohmann::json::object(); }

// The base is built before the members, so message reads p and pr before they are moved from.
DecodeError::DecodeError(std::string p, std::string pr)
    : velqor::Error(ErrInvalidResponse, message(p, pr)), path(std::move(p)), problem(std::move(pr)) {}

// "bucket" under "target" becomes "target.bucket", while "[2].name" under "results" becomes
// "results[2].name" with no dot. A new error is made so that its text shows the longer path.
DecodeError DecodeError::under(std::string_view key) const {
  std::string p(key);
  if (!path.empty()) p += path.front() == '[' ? path : "." + path;
  return DecodeError(std::move(p), problem);
}

// Keeps a pointer, not a copy, so obj must outlive the Fields. Null is accepted and stored as no
// object; any other kind throws.
Fields::Fields(const nlohmann::json& obj) : obj_(obj.is_null() ? nullptr : &obj) {
  if (!obj.is_null() && !obj.is_object()) detail::wrongType(obj, "an object");
}

namespace detail {

std::string kindOf(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::object: return "an object";
    case nlohmann::json::value_t::array: return "a list";
    case nlohmann::json::value_t::string: return "a string";
    case nlohmann::json::value_t::boolean: return "a boolean";
    case nlohmann::json::value_t::number_float: return "a floating-point number";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned: return "an integer";
    default: return "of another kind";
  }
}

// Does not return, and the readers rely on that: their get follows the check directly.
void wrongType(const nlohmann::json& v, const char* want) {
  throw DecodeError("", "is " + kindOf(v) + ", not " + want);
}

void outOfRange(const nlohmann::json& v) { throw DecodeError("", "is out of range: " + v.dump()); }

void invalidReply(const std::string& op, const DecodeError& e) {
  // The sentinel's text, the operation and where in the reply.
  throw velqor::Error(ErrInvalidResponse, op + ": " + message(e.path, e.problem));
}

void read(const nlohmann::json& v, bool& out) {
  if (!v.is_boolean()) wrongType(v, "a boolean");
  out = v.get<bool>();
}

void read(const nlohmann::json& v, std::string& out) {
  if (!v.is_string()) wrongType(v, "a string");
  out = v.get<std::string>();
}

// Integers are accepted as well; very large ones may lose digits in a double.
void read(const nlohmann::json& v, double& out) {
  if (!v.is_number()) wrongType(v, "a number");
  out = v.get<double>();
}

void read(const nlohmann::json& v, Time& out) {
  if (!v.is_string()) wrongType(v, "a time");
  auto t = parseRFC3339(v.get_ref<const std::string&>());
  if (!t) throw DecodeError("", "is not a time: " + v.dump());
  out = *t;
}

// Takes any kind, null included, for callers such as DBEngineStatus that check the value
// themselves.
void read(const nlohmann::json& v, nlohmann::json& out) { out = v; }

}  // namespace detail

}  // namespace velqor::client
