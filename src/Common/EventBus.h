#pragma once

#include <QObject>
#include <QString>
#include <QVariantMap>

// Names of the in-process notifications carried by the event bus.
namespace EventNames {
inline const QString TransientNotchAlert = QStringLiteral("ostrelTransientNotchAlert");
inline const QString OpenCamera = QStringLiteral("ostrelOpenCamera");
inline const QString RecordingPreferenceDidChange = QStringLiteral("ostrelRecordingPreferenceDidChange");
inline const QString PrivacyPolicyDidChange = QStringLiteral("ostrelPrivacyPolicyDidChange");
inline const QString MenuBarPreferenceDidChange = QStringLiteral("ostrel.menuBarPreferenceDidChange");
inline const QString NotchModulesDidChange = QStringLiteral("ostrelNotchModulesDidChange");
}

// The application-wide notification centre: one instance, handed to whoever posts or listens.
class EventBus final : public QObject
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(EventBus)

public:
    explicit EventBus(QObject *parent = nullptr);

    void post(const QString &name, const QVariantMap &userInfo = {});

signals:
    void posted(const QString &name, const QVariantMap &userInfo);
};
