// The JSON API under /api/v1/: scripts act as a token's user, within what
// that user may do. The token wrapper is the core's (Server::tokenAuthed,
// registered with Routes::api); the JSON answers are apiJSON and apiError
// (web/core/page.h).
#pragma once

#include <exception>
#include <initializer_list>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "store/users.h"

namespace velqor::web {

class Page;
class Routes;

// The API's routes.
void apiRoutes(Routes& m);

// One key of a request body: where its value goes, of which JSON type the
// target's type says (a string, a boolean, a whole number, a list of
// objects). given, when set, tells whether the key came (null counts as
// absent).
struct apiField {
  std::string_view key;
  std::variant<std::string*, bool*, int64_t*, std::vector<nlohmann::json>*> into;
  bool* given = nullptr;
};

// Reads the body's first JSON value (what follows it is not looked at) into
// the fields; a key that is none of them, a value of another type, a body
// that does not read or is over the limit answer 400 "the body is not the
// expected JSON: " with the decoder's message, and give false.
bool apiDecode(Page& p, std::initializer_list<apiField> fields);

// A failure the caller cannot mend: logged at ERROR with what, the path
// and the error, and answered 500 with text.
void apiInternal(Page& p, std::string_view what, const std::exception& e, const std::string& text);

// The owner a body names: empty or the caller's own user name is the
// caller; else, for an administrator or reseller, the account of that user
// name or e-mail when the caller may act for it. nullopt when none.
std::optional<store::User> apiOwner(Page& p, const std::string& name);

}  // namespace velqor::web
