/*
 * Builds wrapped errors and walks their chains, rethrowing a stored exception to learn its type.
 * The two is() overloads call each other, one cause deeper per round, until a sentinel matches or
 * the chain ends.
 */
#include "base/errors.h"

namespace velqor {

std::string errorText(const std::exception_ptr& e) {
  if (!e) return "";
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return x.what();
  } catch (...) {
    return "unknown error";
  }
}

Error Error::wrap(std::string_view prefix, std::exception_ptr cause) {
  // The text is built before cause is moved into the Error, because errorText still needs it.
  auto text = std::string(prefix) + ": " + errorText(cause);
  return Error(text, nullptr, std::move(cause));
}

Error Error::wrap(const Sentinel& s, std::exception_ptr cause) {
  auto text = std::string(s.text) + ": " + errorText(cause);
  return Error(text, &s, std::move(cause));
}

bool is(const std::exception& e, const Sentinel& s) {
  auto err = dynamic_cast<const Error*>(&e);
  if (!err) return false;
  if (err->sentinel() == &s) return true;
  return is(err->cause(), s);
}

bool is(const std::exception_ptr& e, const Sentinel& s) {
  if (!e) return false;
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& x) {
    return is(x, s);
  } catch (...) {
    return false;
  }
}

}  // namespace velqor
