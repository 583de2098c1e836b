#pragma once

#include <optional>

#include <QString>
#include <QStringList>

// Reading ONVIF answers without an XML parser: cameras differ wildly in how they prefix and
// nest elements, so elements are found by their name as written (namespace prefix included,
// letter case ignored) with regular expressions. Contents are trimmed; entities are not decoded.
namespace OnvifXml {

// Contents of every element `tag` in document order. The start tag may carry anything up to
// its ">"; the content is the shortest run up to the next "</tag>".
QStringList extractAll(const QString& document, const QString& tag);

// Content of the first element `tag`, or nothing.
std::optional<QString> extractFirst(const QString& document, const QString& tag);

// The first element `tag` from the first occurrence of `marker` (plain text, any letter case,
// the marker itself included) to the end of the document.
std::optional<QString> extractFirst(const QString& document, const QString& tag, const QString& marker);

// From the first "<parent", the first "XAddr" content, else the first "tt:XAddr" content.
std::optional<QString> extractNestedXAddr(const QString& document, const QString& parent);

// The value of `attribute` (double-quoted, non-empty, preceded by white space) inside the first
// start tag that begins with `element`, exactly as written (not trimmed, not decoded).
std::optional<QString> extractAttribute(const QString& document, const QString& element, const QString& attribute);

// Escapes & < > " ' for use inside XML text or attribute values ("&" first).
QString escape(const QString& text);

// Decodes the five predefined entities and numeric character references once. Anything that
// is not a well-formed reference is kept as written.
QString decodeEntities(const QString& text);

}
