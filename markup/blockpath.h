#pragma once

#include <QString>
#include <QWebElement>

namespace kv::selection {

// The block path: how every program of the suite names a watched block of a
// page. Two selectors joined by ";", each a list of steps joined by ">" from
// the outermost element down to the block, each step starting with the tag
// name in capitals; nothing is escaped and no white space added:
//
//   position selector  BODY>DIV:nth-child(3)>UL:nth-child(1)>LI:nth-child(2)
//                      starts at BODY or at the nearest ancestor with an id
//                      (DIV#main); n counts element siblings from 1.
//   class selector     DIV.news.list>UL(1)>LI(2)
//                      each step gets "#id" and "." + the class attribute with
//                      every space turned into "."; a step with neither gets
//                      "(n)"; never a BODY step; ends after a step with "#".
//
// The path is stored in block.path; kv_scanner reads both selectors, the
// markup tool only the position selector. The path of BODY is "BODY;", that of
// a null element "".

// The block path of an element.
QString selectorOfElement(const QWebElement &element);

// The element a path names under root (the page's body): a first step TAG#id
// starts at findById(id, root), any other first step at root itself; each
// further step goes to the first child element and on to the nth element
// sibling, whatever its tag. Null when a step finds no element, when a step's
// number is missing, no number or below 1, or when the position selector has
// no step.
QWebElement elementBySelector(const QWebElement &root, const QString &path);

// The first element below root, depth first and each element before its
// descendants, whose id attribute equals id; root itself is not tested.
QWebElement findById(const QString &id, const QWebElement &root);

} // namespace kv::selection
