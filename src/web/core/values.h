// Where a page model's values go: into JSON (the view handed to render), or
// straight into the page's dictionary, with the rules the JSON view is
// walked by (http::Templates::Dict). A model writes its values once, as
//
//   template <class Out> void values(Out& o, const model& m) {
//     o.text("Title", m.Title);
//     o.list("Rows", m.Rows, [](auto& r, const row& x) { r.text("Name", x.Name); });
//   }
//
// and both forms are the same page, byte for byte.
#pragma once

#include <charconv>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "http/templates.h"

namespace velqor::web {

// The values as members of a JSON object.
struct JSONOut {
  nlohmann::json& j;
  void text(const char* name, std::string_view v) { j[name] = std::string(v); }
  void flag(const char* name, bool v) { j[name] = v; }
  void number(const char* name, int64_t v) { j[name] = v; }
  void real(const char* name, double v) { j[name] = v; }
  // One object under name.
  template <class F>
  void object(const char* name, F&& fill) {
    auto& o = j[name] = nlohmann::json::object();
    JSONOut out{o};
    fill(out);
  }
  // A list of objects under name, one per item.
  template <class Items, class F>
  void list(const char* name, const Items& items, F&& fill) {
    auto& a = j[name] = nlohmann::json::array();
    for (const auto& it : items) {
      auto& o = a.emplace_back(nlohmann::json::object());
      JSONOut out{o};
      fill(out, it);
    }
  }
};

// The same values set in a dictionary of the page.
struct DictOut {
  http::Templates::Dict d;
  void text(const char* name, std::string_view v) { d.text(name, v); }
  void flag(const char* name, bool v) { d.flag(name, v); }
  void number(const char* name, int64_t v) { d.number(name, v); }
  void real(const char* name, double v) {
    // As the JSON walk writes a number that is not whole.
    nlohmann::json n = v;
    d.json(name, n);
  }
  template <class F>
  void object(const char* name, F&& fill) {
    DictOut out{d.section(name)};
    fill(out);
  }
  template <class Items, class F>
  void list(const char* name, const Items& items, F&& fill) {
    if (items.empty()) return d.empty(name);
    for (const auto& it : items) {
      DictOut out{d.section(name)};
      fill(out, it);
    }
  }
};

}  // namespace velqor::web
