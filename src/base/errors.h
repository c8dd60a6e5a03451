// Errors are exceptions. An Error may carry a sentinel (a fixed error value
// compared by identity, such as store::ErrNotFound) and the error it wraps;
// is() and as() look through the whole chain of wrapped errors.
#pragma once

#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>

namespace velqor {

// A sentinel error value. Sentinels are compared by address, never by text.
struct Sentinel {
  const char* text;
};

class Error : public std::runtime_error {
 public:
  // A plain error with a message.
  explicit Error(const std::string& msg) : std::runtime_error(msg) {}
  // The sentinel itself: its text is the sentinel's text.
  explicit Error(const Sentinel& s) : std::runtime_error(s.text), sentinel_(&s) {}
  // The sentinel with a detail: "text: detail".
  Error(const Sentinel& s, std::string_view detail)
      : std::runtime_error(std::string(s.text) + ": " + std::string(detail)), sentinel_(&s) {}

  // Wraps the exception currently being handled (or the given one) behind a
  // prefix: the text reads "prefix: cause". The cause stays reachable.
  static Error wrap(std::string_view prefix, std::exception_ptr cause);
  static Error wrapCurrent(std::string_view prefix) { return wrap(prefix, std::current_exception()); }
  // Same, with a sentinel: "sentinel: cause" and is(sentinel) holds.
  static Error wrap(const Sentinel& s, std::exception_ptr cause);

  const Sentinel* sentinel() const noexcept { return sentinel_; }
  const std::exception_ptr& cause() const noexcept { return cause_; }

 private:
  Error(const std::string& msg, const Sentinel* s, std::exception_ptr cause)
      : std::runtime_error(msg), sentinel_(s), cause_(std::move(cause)) {}
  const Sentinel* sentinel_ = nullptr;
  std::exception_ptr cause_;
};

// The text of an exception pointer ("unknown error" when it is not a std::exception).
std::string errorText(const std::exception_ptr& e);

// Does the chain of e hold the sentinel s?
bool is(const std::exception& e, const Sentinel& s);
bool is(const std::exception_ptr& e, const Sentinel& s);

// The first error of type E in the chain of e, or nullptr.
template <class E>
const E* as(const std::exception& e) {
  if (auto p = dynamic_cast<const E*>(&e)) return p;
  auto err = dynamic_cast<const Error*>(&e);
  if (!err || !err->cause()) return nullptr;
  try {
    std::rethrow_exception(err->cause());
  } catch (const std::exception& next) {
    // libstdc++ rethrows the very object the exception_ptr holds, so it lives
    // as long as e does.
    return as<E>(next);
  } catch (...) {
    return nullptr;
  }
}

}  // namespace velqor
