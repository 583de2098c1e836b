#include <QTest>

#include "Config/RTSPCredentialStore.h"
#include "Platform/FakeSecretStore.h"

using OptionalText = std::optional<QString>;

class TestRTSPCredentialStore final : public QObject
{
    Q_OBJECT

private slots:
    void setGetRemove();
    void idsAreTrimmedAndBlankIdsIgnored();
    void emptyPasswordRemovesTheItem();
    void setReplacesInPlace();
    void failedStoreReportsTheCodeAndKeepsTheOldPassword();
    void readFailuresAndBadDataReadAbsent();
};

void TestRTSPCredentialStore::setGetRemove()
{
    FakeSecretStore store;
    const RTSPCredentialStore credentials(store);
    QCOMPARE(credentials.get(QStringLiteral("cam")), OptionalText());
    QVERIFY(credentials.set(QStringLiteral("sénha:@"), QStringLiteral("cam")).ok());
    QCOMPARE(store.item(QStringLiteral("app.ostrel.rtsp"), QStringLiteral("cam")),
             std::optional<QByteArray>(QStringLiteral("sénha:@").toUtf8()));
    QCOMPARE(credentials.get(QStringLiteral("cam")), OptionalText(QStringLiteral("sénha:@")));
    credentials.remove(QStringLiteral("cam"));
    QCOMPARE(credentials.get(QStringLiteral("cam")), OptionalText());
    QCOMPARE(store.itemCount(), 0);
}

void TestRTSPCredentialStore::idsAreTrimmedAndBlankIdsIgnored()
{
    FakeSecretStore store;
    const RTSPCredentialStore credentials(store);
    QVERIFY(credentials.set(QStringLiteral("pw"), QStringLiteral(" \tcam\n")).ok());
    QVERIFY(store.item(RTSPCredentialStore::Service, QStringLiteral("cam")).has_value());
    QCOMPARE(credentials.get(QStringLiteral("cam ")), OptionalText(QStringLiteral("pw")));
    credentials.remove(QStringLiteral("\ncam"));
    QCOMPARE(store.itemCount(), 0);

    store.clearOperations();
    QVERIFY(credentials.set(QStringLiteral("pw"), QStringLiteral("  \n")).ok());
    QCOMPARE(credentials.get(QStringLiteral(" ")), OptionalText());
    credentials.remove(QString());
    QVERIFY(store.operations().isEmpty());
}

void TestRTSPCredentialStore::emptyPasswordRemovesTheItem()
{
    FakeSecretStore store;
    const RTSPCredentialStore credentials(store);
    QVERIFY(credentials.set(QStringLiteral("pw"), QStringLiteral("cam")).ok());
    QVERIFY(credentials.set(QString(), QStringLiteral("cam")).ok());
    QCOMPARE(credentials.get(QStringLiteral("cam")), OptionalText());
    QCOMPARE(store.itemCount(), 0);
    // A password of spaces is a password: it is not trimmed.
    QVERIFY(credentials.set(QStringLiteral("  "), QStringLiteral("cam")).ok());
    QCOMPARE(credentials.get(QStringLiteral("cam")), OptionalText(QStringLiteral("  ")));
}

void TestRTSPCredentialStore::setReplacesInPlace()
{
    FakeSecretStore store;
    const RTSPCredentialStore credentials(store);
    QVERIFY(credentials.set(QStringLiteral("one"), QStringLiteral("cam")).ok());
    store.clearOperations();
    QVERIFY(credentials.set(QStringLiteral("two"), QStringLiteral("cam")).ok());
    QCOMPARE(store.operations(), QStringList{QStringLiteral("write app.ostrel.rtsp cam")});
    QCOMPARE(credentials.get(QStringLiteral("cam")), OptionalText(QStringLiteral("two")));
}

void TestRTSPCredentialStore::failedStoreReportsTheCodeAndKeepsTheOldPassword()
{
    FakeSecretStore store;
    const RTSPCredentialStore credentials(store);
    QVERIFY(credentials.set(QStringLiteral("old"), QStringLiteral("cam")).ok());

    for (const int code : {7, -25308}) {
        store.failWith(code, FakeSecretStore::Write);
        const auto result = credentials.set(QStringLiteral("new"), QStringLiteral("cam"));
        QVERIFY(!result.ok());
        QCOMPARE(result.error().status(), code);
        QCOMPARE(result.errorText(), QStringLiteral("Erro no cofre de senhas do sistema (%1)").arg(code));
        QCOMPARE(credentials.get(QStringLiteral("cam")), OptionalText(QStringLiteral("old")));
    }

    // Removal failures are not reported.
    store.failWith(4, FakeSecretStore::Remove);
    QVERIFY(credentials.set(QString(), QStringLiteral("cam")).ok());
    credentials.remove(QStringLiteral("cam"));
}

void TestRTSPCredentialStore::readFailuresAndBadDataReadAbsent()
{
    FakeSecretStore store;
    const RTSPCredentialStore credentials(store);
    store.setItem(RTSPCredentialStore::Service, QStringLiteral("cam"), "pw");
    store.failWith(4, FakeSecretStore::Read);
    QCOMPARE(credentials.get(QStringLiteral("cam")), OptionalText());
    store.failWith(0);
    store.setItem(RTSPCredentialStore::Service, QStringLiteral("cam"), QByteArray("\xff\xfe", 2));
    QCOMPARE(credentials.get(QStringLiteral("cam")), OptionalText());
}

QTEST_GUILESS_MAIN(TestRTSPCredentialStore)
#include "tst_rtspcredentialstore.moc"
