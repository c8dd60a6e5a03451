// Private helpers of the store: how times, addresses and bounded texts cross
// into statements and back.
#pragma once

#include <optional>
#include <pqxx/pqxx>
#include <string>
#include <string_view>

#include "store/base.h"

namespace velqor::store::sql {

// A time as a timestamptz parameter ("2026-12-17 19:46:00.123456+00", UTC,
// cut to microseconds); cast it in the statement ($n::timestamptz).
std::string timeParam(Time t);
// The same for an optional time; nullopt travels as NULL.
std::optional<std::string> optTimeParam(const std::optional<Time>& t);
// Reads a timestamptz (or date) column written in the server's ISO style; NULL
// reads as Time{}. Throws on any other form.
Time timeOf(const pqxx::field& f);
std::optional<Time> optTime(const pqxx::field& f);
// Parses a text form of a timestamp as the server writes it.
Time parseTime(std::string_view s);

// The canonical text of an IPv4 or IPv6 address, or nullopt when the text is
// no address (a prefix, a zone, blanks, leading zeros are all refused).
std::optional<std::string> parseIP(std::string_view s);

// At most max bytes of s, never cutting a UTF-8 character in two.
std::string cutUTF8(std::string_view s, size_t max);

}  // namespace velqor::store::sql
