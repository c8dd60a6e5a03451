// The trees compiled into the binary: migrations/, templates/ and static/.
// Paths are relative to the tree ("00001_init.sql", "css/app.css").
#pragma once

#include <span>
#include <string_view>

namespace velqor::embed {

struct File {
  std::string_view path;
  std::string_view data;
};

std::span<const File> migrations();
std::span<const File> templates();
std::span<const File> static_();  // "static" is a keyword

inline const File* find(std::span<const File> files, std::string_view path) {
  for (const auto& f : files)
    if (f.path == path) return &f;
  return nullptr;
}

}  // namespace velqor::embed
