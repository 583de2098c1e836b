#pragma once

#include <QColor>
#include <QIcon>
#include <QPixmap>
#include <QString>
#include <QStringList>

// The one table from the symbol names the views use ("video.fill", "xmark", "chevron.up", ...) to
// pictures. Where the freedesktop icon theme installed with the desktop (Adwaita, its symbolic
// icons) has a fitting icon, that icon is used; where it has none (car, sofa, door, the walking
// figure, ...) a small SVG of our own from the resources (:/symbols/<name>.svg) is. Symbolic
// icons are single-colour shapes: they are drawn in the colour the caller asks for.
//
// A name outside the table, or a theme icon that is not installed, falls back to our own
// "video.fill": a view never shows an empty square.
//
// Main thread only (pixmaps); results are cached per name, size, colour and pixel ratio.
namespace SymbolIcons {

enum class Source { Theme, Resource, Fallback };

// Every name of the table.
QStringList names();

// Where `name`'s picture comes from on this machine.
Source sourceOf(const QString& name);

// The SVG file that is drawn for `name`: an installed theme file or a ":/symbols/..." resource.
QString filePath(const QString& name);

// `name` drawn in `color`, fitted into a square of `pixelSize` logical pixels.
QPixmap pixmap(const QString& name, int pixelSize, const QColor& color, qreal devicePixelRatio = 1.0);

// For buttons and menus: the symbol in `color` at the usual small sizes.
QIcon icon(const QString& name, const QColor& color);

}
