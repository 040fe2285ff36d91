#pragma once

#include <QByteArray>
#include <QVariant>

namespace kv::server {

// The JSON text of kv_server's replies (JSON commands and REST), always plain
// ASCII:
// - an object is "{ " + its pairs joined by ", " + " }", a pair the quoted key,
//   " : " and the value, keys in ascending order; a list is "[ " + its values
//   joined by ", " + " ]" (so "{  }" and "[  ]" when empty);
// - a text is quoted with the escapes \" \\ \b \f \n \r \t, \u00xx for the
//   other control characters and \uxxxx for every UTF-16 unit above 127; a
//   null text (how the SQL driver hands over NULL) is "";
// - true and false; integers bare; a real in the shortest form that reads back
//   as the same number, with ".0" after a whole one, null for NaN and the
//   infinities;
// - an invalid value is null; an address is its text form; bytes (a BLOB) are
//   read as UTF-8 text; any other value is its text when it has one, else null.
QByteArray serializeJson(const QVariant &value);

} // namespace kv::server
