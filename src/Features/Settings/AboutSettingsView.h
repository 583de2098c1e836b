#pragma once

#include <QPointer>
#include <QWidget>

class QCheckBox;
class UpdaterManager;

// The settings window's "Sobre" tab: name and version, the update check and its two switches, a
// short description, the data folder (with a button that opens it), and quitting.
class AboutSettingsView final : public QWidget
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(AboutSettingsView)

public:
    explicit AboutSettingsView(UpdaterManager* updater, QWidget* parent = nullptr);

    // "v" + the version, a blank and the build number in parentheses; "0.1.0" and "1" stand in
    // for an empty version or build.
    static QString versionString(const QString& version = QStringLiteral(OSTREL_VERSION),
        const QString& build = QStringLiteral(OSTREL_BUILD_NUMBER));

    QCheckBox* automaticChecks() const { return m_checks; }
    QCheckBox* automaticDownloads() const { return m_downloads; }

signals:
    // "Encerrar Ostrel" was clicked; the settings window runs the application's quit command.
    void quitRequested();

private:
    QPointer<UpdaterManager> m_updater;
    QCheckBox* m_checks;
    QCheckBox* m_downloads;
};
