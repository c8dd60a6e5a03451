/*
 * Turns BSON into MongoDB Extended JSON text and back. writeCompact() walks a document through
 * putDoc() and putValue(), which call each other for nested values; show() indents that text,
 * line() cuts it short, and idString() writes one value in the canonical mode that keeps its type.
 * In the other direction parse() and idFilter() read text through readOne(), which insists on a
 * single object. Writing throws on corrupt BSON, which show(), line() and idString() turn into a
 * substitute text; unreadable input text is thrown as ErrInvalidInput.
 */
#include "mongodb/extjson.h"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <ctime>

#include "base/strings.h"
#include "mongodb/mongodb.h"

namespace velqor::mongodb {

namespace {

constexpr size_t kShowMax = 1 << 20;
constexpr size_t kLineMax = 160;

// Valid UTF-8 sequences are copied whole and each undecodable byte becomes one U+FFFD, so the
// output is valid UTF-8 whatever the BSON held.
void putString(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        default:
          if (c < 0x20 || c == 0x7f) {
            char b[8];
            std::snprintf(b, sizeof b, "\\u%04x", c);
            out += b;
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    size_t n = str::decodeUTF8(s, i);
    if (n == 0) {
      out += "\xef\xbf\xbd";  // U+FFFD for a byte that is no character
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  out += '"';
}

// std::to_chars gives the shortest text that reads back as the same double. A result without point
// or exponent gets .0, so 5 becomes 5.0 and is not taken for an integer, while 1e+20 stays as it
// is. putDouble() sends only finite values here.
std::string numberText(double d) {
  char b[64];
  auto r = std::to_chars(b, b + sizeof b, d);
  std::string s(b, r.ptr);
  if (s.find_first_of(".e") == std::string::npos) s += ".0";
  return s;
}

void putDouble(std::string& out, double d, Mode mode) {
  if (std::isnan(d)) {
    out += R"({"$numberDouble":"NaN"})";
  } else if (std::isinf(d)) {
    out += d > 0 ? R"({"$numberDouble":"Infinity"})" : R"({"$numberDouble":"-Infinity"})";
  } else if (mode == Mode::canonical) {
    out += R"({"$numberDouble":")" + numberText(d) + "\"}";
  } else {
    out += numberText(d);
  }
}

// The value is quoted so that a reader holding numbers as doubles loses no digits above 2^53.
void putLong(std::string& out, const char* key, int64_t v) {
  out += "{\"";
  out += key;
  out += "\":\"" + std::to_string(v) + "\"}";
}

// ISO 8601 in UTC for years 1970 to 9999, milliseconds only when set.
void putDate(std::string& out, int64_t ms, Mode mode) {
  constexpr int64_t kYear10000 = 253402300800000LL;
  // Dates outside the range keep the millisecond count even in relaxed mode. Past this test ms is
  // not negative, which the division and remainder below rely on.
  if (mode == Mode::canonical || ms < 0 || ms >= kYear10000) {
    out += "{\"$date\":";
    putLong(out, "$numberLong", ms);
    out += '}';
    return;
  }
  time_t secs = static_cast<time_t>(ms / 1000);
  tm t{};
  gmtime_r(&secs, &t);
  char b[40];
  std::strftime(b, sizeof b, "%Y-%m-%dT%H:%M:%S", &t);
  std::string s = b;
  // For ms = 1500 the seconds are 1 and the remainder 500, giving 1970-01-01T00:00:01.500Z; 2000
  // gets no fraction.
  if (ms % 1000) {
    std::snprintf(b, sizeof b, ".%03d", static_cast<int>(ms % 1000));
    s += b;
  }
  out += "{\"$date\":\"" + s + "Z\"}";
}

void putDoc(std::string& out, const bson_t& doc, Mode mode, bool array);

// Appends to out as it goes, so after a throw out holds a partial value; the callers here drop it.
void putValue(std::string& out, const bson_iter_t& cit, Mode mode) {
  bson_iter_t it = cit;
  switch (bson_iter_type(&it)) {
    case BSON_TYPE_DOUBLE:
      return putDouble(out, bson_iter_double(&it), mode);
    case BSON_TYPE_UTF8: {
      uint32_t n = 0;
      const char* s = bson_iter_utf8(&it, &n);
      return putString(out, std::string_view(s, n));
    }
    case BSON_TYPE_DOCUMENT:
    case BSON_TYPE_ARRAY: {
      uint32_t n = 0;
      const uint8_t* data = nullptr;
      bool array = bson_iter_type(&it) == BSON_TYPE_ARRAY;
      if (array) bson_iter_array(&it, &n, &data);
      else bson_iter_document(&it, &n, &data);
      // The view borrows the parent's bytes without copying, so it needs no bson_destroy() and
      // must not outlive the parent.
      bson_t sub;
      if (!bson_init_static(&sub, data, n)) throw Error("corrupt BSON");
      return putDoc(out, sub, mode, array);
    }
    case BSON_TYPE_BINARY: {
      bson_subtype_t sub;
      uint32_t n = 0;
      const uint8_t* data = nullptr;
      bson_iter_binary(&it, &sub, &n, &data);
      char st[8];
      std::snprintf(st, sizeof st, "%02x", static_cast<unsigned>(sub));
      out += R"({"$binary":{"base64":")" +
             str::base64Encode(std::string_view(reinterpret_cast<const char*>(data), n)) + R"(","subType":")" + st +
             "\"}}";
      return;
    }
    case BSON_TYPE_UNDEFINED:
      out += R"({"$undefined":true})";
      return;
    case BSON_TYPE_OID: {
      char hex[25];
      bson_oid_to_string(bson_iter_oid(&it), hex);
      out += R"({"$oid":")" + std::string(hex) + "\"}";
      return;
    }
    case BSON_TYPE_BOOL:
      out += bson_iter_bool(&it) ? "true" : "false";
      return;
    case BSON_TYPE_DATE_TIME:
      return putDate(out, bson_iter_date_time(&it), mode);
    case BSON_TYPE_NULL:
      out += "null";
      return;
    case BSON_TYPE_REGEX: {
      const char* opts = nullptr;
      const char* re = bson_iter_regex(&it, &opts);
      std::string o = opts ? opts : "";
      // Extended JSON wants the options in alphabetical order: mi is written as im.
      std::sort(o.begin(), o.end());
      out += R"({"$regularExpression":{"pattern":)";
      putString(out, re ? re : "");
      out += ",\"options\":";
      putString(out, o);
      out += "}}";
      return;
    }
    case BSON_TYPE_DBPOINTER: {
      uint32_t n = 0;
      const char* coll = nullptr;
      const bson_oid_t* oid = nullptr;
      bson_iter_dbpointer(&it, &n, &coll, &oid);
      char hex[25];
      bson_oid_to_string(oid, hex);
      out += R"({"$dbPointer":{"$ref":)";
      putString(out, std::string_view(coll, n));
      out += R"(,"$id":{"$oid":")" + std::string(hex) + "\"}}}";
      return;
    }
    case BSON_TYPE_CODE:
    case BSON_TYPE_SYMBOL: {
      uint32_t n = 0;
      bool code = bson_iter_type(&it) == BSON_TYPE_CODE;
      const char* text = code ? bson_iter_code(&it, &n) : bson_iter_symbol(&it, &n);
      out += code ? R"({"$code":)" : R"({"$symbol":)";
      putString(out, std::string_view(text, n));
      out += '}';
      return;
    }
    case BSON_TYPE_CODEWSCOPE: {
      uint32_t n = 0, sn = 0;
      const uint8_t* scope = nullptr;
      const char* code = bson_iter_codewscope(&it, &n, &sn, &scope);
      bson_t sd;
      if (!bson_init_static(&sd, scope, sn)) throw Error("corrupt BSON");
      out += R"({"$code":)";
      putString(out, std::string_view(code, n));
      out += R"(,"$scope":)";
      putDoc(out, sd, mode, false);
      out += '}';
      return;
    }
    case BSON_TYPE_INT32:
      // The wrapper keeps the integer type; the bare number of relaxed mode no longer tells int32
      // from int64.
      if (mode == Mode::canonical) {
        out += R"({"$numberInt":")" + std::to_string(bson_iter_int32(&it)) + "\"}";
      } else {
        out += std::to_string(bson_iter_int32(&it));
      }
      return;
    case BSON_TYPE_TIMESTAMP: {
      uint32_t t = 0, i = 0;
      bson_iter_timestamp(&it, &t, &i);
      out += R"({"$timestamp":{"t":)" + std::to_string(t) + ",\"i\":" + std::to_string(i) + "}}";
      return;
    }
    case BSON_TYPE_INT64:
      if (mode == Mode::canonical) putLong(out, "$numberLong", bson_iter_int64(&it));
      else out += std::to_string(bson_iter_int64(&it));
      return;
    case BSON_TYPE_DECIMAL128: {
      bson_decimal128_t d;
      bson_iter_decimal128(&it, &d);
      char b[BSON_DECIMAL128_STRING];
      bson_decimal128_to_string(&d, b);
      out += R"({"$numberDecimal":")" + std::string(b) + "\"}";
      return;
    }
    case BSON_TYPE_MAXKEY:
      out += R"({"$maxKey":1})";
      return;
    case BSON_TYPE_MINKEY:
      out += R"({"$minKey":1})";
      return;
    default:
      throw Error(str::format("unknown BSON type 0x%02x", static_cast<unsigned>(bson_iter_type(&it))));
  }
}

// BSON stores array elements under the keys 0, 1 and so on; with array set these keys are left
// out, since the position carries them.
void putDoc(std::string& out, const bson_t& doc, Mode mode, bool array) {
  bson_iter_t it;
  if (!bson_iter_init(&it, &doc)) throw Error("corrupt BSON");
  out += array ? '[' : '{';
  bool first = true;
  while (bson_iter_next(&it)) {
    if (!first) out += ',';
    first = false;
    if (!array) {
      putString(out, std::string_view(bson_iter_key(&it), bson_iter_key_len(&it)));
      out += ':';
    }
    putValue(out, it, mode);
  }
  // A document whose bytes end early stops the walk before its end.
  if (it.err_off != 0) throw Error("corrupt BSON");
  out += array ? ']' : '}';
}

// The reader's error in one line.
std::string readerError(const bson_error_t& e) { return validText(e.message); }

}  // namespace

// The static view checks the length prefix and the final zero byte against len before anything is
// copied. The copy then makes the object independent of data.
Bson::Bson(const uint8_t* data, size_t len) {
  bson_t view;
  if (!bson_init_static(&view, data, len)) throw Error("corrupt BSON");
  bson_copy_to(&view, &b_);
}

// array describes only the top level, as a bson_t does not say whether it is an array; nested
// values carry their own type.
std::string writeCompact(const bson_t& doc, Mode mode, bool array) {
  std::string out;
  putDoc(out, doc, mode, array);
  return out;
}

// A character scanner, not a parser: it takes the compact text of writeCompact(), with balanced
// brackets and no blanks between tokens. Each level adds two spaces, while an empty object or
// array stays on one line.
std::string indent(std::string_view s) {
  std::string out;
  out.reserve(s.size() + s.size() / 2);
  int depth = 0;
  bool inString = false;
  auto newline = [&] {
    out += '\n';
    out.append(static_cast<size_t>(depth) * 2, ' ');
  };
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (inString) {
      out += c;
      // The character after a backslash is copied with it, so an escaped quote does not end the
      // string.
      if (c == '\\' && i + 1 < s.size()) out += s[++i];
      else if (c == '"') inString = false;
      continue;
    }
    switch (c) {
      case '"':
        inString = true;
        out += c;
        break;
      case '{':
      case '[':
        out += c;
        if (i + 1 < s.size() && (s[i + 1] == '}' || s[i + 1] == ']')) {
          out += s[++i];
        } else {
          ++depth;
          newline();
        }
        break;
      case '}':
      case ']':
        --depth;
        newline();
        out += c;
        break;
      case ',':
        out += c;
        newline();
        break;
      case ':':
        out += ": ";
        break;
      default:
        out += c;
    }
  }
  return out;
}

std::string validText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t n = str::decodeUTF8(s, i);
    if (n == 0) {
      out += "\xef\xbf\xbd";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

// Steps back while s[n] is a continuation byte, so the cut does not split a valid character and
// the result has at most n bytes: cutting the two bytes of é at 1 gives an empty view. s[n] exists
// because shorter input has already returned.
std::string_view cutBytes(std::string_view s, size_t n) {
  if (s.size() <= n) return s;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xc0) == 0x80) --n;
  return s.substr(0, n);
}

namespace {

// Exactly one JSON object read from text; the reader's complaint otherwise.
bool readOne(std::string_view text, Bson& out, std::string& why) {
  bson_json_reader_t* r = bson_json_data_reader_new(false, 0);
  bson_json_data_reader_ingest(r, reinterpret_cast<const uint8_t*>(text.data()), text.size());
  bson_error_t err{};
  // The reader returns 1 for a document, 0 when there is nothing more to read and -1 for an error.
  int got = bson_json_reader_read(r, out.get(), &err);
  if (got == 1) {
    // A second read must find nothing, or text after the object would be accepted silently.
    Bson more;
    got = bson_json_reader_read(r, more.get(), &err);
    if (got == 0) {
      bson_json_reader_destroy(r);
      return true;
    }
    why = got < 0 ? readerError(err) : "more than one object";
  } else {
    why = got < 0 ? readerError(err) : "incomplete JSON";
  }
  bson_json_reader_destroy(r);
  return false;
}

}  // namespace

Bson parse(std::string_view text, const std::string& what) {
  auto t = str::trimSpace(text);
  // Blank text counts as the empty document, not as an error.
  if (t.empty()) return Bson();
  std::string why;
  Bson out;
  // libbson's reader takes a top-level array as a document with keys 0, 1, ...
  if (t.front() != '{') why = "expected { at the start";
  else if (readOne(t, out, why)) return out;
  throw Error(ErrInvalidInput, what + " is not a JSON object: " + why);
}

std::string show(const bson_t& doc) {
  std::string text;
  try {
    text = indent(writeCompact(doc, Mode::relaxed));
  } catch (const std::exception& e) {
    return "(cannot be shown: " + std::string(e.what()) + ")";
  }
  if (text.size() > kShowMax) text = std::string(cutBytes(text, kShowMax)) + "\n… (cut: too long to show)";
  return text;
}

std::string line(const bson_t& doc) {
  std::string text;
  try {
    text = writeCompact(doc, Mode::relaxed);
  } catch (const std::exception&) {
    return "";
  }
  // An undecodable byte counts as one character. Text of exactly 160 characters reaches the end
  // and gets no ellipsis; 161 are cut to 160 plus the ellipsis.
  size_t chars = 0, i = 0;
  while (i < text.size() && chars < kLineMax) {
    size_t n = str::decodeUTF8(text, i);
    i += n ? n : 1;
    ++chars;
  }
  if (i < text.size()) return text.substr(0, i) + "…";
  return text;
}

// Canonical mode keeps types apart: an int32 5 gives {"$numberInt":"5"} and a double 5 gives
// {"$numberDouble":"5.0"}. idFilter() takes this text to build its filter.
std::string idString(const bson_iter_t& it) {
  try {
    std::string out;
    putValue(out, it, Mode::canonical);
    return out;
  } catch (const std::exception&) {
    return "";
  }
}

Bson idFilter(std::string_view id) {
  Bson out;
  std::string why;
  // The id is pasted in as JSON text, so it can bring keys of its own: 1,"a":2 yields
  // {"_id":1,"a":2}, which the key count of 2 refuses.
  if (!readOne("{\"_id\":" + std::string(id) + "}", out, why) || bson_count_keys(out.get()) != 1)
    throw Error(ErrInvalidInput, "unknown document");
  return out;
}

}  // namespace velqor::mongodb
