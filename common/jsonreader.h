#pragma once

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonParseError>

namespace kv {

// Reads JSON that comes from outside the program: a peer's request or reply,
// a command posted to the local web server. Use it in place of
// QJsonDocument::fromJson for every such text.
//
// An object that names one key twice is refused: the document is empty and
// `error` (where given) says QJsonParseError::IllegalValue at the offset of
// the second spelling of the key, just as a text that is no JSON is refused.
// Qt's parser keeps the last value of a repeated key but loses the memory of
// an earlier value that is an object or an array, so a peer could make the
// program grow without bound; none of our peers writes a key twice. Keys are
// compared as Qt reads them: escapes are resolved, so "a" and "\u0061" are one
// key, and so are a character and its surrogate pair escapes.
//
// The check is one pass over the bytes with a stack of the open objects and
// arrays; judging any other fault of the text is left to Qt's parser.
QJsonDocument readJson(const QByteArray &text, QJsonParseError *error = nullptr);

} // namespace kv
