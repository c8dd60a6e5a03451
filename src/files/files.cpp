// Paths and names of the file manager.
#include "files/files.h"

#include "base/strings.h"

namespace velqor::files {

const Sentinel ErrInvalidPath{"invalid path"};

namespace {

constexpr std::size_t kMaxPath = 4096;
constexpr std::size_t kMaxPart = 255;

// A byte below U+0020 or U+007F. Bytes of multi-byte sequences (and bytes
// that are not UTF-8 at all) are 0x80 and above, so a byte test is a code
// point test for exactly these characters.
bool hasControl(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

// The length of the UTF-8 sequence at s[i], 1 for a byte that starts none
// (each such byte counts as one replacement character).
std::size_t runeLen(std::string_view s, std::size_t i) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  auto cont = [&](std::size_t k) { return k < s.size() && (b(k) & 0xc0) == 0x80; };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  if (c >= 0xc2 && c <= 0xdf) return cont(i + 1) ? 2 : 1;
  if (c >= 0xe0 && c <= 0xef) {
    if (!cont(i + 1) || !cont(i + 2)) return 1;
    unsigned char c1 = b(i + 1);
    if (c == 0xe0 && c1 < 0xa0) return 1;   // overlong
    if (c == 0xed && c1 >= 0xa0) return 1;  // surrogates
    return 3;
  }
  if (c >= 0xf0 && c <= 0xf4) {
    if (!cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 1;
    unsigned char c1 = b(i + 1);
    if (c == 0xf0 && c1 < 0x90) return 1;   // overlong
    if (c == 0xf4 && c1 >= 0x90) return 1;  // above U+10FFFF
    return 4;
  }
  return 1;
}

}  // namespace

std::string Clean(std::string_view path) {
  if (path.find('\0') != std::string_view::npos || path.size() > kMaxPath) throw Error(ErrInvalidPath);
  // The raw parts are tested before cleaning: a/../b is refused although it
  // would clean to b, so a path never means something other than it reads.
  for (auto part : str::split(path, "/"))
    if (part == ".." || part.size() > kMaxPart) throw Error(ErrInvalidPath);
  std::string out = str::cleanPath("/" + std::string(path)).substr(1);
  if (out.empty()) out = ".";
  if (hasControl(out)) throw Error(ErrInvalidPath);
  return out;
}

bool valid(std::string_view path) {
  try {
    Clean(path);
    return true;
  } catch (const Error&) {
    return false;  // the refusal is the answer
  }
}

std::string leafProblem(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.size() > kMaxPart ||
      name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos)
    return "Enter a name without slashes (up to 255 characters).";
  // A name the path rules would refuse later could be made but never opened,
  // renamed or deleted again.
  if (hasControl(name)) return "Enter a name without control characters such as tabs or line breaks.";
  return "";
}

std::string safeBase(std::string_view name) {
  std::string s(name);
  for (auto& c : s)
    if (c == '\\') c = '/';
  std::string base;
  if (s.empty()) {
    base = ".";
  } else {
    while (!s.empty() && s.back() == '/') s.pop_back();
    if (s.empty()) {
      base = "/";
    } else {
      auto slash = s.rfind('/');
      base = slash == std::string::npos ? s : s.substr(slash + 1);
    }
  }
  if (base == "." || base == ".." || base == "/" || base.find('\0') != std::string::npos || base.size() > kMaxPart)
    return "";
  // Skipped like the names above: such a file could not be reached again.
  if (hasControl(base)) return "";
  return base;
}

std::string contentDisposition(std::string_view name) {
  std::string ascii;
  for (std::size_t i = 0; i < name.size();) {
    auto n = runeLen(name, i);
    unsigned char c = static_cast<unsigned char>(name[i]);
    if (n > 1 || c < 32 || c > 126 || c == '"' || c == ';' || c == '\\')
      ascii += '_';
    else
      ascii += static_cast<char>(c);
    i += n;
  }
  static const char* hex = "0123456789ABCDEF";
  std::string enc;
  for (unsigned char c : name) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                std::string_view("-_.~$&+:=@").find(static_cast<char>(c)) != std::string_view::npos;
    if (keep) {
      enc += static_cast<char>(c);
    } else {
      enc += '%';
      enc += hex[c >> 4];
      enc += hex[c & 15];
    }
  }
  return "attachment; filename=\"" + ascii + "\"; filename*=UTF-8''" + enc;
}

}  // namespace velqor::files
