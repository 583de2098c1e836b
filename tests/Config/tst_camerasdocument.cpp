#include <linux/capability.h>
#include <cerrno>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <utility>

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTest>

#include "Config/CameraConfigStore.h"
#include "Config/CamerasDocumentCodec.h"
#include "Config/RTSPCredentialStore.h"
#include "Platform/FakeSecretStore.h"
#include "support/FileSizeLimit.h"
#include "support/TestHome.h"

namespace {

CamerasDocument sampleDocument()
{
    CamerasDocument document;
    document.settings.refreshSnapshotMs = 5000;
    document.settings.motionEnabled = false;
    document.settings.motionSensitivity = MotionSensitivity::High;
    PrivacySchedule night;
    night.id = QStringLiteral("night");
    night.name = QStringLiteral("Noite \"calma\" ç");
    night.enabled = true;
    night.weekdays = {6, 7, 1};
    night.startMinute = 1320;
    night.endMinute = 360;
    night.muteAlerts = true;
    night.disableCameras = false;
    night.cameraIds = {QStringLiteral("garage")};
    document.settings.privacySchedules << night;

    CameraConfig garage;
    garage.id = QStringLiteral("garage");
    garage.name = QStringLiteral("Garagem");
    garage.location = QStringLiteral("Fundos / lado");
    garage.icon = QStringLiteral("car");
    garage.enabled = true;
    garage.rtspURL = QStringLiteral("rtsp://192.168.1.20:554/stream1");
    garage.username = QStringLiteral("admin");
    garage.onvifDeviceURL = QStringLiteral("http://192.168.1.20/onvif/device_service");
    garage.supportsPTZ = true;
    CameraConfig sofa;
    sofa.id = QStringLiteral("sala");
    sofa.name = QStringLiteral("Sala");
    sofa.location = QString();
    sofa.icon = QStringLiteral("sofa");
    sofa.enabled = false;
    sofa.rtspURL = QStringLiteral("rtsp://cam.local/live");
    document.cameras << garage << sofa;
    return document;
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

bool writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(bytes) == bytes.size();
}

// What lstat says of the entry itself (a link is a link), or 0 when there is none.
mode_t entryType(const QString &path)
{
    struct stat info = {};
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 ? (info.st_mode & S_IFMT) : mode_t(0);
}

QByteArray linkTarget(const QString &path)
{
    char target[4096];
    const ssize_t length = ::readlink(QFile::encodeName(path).constData(), target, sizeof target);
    return length < 0 ? QByteArray() : QByteArray(target, int(length));
}

// Bytes that differ along the file, so a copy that lost or moved any part of them shows.
QByteArray patternBytes(qint64 size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    char *data = bytes.data();
    for (qint64 i = 0; i < size; ++i)
        data[i] = char((i * 131 + i / 4096) & 0xff);
    return bytes;
}

// For as long as it lives, this thread reads files as their permissions say, also as root: the
// capabilities that override them leave its effective set (the permitted set keeps them, so
// they come back at the end).
class NoPermissionOverride
{
public:
    NoPermissionOverride()
    {
        if (::geteuid() != 0 || ::syscall(SYS_capget, &m_header, m_saved) != 0)
            return;
        __user_cap_data_struct reduced[2] = {m_saved[0], m_saved[1]};
        reduced[0].effective &= ~((1u << CAP_DAC_OVERRIDE) | (1u << CAP_DAC_READ_SEARCH));
        m_active = ::syscall(SYS_capset, &m_header, reduced) == 0;
    }
    ~NoPermissionOverride() { lift(); }
    NoPermissionOverride(const NoPermissionOverride &) = delete;
    NoPermissionOverride &operator=(const NoPermissionOverride &) = delete;

    // True when a file without read permission cannot be read by this thread now.
    bool holds() const { return ::geteuid() != 0 || m_active; }
    void lift()
    {
        if (std::exchange(m_active, false))
            (void)::syscall(SYS_capset, &m_header, m_saved);
    }

private:
    __user_cap_header_struct m_header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct m_saved[2] = {};
    bool m_active = false;
};

const QByteArray UnreadableContent = R"({"settings":{},"cameras":[]})";

// Puts at `path` what a row names: a FIFO, a link to a character device, a folder, a file larger
// than the cap (holding patternBytes), a link to a file in a folder that is not there (a synced
// folder not mounted), a link that leads back to itself, or a good document nobody may read.
bool makeRefusedEntry(const QString &kind, const QString &path)
{
    const QByteArray native = QFile::encodeName(path);
    if (kind == QStringLiteral("fifo"))
        return ::mkfifo(native.constData(), 0644) == 0;
    if (kind == QStringLiteral("device"))
        return ::symlink("/dev/zero", native.constData()) == 0;
    if (kind == QStringLiteral("folder"))
        return QDir().mkpath(path);
    if (kind == QStringLiteral("dangling"))
        return ::symlink("/nonexistent-sync/Ostrel/cameras.json", native.constData()) == 0;
    if (kind == QStringLiteral("loop"))
        return ::symlink("cameras.json", native.constData()) == 0;
    if (kind == QStringLiteral("unreadable"))
        return writeFile(path, UnreadableContent) && ::chmod(native.constData(), 0) == 0;
    return writeFile(path, patternBytes(CameraConfigStore::MaxFileBytes + 1024 * 1024));
}

// A cameras.json the load refuses (a FIFO) in a new home; `fingerprint` is what the load refused.
bool refusedFifo(const TestHome &home, QByteArray *fingerprint)
{
    return QDir().mkpath(home.applicationSupport())
        && makeRefusedEntry(QStringLiteral("fifo"), CameraConfigStore::filePath())
        && !CameraConfigStore::load(fingerprint).ok();
}

const char *const cameraJson = R"({"id":"c1","name":"N","location":"L","icon":"door","enabled":true,"rtspURL":"rtsp://h/x")";

}

class TestCamerasDocument final : public QObject
{
    Q_OBJECT

private slots:
    void decode_data();
    void decode();
    void decodeFailures_data();
    void decodeFailures();
    void encodeExactBytes();
    void encodeLeavesOutAbsentOptionals();
    void unknownKeysAreDropped();
    void roundTripIsStable();
    void equalityAndHash();
    void loadMissingFileGivesEmptyDocument();
    void saveThenLoad();
    void unreadableFileIsKeptAside();
    void unreadableFileIsCopiedOncePerContent();
    void failedSaveKeepsTheFormerFile();
    void migrateCredentials();
    void repeatedAndInvalidIdsKeepTheirPasswords();
    void loadMakesTheFilePrivate();
    void noRegularFileIsRefusedAndLeftAlone_data();
    void noRegularFileIsRefusedAndLeftAlone();
    void refusedFileIsMovedAsideAsItIs_data();
    void refusedFileIsMovedAsideAsItIs();
    void onlyWhatWasRefusedIsMovedAside();
    void putBackNeverReplacesAFileSavedMeanwhile();
};

void TestCamerasDocument::decode_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<CamerasDocument>("expected");

    QTest::newRow("empty settings and cameras") << QByteArray(R"({"settings":{},"cameras":[]})") << CamerasDocument::empty();
    QTest::newRow("null settings keys take defaults")
        << QByteArray(R"({"settings":{"refreshSnapshotMs":null,"motionEnabled":null,"motionSensitivity":null,)"
                      R"("privacySchedules":null},"cameras":[]})")
        << CamerasDocument::empty();

    CamerasDocument refresh;
    refresh.settings.refreshSnapshotMs = 3000;
    QTest::newRow("only refresh") << QByteArray(R"({"settings":{"refreshSnapshotMs":3000},"cameras":[]})") << refresh;
    QTest::newRow("integral number with zero fraction")
        << QByteArray(R"({"settings":{"refreshSnapshotMs":3000.0},"cameras":[]})") << refresh;

    CamerasDocument big;
    big.settings.refreshSnapshotMs = 9007199254740993LL;
    QTest::newRow("64-bit integer kept exactly")
        << QByteArray(R"({"settings":{"refreshSnapshotMs":9007199254740993},"cameras":[]})") << big;
    CamerasDocument negative;
    negative.settings.refreshSnapshotMs = -5;
    QTest::newRow("negative refresh kept") << QByteArray(R"({"settings":{"refreshSnapshotMs":-5},"cameras":[]})")
                                           << negative;

    CamerasDocument camera;
    CameraConfig c1;
    c1.id = QStringLiteral("c1");
    c1.name = QStringLiteral("N");
    c1.location = QStringLiteral("L");
    c1.icon = QStringLiteral("door");
    c1.enabled = true;
    c1.rtspURL = QStringLiteral("rtsp://h/x");
    camera.cameras << c1;
    QTest::newRow("camera without optionals")
        << (QByteArray(R"({"settings":{},"cameras":[)") + cameraJson + "}]}") << camera;
    QTest::newRow("camera with null optionals")
        << (QByteArray(R"({"settings":{},"cameras":[)") + cameraJson
            + R"(,"username":null,"onvifDeviceURL":null,"supportsPTZ":null}]})")
        << camera;

    CamerasDocument withOptionals = camera;
    withOptionals.cameras[0].username = QString();
    withOptionals.cameras[0].onvifDeviceURL = QStringLiteral("http://h/onvif");
    withOptionals.cameras[0].supportsPTZ = true;
    QTest::newRow("camera with optionals")
        << (QByteArray(R"({"settings":{},"cameras":[)") + cameraJson
            + R"(,"username":"","onvifDeviceURL":"http://h/onvif","supportsPTZ":true}]})")
        << withOptionals;

    CamerasDocument schedule;
    PrivacySchedule s;
    s.id = QStringLiteral("s");
    s.name = QStringLiteral("Madrugada");
    s.enabled = false;
    s.weekdays = {0, 8, 2};
    s.startMinute = -30;
    s.endMinute = 2000;
    s.muteAlerts = true;
    s.disableCameras = true;
    schedule.settings.privacySchedules << s;
    schedule.settings.motionSensitivity = MotionSensitivity::Low;
    QTest::newRow("schedule values kept as given")
        << QByteArray(R"({"settings":{"motionSensitivity":"low","privacySchedules":[{"id":"s","name":"Madrugada",)"
                      R"("enabled":false,"weekdays":[0,8,2],"startMinute":-30,"endMinute":2000,"muteAlerts":true,)"
                      R"("disableCameras":true,"cameraIds":[]}]},"cameras":[]})")
        << schedule;
}

void TestCamerasDocument::decode()
{
    QFETCH(QByteArray, json);
    QFETCH(CamerasDocument, expected);
    const auto decoded = CamerasDocumentCodec::decode(json);
    QVERIFY2(decoded.ok(), qPrintable(decoded.errorText()));
    QCOMPARE(decoded.value(), expected);
}

void TestCamerasDocument::decodeFailures_data()
{
    QTest::addColumn<QByteArray>("json");
    QTest::addColumn<QString>("where");

    const QByteArray camerasPrefix = R"({"settings":{},"cameras":[)";
    const QByteArray schedulePrefix = R"({"cameras":[],"settings":{"privacySchedules":[)";
    const QByteArray fullSchedule = R"({"id":"s","name":"n","enabled":true,"weekdays":[1],"startMinute":0,)"
                                    R"("endMinute":60,"muteAlerts":false,"disableCameras":true)";

    QTest::newRow("not JSON") << QByteArray("{settings:") << QStringLiteral("JSON inválido");
    QTest::newRow("empty file") << QByteArray() << QStringLiteral("JSON inválido");
    QTest::newRow("not an object") << QByteArray("[]") << QStringLiteral("(documento)");
    QTest::newRow("no settings") << QByteArray(R"({"cameras":[]})") << QStringLiteral("settings");
    QTest::newRow("null settings") << QByteArray(R"({"settings":null,"cameras":[]})") << QStringLiteral("settings");
    QTest::newRow("no cameras") << QByteArray(R"({"settings":{}})") << QStringLiteral("cameras");
    QTest::newRow("upper-case sensitivity")
        << QByteArray(R"({"settings":{"motionSensitivity":"Medium"},"cameras":[]})")
        << QStringLiteral("settings.motionSensitivity");
    QTest::newRow("unknown sensitivity") << QByteArray(R"({"settings":{"motionSensitivity":"max"},"cameras":[]})")
                                         << QStringLiteral("settings.motionSensitivity");
    QTest::newRow("number as text") << QByteArray(R"({"settings":{"refreshSnapshotMs":"3000"},"cameras":[]})")
                                    << QStringLiteral("settings.refreshSnapshotMs");
    QTest::newRow("fraction") << QByteArray(R"({"settings":{"refreshSnapshotMs":3000.5},"cameras":[]})")
                              << QStringLiteral("settings.refreshSnapshotMs");
    QTest::newRow("beyond 64 bits") << QByteArray(R"({"settings":{"refreshSnapshotMs":9223372036854775808},"cameras":[]})")
                                    << QStringLiteral("settings.refreshSnapshotMs");
    QTest::newRow("1 for a boolean") << QByteArray(R"({"settings":{"motionEnabled":1},"cameras":[]})")
                                     << QStringLiteral("settings.motionEnabled");
    QTest::newRow("camera without icon")
        << (camerasPrefix + cameraJson + "}," + QByteArray(cameraJson).replace(R"("icon":"door",)", "") + "}]}")
        << QStringLiteral("cameras[1].icon");
    QTest::newRow("camera with null id")
        << (camerasPrefix + QByteArray(cameraJson).replace(R"("id":"c1")", R"("id":null)") + "}]}")
        << QStringLiteral("cameras[0].id");
    QTest::newRow("enabled as 0") << (camerasPrefix + QByteArray(cameraJson).replace("true", "0") + "}]}")
                                  << QStringLiteral("cameras[0].enabled");
    QTest::newRow("username as number") << (camerasPrefix + cameraJson + R"(,"username":5}]})")
                                        << QStringLiteral("cameras[0].username");
    QTest::newRow("supportsPTZ as text") << (camerasPrefix + cameraJson + R"(,"supportsPTZ":"yes"}]})")
                                         << QStringLiteral("cameras[0].supportsPTZ");
    QTest::newRow("camera not an object") << (camerasPrefix + "\"c1\"]}") << QStringLiteral("cameras[0]");
    QTest::newRow("schedule without cameraIds") << (schedulePrefix + fullSchedule + "}]}}")
                                                << QStringLiteral("settings.privacySchedules[0].cameraIds");
    QTest::newRow("weekday as text") << (schedulePrefix + QByteArray(fullSchedule).replace("[1]", R"(["1"])")
                                         + R"(,"cameraIds":[]}]}})")
                                     << QStringLiteral("settings.privacySchedules[0].weekdays[0]");
    QTest::newRow("camera id not text") << (schedulePrefix + fullSchedule + R"(,"cameraIds":[3]}]}})")
                                        << QStringLiteral("settings.privacySchedules[0].cameraIds[0]");
}

void TestCamerasDocument::decodeFailures()
{
    QFETCH(QByteArray, json);
    QFETCH(QString, where);
    const auto decoded = CamerasDocumentCodec::decode(json);
    QVERIFY(!decoded.ok());
    QVERIFY2(decoded.errorText().startsWith(QStringLiteral("O arquivo cameras.json não está no formato esperado: ")),
             qPrintable(decoded.errorText()));
    QVERIFY2(decoded.errorText().contains(where), qPrintable(decoded.errorText()));
}

void TestCamerasDocument::encodeExactBytes()
{
    const QByteArray expected = R"({
  "cameras": [
    {
      "enabled": true,
      "icon": "car",
      "id": "garage",
      "location": "Fundos / lado",
      "name": "Garagem",
      "onvifDeviceURL": "http://192.168.1.20/onvif/device_service",
      "rtspURL": "rtsp://192.168.1.20:554/stream1",
      "supportsPTZ": true,
      "username": "admin"
    },
    {
      "enabled": false,
      "icon": "sofa",
      "id": "sala",
      "location": "",
      "name": "Sala",
      "rtspURL": "rtsp://cam.local/live",
      "supportsPTZ": false
    }
  ],
  "settings": {
    "motionEnabled": false,
    "motionSensitivity": "high",
    "privacySchedules": [
      {
        "cameraIds": [
          "garage"
        ],
        "disableCameras": false,
        "enabled": true,
        "endMinute": 360,
        "id": "night",
        "muteAlerts": true,
        "name": "Noite \"calma\" ç",
        "startMinute": 1320,
        "weekdays": [
          6,
          7,
          1
        ]
      }
    ],
    "refreshSnapshotMs": 5000
  }
}
)";
    QCOMPARE(CamerasDocumentCodec::encode(sampleDocument()), expected);
    QCOMPARE(CamerasDocumentCodec::encode(CamerasDocument::empty()),
             QByteArray("{\n  \"cameras\": [],\n  \"settings\": {\n    \"motionEnabled\": true,\n"
                        "    \"motionSensitivity\": \"medium\",\n    \"privacySchedules\": [],\n"
                        "    \"refreshSnapshotMs\": 8000\n  }\n}\n"));
}

void TestCamerasDocument::encodeLeavesOutAbsentOptionals()
{
    CamerasDocument document = sampleDocument();
    document.cameras[0].username.reset();
    document.cameras[0].onvifDeviceURL.reset();
    const QByteArray json = CamerasDocumentCodec::encode(document);
    QVERIFY(!json.contains("\"username\""));
    QVERIFY(!json.contains("\"onvifDeviceURL\""));
    // An empty user name is present, so it is written.
    document.cameras[0].username = QString();
    QVERIFY(CamerasDocumentCodec::encode(document).contains("\"username\": \"\""));
}

void TestCamerasDocument::unknownKeysAreDropped()
{
    const QByteArray json = R"({"version":2,"settings":{"theme":"dark","privacySchedules":[{"id":"s","name":"n",)"
                            R"("enabled":true,"weekdays":[1],"startMinute":0,"endMinute":60,"muteAlerts":false,)"
                            R"("disableCameras":true,"cameraIds":[],"color":"red"}]},"cameras":[{"id":"c","name":"n",)"
                            R"("location":"l","icon":"house","enabled":true,"rtspURL":"rtsp://h","password":"x"}]})";
    const auto decoded = CamerasDocumentCodec::decode(json);
    QVERIFY2(decoded.ok(), qPrintable(decoded.errorText()));
    const QByteArray written = CamerasDocumentCodec::encode(decoded.value());
    for (const char *key : {"version", "theme", "color", "password"})
        QVERIFY2(!written.contains(key), key);
}

void TestCamerasDocument::roundTripIsStable()
{
    const CamerasDocument document = sampleDocument();
    const QByteArray first = CamerasDocumentCodec::encode(document);
    const auto decoded = CamerasDocumentCodec::decode(first);
    QVERIFY(decoded.ok());
    QCOMPARE(decoded.value(), document);
    QCOMPARE(CamerasDocumentCodec::encode(decoded.value()), first);
}

void TestCamerasDocument::equalityAndHash()
{
    const CameraConfig camera = sampleDocument().cameras.at(0);
    CameraConfig other = camera;
    QCOMPARE(qHash(other), qHash(camera));
    other.username.reset();
    QVERIFY(other != camera);
    other = camera;
    other.supportsPTZ = false;
    QVERIFY(other != camera);
    QVERIFY(qHash(other) != qHash(camera));

    CamerasDocument a = sampleDocument();
    CamerasDocument b = a;
    QCOMPARE(a, b);
    b.settings.privacySchedules[0].weekdays = {7, 6, 1};
    QVERIFY(a != b);
    QCOMPARE(CameraConfig::icons, (QStringList{QStringLiteral("car"), QStringLiteral("sofa"), QStringLiteral("door"), QStringLiteral("camera"), QStringLiteral("house")}));
}

void TestCamerasDocument::loadMissingFileGivesEmptyDocument()
{
    TestHome home;
    const auto loaded = CameraConfigStore::load();
    QVERIFY(loaded.ok());
    QCOMPARE(loaded.value(), CamerasDocument::empty());
    QVERIFY(!QFileInfo::exists(home.applicationSupport()));
}

void TestCamerasDocument::saveThenLoad()
{
    TestHome home;
    QVERIFY(CameraConfigStore::save(sampleDocument()).ok());
    const QString path = home.applicationSupport() + QStringLiteral("/cameras.json");
    QCOMPARE(CameraConfigStore::filePath(), path);
    const QByteArray first = readFile(path);
    QVERIFY(QFileInfo(home.applicationSupport() + QStringLiteral("/snapshots")).isDir());

    const auto loaded = CameraConfigStore::load();
    QVERIFY(loaded.ok());
    QCOMPARE(loaded.value(), sampleDocument());
    QVERIFY(CameraConfigStore::save(loaded.value()).ok());
    QCOMPARE(readFile(path), first);
    // No temporary files are left behind.
    QCOMPARE(QDir(home.applicationSupport()).entryList(QDir::Files), QStringList{QStringLiteral("cameras.json")});
}

void TestCamerasDocument::unreadableFileIsKeptAside()
{
    TestHome home;
    const QString path = home.applicationSupport() + QStringLiteral("/cameras.json");
    const QByteArray bad = R"({"settings":{},"cameras":[{"id":"c"}]})";
    QVERIFY(writeFile(path, bad));

    const auto loaded = CameraConfigStore::load();
    QVERIFY(!loaded.ok());
    QVERIFY(loaded.errorText().contains(QStringLiteral("cameras[0].name")));

    const QStringList copies = QDir(home.applicationSupport()).entryList({QStringLiteral("cameras.json.corrupt-*")});
    QCOMPARE(copies.size(), 1);
    QVERIFY(QRegularExpression(QStringLiteral("^cameras\\.json\\.corrupt-\\d{8}-\\d{6}$")).match(copies.first()).hasMatch());
    QCOMPARE(readFile(home.applicationSupport() + QLatin1Char('/') + copies.first()), bad);

    // The next save replaces cameras.json, but the user's data survives in the copy.
    QVERIFY(CameraConfigStore::save(CamerasDocument::empty()).ok());
    QCOMPARE(readFile(home.applicationSupport() + QLatin1Char('/') + copies.first()), bad);
}

void TestCamerasDocument::unreadableFileIsCopiedOncePerContent()
{
    TestHome home;
    const QString path = home.applicationSupport() + QStringLiteral("/cameras.json");
    const QByteArray bad = R"({"settings":{},"cameras":[{"id":"c"}]})";
    QVERIFY(writeFile(path, bad));
    // A copy an earlier start made (another second, another name), with the same content.
    QVERIFY(writeFile(path + QStringLiteral(".corrupt-20240101-000000"), bad));
    auto copies = [&] {
        return QDir(home.applicationSupport()).entryList({QStringLiteral("cameras.json.corrupt-*")});
    };

    QVERIFY(!CameraConfigStore::load().ok());
    QVERIFY(!CameraConfigStore::load().ok());
    QCOMPARE(copies(), QStringList{QStringLiteral("cameras.json.corrupt-20240101-000000")});

    // Other broken content is kept too, once.
    const QByteArray worse = "{ not json";
    QVERIFY(writeFile(path, worse));
    QVERIFY(!CameraConfigStore::load().ok());
    QVERIFY(!CameraConfigStore::load().ok());
    QCOMPARE(copies().size(), 2);
    QCOMPARE(readFile(home.applicationSupport() + QLatin1Char('/') + copies().last()), worse);
}

void TestCamerasDocument::failedSaveKeepsTheFormerFile()
{
    TestHome home;
    QVERIFY(CameraConfigStore::save(CamerasDocument::empty()).ok());
    const QString path = CameraConfigStore::filePath();
    const QByteArray before = readFile(path);

    // A file-size limit makes the write fail even for root, for whom folder permissions do not
    // count.
    FileSizeLimit limit(16);
    QVERIFY(limit.isActive());
    const auto saved_ = CameraConfigStore::save(sampleDocument());
    limit.lift();

    QVERIFY(!saved_.ok());
    QVERIFY2(saved_.errorText().startsWith(QStringLiteral("Não foi possível gravar o arquivo cameras.json")),
             qPrintable(saved_.errorText()));
    QCOMPARE(readFile(path), before);
    QCOMPARE(QDir(home.applicationSupport()).entryList(QDir::Files), QStringList{QStringLiteral("cameras.json")});
}

void TestCamerasDocument::migrateCredentials()
{
    FakeSecretStore store;
    const RTSPCredentialStore credentials(store);

    CamerasDocument clean = sampleDocument();
    const CamerasDocument cleanBefore = clean;
    QVERIFY(!CameraConfigStore::migrateCredentials(clean, credentials));
    QCOMPARE(clean, cleanBefore);
    QCOMPARE(store.itemCount(), 0);

    CamerasDocument empty = CamerasDocument::empty();
    QVERIFY(!CameraConfigStore::migrateCredentials(empty, credentials));

    CamerasDocument withCredentials = sampleDocument();
    withCredentials.cameras[1].rtspURL = QStringLiteral("rtsp://viewer:s3cr%40t@cam.local/live");
    QVERIFY(CameraConfigStore::migrateCredentials(withCredentials, credentials));
    QCOMPARE(withCredentials.cameras[0], cleanBefore.cameras[0]);
    QCOMPARE(withCredentials.cameras[1].rtspURL, QStringLiteral("rtsp://cam.local/live"));
    QCOMPARE(withCredentials.cameras[1].username, std::optional<QString>(QStringLiteral("viewer")));
    QCOMPARE(credentials.get(QStringLiteral("sala")), std::optional<QString>(QStringLiteral("s3cr@t")));
}

// The secret store keeps one password per id: of two cameras sharing one, moving both would
// leave the first with the second's password and lose the first. A camera with a repeated or
// invalid id keeps its credentials in its URL; the others still move.
void TestCamerasDocument::repeatedAndInvalidIdsKeepTheirPasswords()
{
    FakeSecretStore store;
    const RTSPCredentialStore credentials(store);
    CamerasDocument document = sampleDocument();
    const QString first = QStringLiteral("rtsp://admin:first@10.0.0.1/a");
    const QString second = QStringLiteral("rtsp://admin:second@10.0.0.2/b");
    const QString invalid = QStringLiteral("rtsp://admin:third@10.0.0.3/c");
    document.cameras[0].id = QStringLiteral("twin");
    document.cameras[0].rtspURL = first;
    document.cameras[1].id = QStringLiteral("twin");
    document.cameras[1].rtspURL = second;
    CameraConfig dotted = document.cameras[1];
    dotted.id = QStringLiteral("../x");
    dotted.rtspURL = invalid;
    CameraConfig good = document.cameras[1];
    good.id = QStringLiteral("good");
    good.rtspURL = QStringLiteral("rtsp://viewer:fourth@10.0.0.4/d");
    document.cameras << dotted << good;

    QVERIFY(CameraConfigStore::migrateCredentials(document, credentials));
    QCOMPARE(document.cameras[0].rtspURL, first);
    QCOMPARE(document.cameras[1].rtspURL, second);
    QCOMPARE(document.cameras[2].rtspURL, invalid);
    QCOMPARE(store.item(RTSPCredentialStore::Service, QStringLiteral("twin")), std::nullopt);
    QCOMPARE(store.item(RTSPCredentialStore::Service, QStringLiteral("../x")), std::nullopt);
    QCOMPARE(document.cameras[3].rtspURL, QStringLiteral("rtsp://10.0.0.4/d"));
    QCOMPARE(credentials.get(QStringLiteral("good")), std::optional<QString>(QStringLiteral("fourth")));
    QCOMPARE(store.itemCount(), 1);

    // Saved and loaded again, both passwords are still there.
    TestHome home;
    QVERIFY(CameraConfigStore::save(document).ok());
    const CamerasDocument loaded = CameraConfigStore::load().value();
    QCOMPARE(loaded.cameras[0].rtspURL, first);
    QCOMPARE(loaded.cameras[1].rtspURL, second);
}

void TestCamerasDocument::loadMakesTheFilePrivate()
{
    TestHome home;
    QVERIFY(CameraConfigStore::save(sampleDocument()).ok());
    const QString path = CameraConfigStore::filePath();
    const auto modeOf = [](const QString &file) {
        struct stat info = {};
        return ::stat(QFile::encodeName(file).constData(), &info) == 0 ? unsigned(info.st_mode & 07777) : 0u;
    };
    QCOMPARE(modeOf(path), 0600u);
    // Left readable by others (an older version, a copy made by hand): the load takes that away.
    QVERIFY(QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup
                                            | QFileDevice::ReadOther));
    QVERIFY(CameraConfigStore::load().ok());
    QCOMPARE(modeOf(path), 0600u);
}

void TestCamerasDocument::noRegularFileIsRefusedAndLeftAlone_data()
{
    // What stands at cameras.json's path, and the words the failure must have.
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QStringList>("reason");
    QTest::newRow("FIFO") << QStringLiteral("fifo") << QStringList{QStringLiteral("FIFO")};
    QTest::newRow("link to a character device") << QStringLiteral("device") << QStringList{QStringLiteral("dispositivo")};
    QTest::newRow("folder") << QStringLiteral("folder") << QStringList{QStringLiteral("pasta")};
    QTest::newRow("larger than the cap") << QStringLiteral("large") << QStringList{QStringLiteral("grande demais")};
    // Not "no file": the first-run window would open and a save would take the link's place.
    // Said once, with where the link points and why that leads nowhere.
    QTest::newRow("link that leads nowhere")
        << QStringLiteral("dangling")
        << QStringList{QStringLiteral("cameras.json: ele é um link para “/nonexistent-sync/Ostrel/cameras.json”, que "
                                      "não pôde ser seguido — arquivo ou pasta inexistente.")};
    QTest::newRow("link in a loop") << QStringLiteral("loop")
                                    << QStringList{QStringLiteral("cameras.json: ele é um link para “"),
                                                   QStringLiteral("/cameras.json”, que não pôde ser seguido — os "
                                                                  "links formam um ciclo")};
    QTest::newRow("no read permission")
        << QStringLiteral("unreadable")
        << QStringList{QStringLiteral("o arquivo não pôde ser aberto — permissão negada")};
}

void TestCamerasDocument::noRegularFileIsRefusedAndLeftAlone()
{
    // A FIFO would hold the reader until a writer came; /dev/zero would fill the memory. Neither
    // blocks nor grows the load, and nothing is copied aside, changed or replaced.
    QFETCH(QString, kind);
    QFETCH(QStringList, reason);
    TestHome home;
    QVERIFY(QDir().mkpath(home.applicationSupport()));
    const QString path = home.applicationSupport() + QStringLiteral("/cameras.json");
    const QByteArray native = QFile::encodeName(path);
    const auto statusOf = [](const QByteArray &file) {
        struct stat info = {};
        return ::lstat(file.constData(), &info) == 0 ? info.st_mode : mode_t(0);
    };
    QVERIFY(makeRefusedEntry(kind, path));
    if (kind == QStringLiteral("large"))
        QVERIFY(QFile::setPermissions(path, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadOther));
    NoPermissionOverride asTheUser;
    QVERIFY(asTheUser.holds());
    const mode_t before = statusOf(native);
    const QByteArray targetBefore = linkTarget(path);
    const mode_t deviceBefore = statusOf("/dev/zero");

    QByteArray fingerprint;
    bool refused = false;
    const auto loaded = CameraConfigStore::load(&fingerprint, &refused);
    QVERIFY(!loaded.ok());
    QVERIFY(refused);
    QVERIFY2(loaded.errorText().startsWith(QStringLiteral("Não foi possível ler o arquivo cameras.json: ")),
             qPrintable(loaded.errorText()));
    for (const QString &words : std::as_const(reason))
        QVERIFY2(loaded.errorText().contains(words), qPrintable(loaded.errorText()));
    // The same failure has the same identity, so a runtime waiting for a fix is not woken by it.
    QCOMPARE(CameraConfigStore::fingerprint(), fingerprint);
    QVERIFY(CameraConfigStore::exists());

    QCOMPARE(statusOf(native), before);
    QCOMPARE(linkTarget(path), targetBefore);
    QCOMPARE(statusOf("/dev/zero"), deviceBefore);
    QCOMPARE(QDir(home.applicationSupport()).entryList({QStringLiteral("cameras.json.*")}, QDir::AllEntries | QDir::System),
             QStringList());
}

void TestCamerasDocument::refusedFileIsMovedAsideAsItIs_data()
{
    QTest::addColumn<QString>("kind");
    QTest::newRow("FIFO") << QStringLiteral("fifo");
    QTest::newRow("link to a character device") << QStringLiteral("device");
    QTest::newRow("folder") << QStringLiteral("folder");
    QTest::newRow("larger than the cap") << QStringLiteral("large");
    QTest::newRow("link that leads nowhere") << QStringLiteral("dangling");
    QTest::newRow("link in a loop") << QStringLiteral("loop");
    QTest::newRow("no read permission") << QStringLiteral("unreadable");
}

void TestCamerasDocument::refusedFileIsMovedAsideAsItIs()
{
    // Whatever the load refused goes aside whole, as the same kind of entry (a link as a link, with
    // its target), and cameras.json is free for a regular file.
    QFETCH(QString, kind);
    TestHome home;
    QVERIFY(QDir().mkpath(home.applicationSupport()));
    const QString path = CameraConfigStore::filePath();
    QVERIFY(makeRefusedEntry(kind, path));
    const mode_t type = entryType(path);
    const QByteArray target = linkTarget(path);
    const mode_t deviceBefore = entryType(QStringLiteral("/dev/zero"));
    NoPermissionOverride asTheUser;
    QVERIFY(asTheUser.holds());
    QByteArray fingerprint;
    bool refused = false;
    QVERIFY(!CameraConfigStore::load(&fingerprint, &refused).ok());
    QVERIFY(refused);

    // A rename needs no read permission: the file goes aside as the user's account sees it.
    const auto moved = CameraConfigStore::moveAside(fingerprint);
    asTheUser.lift();
    QVERIFY2(moved.ok(), qPrintable(moved.errorText()));
    QString aside = moved.value();
    QCOMPARE(QFileInfo(aside).path(), home.applicationSupport());
    QVERIFY2(QRegularExpression(QStringLiteral("^cameras\\.json\\.unreadable-\\d{8}-\\d{6}$"))
                 .match(QFileInfo(aside).fileName())
                 .hasMatch(),
             qPrintable(aside));
    QCOMPARE(entryType(aside), type);
    QCOMPARE(linkTarget(aside), target);
    if (kind == QStringLiteral("large"))
        QVERIFY(readFile(aside) == patternBytes(CameraConfigStore::MaxFileBytes + 1024 * 1024));
    if (kind == QStringLiteral("unreadable")) {
        struct stat info = {};
        QCOMPARE(::lstat(QFile::encodeName(aside).constData(), &info), 0);
        QCOMPARE(info.st_mode & 07777, 0u);
        QVERIFY(QFile::setPermissions(aside, QFileDevice::ReadOwner));
        QCOMPARE(readFile(aside), UnreadableContent);
        QCOMPARE(::chmod(QFile::encodeName(aside).constData(), 0), 0);
    }
    QCOMPARE(entryType(QStringLiteral("/dev/zero")), deviceBefore);
    QVERIFY(!CameraConfigStore::exists());

    // A save whose write then fails puts it back as it was: the same entry, still the one refused.
    QVERIFY2(CameraConfigStore::putBack(aside).ok(), qPrintable(aside));
    QCOMPARE(entryType(path), type);
    QCOMPARE(linkTarget(path), target);
    QVERIFY(!QFileInfo::exists(aside) && !QFileInfo(aside).isSymLink());
    {
        NoPermissionOverride again;
        QCOMPARE(CameraConfigStore::fingerprint(), fingerprint);
        const auto movedAgain = CameraConfigStore::moveAside(fingerprint);
        QVERIFY2(movedAgain.ok(), qPrintable(movedAgain.errorText()));
        aside = movedAgain.value();
    }
    QCOMPARE(entryType(aside), type);

    QVERIFY(CameraConfigStore::save(sampleDocument()).ok());
    QCOMPARE(entryType(path), mode_t(S_IFREG));
    QCOMPARE(CameraConfigStore::load().value(), sampleDocument());
    QCOMPARE(entryType(aside), type);
}

void TestCamerasDocument::onlyWhatWasRefusedIsMovedAside()
{
    TestHome home;
    const QString path = CameraConfigStore::filePath();
    QByteArray fingerprint;
    QVERIFY(refusedFifo(home, &fingerprint));
    const auto leftovers = [&] {
        return QDir(home.applicationSupport()).entryList({QStringLiteral("cameras.json.*")}, QDir::AllEntries | QDir::System);
    };

    // The user has put the file right since: it is not the refused one, and stays where it is.
    QVERIFY(QFile::remove(path));
    QVERIFY(CameraConfigStore::save(sampleDocument()).ok());
    const QByteArray fixed = readFile(path);
    const auto changed = CameraConfigStore::moveAside(fingerprint);
    QVERIFY(!changed.ok());
    QVERIFY2(changed.errorText().contains(QStringLiteral("mudou")), qPrintable(changed.errorText()));
    QCOMPARE(readFile(path), fixed);
    QCOMPARE(leftovers(), QStringList());

    // Nothing there any more: nothing to move, and no failure.
    QVERIFY(QFile::remove(path));
    const auto gone = CameraConfigStore::moveAside(fingerprint);
    QVERIFY(gone.ok());
    QCOMPARE(gone.value(), QString());
    QCOMPARE(leftovers(), QStringList());

    // A file read but not decoded was not refused: its copy is kept instead, and a save replaces it.
    QVERIFY(writeFile(path, "{ not json"));
    bool refused = true;
    QVERIFY(!CameraConfigStore::load(&fingerprint, &refused).ok());
    QVERIFY(!refused);
    // Nor is a file that is not there.
    QVERIFY(QFile::remove(path));
    refused = true;
    QVERIFY(CameraConfigStore::load(&fingerprint, &refused).ok());
    QVERIFY(!refused);
    QVERIFY(!CameraConfigStore::exists());
}

void TestCamerasDocument::putBackNeverReplacesAFileSavedMeanwhile()
{
    TestHome home;
    const QString path = CameraConfigStore::filePath();
    QByteArray fingerprint;
    QVERIFY(refusedFifo(home, &fingerprint));
    const auto moved = CameraConfigStore::moveAside(fingerprint);
    QVERIFY2(moved.ok(), qPrintable(moved.errorText()));

    // The user saves a good file while the refused one is aside: it stays, and so does the FIFO.
    QVERIFY(CameraConfigStore::save(sampleDocument()).ok());
    const QByteArray saved = readFile(path);
    const auto back = CameraConfigStore::putBack(moved.value());
    QVERIFY(!back.ok());
    QCOMPARE(back.error().code(), EEXIST);
    QVERIFY2(back.errorText().contains(QStringLiteral("outro cameras.json")), qPrintable(back.errorText()));
    QCOMPARE(readFile(path), saved);
    QCOMPARE(entryType(moved.value()), mode_t(S_IFIFO));
}

QTEST_GUILESS_MAIN(TestCamerasDocument)
#include "tst_camerasdocument.moc"
