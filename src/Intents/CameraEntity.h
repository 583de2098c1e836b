#pragma once

#include <QDBusArgument>
#include <QList>
#include <QMetaType>
#include <QString>

// A camera as other programs see it: its id, its name and a subtitle (the location, or the id when
// the location is empty). On the session bus a structure (sss).
struct CameraEntity
{
    QString id;
    QString name;
    QString subtitle;

    friend bool operator==(const CameraEntity&, const CameraEntity&) = default;
};
using CameraEntityList = QList<CameraEntity>;

QDBusArgument& operator<<(QDBusArgument& argument, const CameraEntity& camera);
const QDBusArgument& operator>>(const QDBusArgument& argument, CameraEntity& camera);

Q_DECLARE_METATYPE(CameraEntity)

// Registers the types with Qt's D-Bus marshalling; call before the first use (idempotent).
void registerCameraEntityTypes();
