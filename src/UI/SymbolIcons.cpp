#include "SymbolIcons.h"

#include <QFile>
#include <QHash>
#include <QIcon>
#include <QImage>
#include <QLoggingCategory>
#include <QPainter>
#include <QSet>
#include <QStandardPaths>
#include <QSvgRenderer>

namespace SymbolIcons {

namespace {

Q_LOGGING_CATEGORY(lcSymbols, "ostrel.ui.symbols")

const QString FallbackName = QStringLiteral("video.fill");

struct Entry
{
    // Path of the symbolic icon inside the Adwaita theme's "scalable" folder, or empty.
    QString themeFile;
    // Our own SVG, used when the theme has no fitting icon.
    QString resource;
};

QString ownSvg(const char* name)
{
    return QStringLiteral(":/symbols/") + QLatin1String(name) + QStringLiteral(".svg");
}

Entry theme(const char* relativePath)
{
    return { QLatin1String(relativePath), {} };
}

Entry own(const char* name)
{
    return { {}, ownSvg(name) };
}

const QHash<QString, Entry>& table()
{
    static const QHash<QString, Entry> entries = {
        // Cameras and places (the camera icon keys and the tile placeholders).
        { QStringLiteral("video"), own("video") },
        { QStringLiteral("video.fill"), own("video.fill") },
        { QStringLiteral("video.slash"), own("video.slash") },
        { QStringLiteral("camera"), own("camera") },
        { QStringLiteral("camera.fill"), own("camera.fill") },
        { QStringLiteral("car"), own("car.fill") },
        { QStringLiteral("car.fill"), own("car.fill") },
        { QStringLiteral("sofa"), own("sofa.fill") },
        { QStringLiteral("sofa.fill"), own("sofa.fill") },
        { QStringLiteral("door"), own("door.left.hand.closed") },
        { QStringLiteral("door.left.hand.closed"), own("door.left.hand.closed") },
        { QStringLiteral("house"), own("house") },
        { QStringLiteral("house.fill"), own("house.fill") },
        // Player, picture-in-picture and PTZ controls.
        { QStringLiteral("lock.fill"), theme("status/changes-prevent-symbolic.svg") },
        { QStringLiteral("mic.fill"), theme("devices/audio-input-microphone-symbolic.svg") },
        { QStringLiteral("mic.slash.fill"), theme("status/microphone-disabled-symbolic.svg") },
        { QStringLiteral("speaker.slash.fill"), theme("status/audio-volume-muted-symbolic.svg") },
        { QStringLiteral("speaker.wave.2.fill"), theme("status/audio-volume-high-symbolic.svg") },
        { QStringLiteral("pin.fill"), theme("actions/view-pin-symbolic.svg") },
        { QStringLiteral("record.circle"), own("record.circle") },
        { QStringLiteral("stop.fill"), theme("actions/media-playback-stop-symbolic.svg") },
        { QStringLiteral("xmark"), theme("ui/window-close-symbolic.svg") },
        { QStringLiteral("chevron.up"), theme("actions/go-up-symbolic.svg") },
        { QStringLiteral("chevron.down"), theme("actions/go-down-symbolic.svg") },
        { QStringLiteral("chevron.left"), theme("actions/go-previous-symbolic.svg") },
        { QStringLiteral("chevron.right"), theme("actions/go-next-symbolic.svg") },
        { QStringLiteral("plus.magnifyingglass"), own("plus.magnifyingglass") },
        { QStringLiteral("minus.magnifyingglass"), own("minus.magnifyingglass") },
        // Panel, alerts, settings tabs and shortcuts.
        { QStringLiteral("figure.walk.motion"), own("figure.walk.motion") },
        { QStringLiteral("gearshape"), theme("emblems/emblem-system-symbolic.svg") },
        { QStringLiteral("moon.zzz"), theme("status/weather-clear-night-symbolic.svg") },
        { QStringLiteral("info.circle"), theme("actions/help-about-symbolic.svg") },
        { QStringLiteral("photo"), theme("mimetypes/image-x-generic-symbolic.svg") },
        { QStringLiteral("photo.on.rectangle"), theme("places/folder-pictures-symbolic.svg") },
        { QStringLiteral("timeline.selection"), own("timeline.selection") },
        { QStringLiteral("rectangle.split.3x3"), theme("actions/view-app-grid-symbolic.svg") },
        { QStringLiteral("trash"), theme("places/user-trash-symbolic.svg") },
    };
    return entries;
}

// The installed theme file, searched in the desktop's data folders (XDG_DATA_DIRS), once per path.
QString locateThemeFile(const QString& relativePath)
{
    static QHash<QString, QString> found;
    const auto it = found.constFind(relativePath);
    if (it != found.cend())
        return it.value();
    const QString path = QStandardPaths::locate(
        QStandardPaths::GenericDataLocation, QStringLiteral("icons/Adwaita/scalable/") + relativePath);
    if (path.isEmpty())
        qCWarning(lcSymbols) << "icon theme file missing, using our own symbol:" << relativePath;
    found.insert(relativePath, path);
    return path;
}

struct Resolved
{
    QString path;
    Source source;
};

Resolved resolve(const QString& name)
{
    const auto it = table().constFind(name);
    if (it != table().cend()) {
        if (!it->themeFile.isEmpty()) {
            const QString path = locateThemeFile(it->themeFile);
            if (!path.isEmpty())
                return { path, Source::Theme };
        } else {
            return { it->resource, Source::Resource };
        }
    }
    return { ownSvg("video.fill"), Source::Fallback };
}

QImage render(const QString& path, int side)
{
    QImage image(side, side, QImage::Format_ARGB32_Premultiplied);
    image.fill(Qt::transparent);
    QSvgRenderer renderer(path);
    if (!renderer.isValid()) {
        QSvgRenderer fallback(ownSvg("video.fill"));
        QPainter painter(&image);
        fallback.render(&painter);
        return image;
    }
    // Keep the drawing's proportions inside the square.
    QSizeF size = renderer.defaultSize();
    if (size.isEmpty())
        size = QSizeF(side, side);
    size.scale(side, side, Qt::KeepAspectRatio);
    const QRectF target((side - size.width()) / 2, (side - size.height()) / 2, size.width(), size.height());
    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    renderer.render(&painter, target);
    return image;
}

}

QStringList names()
{
    QStringList result = table().keys();
    result.sort();
    return result;
}

Source sourceOf(const QString& name)
{
    return resolve(name).source;
}

QString filePath(const QString& name)
{
    return resolve(name).path;
}

QPixmap pixmap(const QString& name, int pixelSize, const QColor& color, qreal devicePixelRatio)
{
    if (pixelSize <= 0)
        return {};
    const int side = qMax(1, qRound(pixelSize * devicePixelRatio));
    const QString key = name + QLatin1Char('|') + QString::number(side) + QLatin1Char('|')
        + QString::number(color.rgba(), 16) + QLatin1Char('|') + QString::number(devicePixelRatio);
    static QHash<QString, QPixmap> cache;
    const auto it = cache.constFind(key);
    if (it != cache.cend())
        return it.value();

    QImage image = render(resolve(name).path, side);
    // Symbolic icons are shapes: keep their coverage, paint them in the wanted colour.
    QPainter painter(&image);
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(image.rect(), color);
    painter.end();

    QPixmap result = QPixmap::fromImage(image);
    result.setDevicePixelRatio(devicePixelRatio);
    if (cache.size() > 512)
        cache.clear();
    cache.insert(key, result);
    return result;
}

QIcon icon(const QString& name, const QColor& color)
{
    QIcon result;
    for (const int size : { 12, 16, 20, 24, 32, 48 })
        result.addPixmap(pixmap(name, size, color));
    return result;
}

}
