#include <QTest>

#include "Features/Settings/CameraFormRules.h"

namespace {

QList<CameraConfig> camerasWithIds(const QStringList& ids)
{
    QList<CameraConfig> cameras;
    for (const QString& id : ids)
        cameras.append(CameraFormRules::freshCamera(id));
    return cameras;
}

}

// The rules shared by the camera editor, the discovery sheet and the first-run form.
class TestCameraFormRules final : public QObject
{
    Q_OBJECT

private slots:
    void proposedId_data();
    void proposedId();
    void suggestedId_data();
    void suggestedId();
    void passwordPrecedence_data();
    void passwordPrecedence();
    void normalizedDraftMovesCredentialsOut_data();
    void normalizedDraftMovesCredentialsOut();
    void urlProblems_data();
    void urlProblems();
    void idProblems_data();
    void idProblems();
    void hostileTextBecomesOneShortLine();
};

void TestCameraFormRules::proposedId_data()
{
    QTest::addColumn<QStringList>("ids");
    QTest::addColumn<QString>("proposed");
    QTest::newRow("no cameras") << QStringList() << QStringLiteral("camera1");
    QTest::newRow("one") << QStringList { QStringLiteral("porch") } << QStringLiteral("camera2");
    // Counts cameras; it does not look for a free id (the add then refuses the taken one).
    QTest::newRow("camera1 and camera3") << QStringList { QStringLiteral("camera1"), QStringLiteral("camera3") }
                                         << QStringLiteral("camera3");
}

void TestCameraFormRules::proposedId()
{
    QFETCH(QStringList, ids);
    QFETCH(QString, proposed);
    QCOMPARE(CameraFormRules::proposedId(camerasWithIds(ids)), proposed);
}

void TestCameraFormRules::suggestedId_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<QStringList>("ids");
    QTest::addColumn<QString>("suggested");
    QTest::newRow("free") << QStringLiteral("192.168.1.20") << QStringList() << QStringLiteral("cam-192-168-1-20");
    QTest::newRow("taken twice") << QStringLiteral("10.0.0.5")
                                 << QStringList { QStringLiteral("cam-10-0-0-5"), QStringLiteral("cam-10-0-0-5-2") }
                                 << QStringLiteral("cam-10-0-0-5-3");
    QTest::newRow("gap") << QStringLiteral("10.0.0.5")
                         << QStringList { QStringLiteral("cam-10-0-0-5"), QStringLiteral("cam-10-0-0-5-3") }
                         << QStringLiteral("cam-10-0-0-5-2");
    QTest::newRow("upper-case host") << QStringLiteral("Cam.Local") << QStringList() << QStringLiteral("cam-cam-local");
    // Exact comparison: another case is another id.
    QTest::newRow("case differs") << QStringLiteral("cam.local") << QStringList { QStringLiteral("CAM-cam-local") }
                                  << QStringLiteral("cam-cam-local");
}

void TestCameraFormRules::suggestedId()
{
    QFETCH(QString, host);
    QFETCH(QStringList, ids);
    QFETCH(QString, suggested);
    QCOMPARE(CameraFormRules::suggestedId(host, camerasWithIds(ids)), suggested);
}

void TestCameraFormRules::passwordPrecedence_data()
{
    using Opt = std::optional<QString>;
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("url");
    QTest::addColumn<bool>("isNew");
    QTest::addColumn<bool>("forSave");
    QTest::addColumn<Opt>("stored");
    QTest::addColumn<Opt>("expected");

    const QString plain = QStringLiteral("rtsp://10.0.0.5:554/live");
    const QString withPassword = QStringLiteral("rtsp://admin:fromurl@10.0.0.5:554/live");
    const Opt stored = QStringLiteral("kept");
    QTest::newRow("typed wins over url and store")
        << QStringLiteral("typed") << withPassword << false << true << stored << Opt(QStringLiteral("typed"));
    QTest::newRow("spaces count as typed")
        << QStringLiteral("  ") << withPassword << false << true << stored << Opt(QStringLiteral("  "));
    QTest::newRow("url wins over store") << QString() << withPassword << false << true << stored
                                         << Opt(QStringLiteral("fromurl"));
    QTest::newRow("editing: the stored one") << QString() << plain << false << true << stored << stored;
    QTest::newRow("editing: none stored") << QString() << plain << false << true << Opt() << Opt();
    QTest::newRow("new: empty for a save") << QString() << plain << true << true << Opt() << Opt(QString());
    QTest::newRow("new: none for a test") << QString() << plain << true << false << Opt() << Opt();
    // A new camera reusing an id never receives what is stored under that id.
    QTest::newRow("new: never the stored one") << QString() << plain << true << true << stored << Opt(QString());
}

void TestCameraFormRules::passwordPrecedence()
{
    using Opt = std::optional<QString>;
    QFETCH(QString, typed);
    QFETCH(QString, url);
    QFETCH(bool, isNew);
    QFETCH(bool, forSave);
    QFETCH(Opt, stored);
    QFETCH(Opt, expected);
    const auto parsed = RTSPURLBuilder::parse(url);
    QCOMPARE(CameraFormRules::resolvedPassword(typed, parsed, isNew, forSave, stored), expected);
}

void TestCameraFormRules::normalizedDraftMovesCredentialsOut_data()
{
    using Opt = std::optional<QString>;
    QTest::addColumn<QString>("url");
    QTest::addColumn<Opt>("typedUser");
    QTest::addColumn<QString>("baseURL");
    QTest::addColumn<Opt>("user");
    QTest::newRow("url user wins") << QStringLiteral(" rtsp://bob:pw@10.0.0.5/live ") << Opt(QStringLiteral("alice"))
                                   << QStringLiteral("rtsp://10.0.0.5/live") << Opt(QStringLiteral("bob"));
    QTest::newRow("typed user kept") << QStringLiteral("rtsp://10.0.0.5/live") << Opt(QStringLiteral("alice"))
                                     << QStringLiteral("rtsp://10.0.0.5/live") << Opt(QStringLiteral("alice"));
    QTest::newRow("empty url user") << QStringLiteral("rtsp://:pw@10.0.0.5/live") << Opt()
                                    << QStringLiteral("rtsp://10.0.0.5/live") << Opt();
}

void TestCameraFormRules::normalizedDraftMovesCredentialsOut()
{
    using Opt = std::optional<QString>;
    QFETCH(QString, url);
    QFETCH(Opt, typedUser);
    QFETCH(QString, baseURL);
    QFETCH(Opt, user);
    CameraConfig camera = CameraFormRules::freshCamera(QStringLiteral("cam"));
    camera.name = QStringLiteral(" Name ");
    camera.rtspURL = url;
    camera.username = typedUser;
    const CameraFormRules::Draft draft = CameraFormRules::normalizedDraft(camera);
    QCOMPARE(draft.camera.rtspURL, baseURL);
    QCOMPARE(draft.camera.username, user);
    QCOMPARE(draft.camera.name, QStringLiteral(" Name ")); // nothing else is trimmed
}

void TestCameraFormRules::urlProblems_data()
{
    QTest::addColumn<QString>("url");
    QTest::addColumn<bool>("usable");
    QTest::newRow("plain") << QStringLiteral("rtsp://10.0.0.5:554/live") << true;
    QTest::newRow("credentials") << QStringLiteral("rtsp://admin:p%40ss@10.0.0.5/live") << true;
    QTest::newRow("rtsps upper case") << QStringLiteral("  RTSPS://cam.local/x  ") << true;
    QTest::newRow("ipv6 host") << QStringLiteral("rtsp://[fd00::5]:554/live") << true;
    QTest::newRow("no scheme") << QStringLiteral("10.0.0.5:554/live") << false;
    QTest::newRow("http") << QStringLiteral("http://10.0.0.5/live") << false;
    QTest::newRow("port over 65535") << QStringLiteral("rtsp://10.0.0.5:70000/live") << false;
    QTest::newRow("port 0") << QStringLiteral("rtsp://10.0.0.5:0/live") << false;
    QTest::newRow("space inside") << QStringLiteral("rtsp://10.0.0.5/my live") << false;
    QTest::newRow("line break") << QStringLiteral("rtsp://10.0.0.5/a\nb") << false;
    QTest::newRow("no host") << QStringLiteral("rtsp:///live") << false;
    QTest::newRow("4 KiB path") << QStringLiteral("rtsp://10.0.0.5/") + QString(4096, QLatin1Char('a')) << true;
    QTest::newRow("empty") << QString() << false;
}

void TestCameraFormRules::urlProblems()
{
    QFETCH(QString, url);
    QFETCH(bool, usable);
    const auto problem = CameraFormRules::urlProblem(url);
    QCOMPARE(!problem.has_value(), usable);
    if (problem)
        QCOMPARE(*problem, QStringLiteral("Informe uma URL RTSP válida."));
}

void TestCameraFormRules::idProblems_data()
{
    QTest::addColumn<QString>("id");
    QTest::addColumn<bool>("valid");
    QTest::newRow("plain") << QStringLiteral("garagem") << true;
    QTest::newRow("trimmed as the service trims") << QStringLiteral("  porch\n") << true;
    QTest::newRow("space inside") << QStringLiteral("front door") << false;
    QTest::newRow("slash") << QStringLiteral("../etc") << false;
    QTest::newRow("yaml") << QStringLiteral("a: b") << false;
    QTest::newRow("blank") << QStringLiteral("   ") << false;
    QTest::newRow("65 characters") << QString(65, QLatin1Char('a')) << false;
}

void TestCameraFormRules::idProblems()
{
    QFETCH(QString, id);
    QFETCH(bool, valid);
    const auto problem = CameraFormRules::idProblem(id);
    QCOMPARE(!problem.has_value(), valid);
    if (problem)
        QVERIFY(!problem->isEmpty());
}

void TestCameraFormRules::hostileTextBecomesOneShortLine()
{
    const QString hostile = QStringLiteral("<b>Cam</b>\n\r\tline") + QString(10240, QLatin1Char('x'));
    const QString line = CameraFormRules::singleLine(hostile, 160);
    QCOMPARE(line.size(), 160);
    QVERIFY(line.startsWith(QStringLiteral("<b>Cam</b> line")));
    QVERIFY(line.endsWith(QChar(0x2026)));
    QVERIFY(!line.contains(QLatin1Char('\n')));
    QCOMPARE(CameraFormRules::singleLine(QStringLiteral("Acme X1")), QStringLiteral("Acme X1"));
    // Error texts lose the credentials of URLs they quote.
    QCOMPARE(CameraFormRules::shownError(QStringLiteral("falhou: rtsp://admin:secret@10.0.0.5/live\n")),
        QStringLiteral("falhou: rtsp://10.0.0.5/live"));
}

QTEST_GUILESS_MAIN(TestCameraFormRules)
#include "tst_cameraformrules.moc"
