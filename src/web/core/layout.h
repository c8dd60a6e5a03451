// The frame of every page: what the layout shows beyond the page's own data,
// derived from typed values and written straight into the page's template
// dictionary (no JSON in between: the layout is filled on every page).
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/templates.h"
#include "store/users.h"

namespace velqor::web {

struct flash {
  std::string Kind;  // "ok" or "error"
  std::string Text;
  std::string Field{};  // the id of the form field an error is about, or ""
};

// Current and latest panel version when an update is known.
struct updateNotice {
  std::string Current, Latest;
};

class Server;

// What the update check last found, kept by each server (Server::areaState);
// the updates area fills it, the layout reads it. Held only to copy values:
// no agent call runs under mu.
struct updateState {
  std::mutex mu;  // guards the fields
  std::string Current, Latest;
  bool Available = false;
  std::string NotesURL;
  std::chrono::system_clock::time_point Checked{};  // when the last check ended; zero: never
  std::string Error;                                // the last check's failure, else empty
};
// The notice the layout shows: administrators only, when an update is known.
std::optional<updateNotice> updateNoticeFor(const Server& s, const std::string& role);

// What the layout is given; the views point into values that outlive the
// rendering (the request's identity, the server's configuration).
struct layoutView {
  std::string Title;
  const store::User* User = nullptr;  // nullptr: signed out
  const store::User* Real = nullptr;  // present only while impersonating
  std::string_view CSRF, Path, LoginPath, Version, Server, Theme;
  const std::vector<std::string>* Domains = nullptr;  // the viewer's own domain names, sorted
  std::string_view Domain;                            // the working domain among them, or empty
  std::optional<flash> Flash;
  std::optional<updateNotice> Update;
  int64_t MinPassword = 0;
};

// The two letters of the account avatar: the first characters of the first
// two words of the full name, else the first two characters of the user
// name; upper case.
std::string initials(std::string_view username, std::string_view fullName);

// What the layout decides, computed once per page (the template engine has no
// functions, comparisons or else-branches).
struct layoutDerived {
  std::string Assets;    // "/static" signed in, else the sign-in path and "/a"
  bool SignedIn = false;
  std::string ThemeSet;  // "light" or "dark" when the theme is set, else empty
  std::string Initials;
  struct theme {
    std::string_view Name;
    bool Pressed = false;
  };
  std::vector<theme> Themes;  // the theme buttons
  bool Admin = false;
  // "Server" and the host name for administrators, else "Package" and its
  // name, else the role and the user name.
  std::string ContextLabel, ContextName;
  bool Picker = false;  // two or more own domains: the picker
  bool All = false;     // the picker shows "All domains" selected
  std::string Chip;     // exactly one own domain
  bool Bell = false;    // administrators
  std::string BellTitle;
  bool BellDot = false;
};
layoutDerived deriveLayout(const layoutView& v);

// Fills the layout's names and the page's data (under "Data"); more, when
// given, then sets values of its own in the Data section (a long list set
// straight from typed rows).
void fillLayout(http::Templates::Dict& d, const layoutView& v, const nlohmann::json& data,
                const std::function<void(http::Templates::Dict&)>* more = nullptr);

}  // namespace velqor::web
