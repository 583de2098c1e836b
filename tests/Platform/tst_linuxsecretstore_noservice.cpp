#include <QElapsedTimer>
#include <QTest>

#include "Platform/LinuxSecretStore.h"

// Without a reachable Secret Service every call fails with the store's error text instead of
// hanging, so start-up on a desktop without a keyring goes on.
class TestLinuxSecretStoreNoService final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void callsFailWithTheStoreCode();
};

void TestLinuxSecretStoreNoService::initTestCase()
{
    // Read once, at the first connection: a bus address where nothing listens.
    qputenv("DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/ostrel-test-bus");
}

void TestLinuxSecretStoreNoService::callsFailWithTheStoreCode()
{
    LinuxSecretStore store(std::chrono::seconds(10));
    const QString service = QStringLiteral("app.ostrel.test");

    const auto written = store.write(service, QStringLiteral("cam"), "pw");
    QVERIFY(!written.ok());
    QVERIFY(written.error().code() != SecretStore::NoAnswerCode);
    QCOMPARE(
        written.errorText(), QStringLiteral("Erro no cofre de senhas do sistema (%1)").arg(written.error().code()));

    const auto read = store.read(service, QStringLiteral("cam"));
    QVERIFY(!read.ok());
    QVERIFY(read.error().code() != SecretStore::NoAnswerCode);
    QVERIFY(!store.remove(service, QStringLiteral("cam")).ok());
}

QTEST_GUILESS_MAIN(TestLinuxSecretStoreNoService)
#include "tst_linuxsecretstore_noservice.moc"
