#include "AboutSettingsView.h"

#include <QCheckBox>
#include <QDesktopServices>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QUrl>
#include <QVBoxLayout>

#include "Config/OstrelPaths.h"
#include "MenuBar/UpdaterManager.h"
#include "UI/Components/FormStyle.h"
#include "UI/Components/SettingsForm.h"
#include "UI/Components/TextStyles.h"

QString AboutSettingsView::versionString(const QString& version, const QString& build)
{
    return QStringLiteral("v") + (version.isEmpty() ? QStringLiteral("0.1.0") : version) + QStringLiteral(" (")
        + (build.isEmpty() ? QStringLiteral("1") : build) + QStringLiteral(")");
}

AboutSettingsView::AboutSettingsView(UpdaterManager* updater, QWidget* parent)
    : QWidget(parent)
    , m_updater(updater)
{
    QVBoxLayout* page = SettingsForm::scrollingPage(this);

    QVBoxLayout* ostrelLayout = SettingsForm::sectionColumn(page, QStringLiteral("Ostrel"));
    QWidget* ostrel = ostrelLayout->parentWidget();
    auto* header = new QHBoxLayout;
    auto* names = new QVBoxLayout;
    names->setSpacing(4);
    auto* name = new QLabel(QStringLiteral("Ostrel"), ostrel);
    name->setFont(TextStyles::headline(font()));
    names->addWidget(name);
    names->addWidget(SettingsForm::secondaryText(versionString(), ostrel));
    header->addLayout(names);
    header->addStretch(1);
    auto* check = new QPushButton(QStringLiteral("Verificar atualizações…"), ostrel);
    header->addWidget(check);
    ostrelLayout->addLayout(header);
    m_checks = new QCheckBox(QStringLiteral("Verificar atualizações automaticamente"), ostrel);
    m_downloads = new QCheckBox(QStringLiteral("Baixar atualizações automaticamente"), ostrel);
    ostrelLayout->addWidget(m_checks);
    ostrelLayout->addWidget(m_downloads);

    QVBoxLayout* aboutLayout = SettingsForm::sectionColumn(page, QStringLiteral("Sobre"));
    QWidget* about = aboutLayout->parentWidget();
    aboutLayout->addWidget(
        SettingsForm::secondaryText(QStringLiteral("Painel no topo da tela para suas câmeras IP."), about));
    aboutLayout->addWidget(SettingsForm::secondaryText(
        QStringLiteral("Passe o mouse no topo da tela para abrir o grid de câmeras."), about));
    aboutLayout->addWidget(SettingsForm::secondaryText(QStringLiteral("Ajustes: Ctrl+,"), about));

    QWidget* data = SettingsForm::section(page, QStringLiteral("Dados"));
    auto* dataLayout = new QHBoxLayout(data);
    FormStyle::styleSection(dataLayout);
    const QString folder = OstrelPaths::applicationSupport();
    QLabel* path = SettingsForm::secondaryText(folder, data, true);
    path->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    dataLayout->addWidget(path, 1);
    auto* open = new QPushButton(QStringLiteral("Abrir pasta"), data);
    open->setEnabled(!folder.isEmpty());
    dataLayout->addWidget(open);

    QVBoxLayout* quitLayout = SettingsForm::sectionColumn(
        page, QString(), QStringLiteral("Encerra o app por completo (incluindo o ícone na bandeja do sistema)."));
    QWidget* quitBox = quitLayout->parentWidget();
    auto* quit = new QPushButton(QStringLiteral("Encerrar Ostrel"), quitBox);
    QPalette red = quit->palette();
    red.setColor(QPalette::ButtonText, TextStyles::errorRed());
    quit->setPalette(red);
    quitLayout->addWidget(quit, 0, Qt::AlignLeft);
    page->addStretch(1);

    if (m_updater) {
        m_checks->setChecked(m_updater->automaticallyChecksForUpdates());
        m_downloads->setChecked(m_updater->automaticallyDownloadsUpdates());
        connect(m_checks, &QCheckBox::toggled, m_updater, &UpdaterManager::setAutomaticallyChecksForUpdates);
        connect(m_downloads, &QCheckBox::toggled, m_updater, &UpdaterManager::setAutomaticallyDownloadsUpdates);
        connect(m_updater, &UpdaterManager::automaticallyChecksForUpdatesChanged, this, [this](bool on) {
            const QSignalBlocker blocker(m_checks);
            m_checks->setChecked(on);
        });
        connect(m_updater, &UpdaterManager::automaticallyDownloadsUpdatesChanged, this, [this](bool on) {
            const QSignalBlocker blocker(m_downloads);
            m_downloads->setChecked(on);
        });
        connect(check, &QPushButton::clicked, this, [this] {
            if (m_updater && m_updater->controller())
                m_updater->controller()->checkForUpdates();
        });
    } else {
        check->setEnabled(false);
        m_checks->setEnabled(false);
        m_downloads->setEnabled(false);
    }
    connect(open, &QPushButton::clicked, this, [folder] { QDesktopServices::openUrl(QUrl::fromLocalFile(folder)); });
    // The window hands this to the application's quit command: the same orderly shutdown as the
    // tray's quit and Ctrl+Q (windows closed, open segment stored, go2rtc ended with its grace).
    connect(quit, &QPushButton::clicked, this, &AboutSettingsView::quitRequested);
}
