// Building the stand-in's table of operations from each area's list. A name
// listed twice, in one area or in two, would silently lose one of its
// answers; building the table refuses it instead, and the stand-in does not
// start (main.cpp builds the table before it listens).
#pragma once

#include <initializer_list>
#include <map>
#include <stdexcept>
#include <string>
#include <utility>

namespace velqord_sim {

// Adds one operation; a name already in the table is std::runtime_error.
template <class H>
void addOperation(std::map<std::string, H>& table, const std::string& name, H handler) {
  if (!table.emplace(name, handler).second) throw std::runtime_error("operation \"" + name + "\" is listed twice");
}

template <class H>
void addOperations(std::map<std::string, H>& table, const std::map<std::string, H>& more) {
  for (const auto& [name, handler] : more) addOperation(table, name, handler);
}

// One area's table: operationTable<Handler>({{"site.apply", siteApply}, ...}).
template <class H>
std::map<std::string, H> operationTable(std::initializer_list<std::pair<const char*, H>> entries) {
  std::map<std::string, H> table;
  for (const auto& [name, handler] : entries) addOperation(table, name, handler);
  return table;
}

}  // namespace velqord_sim
