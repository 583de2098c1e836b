#include <QProcess>
#include <QRegularExpression>
#include <QTest>
#include <QtConcurrent/QtConcurrentRun>

#include "Config/RTSPCredentialStore.h"
#include "Platform/LinuxSecretStore.h"

// Runs against the gnome-keyring that tests/support/run-with-session-bus.sh starts on a private
// session bus; nothing here touches the user's own keyring.
class TestLinuxSecretStore final : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void writeReadReplaceRemove();
    void missingItemReadsAbsent();
    void callsFromOtherThreads();
    void credentialStoreRoundTrip();

private:
    // Object paths of the Secret Service items holding `account` of `service`, as the
    // service itself lists them.
    static QStringList itemPaths(const QString &service, const QString &account);
};

void TestLinuxSecretStore::initTestCase()
{
    if (qEnvironmentVariableIsEmpty("DBUS_SESSION_BUS_ADDRESS"))
        QSKIP("needs the private session bus of run-with-session-bus.sh");
}

QStringList TestLinuxSecretStore::itemPaths(const QString &service, const QString &account)
{
    QProcess search;
    search.start(QStringLiteral("secret-tool"),
                 {QStringLiteral("search"), QStringLiteral("--all"), QStringLiteral("server"), service,
                  QStringLiteral("user"), account});
    // As long as the store itself gives the Secret Service, and then some.
    if (!search.waitForFinished(int(std::chrono::milliseconds(LinuxSecretStore::DefaultTimeout).count()) + 10000))
        return {QStringLiteral("secret-tool did not finish")};
    const QString text = QString::fromUtf8(search.readAllStandardOutput() + search.readAllStandardError());
    QStringList paths;
    const QRegularExpression pattern(QStringLiteral("^\\[(/\\S*)\\]$"),
                                     QRegularExpression::MultilineOption);
    for (auto it = pattern.globalMatch(text); it.hasNext();)
        paths << it.next().captured(1);
    return paths;
}

void TestLinuxSecretStore::writeReadReplaceRemove()
{
    LinuxSecretStore store;
    const QString service = QStringLiteral("app.ostrel.test");
    const QString account = QStringLiteral("garage");

    QVERIFY2(store.write(service, account, "first pässword").ok(), "first write");
    auto read = store.read(service, account);
    QVERIFY(read.ok());
    QCOMPARE(read.value(), std::optional<QByteArray>("first pässword"));
    const QStringList before = itemPaths(service, account);
    QCOMPARE(before.size(), 1);

    // A second write replaces the same item: same object path, still one item.
    QVERIFY(store.write(service, account, "second").ok());
    read = store.read(service, account);
    QVERIFY(read.ok());
    QCOMPARE(read.value(), std::optional<QByteArray>("second"));
    QCOMPARE(itemPaths(service, account), before);

    QVERIFY(store.remove(service, account).ok());
    read = store.read(service, account);
    QVERIFY(read.ok());
    QVERIFY(!read.value().has_value());
    QVERIFY(itemPaths(service, account).isEmpty());
    // Removing what is not there is fine.
    QVERIFY(store.remove(service, account).ok());
}

void TestLinuxSecretStore::missingItemReadsAbsent()
{
    LinuxSecretStore store;
    const auto read = store.read(QStringLiteral("app.ostrel.test"), QStringLiteral("never-stored"));
    QVERIFY2(read.ok(), qPrintable(read.errorText()));
    QVERIFY(!read.value().has_value());
}

void TestLinuxSecretStore::callsFromOtherThreads()
{
    // Worker threads without an event loop of their own use the store as the UI thread does.
    LinuxSecretStore store;
    const QString service = QStringLiteral("app.ostrel.test");
    QList<QFuture<bool>> futures;
    for (int i = 0; i < 4; ++i) {
        futures << QtConcurrent::run([&store, service, i] {
            const QString account = QStringLiteral("cam%1").arg(i);
            const QByteArray secret = "secret-" + QByteArray::number(i);
            if (!store.write(service, account, secret).ok())
                return false;
            const auto read = store.read(service, account);
            const bool same = read.ok() && read.value() == std::optional<QByteArray>(secret);
            return same && store.remove(service, account).ok();
        });
    }
    for (auto &future : futures)
        QVERIFY(future.result());
}

void TestLinuxSecretStore::credentialStoreRoundTrip()
{
    LinuxSecretStore store;
    const RTSPCredentialStore credentials(store);
    const QString service = RTSPCredentialStore::Service;

    // Store under the trimmed id, replace, read back, and delete through an empty password.
    QVERIFY(credentials.set(QStringLiteral("p@ss:wörd"), QStringLiteral("  porch\n")).ok());
    QCOMPARE(credentials.get(QStringLiteral("porch")), std::optional<QString>(QStringLiteral("p@ss:wörd")));
    const QStringList before = itemPaths(service, QStringLiteral("porch"));
    QCOMPARE(before.size(), 1);

    QVERIFY(credentials.set(QStringLiteral("new"), QStringLiteral("porch")).ok());
    QCOMPARE(credentials.get(QStringLiteral(" porch ")), std::optional<QString>(QStringLiteral("new")));
    QCOMPARE(itemPaths(service, QStringLiteral("porch")), before);

    QVERIFY(credentials.set(QString(), QStringLiteral("porch")).ok());
    QCOMPARE(credentials.get(QStringLiteral("porch")), std::optional<QString>());
    QVERIFY(itemPaths(service, QStringLiteral("porch")).isEmpty());

    QVERIFY(credentials.set(QStringLiteral("again"), QStringLiteral("porch")).ok());
    credentials.remove(QStringLiteral("porch"));
    QCOMPARE(credentials.get(QStringLiteral("porch")), std::optional<QString>());
}

QTEST_GUILESS_MAIN(TestLinuxSecretStore)
#include "tst_linuxsecretstore.moc"
