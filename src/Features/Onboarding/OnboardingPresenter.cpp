#include "OnboardingPresenter.h"

#include <QApplication>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QVBoxLayout>

#include "Common/AppSettings.h"
#include "Common/SettingsKeys.h"
#include "Features/Onboarding/OnboardingView.h"
#include "Runtime/LocalRuntime.h"
#include "UI/Components/DialogWindow.h"

namespace {

QPointer<OnboardingPresenter> sharedPresenter;

}

OnboardingWindow::OnboardingWindow(QWidget* parent)
    : QWidget(parent, DialogWindow::Flags | Qt::WindowStaysOnTopHint)
{
    setObjectName(QStringLiteral("onboardingWindow"));
    setWindowTitle(QStringLiteral("Ostrel"));
    setAttribute(Qt::WA_DeleteOnClose);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    // Fixed to the form's own size: 520 wide, as tall as its content (a shown error line grows it).
    layout->setSizeConstraint(QLayout::SetFixedSize);
}

void OnboardingWindow::setForm(OnboardingView* form)
{
    m_form = form;
    form->setFixedWidth(ContentWidth);
    layout()->addWidget(form);
}

void OnboardingWindow::closeEvent(QCloseEvent* event)
{
    if (m_form)
        m_form->abandon();
    AppSettings::shared().setValue(FrameKey, saveGeometry());
    emit closing();
    QWidget::closeEvent(event);
}

OnboardingPresenter* OnboardingPresenter::shared()
{
    return sharedPresenter;
}

void OnboardingPresenter::setShared(OnboardingPresenter* presenter)
{
    sharedPresenter = presenter;
}

OnboardingPresenter::OnboardingPresenter(Dependencies dependencies, QObject* parent)
    : QObject(parent)
    , m_deps(dependencies)
{
    // The application's quit closes every window before the event loop ends: that close must not
    // count as the user leaving onboarding.
    if (QCoreApplication* app = QCoreApplication::instance())
        app->installEventFilter(this);
}

bool OnboardingPresenter::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::Quit && watched == QCoreApplication::instance())
        m_terminating = true;
    return QObject::eventFilter(watched, event);
}

OnboardingPresenter::~OnboardingPresenter()
{
    if (m_window) {
        // Gone with the presenter; nothing is recorded on the way out.
        disconnect(m_window, nullptr, this, nullptr);
        delete m_window.data();
    }
}

void OnboardingPresenter::presentIfNeeded()
{
    if (!m_deps.runtime || !m_deps.runtime->needsOnboarding())
        return;
    if (m_window) {
        m_window->show();
        m_window->raise();
        m_window->activateWindow();
        return;
    }

    auto* window = new OnboardingWindow;
    QPointer<OnboardingPresenter> self(this);
    auto* form = new OnboardingView(
        { m_deps.runtime, m_deps.discovery, m_deps.ptz },
        [self] {
            if (self && self->m_window)
                self->m_window->close();
            if (self)
                self->m_window = nullptr;
        },
        window);
    window->setForm(form);

    // Centred on the screen, then the frame the user left it at last time.
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        window->move(area.center() - QPoint(OnboardingWindow::ContentWidth / 2, window->sizeHint().height() / 2));
    }
    const QByteArray frame = AppSettings::shared().value(OnboardingWindow::FrameKey).toByteArray();
    if (!frame.isEmpty())
        window->restoreGeometry(frame);
    window->adjustSize();

    connect(window, &OnboardingWindow::closing, this, &OnboardingPresenter::windowClosing);
    m_window = window;
    window->show();
    window->raise();
    window->activateWindow();
    emit windowShownChanged(true);
}

void OnboardingPresenter::windowClosing()
{
    m_window = nullptr;
    emit windowShownChanged(false);
    // Quitting Ostrel is not the user saying "not now": the window comes back at the next start.
    if (m_terminating)
        return;
    AppSettings::shared().setValue(SettingsKeys::OnboardingSkipped, true);
    if (m_deps.runtime)
        m_deps.runtime->setNeedsOnboarding(false);
}
