#include "XdgAutostartLoginItem.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QSettings>

namespace {

QString configHome()
{
    const QString fromEnvironment = qEnvironmentVariable("XDG_CONFIG_HOME");
    // The base directory specification ignores relative paths.
    if (!fromEnvironment.isEmpty() && QDir::isAbsolutePath(fromEnvironment))
        return fromEnvironment;
    return QDir::homePath() + QStringLiteral("/.config");
}

bool isTrue(const QString& value)
{
    return value.trimmed().compare(QStringLiteral("true"), Qt::CaseInsensitive) == 0;
}

bool isFalse(const QString& value)
{
    return value.trimmed().compare(QStringLiteral("false"), Qt::CaseInsensitive) == 0;
}

// The value of `key` in the [Desktop Entry] group, read as plain lines: QSettings would take the
// entry's own escapes and list separators for its own.
QString entryValue(const QByteArray& contents, const QByteArray& key)
{
    bool inEntry = false;
    const QList<QByteArray> lines = contents.split('\n');
    for (const QByteArray& raw : lines) {
        const QByteArray line = raw.trimmed();
        if (line.startsWith('[')) {
            inEntry = line == "[Desktop Entry]";
            continue;
        }
        if (!inEntry)
            continue;
        const qsizetype equals = line.indexOf('=');
        if (equals > 0 && line.left(equals).trimmed() == key)
            return QString::fromUtf8(line.mid(equals + 1)).trimmed();
    }
    return {};
}

}

XdgAutostartLoginItem::XdgAutostartLoginItem(QString executable)
    : m_executable(std::move(executable))
{
    if (m_executable.isEmpty())
        m_executable = QCoreApplication::applicationFilePath();
}

QString XdgAutostartLoginItem::autostartFolder()
{
    return configHome() + QStringLiteral("/autostart");
}

LoginItemService::Status XdgAutostartLoginItem::status() const
{
    QFile file(filePath());
    if (!file.open(QIODevice::ReadOnly))
        return Status::NotRegistered;
    const QByteArray contents = file.read(64 * 1024);
    if (isTrue(entryValue(contents, "Hidden")) || isFalse(entryValue(contents, "X-GNOME-Autostart-enabled")))
        return Status::NotRegistered;
    return Status::Enabled;
}

QString XdgAutostartLoginItem::execValue(const QString& program)
{
    // Inside double quotes, '"', '`', '$' and '\' take a backslash; then, as in every string
    // value, each backslash is written twice. '%' starts a field code and is doubled.
    QString quoted;
    for (const QChar c : program) {
        if (c == u'"' || c == u'`' || c == u'$' || c == u'\\')
            quoted += u'\\';
        quoted += c;
    }
    quoted.replace(QStringLiteral("\\"), QStringLiteral("\\\\"));
    quoted.replace(QStringLiteral("%"), QStringLiteral("%%"));
    return u'"' + quoted + u'"';
}

Result<void> XdgAutostartLoginItem::registerItem()
{
    if (m_executable.contains(u'\n') || m_executable.contains(u'\r'))
        return Error(WriteFailedText.arg(QStringLiteral("caminho do programa inválido")));
    if (!QDir().mkpath(autostartFolder()))
        return Error(WriteFailedText.arg(autostartFolder()));

    QSaveFile file(filePath());
    if (!file.open(QIODevice::WriteOnly))
        return Error(WriteFailedText.arg(file.errorString()));
    const QString entry = QStringLiteral("[Desktop Entry]\n"
                                         "Type=Application\n"
                                         "Name=Ostrel\n"
                                         "Comment=Câmeras no topo da tela\n"
                                         "Exec=%1\n"
                                         "Icon=ostrel\n"
                                         "Terminal=false\n"
                                         "X-GNOME-Autostart-enabled=true\n")
                              .arg(execValue(m_executable));
    file.write(entry.toUtf8());
    if (!file.commit())
        return Error(WriteFailedText.arg(file.errorString()));
    return {};
}

Result<void> XdgAutostartLoginItem::unregisterItem()
{
    QFile file(filePath());
    if (!file.exists())
        return {};
    if (!file.remove())
        return Error(RemoveFailedText.arg(file.errorString()));
    return {};
}
