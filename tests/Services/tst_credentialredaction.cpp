#include <QTest>

#include "Services/CredentialRedaction.h"

class TestCredentialRedaction final : public QObject
{
    Q_OBJECT

private slots:
    void removeFromUrls_data();
    void removeFromUrls();
};

void TestCredentialRedaction::removeFromUrls_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("redacted");

    QTest::newRow("user and password") << QStringLiteral("rtsp://admin:s3cret@10.0.0.5:554/live: refused")
                                       << QStringLiteral("rtsp://10.0.0.5:554/live: refused");
    QTest::newRow("user only") << QStringLiteral("rtsp://admin@cam/live") << QStringLiteral("rtsp://cam/live");
    QTest::newRow("unencoded @ in the password")
        << QStringLiteral("rtsps://u:p@ss@cam:322/a") << QStringLiteral("rtsps://cam:322/a");
    QTest::newRow("two URLs") << QStringLiteral("from rtsp://a:b@h1/x to http://c:d@h2")
                              << QStringLiteral("from rtsp://h1/x to http://h2");
    QTest::newRow("@ in the path stays") << QStringLiteral("rtsp://cam/live@2") << QStringLiteral("rtsp://cam/live@2");
    QTest::newRow("no URL") << QStringLiteral("user@example: no URL here")
                            << QStringLiteral("user@example: no URL here");
}

void TestCredentialRedaction::removeFromUrls()
{
    QFETCH(QString, text);
    QFETCH(QString, redacted);
    QCOMPARE(CredentialRedaction::removeFromUrls(text), redacted);
}

QTEST_GUILESS_MAIN(TestCredentialRedaction)
#include "tst_credentialredaction.moc"
