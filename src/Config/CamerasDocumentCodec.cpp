#include "CamerasDocumentCodec.h"

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include <nlohmann/json.hpp>

namespace CamerasDocumentCodec {

namespace {

using Json = nlohmann::json;

// A decoding failure: where in the document, and what was wrong there.
struct DecodeFailure
{
    QString where;
    QString what;
};

QString keyPath(const QString &parent, const char *key)
{
    return parent.isEmpty() ? QString::fromLatin1(key) : parent + QLatin1Char('.') + QLatin1String(key);
}

QString indexPath(const QString &parent, size_t index)
{
    return parent + QLatin1Char('[') + QString::number(index) + QLatin1Char(']');
}

[[noreturn]] void fail(const QString &where, const QString &what)
{
    throw DecodeFailure{where, what};
}

[[noreturn]] void wrongType(const QString &where)
{
    fail(where, QStringLiteral("tipo de valor incorreto"));
}

// The value under `key`, or null when it is missing.
const Json *member(const Json &object, const char *key)
{
    const auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return nullptr;
    return &*it;
}

const Json &required(const Json &object, const char *key, const QString &where)
{
    const Json *value = member(object, key);
    if (!value)
        fail(where, QStringLiteral("campo obrigatório ausente"));
    return *value;
}

QString toText(const Json &value, const QString &where)
{
    if (!value.is_string())
        wrongType(where);
    return QString::fromStdString(value.get_ref<const std::string &>());
}

bool toBool(const Json &value, const QString &where)
{
    if (!value.is_boolean())
        wrongType(where);
    return value.get<bool>();
}

// Integers, and numbers written with a zero fraction ("3000.0"); nothing that would lose
// digits on the way to a signed 64-bit integer.
qint64 toInteger(const Json &value, const QString &where)
{
    if (value.is_number_integer() && !value.is_number_unsigned())
        return value.get<std::int64_t>();
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        if (number > std::uint64_t(std::numeric_limits<qint64>::max()))
            wrongType(where);
        return qint64(number);
    }
    if (value.is_number_float()) {
        const double number = value.get<double>();
        if (std::isfinite(number) && std::trunc(number) == number && number >= -9223372036854775808.0
            && number < 9223372036854775808.0)
            return qint64(number);
    }
    wrongType(where);
}

const Json &toArray(const Json &value, const QString &where)
{
    if (!value.is_array())
        wrongType(where);
    return value;
}

const Json &toObject(const Json &value, const QString &where)
{
    if (!value.is_object())
        wrongType(where);
    return value;
}

QString requiredText(const Json &object, const char *key, const QString &parent)
{
    const QString where = keyPath(parent, key);
    return toText(required(object, key, where), where);
}

bool requiredBool(const Json &object, const char *key, const QString &parent)
{
    const QString where = keyPath(parent, key);
    return toBool(required(object, key, where), where);
}

qint64 requiredInteger(const Json &object, const char *key, const QString &parent)
{
    const QString where = keyPath(parent, key);
    return toInteger(required(object, key, where), where);
}

std::optional<QString> optionalText(const Json &object, const char *key, const QString &parent)
{
    const Json *value = member(object, key);
    if (!value)
        return std::nullopt;
    return toText(*value, keyPath(parent, key));
}

PrivacySchedule decodeSchedule(const Json &value, const QString &where)
{
    const Json &object = toObject(value, where);
    PrivacySchedule schedule;
    schedule.id = requiredText(object, "id", where);
    schedule.name = requiredText(object, "name", where);
    schedule.enabled = requiredBool(object, "enabled", where);
    const QString weekdaysPath = keyPath(where, "weekdays");
    const Json &weekdays = toArray(required(object, "weekdays", weekdaysPath), weekdaysPath);
    for (size_t i = 0; i < weekdays.size(); ++i)
        schedule.weekdays << toInteger(weekdays[i], indexPath(weekdaysPath, i));
    schedule.startMinute = requiredInteger(object, "startMinute", where);
    schedule.endMinute = requiredInteger(object, "endMinute", where);
    schedule.muteAlerts = requiredBool(object, "muteAlerts", where);
    schedule.disableCameras = requiredBool(object, "disableCameras", where);
    const QString idsPath = keyPath(where, "cameraIds");
    const Json &ids = toArray(required(object, "cameraIds", idsPath), idsPath);
    for (size_t i = 0; i < ids.size(); ++i)
        schedule.cameraIds << toText(ids[i], indexPath(idsPath, i));
    return schedule;
}

CameraSettings decodeSettings(const Json &value)
{
    const QString where = QStringLiteral("settings");
    const Json &object = toObject(value, where);
    CameraSettings settings = CameraSettings::defaults();
    if (const Json *refresh = member(object, "refreshSnapshotMs"))
        settings.refreshSnapshotMs = toInteger(*refresh, keyPath(where, "refreshSnapshotMs"));
    if (const Json *motion = member(object, "motionEnabled"))
        settings.motionEnabled = toBool(*motion, keyPath(where, "motionEnabled"));
    if (const Json *sensitivity = member(object, "motionSensitivity")) {
        const QString path = keyPath(where, "motionSensitivity");
        const auto parsed = MotionSensitivities::fromText(toText(*sensitivity, path));
        if (!parsed)
            fail(path, QStringLiteral("valor desconhecido"));
        settings.motionSensitivity = *parsed;
    }
    if (const Json *schedules = member(object, "privacySchedules")) {
        const QString path = keyPath(where, "privacySchedules");
        const Json &list = toArray(*schedules, path);
        for (size_t i = 0; i < list.size(); ++i)
            settings.privacySchedules << decodeSchedule(list[i], indexPath(path, i));
    }
    return settings;
}

CameraConfig decodeCamera(const Json &value, const QString &where)
{
    const Json &object = toObject(value, where);
    CameraConfig camera;
    camera.id = requiredText(object, "id", where);
    camera.name = requiredText(object, "name", where);
    camera.location = requiredText(object, "location", where);
    camera.icon = requiredText(object, "icon", where);
    camera.enabled = requiredBool(object, "enabled", where);
    camera.rtspURL = requiredText(object, "rtspURL", where);
    camera.username = optionalText(object, "username", where);
    camera.onvifDeviceURL = optionalText(object, "onvifDeviceURL", where);
    if (const Json *ptz = member(object, "supportsPTZ"))
        camera.supportsPTZ = toBool(*ptz, keyPath(where, "supportsPTZ"));
    return camera;
}

std::string utf8(const QString &text)
{
    return text.toStdString();
}

Json encodeSchedule(const PrivacySchedule &schedule)
{
    Json weekdays = Json::array();
    for (const qint64 day : schedule.weekdays)
        weekdays.push_back(std::int64_t(day));
    Json ids = Json::array();
    for (const QString &id : schedule.cameraIds)
        ids.push_back(utf8(id));
    return Json{{"cameraIds", ids},
                {"disableCameras", schedule.disableCameras},
                {"enabled", schedule.enabled},
                {"endMinute", std::int64_t(schedule.endMinute)},
                {"id", utf8(schedule.id)},
                {"muteAlerts", schedule.muteAlerts},
                {"name", utf8(schedule.name)},
                {"startMinute", std::int64_t(schedule.startMinute)},
                {"weekdays", weekdays}};
}

Json encodeCamera(const CameraConfig &camera)
{
    Json object{{"enabled", camera.enabled},
                {"icon", utf8(camera.icon)},
                {"id", utf8(camera.id)},
                {"location", utf8(camera.location)},
                {"name", utf8(camera.name)},
                {"rtspURL", utf8(camera.rtspURL)},
                {"supportsPTZ", camera.supportsPTZ}};
    if (camera.username)
        object["username"] = utf8(*camera.username);
    if (camera.onvifDeviceURL)
        object["onvifDeviceURL"] = utf8(*camera.onvifDeviceURL);
    return object;
}

}

Result<CamerasDocument> decode(const QByteArray &json)
{
    const QString prefix = QStringLiteral("O arquivo cameras.json não está no formato esperado: ");
    Json root;
    try {
        root = Json::parse(json.cbegin(), json.cend());
    } catch (const Json::parse_error &error) {
        return Error(prefix + QStringLiteral("JSON inválido (byte %1).").arg(qulonglong(error.byte)));
    }

    try {
        const Json &object = toObject(root, QStringLiteral("(documento)"));
        CamerasDocument document;
        document.settings = decodeSettings(required(object, "settings", QStringLiteral("settings")));
        const QString camerasPath = QStringLiteral("cameras");
        const Json &cameras = toArray(required(object, "cameras", camerasPath), camerasPath);
        for (size_t i = 0; i < cameras.size(); ++i)
            document.cameras << decodeCamera(cameras[i], indexPath(camerasPath, i));
        return document;
    } catch (const DecodeFailure &failure) {
        return Error(prefix + QStringLiteral("%1 (%2).").arg(failure.where, failure.what));
    }
}

QByteArray encode(const CamerasDocument &document)
{
    Json schedules = Json::array();
    for (const PrivacySchedule &schedule : document.settings.privacySchedules)
        schedules.push_back(encodeSchedule(schedule));
    Json cameras = Json::array();
    for (const CameraConfig &camera : document.cameras)
        cameras.push_back(encodeCamera(camera));

    const Json root{
        {"cameras", cameras},
        {"settings",
         Json{{"motionEnabled", document.settings.motionEnabled},
              {"motionSensitivity", utf8(MotionSensitivities::text(document.settings.motionSensitivity))},
              {"privacySchedules", schedules},
              {"refreshSnapshotMs", std::int64_t(document.settings.refreshSnapshotMs)}}},
    };
    // nlohmann's default object keeps its keys sorted, so the output is stable.
    const std::string text = root.dump(2, ' ', false, Json::error_handler_t::replace);
    return QByteArray::fromStdString(text) + '\n';
}

}
