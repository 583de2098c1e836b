#include "EventBus.h"

EventBus::EventBus(QObject *parent)
    : QObject(parent)
{
}

void EventBus::post(const QString &name, const QVariantMap &userInfo)
{
    emit posted(name, userInfo);
}
