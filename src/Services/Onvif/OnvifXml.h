#pragma once

#include <optional>

#include <QString>
#include <QStringList>

// Reading ONVIF answers without an XML parser. Cameras differ wildly in how they prefix their
// elements (tds:, tt:, tr2:, trt2:, wsdd:, d:, SOAP-ENV:, none at all) and in letter case, so an
// element is found by its local name whatever its prefix, letter case ignored: a start tag "<",
// an optional "prefix:", the name, then white space, "/" or ">". A name inside a namespace
// declaration, an attribute or a longer name ("ModelNumber" for "Model") is never an element.
//
// Every text these functions return is trimmed (element contents) and entity-decoded exactly
// once, so an address written "a=1&amp;b=2" comes back as "a=1&b=2".
namespace OnvifXml {

// The local part of a qualified name: "tt:Uri" -> "Uri". The functions below take either form
// and always match by the local part.
QString localName(const QString& name);

// Contents of every element `name` in document order. A content runs to the first end tag of
// the same element (same prefix and name); a self-closing element has an empty content; a
// start tag without its end tag is skipped. Nested markup comes back as text.
QStringList extractAll(const QString& document, const QString& name);

// Content of the first element `name`, or nothing.
std::optional<QString> extractFirst(const QString& document, const QString& name);

// The content of the first element `name` inside an element `parent`: the parents are tried in
// document order and the first one holding such an element wins. Nothing when no parent does.
std::optional<QString> extractFirstWithin(const QString& document, const QString& parent, const QString& name);

// The markup inside the first element `name`, untrimmed and not decoded: a section of the
// document to search further with the functions above (which decode what they return).
std::optional<QString> section(const QString& document, const QString& name);

// The value of `attribute` (double-quoted, non-empty, preceded by white space) in the first
// start tag of an element `element` that carries it. Not trimmed.
std::optional<QString> extractAttribute(const QString& document, const QString& element, const QString& attribute);

// Escapes & < > " ' for use inside XML text or attribute values ("&" first).
QString escape(const QString& text);

// Decodes the five predefined entities and numeric character references once. Anything that
// is not a well-formed reference is kept as written.
QString decodeEntities(const QString& text);

}
