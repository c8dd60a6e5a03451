// Documents as text, both ways: MongoDB Extended JSON (version 2) read into
// BSON by libbson's reader, and written by our own writer, which keeps what
// libbson's would lose for the pages: the shortest form of a double, dates
// past year 9999 in their number form, and strings with broken UTF-8 (shown
// with U+FFFD instead of failing the whole document).
#pragma once

#include <bson/bson.h>

#include <string>
#include <string_view>

#include "mongodb/mongodb.h"

namespace velqor::mongodb {

enum class Mode { relaxed, canonical };

// A document owned here (bson_t is not movable by itself).
class Bson {
 public:
  Bson() { bson_init(&b_); }
  explicit Bson(const bson_t* src) { bson_copy_to(src, &b_); }
  Bson(const uint8_t* data, size_t len);  // a copy of the bytes; throws when they are no document
  Bson(const Bson& o) { bson_copy_to(&o.b_, &b_); }
  Bson& operator=(const Bson&) = delete;
  ~Bson() { bson_destroy(&b_); }
  bson_t* get() { return &b_; }
  const bson_t* get() const { return &b_; }
  bool empty() const { return bson_count_keys(&b_) == 0; }

 private:
  bson_t b_;
};

// The document (or array, with array = true) as compact Extended JSON: no
// blanks between tokens, no HTML escaping. Throws when the bytes are no
// valid BSON.
std::string writeCompact(const bson_t& doc, Mode mode, bool array = false);
// Compact JSON laid out with two blanks per level, a blank after every
// colon, empty objects and arrays kept as {} and [].
std::string indent(std::string_view compact);

// parse: the text read as relaxed (or canonical) Extended JSON into an
// ordered document; blank text gives an empty document. A text that is not
// exactly one JSON object throws the package's invalid-input error
// "<what> is not a JSON object: <reader's error>".
Bson parse(std::string_view text, const std::string& what);
// show: relaxed, indented; cut after 1 MiB (never inside a character).
std::string show(const bson_t& doc);
// The one-line preview: relaxed, compact, at most 160 characters and "…".
std::string line(const bson_t& doc);
// The value at it as canonical Extended JSON text (what Doc.ID holds); ""
// when it cannot be written.
std::string idString(const bson_iter_t& it);
// The filter {_id: value} of an id text; throws invalid input "unknown document".
Bson idFilter(std::string_view id);

// s cut to at most n bytes, never inside a UTF-8 character.
std::string_view cutBytes(std::string_view s, size_t n);

}  // namespace velqor::mongodb
