#include <iostream>

#include "cli.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return velqor::cmd::mainWith(args, velqor::cmd::IO{std::cout, std::cerr});
}
