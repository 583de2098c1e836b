#include "CameraEntity.h"

#include <QDBusMetaType>

QDBusArgument& operator<<(QDBusArgument& argument, const CameraEntity& camera)
{
    argument.beginStructure();
    argument << camera.id << camera.name << camera.subtitle;
    argument.endStructure();
    return argument;
}

const QDBusArgument& operator>>(const QDBusArgument& argument, CameraEntity& camera)
{
    argument.beginStructure();
    argument >> camera.id >> camera.name >> camera.subtitle;
    argument.endStructure();
    return argument;
}

void registerCameraEntityTypes()
{
    qDBusRegisterMetaType<CameraEntity>();
    qDBusRegisterMetaType<CameraEntityList>();
}
