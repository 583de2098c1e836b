#pragma once

#include <QDir>
#include <QFile>
#include <QMap>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

// GStreamer with only some of the system's plugins, for a test server that must do without an
// element it needs (a machine without x264, say). The test target defines OSTREL_GST_PLUGINS_DIR,
// the system's plugin folder.
namespace GstPluginSubset {

// The environment variables under which a GStreamer program sees, of the system's plugins, only the
// files named in `plugins` ("libgstcoreelements.so"), linked into `folder`, with a registry of its
// own there (built at its start, from those few files). Empty when a link cannot be made.
inline QMap<QString, QString> variables(const QString& folder, const QStringList& plugins)
{
    const QString linked = folder + QStringLiteral("/plugins");
    if (!QDir().mkpath(linked))
        return {};
    for (const QString& plugin : plugins) {
        if (!QFile::link(QStringLiteral(OSTREL_GST_PLUGINS_DIR "/") + plugin, linked + QLatin1Char('/') + plugin))
            return {};
    }
    // Every way GStreamer is told where plugins are names the one folder: the versioned names
    // win over the plain ones.
    return { { QStringLiteral("GST_PLUGIN_SYSTEM_PATH"), linked },
        { QStringLiteral("GST_PLUGIN_SYSTEM_PATH_1_0"), linked }, { QStringLiteral("GST_PLUGIN_PATH"), linked },
        { QStringLiteral("GST_PLUGIN_PATH_1_0"), linked },
        { QStringLiteral("GST_REGISTRY"), folder + QStringLiteral("/registry.bin") },
        { QStringLiteral("GST_REGISTRY_1_0"), folder + QStringLiteral("/registry.bin") },
        { QStringLiteral("GST_REGISTRY_UPDATE"), QStringLiteral("yes") } };
}

// The test's own environment with those variables.
inline QProcessEnvironment environment(const QMap<QString, QString>& variables)
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    for (auto it = variables.cbegin(); it != variables.cend(); ++it)
        environment.insert(it.key(), it.value());
    return environment;
}

}
