// HTML pages with ctemplate and contextual auto-escaping, filled from JSON.
//
// Files. Every template file begins with the pragma
//   {{%AUTOESCAPE context="HTML"}}
// (a file without it is refused: its values would go out unescaped) and
// holds named templates:
//   {{!define content}}<h1>{{Title}}</h1>{{>csrf}}{{!end}}
// One line break right after {{!define name}} is dropped; text outside the
// blocks must be blank. {{>name}} inserts the named template where it stands
// (resolved when the page is built, so it sees the values of the section it
// is placed in, and is escaped for the context it lands in).
//
// Pages. fromTree() makes one page per "X.html" that is neither
// "layout.html" nor a partial "_*.html": the page "X" sees the templates of
// layout.html, then X.html, then every partial, and renders "layout".
//
// Data. render() takes the page's view as JSON; its keys are the names of
// the template:
//   text, number -> {{Key}}, and a section {{#Key}} shown when non-empty/non-zero
//   true         -> {{#Key}} shown (and {{Key}} is "true")
//   object       -> {{#Key}}...{{/Key}} with the object's own names inside
//   list         -> {{#Key}} repeated per element; an element that is not an
//                   object is {{Key}} inside the section
//   false, null, "", 0, [] -> {{#not_Key}} shown instead (so is a key the page's
//                   data does not hold at all)
// {{Key:x-token}}, only inside a double-quoted attribute value, sends a
// value of letters, digits, '-' and '_' (row ids, form tokens) as it is
// instead of walking it through the HTML escaping, which would not change
// it; any other value is escaped as {{Key}} there.
// Inside a section the names of the enclosing ones stay visible. Names are
// registered once when the templates are built, so rendering takes no
// global lock; keys no template uses are skipped.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/embed.h"

namespace velqor::http {

inline constexpr std::string_view kAutoescapePragma = "{{%AUTOESCAPE context=\"HTML\"}}";

// The files of a tree that do not begin with the pragma.
std::vector<std::string> filesWithoutAutoescape(std::span<const embed::File> files);

class Templates {
 public:
  Templates();
  ~Templates();
  Templates(const Templates&) = delete;
  Templates& operator=(const Templates&) = delete;

  // Pages of a template tree (see above); throws "template X.html: ...".
  static std::unique_ptr<Templates> fromTree(std::span<const embed::File> files, std::string_view entry = "layout");

  // A page made of the named templates of files (a later file may not
  // redefine a name), rendering entry. Then freeze() once after the last page.
  void addPage(std::string key, const std::vector<const embed::File*>& files, std::string_view entry);
  void freeze();

  bool has(std::string_view key) const;
  // Whether the page's templates name this value or section.
  bool uses(std::string_view key, std::string_view name) const;
  std::vector<std::string> pages() const;
  // The page as text; throws velqor::Error on an unknown page or a failed expansion.
  std::string render(std::string_view key, const nlohmann::json& data) const;

  // The values of one page while it is being filled: typed setters with the
  // same rules as the JSON data above (a text or number shows its section
  // when non-empty/non-zero, a false or empty value shows not_X instead), so
  // a caller can fill what it holds as typed values without building JSON.
  // Names no template uses cost one hash lookup and are skipped.
  class Dict {
   public:
    void text(std::string_view name, std::string_view value);
    void flag(std::string_view name, bool value);
    void number(std::string_view name, int64_t value);
    // A section dictionary: an object, or one element of a repeated list.
    Dict section(std::string_view name);
    // Marks a section name as held without showing it (an empty list).
    void empty(std::string_view name);
    // The members of a JSON object, walked with the rules above.
    void json(const nlohmann::json& object);
    // One JSON value under name (object: a section; list: repeated sections).
    void json(std::string_view name, const nlohmann::json& value);

    struct State;

   private:
    friend class Templates;
    Dict(State* st, void* dict) : st_(st), d_(dict) {}
    State* st_;
    void* d_;
  };
  // The page filled by fill; the root shows not_X for every X it never held.
  std::string render(std::string_view key, const std::function<void(Dict&)>& fill) const;
  // The same page handed to write in pieces of about 64 KB, in order, as it
  // is expanded: a long page (a thousand rows, megabytes) never sits whole in
  // memory, and each piece goes out while it is still in the cache. A false
  // from write drops the rest. Throws like render() before the first piece;
  // a failed expansion after it throws with the output cut short.
  void render(std::string_view key, const std::function<void(Dict&)>& fill,
              const std::function<bool(std::string_view)>& write) const;

  // A modifier usable as {{Name:x-name}} or {{Name:x-name=arg}} in every
  // template parsed afterwards. xssSafe: its output needs no further escaping.
  static void addModifier(const std::string& name, std::function<std::string(std::string_view in, std::string_view arg)> fn,
                          bool xssSafe = false);

  struct Impl;

 private:
  void fillRoot(void* dict, const std::function<void(Dict&)>& fill) const;
  std::unique_ptr<Impl> p_;
};

}  // namespace velqor::http
