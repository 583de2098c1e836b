#pragma once

#include <QJsonObject>
#include <QList>
#include <QStringList>
#include <QTemporaryDir>

#include "support/TestServiceProcess.h"

// ostrel-fake-notifications as a fixture, on the test's session bus (use the SESSION_BUS option).
//
//     FakeNotificationServer notifications;
//     QVERIFY(notifications.start());
//     ... the code under test notifies ...
//     QTRY_COMPARE(notifications.calls(QStringLiteral("Notify")).size(), 1);
//     notifications.invokeAction(id, QStringLiteral("default"));   // the user clicks
class FakeNotificationServer
{
public:
    static QString binaryPath();
    static QStringList defaultCapabilities();

    // Owns org.freedesktop.Notifications; false when the name is taken or there is no bus.
    bool start(const QStringList& capabilities = defaultCapabilities());
    void stop() { m_process.stop(); }

    // Every call so far, oldest first, as logged: {"method": "Notify", "id": 1, "app_name": ...,
    // "replaces_id", "app_icon", "summary", "body", "actions": [...], "hints": {...},
    // "expire_timeout"}; CloseNotification has "id"; byte arrays appear as {"bytes": size}.
    QList<QJsonObject> calls() const;
    QList<QJsonObject> calls(const QString& method) const;
    // Emits ActionInvoked(id, key) from the server, as when the user clicks an action.
    bool invokeAction(uint id, const QString& key) const;
    // Emits NotificationClosed(id, reason); 2 = dismissed by the user.
    bool closeNotification(uint id, uint reason = 2) const;

    QString logPath() const;
    bool isRunning() const { return m_process.isRunning(); }
    QString errorString() const { return m_process.errorString(); }

private:
    QTemporaryDir m_dir;
    TestServiceProcess m_process;
};
