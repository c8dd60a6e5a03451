// Structured logging: one line per event on standard error,
//   time=2026-12-17T19:46:53.123Z level=INFO msg="velqor-web started" listen=127.0.0.1:2087
// Values are quoted when they are empty or hold blanks, '=', '"' or
// non-printable characters.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace velqor::log {

enum class Level { Info, Warn, Error };

struct Field {
  std::string key;
  std::string value;
  Field(std::string k, std::string v) : key(std::move(k)), value(std::move(v)) {}
  Field(std::string k, std::string_view v) : key(std::move(k)), value(v) {}
  Field(std::string k, const char* v) : key(std::move(k)), value(v ? v : "") {}
  Field(std::string k, bool v) : key(std::move(k)), value(v ? "true" : "false") {}
  Field(std::string k, int v) : key(std::move(k)), value(std::to_string(v)) {}
  Field(std::string k, long v) : key(std::move(k)), value(std::to_string(v)) {}
  Field(std::string k, long long v) : key(std::move(k)), value(std::to_string(v)) {}
  Field(std::string k, unsigned v) : key(std::move(k)), value(std::to_string(v)) {}
  Field(std::string k, unsigned long v) : key(std::move(k)), value(std::to_string(v)) {}
  Field(std::string k, unsigned long long v) : key(std::move(k)), value(std::to_string(v)) {}
  Field(std::string k, double v);
  Field(std::string k, const std::exception& e) : key(std::move(k)), value(e.what()) {}
  Field(std::string k, const std::exception_ptr& e);
};

using Fields = std::initializer_list<Field>;

// Formats one line (without the time when withTime is false; tests use that).
std::string formatLine(Level level, std::string_view msg, Fields fields, bool withTime = true);
// Appends " key=value" with the quoting rule.
void appendField(std::string& out, std::string_view key, std::string_view value);

class Logger {
 public:
  using Sink = std::function<void(std::string_view line)>;
  Logger();                       // writes to standard error
  explicit Logger(Sink sink);     // writes each line (with its line feed) to sink

  void info(std::string_view msg, Fields fields = {}) const { write(Level::Info, msg, fields); }
  void warn(std::string_view msg, Fields fields = {}) const { write(Level::Warn, msg, fields); }
  void error(std::string_view msg, Fields fields = {}) const { write(Level::Error, msg, fields); }
  void write(Level level, std::string_view msg, Fields fields) const;

 private:
  Sink sink_;
};

// The process-wide default logger (standard error).
const Logger& defaultLogger();

}  // namespace velqor::log
