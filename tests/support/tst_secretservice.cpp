/*
 * Writes, reads, deletes and reads again under one service and key, turning each asynchronous
 * QtKeychain job into a blocking call. The order matters, as each step relies on the entry the
 * previous one left.
 */
#include <QSignalSpy>
#include <QTest>

#include <qt6keychain/keychain.h>

// The session-bus harness gives tests gnome-keyring's Secret Service, unlocked: a value stored
// through QtKeychain reads back, and a deleted one is gone.
class TestSecretService final : public QObject
{
    Q_OBJECT

private slots:
    void storesReadsAndDeletes();

private:
    static QKeychain::Error run(QKeychain::Job* job)
    {
        // The spy must exist before start(), or a finish signalled inside that call would be
        // missed and the wait would time out.
        QSignalSpy finished(job, &QKeychain::Job::finished);
        job->start();
        if (finished.isEmpty() && !finished.wait(20000))
            return QKeychain::OtherError;
        return job->error();
    }
};

void TestSecretService::storesReadsAndDeletes()
{
    const QString service = QStringLiteral("app.ostrel.test");
    const QString key = QStringLiteral("cam-1");
    const QString secret = QStringLiteral("p@ss:wörd");

    QKeychain::WritePasswordJob write(service);
    // Jobs delete themselves after finishing by default, which must not happen to one on the
    // stack.
    write.setAutoDelete(false);
    write.setInsecureFallback(false);
    write.setKey(key);
    write.setTextData(secret);
    QCOMPARE(run(&write), QKeychain::NoError);

    QKeychain::ReadPasswordJob read(service);
    read.setAutoDelete(false);
    read.setKey(key);
    QCOMPARE(run(&read), QKeychain::NoError);
    QCOMPARE(read.textData(), secret);

    QKeychain::DeletePasswordJob remove(service);
    remove.setAutoDelete(false);
    remove.setKey(key);
    QCOMPARE(run(&remove), QKeychain::NoError);

    QKeychain::ReadPasswordJob readAgain(service);
    readAgain.setAutoDelete(false);
    readAgain.setKey(key);
    // The exact code tells a missing entry from a timeout, which run() reports as OtherError.
    QCOMPARE(run(&readAgain), QKeychain::EntryNotFound);
}

QTEST_GUILESS_MAIN(TestSecretService)
#include "tst_secretservice.moc"
