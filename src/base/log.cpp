/*
 * Turns a log event into one line of key=value pairs and hands it to a sink. Logger::write calls
 * formatLine, which adds the time, level, message and then the caller's fields in their given
 * order. They all pass through appendField, so one quoting rule covers them.
 */
#include "base/log.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <ctime>

#include "base/errors.h"
#include "base/strings.h"

namespace velqor::log {

Field::Field(std::string k, double v) : key(std::move(k)) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%g", v);
  value = buf;
}

Field::Field(std::string k, const std::exception_ptr& e) : key(std::move(k)), value(errorText(e)) {}

namespace {
bool needsQuote(std::string_view v) {
  if (v.empty()) return true;
  for (unsigned char c : v) {
    // A non-ASCII byte forces the quotes, though str::quote leaves printable UTF-8 readable inside
    // them.
    if (c <= ' ' || c == '=' || c == '"' || c == 0x7F || c >= 0x80) return true;
  }
  return false;
}

const char* levelName(Level l) {
  switch (l) {
    case Level::Info: return "INFO";
    case Level::Warn: return "WARN";
    case Level::Error: return "ERROR";
  }
  return "INFO";
}
}  // namespace

void appendField(std::string& out, std::string_view key, std::string_view value) {
  // The first pair on a line gets no leading blank. Keys are written without quoting.
  if (!out.empty()) out.push_back(' ');
  out.append(key);
  out.push_back('=');
  if (needsQuote(value)) {
    out += str::quote(value);
  } else {
    out.append(value);
  }
}

std::string formatLine(Level level, std::string_view msg, Fields fields, bool withTime) {
  std::string out;
  out.reserve(128);
  if (withTime) {
    auto now = std::chrono::system_clock::now();
    auto secs = std::chrono::system_clock::to_time_t(now);
    // The remainder keeps just the milliseconds within the current second, to go with the whole
    // seconds in tm.
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, static_cast<int>(ms));
    appendField(out, "time", buf);
  }
  appendField(out, "level", levelName(level));
  appendField(out, "msg", msg);
  for (const auto& f : fields) appendField(out, f.key, f.value);
  out.push_back('\n');
  return out;
}

Logger::Logger()
    : sink_([](std::string_view line) {
        // One write per line keeps lines whole when threads log at once.
        const char* p = line.data();
        size_t n = line.size();
        while (n > 0) {
          ssize_t w = ::write(2, p, n);
          // A short write continues with the remaining bytes; an error drops the rest of the line
          // without telling the caller.
          if (w <= 0) return;
          p += w;
          n -= static_cast<size_t>(w);
        }
      }) {}

Logger::Logger(Sink sink) : sink_(std::move(sink)) {}

void Logger::write(Level level, std::string_view msg, Fields fields) const { sink_(formatLine(level, msg, fields)); }

const Logger& defaultLogger() {
  // Built on the first call; C++ makes this initialization happen once even when threads race for
  // it.
  static const Logger l;
  return l;
}

}  // namespace velqor::log
