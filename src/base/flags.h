// Command-line flags with the classic single-dash syntax:
//   -name value, -name=value, --name value; bool flags take no separate value;
//   parsing stops at the first argument that is not a flag ("-" included)
//   or after "--". -h and -help print the usage.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <vector>

namespace velqor {

class FlagSet {
 public:
  enum class Result { Ok, Help, Error };

  explicit FlagSet(std::string name) : name_(std::move(name)) {}

  void stringVar(std::string* p, const std::string& name, const std::string& def, const std::string& usage);
  void intVar(int* p, const std::string& name, int def, const std::string& usage);
  void boolVar(bool* p, const std::string& name, bool def, const std::string& usage);

  // Parses args. On Error, *err holds the parser's message (for example
  // "flag provided but not defined: -x"). Help: -h or -help was given.
  Result parse(const std::vector<std::string>& args, std::string* err);
  // The arguments left after the flags.
  const std::vector<std::string>& args() const { return rest_; }
  // "Usage of NAME:" and one entry per flag, sorted by name.
  std::string usage() const;
  const std::string& name() const { return name_; }

 private:
  struct Flag {
    std::string name, usage, defText, typeName;
    bool isBool = false;
    bool defIsZero = true;
    bool quoteDefault = false;
    std::function<bool(const std::string&, std::string*)> set;
  };
  std::string name_;
  std::map<std::string, Flag> flags_;
  std::vector<std::string> rest_;
};

}  // namespace velqor
