/*
 * Gives each row of a query model a fixed colour and centres column 1. data() answers the
 * decoration role of column 0 with rowColour(), which picks one of the colourCount entries of the
 * table below by row number. Every other role and column falls through to QSqlQueryModel.
 */
#include "tray/dialogs/mysqlquerymodel.h"

#include <QColor>

namespace kv::tray {

namespace {

// clang-format off
const QRgb colours[mySqlQueryModel::colourCount] = {
    0x0000FF, 0x8A2BE2, 0xB8860B, 0x006400, 0x8B008B, 0xFF8C00, 0x8B0000, 0x8FBC8F, 0x2F4F4F,
    0x9400D3, 0x00BFFF, 0x1E90FF, 0xFFFAF0, 0xFF00FF, 0xDCDCDC, 0xDAA520, 0x008000, 0xF0FFF0,
    0xCD5C5C, 0xFFFFF0, 0xE6E6FA, 0x7CFC00, 0xADD8E6, 0xE0FFFF, 0x90EE90, 0xFFB6C1, 0x20B2AA,
    0x778899, 0xFFFFE0, 0x32CD32, 0xFF00FF, 0x66CDAA, 0x3CB371, 0xBA55D3, 0x00FA9A, 0xC71585,
    0xF5FFFA, 0xFFE4B5, 0x000080, 0x808000, 0xFFA500, 0xDA70D6, 0x98FB98, 0xDB7093, 0xFFDAB9,
    0xFFC0CB, 0xB0E0E6, 0xFF0000, 0x4169E1, 0xFA8072, 0x2E8B57, 0xA0522D, 0x87CEEB, 0x708090,
    0x00FF7F, 0xD2B48C, 0xD8BFD8, 0x40E0D0, 0xF5DEB3, 0xF5F5F5, 0x9ACD32, 0xA52A2A, 0xDEB887,
    0x5F9EA0, 0xFF7F50, 0xD2691E, 0x6495ED, 0xDC143C, 0x00FFFF, 0x00008B, 0x008B8B, 0x0A9A9A,
    0xBDB76B, 0x556B2F, 0x9932CC, 0xE9967A, 0x483D8B, 0x00CED1, 0xFF1493, 0x696969, 0xB22222,
};
// clang-format on

} // namespace

mySqlQueryModel::mySqlQueryModel(QObject *parent)
    : QSqlQueryModel(parent)
{ }

QColor mySqlQueryModel::rowColour(int row)
{
    // Wraps by the modulus: row 81 gets the same colour as row 0, and row 85 the same as row 4.
    // Expects row >= 0, which data() checks before calling.
    return QColor(colours[row % colourCount]); // QColor(QRgb) ignores the alpha byte: opaque
}

QVariant mySqlQueryModel::data(const QModelIndex &item, int role) const
{
    if (role == Qt::DecorationRole && item.column() == 0 && item.row() >= 0)
        return rowColour(item.row());
    if (role == Qt::TextAlignmentRole && item.column() == 1)
        return int(Qt::AlignCenter);
    return QSqlQueryModel::data(item, role);
}

} // namespace kv::tray
