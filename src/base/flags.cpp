/*
 * Registers command-line flags and parses arguments into the caller's variables. Registering a
 * flag writes its default through the given pointer at once and stores a setter that keeps the
 * pointer, so the variable must still exist when parse() runs. parse() walks the arguments from
 * left to right, finds each name in flags_, and hands the text to that flag's setter, which alone
 * knows the type. usage() prints the same map, so both see only the flags registered before the
 * call.
 */
#include "base/flags.h"

#include <climits>

#include "base/strings.h"

namespace velqor {

void FlagSet::stringVar(std::string* p, const std::string& name, const std::string& def, const std::string& usage) {
  *p = def;
  Flag f;
  f.name = name, f.usage = usage, f.defText = def, f.typeName = "string";
  f.defIsZero = def.empty();
  f.quoteDefault = true;
  f.set = [p](const std::string& v, std::string*) {
    *p = v;
    return true;
  };
  // Registering a name again replaces the earlier flag: its variable keeps the default and parse()
  // no longer reaches it.
  flags_[name] = std::move(f);
}

namespace {
// Integers as the flag syntax reads them: optional sign, then decimal or a
// 0x, 0o or 0b prefix (a bare leading 0 means octal); '_' between digits.
bool parseFlagInt(const std::string& s, int& out, std::string* why) {
  std::string t = s;
  bool neg = false;
  size_t i = 0;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) neg = t[0] == '-', i = 1;
  int base = 10;
  // A prefix needs a character after the 0, so a lone "0" stays decimal. "0x1F" is read in base 16
  // as 31, "017" in base 8 as 15. The | 0x20 makes the prefix letter lower case.
  if (t.size() > i + 1 && t[i] == '0') {
    char b = static_cast<char>(t[i + 1] | 0x20);
    if (b == 'x') base = 16, i += 2;
    else if (b == 'o') base = 8, i += 2;
    else if (b == 'b') base = 2, i += 2;
    else base = 8, i += 1;
  }
  if (i >= t.size()) {
    *why = "parse error";
    return false;
  }
  long long v = 0;
  bool over = false;
  char prev = 0;
  for (; i < t.size(); i++) {
    char c = t[i];
    if (c == '_') {
      // prev is 0 until a digit has been read, so "_1" and "1__0" fail while "1_000" gives 1000.
      if (prev == '_' || prev == 0) {
        *why = "parse error";
        return false;
      }
      prev = c;
      continue;
    }
    int d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'z') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'Z') d = c - 'A' + 10;
    else d = 99;
    if (d >= base) {
      *why = "parse error";
      return false;
    }
    // Tested before multiplying, so v itself cannot overflow. The loop still goes on, so a bad
    // digit further along is reported as a parse error and not as a range error.
    if (v > (LLONG_MAX - d) / base) over = true;
    else v = v * base + d;
    prev = c;
  }
  if (prev == '_') {
    *why = "parse error";
    return false;
  }
  if (neg) v = -v;
  if (over || v > INT_MAX || v < INT_MIN) {
    *why = "value out of range";
    return false;
  }
  out = static_cast<int>(v);
  return true;
}
}  // namespace

void FlagSet::intVar(int* p, const std::string& name, int def, const std::string& usage) {
  *p = def;
  Flag f;
  f.name = name, f.usage = usage, f.defText = std::to_string(def), f.typeName = "int";
  f.defIsZero = def == 0;
  f.set = [p](const std::string& v, std::string* why) { return parseFlagInt(v, *p, why); };
  flags_[name] = std::move(f);
}

void FlagSet::boolVar(bool* p, const std::string& name, bool def, const std::string& usage) {
  *p = def;
  Flag f;
  f.name = name, f.usage = usage, f.defText = def ? "true" : "false";
  f.isBool = true;
  f.defIsZero = !def;
  f.set = [p](const std::string& v, std::string* why) {
    static const char* yes[] = {"1", "t", "T", "TRUE", "true", "True"};
    static const char* no[] = {"0", "f", "F", "FALSE", "false", "False"};
    for (auto y : yes)
      if (v == y) return *p = true, true;
    for (auto n : no)
      if (v == n) return *p = false, true;
    *why = "parse error";
    return false;
  };
  flags_[name] = std::move(f);
}

FlagSet::Result FlagSet::parse(const std::vector<std::string>& args, std::string* err) {
  size_t i = 0;
  // On Help or Error the rest stays empty, but flags set before that point keep their new values.
  rest_.clear();
  while (i < args.size()) {
    const std::string& s = args[i];
    // A lone "-" stops here without being consumed and stays in the rest, whereas "--" is skipped
    // below.
    if (s.size() < 2 || s[0] != '-') break;
    size_t minuses = 1;
    if (s[1] == '-') {
      minuses = 2;
      if (s.size() == 2) {
        i++;
        break;
      }
    }
    std::string name = s.substr(minuses);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      *err = "bad flag syntax: " + s;
      return Result::Error;
    }
    i++;
    bool hasValue = false;
    std::string value;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    auto it = flags_.find(name);
    if (it == flags_.end()) {
      // Only reached when no flag of that name is registered, so a program may define its own -h.
      if (name == "help" || name == "h") return Result::Help;
      *err = "flag provided but not defined: -" + name;
      return Result::Error;
    }
    Flag& f = it->second;
    std::string why;
    if (f.isBool) {
      // The next argument is not looked at: "-v false" sets v to true, and "false" then ends the
      // parsing as the first non-flag.
      if (!hasValue) value = "true";
      if (!f.set(value, &why)) {
        *err = "invalid boolean value " + str::quote(value) + " for -" + name + ": " + why;
        return Result::Error;
      }
      continue;
    }
    if (!hasValue) {
      if (i >= args.size()) {
        *err = "flag needs an argument: -" + name;
        return Result::Error;
      }
      // Taken as it is, even with a leading '-': "-name -x" sets name to "-x".
      value = args[i++];
    }
    if (!f.set(value, &why)) {
      *err = "invalid value " + str::quote(value) + " for flag -" + name + ": " + why;
      return Result::Error;
    }
  }
  rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return Result::Ok;
}

std::string FlagSet::usage() const {
  std::string out = "Usage of " + name_ + ":\n";
  for (const auto& [name, f] : flags_) {
    out += "  -" + name;
    if (!f.typeName.empty()) out += " " + f.typeName;
    out += name.size() <= 1 ? "\t" : "\n    \t";
    std::string u = f.usage;
    // The replacement is six characters long, so stepping by 6 passes the line feed just inserted;
    // otherwise the loop would find it again forever.
    for (size_t p = 0; (p = u.find('\n', p)) != std::string::npos; p += 6) u.replace(p, 1, "\n    \t");
    out += u;
    if (!f.defIsZero) out += " (default " + (f.quoteDefault ? str::quote(f.defText) : f.defText) + ")";
    out += "\n";
  }
  return out;
}

}  // namespace velqor
