// The light half of the client: errors, query encoding, case-insensitive
// member lookup and in-memory readers. The HTTP exchange is in transport.cpp.
#include "client/client.h"

#include <algorithm>
#include <cstring>

#include "base/json.h"
#include "base/strings.h"

namespace velqor::client {

const Sentinel ErrUnreachable{"cannot reach velqord"};
const Sentinel ErrInvalidResponse{"velqord returned an invalid response"};
const Sentinel ErrNotHandedOver{"velqord did not hand over the connection"};

// The base is built before the members, so message is still intact when format reads it and is
// moved from only afterwards.
Error::Error(int status, std::string message)
    : velqor::Error(str::format("velqord: %s (HTTP %d)", message.c_str(), status)),
      Status(status),
      Message(std::move(message)) {}

int refusalStatus(const std::exception& e) {
  auto err = as<Error>(e);
  return err ? err->Status : 0;
}


nlohmann::json Daemon::CallRaw(const Context& ctx, const std::string& op, const std::string& body) {
  // Malformed text throws the JSON library's parse error here, before Call runs.
  return Call(ctx, op, nlohmann::json::parse(body));
}

std::string encodeQuery(const Query& q) {
  std::string out;
  for (const auto& [name, values] : q) {  // std::map: names in byte order
    for (const auto& v : values) {
      // Testing out rather than a position keeps separators right when a name has no values: a
      // with none and b with 1 and 2 give "b=1&b=2".
      if (!out.empty()) out += '&';
      out += str::queryEscape(name);
      out += '=';
      out += str::queryEscape(v);
    }
  }
  return out;
}

const nlohmann::json* member(const nlohmann::json& obj, std::string_view key) { return jsonMember(obj, key); }

std::size_t StringReader::read(char* buf, std::size_t n) {
  // pos_ never passes data_.size(), so the subtraction cannot wrap. At the end, or after close, k
  // is 0, which callers take as end of stream.
  std::size_t k = std::min(n, data_.size() - pos_);
  std::memcpy(buf, data_.data() + pos_, k);
  pos_ += k;
  return k;
}

std::string readAll(Reader& r) {
  std::string out;
  // A read of 0 ends the loop; if read throws, the text gathered so far is lost.
  char buf[16384];
  while (std::size_t n = r.read(buf, sizeof buf)) out.append(buf, n);
  return out;
}

std::shared_ptr<Client> New(const std::string& socketPath) { return std::make_shared<Client>(socketPath); }

}  // namespace velqor::client
