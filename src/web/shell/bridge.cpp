// The terminal's WebSocket bridge: JSON messages of the browser become frames
// on the agent's terminal stream, output frames become binary messages, and
// the session's end reaches the browser as {"exit": reason}.
//
// Two tasks per socket: the request's own thread runs the output loop (the
// only writer of the socket), the input task reads the socket and is the
// only writer of the stream. They share the cancel function. The input task
// is joined before the socket and the stream go: the output side closes the
// stream and the socket first, which wakes the input task wherever it is
// blocked, so it can never touch either after they are destroyed.
#include <chrono>
#include <thread>

#include "auth/csrf.h"
#include "client/client.h"
#include "http/websocket.h"
#include "shell/shell.h"
#include "web/shell/bridge.h"

namespace velqor::web {

namespace {

// The agent's stream as the frame functions see it.
struct StreamIO : shell::Reader, shell::Writer {
  client::Conn& c;
  explicit StreamIO(client::Conn& c) : c(c) {}
  std::size_t read(char* buf, std::size_t n) override { return c.read(buf, n); }
  void write(std::string_view d) override { c.write(d); }
};

std::string exitMessage(const std::string& reason) {
  return nlohmann::json{{"exit", reason}}.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// Whole numbers of any JSON number type that holds one; else no value.
bool wholeNumber(const nlohmann::json& v, int64_t& out) {
  if (v.is_number_integer()) {
    out = v.get<int64_t>();
    return true;
  }
  if (v.is_number_float()) return false;
  return v.is_null();  // null leaves the default, as an absent key does
}

void inputTask(http::WebSocket& ws, client::Conn& conn, const Context& ctx) {
  StreamIO io(conn);
  for (;;) {
    http::WSMessage m;
    std::optional<shellMessage> msg;
    if (ws.read(m)) msg = parseShellMessage(m.data);
    if (!msg) {
      // The browser left, the connection broke, or the text was not ours:
      // tell the agent the page has gone.
      try {
        shell::WriteFrame(io, shell::Close, "");
      } catch (const std::exception&) {  // the stream is gone already: nothing left to tell
      }
      ctx.cancel();
      return;
    }
    try {
      if (msg->Kill) {
        shell::WriteFrame(io, shell::Kill, "");
      } else if (msg->Cols >= 1 && msg->Cols <= 1000 && msg->Rows >= 1 && msg->Rows <= 500) {
        shell::WriteFrame(io, shell::Resize,
                          shell::resizePayload(static_cast<uint16_t>(msg->Cols), static_cast<uint16_t>(msg->Rows)));
      } else if (!msg->Data.empty()) {
        shell::WriteData(io, msg->Data);
      }
    } catch (const std::exception&) {  // the stream broke: the output side ends the session and says so
      ctx.cancel();
      return;
    }
  }
}

}  // namespace

std::optional<shellMessage> parseShellMessage(const std::string& text) {
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  shellMessage m;
  if (auto it = j.find("d"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return std::nullopt;
    m.Data = it->get<std::string>();
  }
  if (auto it = j.find("c"); it != j.end() && !wholeNumber(*it, m.Cols)) return std::nullopt;
  if (auto it = j.find("r"); it != j.end() && !wholeNumber(*it, m.Rows)) return std::nullopt;
  if (auto it = j.find("k"); it != j.end() && !it->is_null()) {
    if (!it->is_boolean()) return std::nullopt;
    m.Kill = it->get<bool>();
  }
  return m;
}

void shellSocket(Page& p) {
  const auto& who = p.who();
  if (who.Real) return http::error(p.w, "no terminal while acting as another user", 403);
  // The token travels in the URL (a browser cannot set headers on a
  // WebSocket); nothing here logs the query.
  std::string token = p.r.url.query().get("t");
  if (!auth::CheckCSRF(who.Session.TokenHash, token)) return http::error(p.w, "invalid token", 403);
  auto ws = http::upgrade(p.w, p.r);
  if (!ws) return;
  p.releaseDB();  // the bridge may live for hours: no pooled connection waits on it

  const std::string login = who.User.Username;
  const std::string userID = who.User.ID;
  // The stream lives as long as the bridge, not as the request.
  Context ctx = p.ctx().detached().withCancel();
  std::unique_ptr<client::Conn> conn;
  try {
    conn = p.agent().Shell(ctx, login);
  } catch (const std::exception& e) {
    p.warn("open the terminal stream", e);
    ws->writeText(exitMessage("The terminal could not start: " + daemonMessage(e)));
    ctx.cancel();
    ws->close();
    return;
  }
  auto start = std::chrono::steady_clock::now();
  p.audit("shell.open", "user", userID, {{"login", login}});

  std::thread input([&ws, &conn, &ctx] { inputTask(*ws, *conn, ctx); });

  StreamIO io(*conn);
  std::string reason = "closed";
  for (;;) {
    std::optional<shell::Frame> f;
    try {
      f = shell::ReadFrame(io);
    } catch (const std::exception&) {  // a broken or cancelled stream ends the session as "closed"
      break;
    }
    if (!f) break;
    if (f->kind == shell::Close) {
      reason = f->payload;
      break;
    }
    if (f->kind != shell::Data) continue;
    if (!ws->writeBinary(f->payload)) break;
  }
  ws->writeText(exitMessage(reason));  // a browser already gone does not get it, and need not

  auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
  p.audit("shell.close", "user", userID, {{"login", login}, {"seconds", seconds}, {"reason", reason}});

  conn->close();
  ctx.cancel();
  ws->close();
  input.join();
}

}  // namespace velqor::web
