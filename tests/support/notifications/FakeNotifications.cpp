/*
 * Answers desktop notification calls on D-Bus and keeps a log of them that a test can read. Each
 * slot of the notification adaptor passes its call to the FakeNotifications object, which appends
 * it as JSON; Notify also gets its id there. Hints are turned into JSON by toJson and
 * argumentToJson, which call each other for nested values. The control adaptor works the other
 * way: it makes the notification adaptor emit signals, and writes nothing to the log.
 */
#include "FakeNotifications.h"

#include <QDBusArgument>
#include <QDBusObjectPath>
#include <QDBusSignature>
#include <QDBusVariant>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>

namespace {

// Declared ahead because argumentToJson needs it for basic values and variants, while toJson needs
// argumentToJson for containers.
QJsonValue toJson(const QVariant& value);

// Byte arrays (image pixels) are logged by size only; a line per call must stay readable.
QJsonValue bytesToJson(const QByteArray& bytes)
{
    return QJsonObject { { QStringLiteral("bytes"), bytes.size() } };
}

// Reading moves the argument's cursor forward even though it is const, so each value can be read
// once and strictly in order.
QJsonValue argumentToJson(const QDBusArgument& argument)
{
    switch (argument.currentType()) {
    case QDBusArgument::BasicType:
    case QDBusArgument::VariantType:
        return toJson(argument.asVariant());
    case QDBusArgument::ArrayType: {
        // Tested before beginArray(): the generic loop below would otherwise log pixel data as one
        // number per byte.
        if (argument.currentSignature() == QLatin1String("ay")) {
            QByteArray bytes;
            argument >> bytes;
            return bytesToJson(bytes);
        }
        QJsonArray array;
        argument.beginArray();
        while (!argument.atEnd())
            array.append(argumentToJson(argument));
        argument.endArray();
        return array;
    }
    case QDBusArgument::StructureType: {
        QJsonArray fields;
        argument.beginStructure();
        while (!argument.atEnd())
            fields.append(argumentToJson(argument));
        argument.endStructure();
        return fields;
    }
    case QDBusArgument::MapType: {
        QJsonObject map;
        argument.beginMap();
        while (!argument.atEnd()) {
            // Key and value must be read in this order between beginMapEntry() and endMapEntry().
            // JSON keys are strings, so a numeric key 5 becomes "5".
            argument.beginMapEntry();
            const QJsonValue key = argumentToJson(argument);
            const QJsonValue value = argumentToJson(argument);
            argument.endMapEntry();
            map.insert(key.isString() ? key.toString() : QString::number(key.toDouble()), value);
        }
        argument.endMap();
        return map;
    }
    default:
        return QJsonValue();
    }
}

QJsonValue toJson(const QVariant& value)
{
    const int type = value.userType();
    // Structures and other types QtDBus has no ready conversion for arrive still packed in a
    // QDBusArgument. The D-Bus wrapper types come first here because they have to be unwrapped
    // before the plain conversion at the end.
    if (type == qMetaTypeId<QDBusArgument>())
        return argumentToJson(value.value<QDBusArgument>());
    if (type == qMetaTypeId<QDBusVariant>())
        return toJson(value.value<QDBusVariant>().variant());
    if (type == qMetaTypeId<QDBusObjectPath>())
        return value.value<QDBusObjectPath>().path();
    if (type == qMetaTypeId<QDBusSignature>())
        return value.value<QDBusSignature>().signature();
    if (type == QMetaType::QByteArray)
        return bytesToJson(value.toByteArray());
    if (type == QMetaType::QVariantMap) {
        QJsonObject object;
        const QVariantMap map = value.toMap();
        for (auto it = map.cbegin(); it != map.cend(); ++it)
            object.insert(it.key(), toJson(it.value()));
        return object;
    }
    if (type == QMetaType::QVariantList) {
        QJsonArray array;
        const QVariantList list = value.toList();
        for (const QVariant& item : list)
            array.append(toJson(item));
        return array;
    }
    // Converted by hand so that a byte is logged as a number: an urgency hint of 1 gives 1.
    if (type == QMetaType::UChar)
        return int(value.value<uchar>());
    return QJsonValue::fromVariant(value);
}

} // namespace

FakeNotifications::FakeNotifications(QString logPath, QStringList capabilities, QObject* parent)
    : QObject(parent)
    , m_logPath(std::move(logPath))
    , m_capabilities(std::move(capabilities))
{ }

// An unknown or closed replacesId gets a fresh id: with m_lastId at 2, replacing 7 when it is not
// open returns 3. The logged object keeps the caller's replaces_id next to the id given here, so a
// test can compare them.
uint FakeNotifications::notify(const QJsonObject& call, uint replacesId)
{
    // A notification that replaces an open one keeps its id.
    const uint id = replacesId != 0 && m_open.contains(replacesId) ? replacesId : ++m_lastId;
    m_open.insert(id);
    QJsonObject logged = call;
    // QJsonValue has no unsigned constructor; qint64 holds the whole uint range.
    logged.insert(QStringLiteral("id"), qint64(id));
    record(logged);
    return id;
}

void FakeNotifications::record(const QJsonObject& call) const
{
    if (m_logPath.isEmpty())
        return;
    // Opened and closed again for each call, so the line is in the file by the time the function
    // returns. Compact output has no line breaks, which keeps one object to a line. If the file
    // cannot be opened, the call is still answered but not logged.
    QFile log(m_logPath);
    if (log.open(QIODevice::WriteOnly | QIODevice::Append))
        log.write(QJsonDocument(call).toJson(QJsonDocument::Compact) + '\n');
}

NotificationsAdaptor::NotificationsAdaptor(FakeNotifications* parent)
    : QDBusAbstractAdaptor(parent)
    , m_server(parent)
{ }

uint NotificationsAdaptor::Notify(const QString& app_name, uint replaces_id, const QString& app_icon,
    const QString& summary, const QString& body, const QStringList& actions, const QVariantMap& hints,
    int expire_timeout)
{
    return m_server->notify(
        QJsonObject { { QStringLiteral("method"), QStringLiteral("Notify") }, { QStringLiteral("app_name"), app_name },
            { QStringLiteral("replaces_id"), qint64(replaces_id) }, { QStringLiteral("app_icon"), app_icon },
            { QStringLiteral("summary"), summary }, { QStringLiteral("body"), body },
            { QStringLiteral("actions"), QJsonArray::fromStringList(actions) },
            { QStringLiteral("hints"), toJson(hints) }, { QStringLiteral("expire_timeout"), expire_timeout } },
        replaces_id);
}

void NotificationsAdaptor::CloseNotification(uint id)
{
    // Logged before the check below, so a close of an unknown id shows up in the log although no
    // signal follows.
    m_server->record(QJsonObject {
        { QStringLiteral("method"), QStringLiteral("CloseNotification") }, { QStringLiteral("id"), qint64(id) } });
    if (!m_server->isOpen(id))
        return;
    // Forgotten before the signal goes out; a second close of the same id then emits nothing.
    m_server->forget(id);
    // Reason 3: closed by a call to CloseNotification.
    Q_EMIT NotificationClosed(id, 3);
}

QStringList NotificationsAdaptor::GetCapabilities()
{
    m_server->record(QJsonObject { { QStringLiteral("method"), QStringLiteral("GetCapabilities") } });
    return m_server->capabilities();
}

// QtDBus sends the return value first and then the reference parameters, which gives the reply
// order name, vendor, version, spec_version.
QString NotificationsAdaptor::GetServerInformation(QString& vendor, QString& version, QString& spec_version)
{
    m_server->record(QJsonObject { { QStringLiteral("method"), QStringLiteral("GetServerInformation") } });
    vendor = QStringLiteral("Ostrel tests");
    version = QStringLiteral("1.0");
    spec_version = QStringLiteral("1.2");
    return QStringLiteral("ostrel-fake-notifications");
}

TestControlAdaptor::TestControlAdaptor(FakeNotifications* parent, NotificationsAdaptor* notifications)
    : QDBusAbstractAdaptor(parent)
    , m_notifications(notifications)
{ }

void TestControlAdaptor::InvokeAction(uint id, const QString& key)
{
    // Emitted on the other adaptor so that it leaves under org.freedesktop.Notifications. Neither
    // the id nor the key is checked, and the notification stays open.
    Q_EMIT m_notifications->ActionInvoked(id, key);
}

void TestControlAdaptor::EmitNotificationClosed(uint id, uint reason)
{
    // The cast holds because the constructor accepts only a FakeNotifications as parent.
    auto* server = static_cast<FakeNotifications*>(parent());
    // After this, a Notify that replaces the id gets a new number. Unlike CloseNotification, the
    // signal is sent even for an id that was not open, with the reason the test chose.
    server->forget(id);
    Q_EMIT m_notifications->NotificationClosed(id, reason);
}
