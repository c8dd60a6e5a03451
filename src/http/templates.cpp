// ctemplate pages: named templates inlined per page, names registered once,
// a JSON view walked into the dictionary.
#include "http/templates.h"

#include <ctemplate/template.h>
#include <ctemplate/template_cache.h>
#include <ctemplate/template_dictionary.h>
#include <ctemplate/template_modifiers.h>
#include <ctemplate/template_string.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <unordered_map>

#include "base/errors.h"
#include "base/strings.h"

namespace velqor::http {

namespace {

// Registered names live for the whole process; ctemplate keeps their ids.
struct Name {
  std::string text;
  ctemplate::StaticTemplateString sts;
};

std::mutex gNamesMu;
std::deque<Name> gNames;
std::unordered_map<std::string, const ctemplate::StaticTemplateString*> gNameIndex;

const ctemplate::StaticTemplateString* intern(const std::string& s) {
  std::lock_guard lk(gNamesMu);
  if (auto it = gNameIndex.find(s); it != gNameIndex.end()) return it->second;
  auto& n = gNames.emplace_back();
  n.text = s;
  n.sts = ctemplate::StaticTemplateString{{n.text.data(), n.text.size(), 0}};
  ctemplate::StaticTemplateStringInitializer init(&n.sts);
  gNameIndex.emplace(s, &n.sts);
  return &n.sts;
}

struct FnModifier : ctemplate::TemplateModifier {
  std::function<std::string(std::string_view, std::string_view)> fn;
  void Modify(const char* in, size_t inlen, const ctemplate::PerExpandData*, ctemplate::ExpandEmitter* out,
              const std::string& arg) const override {
    std::string_view a(arg);
    if (!a.empty() && a[0] == '=') a.remove_prefix(1);
    out->Emit(fn(std::string_view(in, inlen), a));
  }
};

// {{X:x-token}}: a value that is letters, digits, '-' and '_' only (the
// UUIDs of rows, form tokens in base64url) needs no escaping in any context
// and goes out as it is, in one piece; the escaping the auto-escaper applies
// would walk it byte by byte to change nothing, and a long list repeats
// such values thousands of times. Any other value is HTML-escaped as {{X}}
// is in a quoted attribute value, the one place a template may use it (a
// test checks every use), so no value goes out differently from {{X}}.
bool plainByte(unsigned char c) {
  return (c >= '0' && c <= '9') || ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') || c == '-' || c == '_';
}

// Whether the 16 bytes at s are all plain: a lane is -1 where it is. As
// signed bytes, those from 0x80 up are below every range.
bool plain16(const char* s) {
  using v16 = signed char __attribute__((vector_size(16)));
  v16 c;
  std::memcpy(&c, s, sizeof c);
  v16 l = c | 0x20;
  v16 ok = ((c >= '0') & (c <= '9')) | ((l >= 'a') & (l <= 'z')) | (c == '-') | (c == '_');
  uint64_t a, b;
  std::memcpy(&a, &ok, 8);
  std::memcpy(&b, reinterpret_cast<const char*>(&ok) + 8, 8);
  return (a & b) == ~uint64_t(0);
}

// The check runs at every use of a value (an id repeated in a row's forms
// twenty times), so it takes 16 bytes at a time.
bool plainToken(const char* s, size_t n) {
  if (n < 16) {
    for (size_t i = 0; i < n; i++)
      if (!plainByte(static_cast<unsigned char>(s[i]))) return false;
    return true;
  }
  for (size_t i = 0; i + 16 < n; i += 16)
    if (!plain16(s + i)) return false;
  return plain16(s + n - 16);  // the last 16, overlapping the ones before
}

struct TokenModifier : ctemplate::TemplateModifier {
  void Modify(const char* in, size_t inlen, const ctemplate::PerExpandData* data, ctemplate::ExpandEmitter* out,
              const std::string& arg) const override {
    if (plainToken(in, inlen))
      out->Emit(in, inlen);
    else
      ctemplate::html_escape.Modify(in, inlen, data, out, arg);
  }
};

// The modifiers of the templates layer itself, added before the first
// template is parsed.
void addOwnModifiers() {
  static const bool added = [] {
    static TokenModifier token;
    return ctemplate::AddXssSafeModifier("x-token", &token);
  }();
  if (!added) throw Error("template modifier \"x-token\" could not be added");
}

std::string baseName(std::string_view path) {
  auto s = path.rfind('/');
  return std::string(s == std::string_view::npos ? path : path.substr(s + 1));
}

// The named templates of one file.
std::map<std::string, std::string> splitDefines(const embed::File& f) {
  std::string name = baseName(f.path);
  std::string_view text = f.data;
  if (!str::hasPrefix(text, kAutoescapePragma))
    throw Error("template " + name + ": must begin with " + std::string(kAutoescapePragma));
  text.remove_prefix(kAutoescapePragma.size());
  std::map<std::string, std::string> out;
  static const std::regex defineRe(R"(\{\{!define\s+([A-Za-z0-9_-]+)\s*\}\})");
  const std::string_view endTag = "{{!end}}";
  size_t pos = 0;
  std::string s(text);
  for (;;) {
    std::smatch m;
    std::string rest = s.substr(pos);
    if (!std::regex_search(rest, m, defineRe)) {
      if (!str::trimSpace(rest).empty()) throw Error("template " + name + ": text outside {{!define}}");
      break;
    }
    if (!str::trimSpace(std::string_view(rest).substr(0, static_cast<size_t>(m.position(0)))).empty())
      throw Error("template " + name + ": text outside {{!define}}");
    std::string def = m[1];
    size_t bodyStart = pos + static_cast<size_t>(m.position(0) + m.length(0));
    if (bodyStart < s.size() && s[bodyStart] == '\n') bodyStart++;
    size_t end = s.find(endTag, bodyStart);
    if (end == std::string::npos) throw Error("template " + name + ": {{!define " + def + "}} without {{!end}}");
    std::string body = s.substr(bodyStart, end - bodyStart);
    if (body.find("{{!define") != std::string::npos)
      throw Error("template " + name + ": {{!define " + def + "}} inside another");
    if (!out.emplace(def, body).second) throw Error("template " + name + ": " + def + " defined twice");
    pos = end + endTag.size();
  }
  return out;
}

// Inlines {{>name}} recursively.
std::string expandIncludes(const std::string& name, const std::map<std::string, std::string>& defs,
                           std::vector<std::string>& stack) {
  auto it = defs.find(name);
  if (it == defs.end()) throw Error("no template named " + str::quote(name));
  if (std::find(stack.begin(), stack.end(), name) != stack.end())
    throw Error("template " + str::quote(name) + " includes itself");
  stack.push_back(name);
  static const std::regex inc(R"(\{\{>\s*([A-Za-z0-9_-]+)\s*\}\})");
  const std::string& body = it->second;
  std::string out;
  auto begin = std::sregex_iterator(body.begin(), body.end(), inc);
  size_t last = 0;
  for (auto i = begin; i != std::sregex_iterator(); ++i) {
    out += body.substr(last, static_cast<size_t>(i->position(0)) - last);
    out += expandIncludes((*i)[1], defs, stack);
    last = static_cast<size_t>(i->position(0) + i->length(0));
  }
  out += body.substr(last);
  stack.pop_back();
  return out;
}

// Every marker name of a template, for registration; sections gets the
// names of sections ({{#X}}), values those of values ({{X}}).
void collectNames(const std::string& text, std::set<std::string>& names, std::set<std::string>& sections,
                  std::set<std::string>& values) {
  static const std::regex marker(R"(\{\{\s*([#/]?)\s*([A-Za-z0-9_]+))");
  for (auto i = std::sregex_iterator(text.begin(), text.end(), marker); i != std::sregex_iterator(); ++i) {
    names.insert((*i)[2]);
    ((*i)[1].length() ? sections : values).insert((*i)[2]);
  }
}

}  // namespace

std::vector<std::string> filesWithoutAutoescape(std::span<const embed::File> files) {
  std::vector<std::string> out;
  for (auto& f : files)
    if (str::hasSuffix(f.path, ".html") && !str::hasPrefix(f.data, kAutoescapePragma))
      out.emplace_back(f.path);
  return out;
}

// A name of the templates: its registered string, the registered "not_"
// twin when a template uses one, and a number for the held-names table.
struct NameInfo {
  std::string_view name;  // the key of the names table
  const ctemplate::StaticTemplateString* sts = nullptr;
  const ctemplate::StaticTemplateString* notSts = nullptr;
  uint32_t id = 0;
  // Whether a template names it as a section ({{#X}}) or as a value ({{X}}):
  // a value no template shows is not set, a section none opens not shown
  // (showing one makes a dictionary of its own; a thousand rows of a long
  // list made ten each).
  bool section = false;
  bool value = false;
};

struct ViewHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};

struct Templates::Impl {
  // The pages, parsed once and kept outside any template cache: expanding
  // through a cache takes the cache's lock for writing twice a page, which
  // every request of the panel then waits on.
  struct Page {
    std::unique_ptr<ctemplate::Template> tpl;
    // The length of the page's last rendering: the next one reserves it, so
    // a long page is written once into one buffer instead of being copied
    // each time the buffer doubles.
    mutable std::atomic<size_t> lastSize{16384};
  };
  std::unordered_map<std::string, Page, ViewHash, std::equal_to<>> pages;
  std::set<std::string, std::less<>> keys;
  // The names each page's templates use.
  std::map<std::string, std::set<std::string, std::less<>>, std::less<>> pageNames;
  std::unordered_map<std::string, NameInfo, ViewHash, std::equal_to<>> names;
  // Names with a not_ twin, shown at the root when the page never held them.
  std::vector<const NameInfo*> negations;
  bool frozen = false;

  NameInfo& entry(const std::string& n) {
    auto [it, fresh] = names.try_emplace(n);
    if (fresh) {
      it->second.name = it->first;
      it->second.sts = intern(n);
      it->second.id = static_cast<uint32_t>(names.size() - 1);
    }
    return it->second;
  }

  const NameInfo* look(std::string_view n) const {
    auto it = names.find(n);
    return it == names.end() ? nullptr : &it->second;
  }
};

// The held names of one rendering: a name held anywhere in the page's data,
// at any depth, is no longer negated at the root (sections are looked up
// through the enclosing dictionaries, so a not_X shown at the root would
// show inside an object too, even where its X is true).
struct Templates::Dict::State {
  const Templates::Impl* impl;
  std::vector<char> held;
  // The names last looked up, by where their text is: a row of a long list
  // sets the same dozen names (string literals, mostly) a thousand times,
  // and a hash of each name every time costs more than setting its value.
  struct Seen {
    const char* at = nullptr;
    const NameInfo* info = nullptr;
  };
  std::array<Seen, 64> seen{};

  const NameInfo* look(std::string_view n) {
    auto& s = seen[((reinterpret_cast<uintptr_t>(n.data()) >> 3) ^ n.size()) & (seen.size() - 1)];
    // The same text at the same place: a buffer reused for another name
    // fails the comparison and is looked up again.
    if (s.at == n.data() && s.info && s.info->name == n) return s.info;
    const NameInfo* info = impl->look(n);
    if (info) s = {n.data(), info};
    return info;
  }
};

namespace {

ctemplate::TemplateString ts(const NameInfo& n) { return ctemplate::TemplateString(*n.sts); }

bool truthy(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::string: return !v.get_ref<const std::string&>().empty();
    case nlohmann::json::value_t::boolean: return v.get<bool>();
    case nlohmann::json::value_t::number_integer: return v.get<int64_t>() != 0;
    case nlohmann::json::value_t::number_unsigned: return v.get<uint64_t>() != 0;
    case nlohmann::json::value_t::number_float: return v.get<double>() != 0;
    case nlohmann::json::value_t::object: return true;
    case nlohmann::json::value_t::array: return !v.empty();
    default: return false;
  }
}

// Sets name to value in the dictionary d and shows its section when on, else
// its "not_" section. The name counts as held even without a dictionary (d
// null: a section of a name no template uses).
void put(Templates::Dict::State& st, void* d, std::string_view name, std::string_view value, bool on) {
  auto n = st.look(name);
  if (!n) return;
  st.held[n->id] = 1;
  if (!d) return;
  auto* dict = static_cast<ctemplate::TemplateDictionary*>(d);
  if (n->value) dict->SetValue(ts(*n), ctemplate::TemplateString(value.data(), value.size()));
  if (on) {
    if (n->section) dict->ShowSection(ts(*n));
  } else if (n->notSts) {
    dict->ShowSection(ctemplate::TemplateString(*n->notSts));
  }
}

}  // namespace

#define VQ_DICT static_cast<ctemplate::TemplateDictionary*>(d_)

void Templates::Dict::text(std::string_view name, std::string_view value) {
  put(*st_, d_, name, value, !value.empty());
}

void Templates::Dict::flag(std::string_view name, bool value) { put(*st_, d_, name, value ? "true" : "false", value); }

void Templates::Dict::number(std::string_view name, int64_t value) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, value);
  put(*st_, d_, name, std::string_view(buf, static_cast<size_t>(r.ptr - buf)), value != 0);
}

Templates::Dict Templates::Dict::section(std::string_view name) {
  auto n = st_->look(name);
  if (!n) return Dict(st_, nullptr);
  st_->held[n->id] = 1;
  if (!d_) return Dict(st_, nullptr);
  return Dict(st_, VQ_DICT->AddSectionDictionary(ts(*n)));
}

void Templates::Dict::empty(std::string_view name) {
  auto n = st_->look(name);
  if (!n) return;
  st_->held[n->id] = 1;
  if (d_ && n->notSts) VQ_DICT->ShowSection(ctemplate::TemplateString(*n->notSts));
}

void Templates::Dict::json(const nlohmann::json& obj) {
  if (!obj.is_object()) return;
  for (auto it = obj.begin(); it != obj.end(); ++it) json(it.key(), it.value());
}

void Templates::Dict::json(std::string_view key, const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::string: {
      const auto& s = v.get_ref<const std::string&>();
      text(key, s);
      return;
    }
    case nlohmann::json::value_t::boolean: flag(key, v.get<bool>()); return;
    case nlohmann::json::value_t::number_integer: number(key, v.get<int64_t>()); return;
    case nlohmann::json::value_t::number_unsigned: {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, v.get<uint64_t>());
      put(*st_, d_, key, std::string_view(buf, static_cast<size_t>(r.ptr - buf)), truthy(v));
      return;
    }
    case nlohmann::json::value_t::number_float: {
      char buf[64];
      auto r = std::to_chars(buf, buf + sizeof buf, v.get<double>());
      put(*st_, d_, key, std::string_view(buf, static_cast<size_t>(r.ptr - buf)), truthy(v));
      return;
    }
    case nlohmann::json::value_t::object: section(key).json(v); return;
    case nlohmann::json::value_t::array: {
      if (v.empty()) {
        empty(key);
        return;
      }
      for (const auto& el : v) {
        auto sd = section(key);
        if (el.is_object())
          sd.json(el);
        else
          sd.json(key, el);
      }
      return;
    }
    default: {
      // null: held, and negated where a template asks.
      empty(key);
      return;
    }
  }
}

#undef VQ_DICT

Templates::Templates() : p_(std::make_unique<Impl>()) { addOwnModifiers(); }
Templates::~Templates() = default;

void Templates::addModifier(const std::string& name,
                            std::function<std::string(std::string_view, std::string_view)> fn, bool xssSafe) {
  auto* m = new FnModifier();  // lives as long as the process: ctemplate keeps the pointer
  m->fn = std::move(fn);
  bool ok = xssSafe ? ctemplate::AddXssSafeModifier(name.c_str(), m) : ctemplate::AddModifier(name.c_str(), m);
  if (!ok) throw Error("template modifier " + str::quote(name) + " could not be added");
}

void Templates::addPage(std::string key, const std::vector<const embed::File*>& files, std::string_view entry) {
  if (p_->frozen) throw Error("templates: addPage after freeze");
  std::string page = key + ".html";
  std::map<std::string, std::string> defs;
  for (auto* f : files) {
    for (auto& [n, body] : splitDefines(*f))
      if (!defs.emplace(n, body).second) throw Error("template " + baseName(f->path) + ": " + n + " defined twice");
  }
  std::string text;
  try {
    std::vector<std::string> stack;
    text = std::string(kAutoescapePragma) + expandIncludes(std::string(entry), defs, stack);
  } catch (const Error& e) {
    throw Error("template " + page + ": " + e.what());
  }
  std::set<std::string> names, sections, values;
  collectNames(text, names, sections, values);
  for (auto& n : sections) p_->entry(n).section = true;
  for (auto& n : values) p_->entry(n).value = true;
  for (auto& n : names) {
    p_->entry(n);
    if (!str::hasPrefix(n, "not_")) continue;
    auto& base = p_->entry(n.substr(4));
    if (!base.notSts) {
      base.notSts = intern(n);
      p_->negations.push_back(&base);
    }
  }
  std::unique_ptr<ctemplate::Template> tpl(ctemplate::Template::StringToTemplate(text.data(), text.size(),
                                                                               ctemplate::DO_NOT_STRIP));
  if (!tpl || p_->pages.count(key)) throw Error("template " + page + ": the template does not parse (see the log above)");
  p_->pages[key].tpl = std::move(tpl);
  p_->pageNames[key] = std::set<std::string, std::less<>>(names.begin(), names.end());
  p_->keys.insert(key);
}

void Templates::freeze() { p_->frozen = true; }

bool Templates::has(std::string_view key) const { return p_->keys.find(key) != p_->keys.end(); }

bool Templates::uses(std::string_view key, std::string_view name) const {
  auto it = p_->pageNames.find(key);
  return it != p_->pageNames.end() && it->second.find(name) != it->second.end();
}

std::vector<std::string> Templates::pages() const { return {p_->keys.begin(), p_->keys.end()}; }

std::string Templates::render(std::string_view key, const nlohmann::json& data) const {
  if (!data.is_object() && !data.is_null()) throw Error("template data must be an object");
  return render(key, [&](Dict& d) { d.json(data); });
}

namespace {

// Collects the expansion in one buffer and hands it on each time it holds
// kPiece bytes.
class PieceEmitter : public ctemplate::ExpandEmitter {
 public:
  static constexpr size_t kPiece = 64 * 1024;

  explicit PieceEmitter(const std::function<bool(std::string_view)>& write) : write_(write) {
    buf_.reserve(kPiece + 4096);
  }
  void Emit(char c) override {
    buf_.push_back(c);
    if (buf_.size() >= kPiece) flush();
  }
  void Emit(const std::string& s) override { Emit(s.data(), s.size()); }
  void Emit(const char* s) override { Emit(s, std::strlen(s)); }
  void Emit(const char* s, size_t n) override {
    buf_.append(s, n);
    if (buf_.size() >= kPiece) flush();
  }
  void flush() {
    if (open_ && !buf_.empty()) open_ = write_(buf_);
    buf_.clear();
  }

 private:
  const std::function<bool(std::string_view)>& write_;
  std::string buf_;
  bool open_ = true;
};

}  // namespace

std::string Templates::render(std::string_view key, const std::function<void(Dict&)>& fill) const {
  auto page = p_->pages.find(key);
  if (page == p_->pages.end()) throw Error("unknown page " + str::quote(key));
  ctemplate::TemplateDictionary dict("page");
  fillRoot(&dict, fill);
  std::string out;
  out.reserve(page->second.lastSize.load(std::memory_order_relaxed) + 1024);
  if (!page->second.tpl->Expand(&out, &dict)) throw Error("template " + std::string(key) + ": expansion failed");
  page->second.lastSize.store(out.size(), std::memory_order_relaxed);
  return out;
}

void Templates::render(std::string_view key, const std::function<void(Dict&)>& fill,
                       const std::function<bool(std::string_view)>& write) const {
  auto page = p_->pages.find(key);
  if (page == p_->pages.end()) throw Error("unknown page " + str::quote(key));
  ctemplate::TemplateDictionary dict("page");
  fillRoot(&dict, fill);
  PieceEmitter out(write);
  if (!page->second.tpl->Expand(&out, &dict)) throw Error("template " + std::string(key) + ": expansion failed");
  out.flush();
}

// Fills the page's root dictionary d; the root shows not_X for every X the
// page never held.
void Templates::fillRoot(void* d, const std::function<void(Dict&)>& fill) const {
  auto& dict = *static_cast<ctemplate::TemplateDictionary*>(d);
  Dict::State st{p_.get(), std::vector<char>(p_->names.size(), 0)};
  Dict root(&st, &dict);
  fill(root);
  for (const auto* n : p_->negations)
    if (!st.held[n->id]) dict.ShowSection(ctemplate::TemplateString(*n->notSts));
}

std::unique_ptr<Templates> Templates::fromTree(std::span<const embed::File> files, std::string_view entry) {
  auto t = std::make_unique<Templates>();
  std::vector<const embed::File*> all, partials;
  const embed::File* layout = nullptr;
  for (auto& f : files) {
    if (f.path.find('/') != std::string_view::npos || !str::hasSuffix(f.path, ".html")) continue;
    all.push_back(&f);
    if (f.path == "layout.html") layout = &f;
    if (str::hasPrefix(f.path, "_")) partials.push_back(&f);
  }
  auto byPath = [](const embed::File* a, const embed::File* b) { return a->path < b->path; };
  std::sort(all.begin(), all.end(), byPath);
  std::sort(partials.begin(), partials.end(), byPath);
  if (!layout) throw Error("template layout.html: not found");
  for (auto* f : all) {
    if (f == layout || str::hasPrefix(f->path, "_")) continue;
    std::vector<const embed::File*> set{layout, f};
    set.insert(set.end(), partials.begin(), partials.end());
    std::string key(f->path.substr(0, f->path.size() - 5));
    t->addPage(key, set, entry);
  }
  t->freeze();
  return t;
}

}  // namespace velqor::http
