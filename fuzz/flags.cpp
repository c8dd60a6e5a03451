// The flag parser: the input is the argument list, NUL-separated.
#include <string>
#include <vector>

#include "base/flags.h"
#include "input.h"

using namespace velqor;

// Parses the input as arguments against six flags, two each of string, int and bool, and checks
// each outcome: success must leave a tail of the arguments, an error must explain itself. The
// usage text is checked whatever the result.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args;
  for (auto a : fuzz::split(fuzz::text(data, size), '\0')) args.emplace_back(a);

  FlagSet fs("fuzz");
  std::string s, dsn;
  int n = 0, port = 0;
  bool b = false, v = true;
  fs.stringVar(&s, "s", "x", "a string");
  fs.stringVar(&dsn, "db-dsn", "", "a string with a dash");
  fs.intVar(&n, "n", 7, "an int");
  fs.intVar(&port, "panel-port", 2006, "another int");
  fs.boolVar(&b, "b", false, "a bool");
  fs.boolVar(&v, "verbose", true, "a bool set by default");
  std::string err;
  auto res = fs.parse(args, &err);
  if (res == FlagSet::Result::Ok) {
    // What is left is the tail of the arguments.
    auto& rest = fs.args();
    // The size test comes first because std::equal takes its length from rest alone. With
    // arguments a, b, c and rest b, c it compares c with c, then b with b.
    fuzz::check(rest.size() <= args.size() && std::equal(rest.rbegin(), rest.rend(), args.rbegin()),
                "the rest is not the tail of the arguments");
  } else if (res == FlagSet::Result::Error) {
    fuzz::check(!err.empty(), "an error without a message");
  }
  fuzz::check(!fs.usage().empty(), "no usage");
  return 0;
}
