/*
 * Checks how a list of cameras becomes the go2rtc YAML text and how that text reaches the disk. A
 * slot ending in _data fills a table, and the slot of the same name runs once per row, comparing
 * the result with golden files, literals or what a YAML reader makes of it. Passwords come from a
 * FakeSecretStore behind an RTSPCredentialStore and have to be stored before rendering. The write
 * tests first set up a TestHome, since target folder and ffmpeg lookup depend on the environment,
 * then look at content, permission bits and leftover files.
 */
#include <sys/stat.h>

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTest>

#include "Config/CameraIdValidator.h"
#include "Config/Go2rtcConfigWriter.h"
#include "Config/OstrelPaths.h"
#include "Config/RTSPCredentialStore.h"
#include "Config/RTSPURLBuilder.h"
#include "Platform/FakeSecretStore.h"
#include "support/FileSizeLimit.h"
#include "support/TestHome.h"

using CameraList = QList<CameraConfig>;
using OptionalText = std::optional<QString>;

namespace {

CameraConfig camera(const QString &id, const QString &url, OptionalText username = std::nullopt, bool enabled = true)
{
    CameraConfig config;
    config.id = id;
    config.name = id;
    config.icon = QStringLiteral("camera");
    config.enabled = enabled;
    config.rtspURL = url;
    config.username = username;
    return config;
}

// OSTREL_CONFIG_GOLDEN_DIR has to be a string literal, because it is joined to the slash at
// compile time. When the file cannot be opened, the returned text makes the comparison fail with a
// readable reason instead of matching an empty result.
QByteArray golden(const char *name)
{
    QFile file(QStringLiteral(OSTREL_CONFIG_GOLDEN_DIR "/") + QLatin1String(name));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("missing golden file");
}

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// The file's permission bits as the kernel keeps them.
unsigned modeOf(const QString &path)
{
    struct stat info = {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        return 0;
    // Drops the file-type bits: a regular file with st_mode 0100600 becomes 0600. Set-uid, set-gid
    // and sticky bits are kept, so an unexpected one fails the comparison too.
    return info.st_mode & 07777;
}

// The "streams" map as a real YAML reader (PyYAML, YAML 1.1, where even more plain words are
// booleans and numbers than in go2rtc's YAML 1.2) reads the file, values as JSON; or the
// reader's complaint.
QString yamlStreams(const QByteArray &yaml)
{
    // Needs python3 at this path with the yaml module installed. The script exits with a message
    // on stderr when a key or value is not a string, which is how an unquoted id such as true
    // would show up; a file without streams prints {}.
    QProcess python;
    python.start(QStringLiteral("/usr/bin/python3"),
                 {QStringLiteral("-c"),
                  QStringLiteral("import sys, yaml, json\n"
                                 "doc = yaml.safe_load(sys.stdin.buffer.read().decode('utf-8'))\n"
                                 "streams = doc.get('streams') or {}\n"
                                 "odd = [repr(k) for k in streams if not isinstance(k, str)]\n"
                                 "odd += [repr(v) for v in streams.values() if not isinstance(v, str)]\n"
                                 "if odd: sys.exit('not strings: ' + ', '.join(odd))\n"
                                 "print(json.dumps(streams))\n")});
    python.write(yaml);
    // The script reads stdin to its end, so without this it would wait for more input until the
    // timeout below.
    python.closeWriteChannel();
    // A Python that cannot be started makes waitForFinished return false, and sys.exit with a text
    // gives exit code 1; both end in the failure text, which does not start with a brace.
    if (!python.waitForFinished(30000) || python.exitCode() != 0)
        return QStringLiteral("YAML reader failed: ") + QString::fromUtf8(python.readAllStandardError());
    return QString::fromUtf8(python.readAllStandardOutput()).trimmed();
}

}

class TestGo2rtcConfigWriter final : public QObject
{
    Q_OBJECT

private slots:
    void headerIsExact();
    void render_data();
    void render();
    void quoting_data();
    void quoting();
    void cameraIds_data();
    void cameraIds();
    void camerasMissingCredentials();
    void aYamlReaderReadsTheStreams_data();
    void aYamlReaderReadsTheStreams();
    void writeUsesTheFoundFfmpegAndMode0600();
    void writeTightensAnOpenFile();
    void writeFailures();
};

void TestGo2rtcConfigWriter::headerIsExact()
{
    const QByteArray header = Go2rtcConfigWriter::header();
    // Size and line count are fixed here as well, so a header and golden file that change together
    // still fail when the length or the number of lines differs.
    QCOMPARE(header.size(), 715);
    QCOMPARE(header.count('\n'), 29);
    QCOMPARE(header, golden("header-only.yaml"));
}

void TestGo2rtcConfigWriter::render_data()
{
    QTest::addColumn<CameraList>("cameras");
    QTest::addColumn<QString>("ffmpeg");
    QTest::addColumn<QByteArray>("expected");

    // With nothing to write, the output is the header alone, without an empty ffmpeg or streams
    // section.
    QTest::newRow("no cameras, no ffmpeg") << CameraList() << QString() << golden("header-only.yaml");

    const QString ffmpeg = QStringLiteral("/opt/my tools\\x86 \"beta\"/ffmpeg");
    QTest::newRow("ffmpeg only; blank URLs write no streams")
        << CameraList{camera(QStringLiteral("blank"), QStringLiteral("  \n")), camera(QStringLiteral("empty"), QString())}
        << ffmpeg << golden("ffmpeg-only.yaml");

    // Usable cameras stand among unusable ones, so the golden bytes fix which are written, in what
    // order and in what form. The id garage comes twice with different URLs, and ../escape is not
    // a valid id.
    const CameraList all = {
        camera(QStringLiteral("garage"), QStringLiteral("rtsp://192.168.1.20:554/stream1"), QStringLiteral("admin")),
        camera(QStringLiteral("sala"), QStringLiteral(" rtsp://cam.local/live "), std::nullopt, false),
        camera(QStringLiteral("blank"), QStringLiteral("   ")),
        camera(QStringLiteral("web"), QStringLiteral("http://cam.local/video.mjpeg")),
        camera(QStringLiteral("command"), QStringLiteral("exec:ffmpeg -i rtsp://cam.local/x -f rtsp {output}")),
        camera(QStringLiteral("wrapped"), QStringLiteral("ffmpeg:rtsp://cam.local/x#video=h264")),
        camera(QStringLiteral("../escape"), QStringLiteral("rtsp://cam.local/x")),
        camera(QStringLiteral("porch"), QStringLiteral("rtsp://porch.local/h264"), QStringLiteral("viewer")),
        camera(QStringLiteral("door"), QStringLiteral("RTSP://door.local/")),
        camera(QStringLiteral("garage"), QStringLiteral("rtsp://other.local/duplicate")),
        camera(QStringLiteral("legacy"), QStringLiteral("rtsp://old:p@w@legacy.local/x")),
        camera(QStringLiteral("Cam_2.x-Y"), QStringLiteral("rtsps://h/a\\b\"c")),
        camera(QStringLiteral("odd"), QStringLiteral(" rtsp://my cam/live ")),
        camera(QStringLiteral("oddUpper"), QStringLiteral("RTSP://my cam/live")),
    };
    QTest::newRow("streams") << all << ffmpeg << golden("streams.yaml");
    QTest::newRow("streams without ffmpeg")
        << CameraList{camera(QStringLiteral("sala"), QStringLiteral("rtsp://cam.local/live"), std::nullopt, false)}
        << QString() << golden("streams-without-ffmpeg.yaml");
}

void TestGo2rtcConfigWriter::render()
{
    QFETCH(CameraList, cameras);
    QFETCH(QString, ffmpeg);
    QFETCH(QByteArray, expected);

    FakeSecretStore store;
    const RTSPCredentialStore credentials(store);
    // This password holds @ and :, which separate the parts of a URL, and a double quote, which
    // would end a YAML string. Further down, legacy gets a stored password although its URL
    // already carries one.
    QVERIFY(credentials.set(QStringLiteral("p@ss:w\"rd"), QStringLiteral("garage")).ok());
    QVERIFY(credentials.set(QStringLiteral("pw"), QStringLiteral("door")).ok());
    QVERIFY(credentials.set(QStringLiteral("stored"), QStringLiteral("legacy")).ok());
    QVERIFY(credentials.set(QStringLiteral("never used"), QStringLiteral("command")).ok());
    // The calls above name command as well; clearing the log leaves just the lookups made by
    // render for the check at the end.
    store.clearOperations();

    const QByteArray rendered = Go2rtcConfigWriter::render(cameras, ffmpeg, credentials);
    QCOMPARE(rendered, expected);
    // Cameras that are not written are not looked up in the secret store either.
    for (const QString &operation : store.operations()) {
        // The id is looked for anywhere in the logged text, so no other camera id in the table may
        // contain command or web.
        QVERIFY2(!operation.contains(QStringLiteral("command")) && !operation.contains(QStringLiteral("web")),
                 qPrintable(operation));
    }
}

void TestGo2rtcConfigWriter::quoting_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("expected");
    QTest::newRow("plain") << "rtsp://h/x" << "\"rtsp://h/x\"";
    QTest::newRow("backslash doubled") << "a\\b" << "\"a\\\\b\"";
    QTest::newRow("quote escaped") << "a\"b" << "\"a\\\"b\"";
    QTest::newRow("backslash before quote") << "\\\"" << "\"\\\\\\\"\"";
    QTest::newRow("nothing else escaped") << "a: b #c 'd' {e} é\t" << "\"a: b #c 'd' {e} é\t\"";
}

void TestGo2rtcConfigWriter::quoting()
{
    QFETCH(QString, text);
    QFETCH(QString, expected);
    QCOMPARE(Go2rtcConfigWriter::quoted(text), expected);
}

void TestGo2rtcConfigWriter::cameraIds_data()
{
    QTest::addColumn<QString>("id");
    QTest::addColumn<bool>("valid");
    QTest::addColumn<QString>("message");

    const QString characters = QStringLiteral("O ID da câmera só pode conter letras sem acento, números, ponto (.), "
                                              "sublinhado (_) e hífen (-).");
    QTest::newRow("letters and digits") << "Garage2" << true << QString();
    QTest::newRow("marks") << "front_door.cam-1" << true << QString();
    QTest::newRow("one character") << "x" << true << QString();
    QTest::newRow("64 characters") << QString(64, QLatin1Char('a')) << true << QString();
    // A hyphen in front is fine because ids are written as quoted keys, so YAML does not take it
    // for a list entry.
    QTest::newRow("leading hyphen") << "-cam" << true << QString();
    QTest::newRow("empty") << "" << false << "ID da câmera é obrigatório.";
    QTest::newRow("65 characters") << QString(65, QLatin1Char('a')) << false
                                   << "O ID da câmera pode ter no máximo 64 caracteres.";
    QTest::newRow("leading dot") << ".hidden" << false << "O ID da câmera não pode começar com ponto.";
    // Both characters are in the permitted set, so it is the rule about the leading dot that
    // refuses this name for the parent folder.
    QTest::newRow("dot dot") << ".." << false << "O ID da câmera não pode começar com ponto.";
    QTest::newRow("slash") << "a/b" << false << characters;
    QTest::newRow("space") << "front door" << false << characters;
    QTest::newRow("surrounding space") << " cam" << false << characters;
    QTest::newRow("accent") << "câmera" << false << characters;
    QTest::newRow("colon") << "cam:1" << false << characters;
    QTest::newRow("YAML comment") << "cam#1" << false << characters;
    QTest::newRow("line break") << "cam\nx: y" << false << characters;
}

void TestGo2rtcConfigWriter::cameraIds()
{
    QFETCH(QString, id);
    QFETCH(bool, valid);
    QFETCH(QString, message);
    QCOMPARE(CameraIdValidator::isValid(id), valid);
    QCOMPARE(CameraIdValidator::validate(id).value_or(QString()), message);

    // A camera loaded with an invalid id is kept by the document but never becomes a stream.
    FakeSecretStore store;
    const QByteArray rendered = Go2rtcConfigWriter::render({camera(id, QStringLiteral("rtsp://h/x"))}, QString(),
                                                           RTSPCredentialStore(store));
    // Tells whether the camera was written, because the header has no such text of its own and the
    // section is left out when no camera can be used.
    QCOMPARE(rendered.contains("streams:"), valid);
}

void TestGo2rtcConfigWriter::aYamlReaderReadsTheStreams_data()
{
    QTest::addColumn<CameraList>("cameras");
    QTest::addColumn<QStringList>("written");
    QTest::addColumn<QStringList>("leftOut");

    // Ids our check accepts that a YAML reader takes, unquoted, for null, booleans and numbers.
    const QStringList special = {QStringLiteral("null"), QStringLiteral("true"), QStringLiteral("yes"),
                                 QStringLiteral("on"),   QStringLiteral("012"),  QStringLiteral("0x1F"),
                                 QStringLiteral("1e3"),  QStringLiteral("-"),    QStringLiteral("1_000")};
    CameraList specialCameras;
    // Each URL ends in its id, so a stream filed under the wrong key would show. Without quotes
    // PyYAML would read 012 as the octal number 10, 1_000 as 1000 and on as true.
    for (const QString &id : special)
        specialCameras << camera(id, QStringLiteral("rtsp://h/") + id);
    QTest::newRow("YAML-special ids") << specialCameras << special << QStringList();

    // A control character (a line break too) would break the file for every camera: only that
    // camera is left out. One written percent-encoded stays encoded and harmless.
    const CameraList controls = {
        camera(QStringLiteral("before"), QStringLiteral("rtsp://h/before")),
        camera(QStringLiteral("soh"), QStringLiteral("rtsp://h/a") + QChar(0x01) + QStringLiteral("b")),
        camera(QStringLiteral("newline"), QStringLiteral("rtsp://h/a\n  injected: \"rtsp://evil/\"")),
        camera(QStringLiteral("encoded"), QStringLiteral("rtsp://h/a%0Ab")),
        camera(QStringLiteral("nel"), QStringLiteral("rtsp://h/a") + QChar(0x85) + QStringLiteral("b")),
        camera(QStringLiteral("separator"), QStringLiteral("rtsp://h/a") + QChar(0x2028) + QStringLiteral("b")),
        camera(QStringLiteral("delete"), QStringLiteral("rtsp://h/a") + QChar(0x7F)),
        camera(QStringLiteral("after"), QStringLiteral("rtsp://h/after")),
    };
    // YAML 1.1 counts 0x85 and 0x2028 as line breaks and does not allow 0x7F, so refusing codes
    // below 0x20 alone would let three of these through. The ids to leave out follow the order of
    // the cameras, because the lists are compared in order.
    QTest::newRow("control characters")
        << controls << QStringList{QStringLiteral("before"), QStringLiteral("encoded"), QStringLiteral("after")}
        << QStringList{QStringLiteral("soh"), QStringLiteral("newline"), QStringLiteral("nel"),
                       QStringLiteral("separator"), QStringLiteral("delete")};
    // Surrounding line breaks are trimmed from a URL: nothing is left out for them.
    QTest::newRow("trailing line break") << CameraList{camera(QStringLiteral("cam"), QStringLiteral("rtsp://h/x\n"))}
                                         << QStringList{QStringLiteral("cam")} << QStringList();
}

void TestGo2rtcConfigWriter::aYamlReaderReadsTheStreams()
{
    QFETCH(CameraList, cameras);
    QFETCH(QStringList, written);
    QFETCH(QStringList, leftOut);

    FakeSecretStore store;
    const RTSPCredentialStore credentials(store);
    const QByteArray yaml = Go2rtcConfigWriter::render(cameras, QStringLiteral("/usr/bin/ffmpeg"), credentials);

    QJsonObject expected;
    // No row has a username or a stored password, so the URL in the file has to equal the parser's
    // base URL, without anything added.
    for (const CameraConfig &camera : cameras) {
        if (written.contains(camera.id))
            expected.insert(camera.id, RTSPURLBuilder::parse(camera.rtspURL).baseURL);
    }
    const QString read = yamlStreams(yaml);
    QCOMPARE(QJsonDocument::fromJson(read.toUtf8()).object(), expected);
    // A complaint from the reader is not JSON and turns into an empty object above; the opening
    // brace tells it apart from a real but empty map.
    QVERIFY2(read.startsWith(QLatin1Char('{')), qPrintable(read));

    QStringList reported;
    for (const CameraConfig &camera : Go2rtcConfigWriter::camerasWithUnusableURLs(cameras, credentials))
        reported << camera.id;
    QCOMPARE(reported, leftOut);
}

// A camera counts as missing a password when it has a username, from its own field or from the
// URL, and no password is stored or contained in the URL. A blank URL exempts it; a missing scheme
// or being disabled does not.
void TestGo2rtcConfigWriter::camerasMissingCredentials()
{
    FakeSecretStore store;
    const RTSPCredentialStore credentials(store);
    QVERIFY(credentials.set(QStringLiteral("pw"), QStringLiteral("stored")).ok());
    QVERIFY(credentials.set(QStringLiteral("pw"), QStringLiteral("emptyUser")).ok());

    const CameraList cameras = {
        camera(QStringLiteral("stored"), QStringLiteral("rtsp://h/1"), QStringLiteral("admin")),
        camera(QStringLiteral("noPassword"), QStringLiteral("rtsp://h/2"), QStringLiteral("admin")),
        camera(QStringLiteral("noUser"), QStringLiteral("rtsp://h/3")),
        camera(QStringLiteral("emptyUser"), QStringLiteral("rtsp://someone@h/4"), QString()),
        camera(QStringLiteral("userInURL"), QStringLiteral("rtsp://viewer@h/5")),
        camera(QStringLiteral("blank"), QStringLiteral("  "), QStringLiteral("admin")),
        camera(QStringLiteral("noScheme"), QStringLiteral("cam.local/x"), QStringLiteral("admin")),
        camera(QStringLiteral("passwordStillInURL"), QStringLiteral("rtsp://admin:pw@h/6")),
        camera(QStringLiteral("disabled"), QStringLiteral("rtsp://h/7"), QStringLiteral("admin"), false),
    };
    QStringList ids;
    for (const CameraConfig &missing : Go2rtcConfigWriter::camerasMissingCredentials(cameras, credentials))
        ids << missing.id;
    // The inner parentheses keep the macro from taking the commas of the list for its own
    // arguments.
    QCOMPARE(ids, (QStringList{QStringLiteral("noPassword"), QStringLiteral("userInURL"), QStringLiteral("noScheme"),
                               QStringLiteral("disabled")}));

    // A store that cannot be read counts as no password.
    store.failWith(7, FakeSecretStore::Read);
    // The first camera has a stored password and was not reported above. Now that reading fails it
    // is reported, which also shows that the store is asked again and the earlier answer is not
    // remembered.
    QCOMPARE(Go2rtcConfigWriter::camerasMissingCredentials({cameras.first()}, credentials).size(), 1);
}

// write takes no ffmpeg path: it finds the program itself, so the test installs one where the
// lookup will meet it and expects that path in the file.
void TestGo2rtcConfigWriter::writeUsesTheFoundFfmpegAndMode0600()
{
    TestHome home;
    // An application-support folder whose path has a space and a backslash in it.
    const QString dataHome = home.home() + QStringLiteral("/my data\\dir");
    qputenv("XDG_DATA_HOME", QFile::encodeName(dataHome));
    // Asked for after the variable is set, because the folder is worked out from the environment
    // at the time of the call.
    const QString support = OstrelPaths::applicationSupport();
    QVERIFY(QDir().mkpath(support + QStringLiteral("/Binaries")));
    const QString ffmpeg = support + QStringLiteral("/Binaries/ffmpeg");
    QFile tool(ffmpeg);
    QVERIFY(tool.open(QIODevice::WriteOnly));
    tool.write("#!/bin/sh\n");
    tool.close();
    QVERIFY(tool.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    // Guards the rest of the test: an ffmpeg installed on the machine must not be the one that is
    // found.
    QCOMPARE(OstrelPaths::resolveBinary(QStringLiteral("ffmpeg")), ffmpeg);

    FakeSecretStore store;
    const RTSPCredentialStore credentials(store);
    QVERIFY(credentials.set(QStringLiteral("s3cret"), QStringLiteral("garage")).ok());
    const QString path = support + QStringLiteral("/go2rtc.yaml");
    const auto written = Go2rtcConfigWriter::write(
        {camera(QStringLiteral("garage"), QStringLiteral("rtsp://h/x"), QStringLiteral("admin"))}, path, credentials);
    QVERIFY2(written.ok(), qPrintable(written.errorText()));

    const QByteArray expected = Go2rtcConfigWriter::header() + "\nffmpeg:\n  bin: \""
        + QString(support + QStringLiteral("/Binaries/ffmpeg")).replace(QLatin1String("\\"), QLatin1String("\\\\")).toUtf8()
        + "\"\n\nstreams:\n  \"garage\": \"rtsp://admin:s3cret@h/x\"\n";
    QCOMPARE(readFile(path), expected);
    QVERIFY(readFile(path).contains("my data\\\\dir"));
    // The file holds the password in plain text, so nobody but the owner may read it.
    QCOMPARE(modeOf(path), 0600u);
    QVERIFY(QFileInfo(support + QStringLiteral("/logs")).isDir());
}

void TestGo2rtcConfigWriter::writeTightensAnOpenFile()
{
    TestHome home;
    QVERIFY(OstrelPaths::ensureDirectories().ok());
    const QString path = OstrelPaths::path(Go2rtcConfigWriter::FileName);
    QFile old(path);
    QVERIFY(old.open(QIODevice::WriteOnly));
    old.write("old");
    old.close();
    QVERIFY(old.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup | QFile::ReadOther));

    FakeSecretStore store;
    QVERIFY(Go2rtcConfigWriter::write({}, path, RTSPCredentialStore(store)).ok());
    QCOMPARE(modeOf(path), 0600u);
    // Compares just the start, since an ffmpeg found on the machine would add a section after the
    // header.
    QVERIFY(readFile(path).startsWith(Go2rtcConfigWriter::header()));
    // No visible temporary file may stay beside the finished one.
    QCOMPARE(QDir(home.applicationSupport()).entryList(QDir::Files), QStringList{QStringLiteral("go2rtc.yaml")});
}

// Two failures are forced, first in making the folders and then in writing. Each has to give an
// error text that names the culprit and leave the target as it was: absent in the first case,
// unchanged in the second.
void TestGo2rtcConfigWriter::writeFailures()
{
    TestHome home;
    FakeSecretStore store;
    const RTSPCredentialStore credentials(store);

    // The folders cannot be made: a file stands where "logs" should be.
    QVERIFY(QDir().mkpath(home.applicationSupport()));
    QFile blocker(home.applicationSupport() + QStringLiteral("/logs"));
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    const QString path = home.applicationSupport() + QStringLiteral("/go2rtc.yaml");
    auto written = Go2rtcConfigWriter::write({}, path, credentials);
    QVERIFY(!written.ok());
    QVERIFY(written.errorText().contains(QStringLiteral("logs")));
    QVERIFY(!QFileInfo::exists(path));
    QVERIFY(blocker.remove());

    // The write itself fails (a file-size limit, which also holds for root): the former file stays.
    QVERIFY(Go2rtcConfigWriter::write({}, path, credentials).ok());
    const QByteArray before = readFile(path);
    // The header alone takes 715 bytes, so no configuration fits under this limit.
    FileSizeLimit limit(100);
    // If the limit were not in force the write would succeed, and the failure below would point at
    // the wrong cause.
    QVERIFY(limit.isActive());
    written = Go2rtcConfigWriter::write({camera(QStringLiteral("cam"), QStringLiteral("rtsp://h/x"))}, path, credentials);
    limit.lift();
    QVERIFY(!written.ok());
    QVERIFY2(written.errorText().startsWith(QStringLiteral("Não foi possível gravar o arquivo go2rtc.yaml")),
             qPrintable(written.errorText()));
    QCOMPARE(readFile(path), before);
    QCOMPARE(QDir(home.applicationSupport()).entryList(QDir::Files), QStringList{QStringLiteral("go2rtc.yaml")});
}

// Supplies main with a QCoreApplication, so no display is needed. The class has Q_OBJECT and is
// defined in a .cpp file, which is why its .moc file is included below.
QTEST_GUILESS_MAIN(TestGo2rtcConfigWriter)
#include "tst_go2rtcconfigwriter.moc"
