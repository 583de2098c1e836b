#include "FakeNotificationServer.h"

#include <QDBusConnection>
#include <QDBusInterface>
#include <QDBusReply>
#include <QFile>
#include <QJsonDocument>

#include "support/TestHome.h"

namespace {
const QString kService = QStringLiteral("org.freedesktop.Notifications");
const QString kPath = QStringLiteral("/org/freedesktop/Notifications");
const QString kControl = QStringLiteral("app.ostrel.TestNotifications");

bool callControl(const QString& method, const QVariantList& arguments)
{
    QDBusInterface control(kService, kPath, kControl, QDBusConnection::sessionBus());
    const QDBusMessage reply = control.callWithArgumentList(QDBus::Block, method, arguments);
    return reply.type() == QDBusMessage::ReplyMessage;
}
} // namespace

QString FakeNotificationServer::binaryPath()
{
    return TestHome::testBinDir() + QStringLiteral("/ostrel-fake-notifications");
}

QStringList FakeNotificationServer::defaultCapabilities()
{
    return { QStringLiteral("actions"), QStringLiteral("body"), QStringLiteral("body-images"),
        QStringLiteral("body-markup"), QStringLiteral("icon-static") };
}

bool FakeNotificationServer::start(const QStringList& capabilities)
{
    QFile::remove(logPath());
    return m_dir.isValid()
        && m_process.start(binaryPath(),
            { QStringLiteral("--log"), logPath(), QStringLiteral("--capabilities"),
                capabilities.join(QLatin1Char(',')) });
}

QString FakeNotificationServer::logPath() const
{
    return m_dir.filePath(QStringLiteral("notifications.jsonl"));
}

QList<QJsonObject> FakeNotificationServer::calls() const
{
    QList<QJsonObject> result;
    QFile file(logPath());
    if (!file.open(QIODevice::ReadOnly))
        return result;
    const QList<QByteArray> lines = file.readAll().split('\n');
    for (const QByteArray& line : lines) {
        if (!line.isEmpty())
            result.append(QJsonDocument::fromJson(line).object());
    }
    return result;
}

QList<QJsonObject> FakeNotificationServer::calls(const QString& method) const
{
    QList<QJsonObject> result;
    const QList<QJsonObject> all = calls();
    for (const QJsonObject& call : all) {
        if (call.value(QStringLiteral("method")).toString() == method)
            result.append(call);
    }
    return result;
}

bool FakeNotificationServer::invokeAction(uint id, const QString& key) const
{
    return callControl(QStringLiteral("InvokeAction"), { id, key });
}

bool FakeNotificationServer::closeNotification(uint id, uint reason) const
{
    return callControl(QStringLiteral("EmitNotificationClosed"), { id, reason });
}
