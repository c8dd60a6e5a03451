// The helpers behind the typed operations, shared by their .cpp files (and
// the client's tests): the strict reply decoder and the request writers.
//
// Requests (to_json) are written exactly as the agent reads them:
// - every key is written, also when its value is empty, unless the operation
//   says "left out when empty": then `omitEmpty(j, "key", value)`;
// - std::vector<T> is written as a list, [] when empty; a list the agent gets
//   as null when empty is written with `nullIfEmpty(list)`;
// - std::optional<std::vector<T>> tells a list never filled from an emptied
//   one: `orNull(list)` writes null for nullopt and the list ([] when empty)
//   otherwise.
//
// Replies (from_json through `Fields`) are decoded strictly:
// - keys are matched by their exact name first, then ignoring ASCII case (the
//   agent answers lower-case keys); keys the struct does not name are ignored;
// - a missing key or null leaves the field at its zero value; a std::optional
//   field stays nullopt then, so "absent" can be told from [];
// - a value of the wrong type is ErrInvalidResponse naming the key: integers
//   must be JSON integers within the field's range (1.5, 1e3 and "8" are
//   refused), floating fields take any number, times are RFC 3339 text (the
//   zero time "0001-01-01T00:00:00Z" reads as Time{}), nlohmann::json fields
//   take anything;
// - a reply that is neither an object nor null is ErrInvalidResponse; a null
//   reply (none at all) is the zero reply.
#pragma once

#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "client/ops/common.h"

namespace velqor::client {

// A reply value the decoder refuses. It carries ErrInvalidResponse; `path` is
// where in the reply ("host.disks[0].total") and `problem` what is wrong.
class DecodeError : public velqor::Error {
 public:
  DecodeError(std::string path, std::string problem);
  // The same problem one level further out ("host" + "." + path).
  DecodeError under(std::string_view key) const;
  std::string path, problem;
};

// Reads the members of one reply object into fields, strictly (see the top
// of this file). obj must outlive the Fields.
class Fields {
 public:
  explicit Fields(const nlohmann::json& obj);
  template <class T>
  Fields& operator()(std::string_view key, T& out);

 private:
  const nlohmann::json* obj_;  // nullptr: the reply was null, every field stays zero
};

namespace detail {
// Strict readers of one non-null value; they throw DecodeError.
void read(const nlohmann::json& v, bool& out);
void read(const nlohmann::json& v, std::string& out);
void read(const nlohmann::json& v, double& out);
void read(const nlohmann::json& v, Time& out);
void read(const nlohmann::json& v, nlohmann::json& out);
template <std::integral T>
  requires(!std::same_as<T, bool>)
void read(const nlohmann::json& v, T& out);
template <class T>
void read(const nlohmann::json& v, std::vector<T>& out);
template <class T>
void read(const nlohmann::json& v, std::optional<T>& out);
template <class T>
void read(const nlohmann::json& v, std::map<std::string, T>& out);
template <class T>
  requires std::is_class_v<T>
void read(const nlohmann::json& v, T& out);  // a record: its from_json

// What a value is, for messages ("a string").
std::string kindOf(const nlohmann::json& v);
[[noreturn]] void wrongType(const nlohmann::json& v, const char* want);
[[noreturn]] void outOfRange(const nlohmann::json& v);
[[noreturn]] void invalidReply(const std::string& op, const DecodeError& e);

template <std::integral T>
  requires(!std::same_as<T, bool>)
void read(const nlohmann::json& v, T& out) {
  if (v.is_number_unsigned()) {
    auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<T>::max())) outOfRange(v);
    out = static_cast<T>(u);
  } else if (v.is_number_integer()) {
    auto i = v.get<int64_t>();
    if (!std::in_range<T>(i)) outOfRange(v);
    out = static_cast<T>(i);
  } else {
    wrongType(v, "an integer");
  }
}

template <class T>
void read(const nlohmann::json& v, std::vector<T>& out) {
  if (!v.is_array()) wrongType(v, "a list");
  out.assign(v.size(), T{});
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i].is_null()) continue;
    try {
      read(v[i], out[i]);
    } catch (const DecodeError& e) {
      throw e.under("[" + std::to_string(i) + "]");
    }
  }
}

template <class T>
void read(const nlohmann::json& v, std::optional<T>& out) {
  out.emplace();
  read(v, *out);
}

template <class T>
void read(const nlohmann::json& v, std::map<std::string, T>& out) {
  if (!v.is_object()) wrongType(v, "an object");
  out.clear();
  for (auto it = v.begin(); it != v.end(); ++it) {
    T& x = out[it.key()];
    if (it->is_null()) continue;
    try {
      read(*it, x);
    } catch (const DecodeError& e) {
      throw e.under(it.key());
    }
  }
}

template <class T>
  requires std::is_class_v<T>
void read(const nlohmann::json& v, T& out) {
  from_json(v, out);
}

// Go-style emptiness for omitEmpty.
template <class T>
bool isEmpty(const T& v) {
  if constexpr (std::is_arithmetic_v<T>)
    return v == T{};
  else
    return v.empty();
}
}  // namespace detail

template <class T>
Fields& Fields::operator()(std::string_view key, T& out) {
  const nlohmann::json* m = obj_ ? member(*obj_, key) : nullptr;
  if (!m || m->is_null()) return *this;
  try {
    detail::read(*m, out);
  } catch (const DecodeError& e) {
    throw e.under(key);
  }
  return *this;
}

// A list the agent gets as null when it is empty.
template <class T>
nlohmann::json nullIfEmpty(const std::vector<T>& v) {
  return v.empty() ? nlohmann::json(nullptr) : nlohmann::json(v);
}
// An optional value: null when absent, the value (an empty list as []) otherwise.
template <class T>
nlohmann::json orNull(const std::optional<T>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}
// Writes key only when value is not empty (text, list, 0, false).
template <class T>
void omitEmpty(nlohmann::json& j, const char* key, const T& value) {
  if (!detail::isEmpty(value)) j[key] = value;
}

// Decodes an operation's result into its reply; a refused value is
// ErrInvalidResponse reading "velqord returned an invalid response: <op>:
// "<key>" is <kind>, not <kind>".
template <class Reply>
Reply decodeReply(const std::string& op, const nlohmann::json& result) {
  Reply r{};
  if constexpr (!std::is_same_v<Reply, NoResult>) {
    try {
      from_json(result, r);
    } catch (const DecodeError& e) {
      detail::invalidReply(op, e);
    }
  }
  return r;
}

// Sends one operation with the caller's context and decodes its reply. The
// agent's refusal is client::Error; no answer is ErrUnreachable.
template <class Reply, class Request>
Reply call(Daemon& d, const Context& ctx, const std::string& op, const Request& req) {
  nlohmann::json payload = req;
  return decodeReply<Reply>(op, d.Call(ctx, op, payload));
}

// The same for a request whose keys go out in the order its to_json writes
// them (to_json of nlohmann::ordered_json): sent as text through CallRaw.
template <class Reply, class Request>
Reply callOrdered(Daemon& d, const Context& ctx, const std::string& op, const Request& req) {
  nlohmann::ordered_json payload = req;
  return decodeReply<Reply>(
      op, d.CallRaw(ctx, op, payload.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace)));
}

// A reply that does not read as Reply: nullopt (the call itself succeeded).
template <class Reply, class Request>
std::optional<Reply> callOrUnreadable(Daemon& d, const Context& ctx, const std::string& op, const Request& req) {
  nlohmann::json payload = req;
  auto result = d.Call(ctx, op, payload);
  try {
    Reply r{};
    from_json(result, r);
    return r;
  } catch (const DecodeError&) {
    return std::nullopt;
  }
}

}  // namespace velqor::client
