#include "NotchHeaderView.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>

#include "Core/CameraActions.h"
#include "Core/NotchController.h"
#include "UI/NotchTheme.h"
#include "UI/OstrelMark.h"
#include "UI/SymbolIcons.h"
#include "UI/SystemFont.h"

namespace {
std::function<void()>& openSettingsHandler()
{
    static std::function<void()> handler;
    return handler;
}
}

NotchIconButton::NotchIconButton(QString symbol, qreal weight, QWidget* parent)
    : QAbstractButton(parent)
    , m_symbol(std::move(symbol))
    , m_weight(weight)
{
    setFixedSize(28, 28);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::NoFocus);
}

void NotchIconButton::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(NotchTheme::secondaryFill());
    painter.drawEllipse(QRectF(0, 0, 28, 28));
    painter.drawPixmap(
        QPointF(8, 8), SymbolIcons::pixmap(m_symbol, 12, NotchTheme::secondaryText(), devicePixelRatioF()));
}

void NotchHeaderView::setOpenSettingsHandler(std::function<void()> handler)
{
    openSettingsHandler() = std::move(handler);
}

NotchHeaderView::NotchHeaderView(QWidget* parent)
    : QWidget(parent)
{
    auto* row = new QHBoxLayout(this);
    row->setContentsMargins(16, 14, 16, 0);
    row->setSpacing(10);

    auto* group = new QHBoxLayout;
    group->setSpacing(8);
    group->addWidget(new OstrelMark(18, this), 0, Qt::AlignVCenter);
    auto* title = new QLabel(QStringLiteral("Ostrel"), this);
    title->setFont(SystemFont::font(13, QFont::DemiBold));
    QPalette palette = title->palette();
    palette.setColor(QPalette::WindowText, NotchTheme::primaryText());
    title->setPalette(palette);
    group->addWidget(title, 0, Qt::AlignVCenter);
    row->addLayout(group);
    row->addStretch(1);

    m_settings = new NotchIconButton(QStringLiteral("gearshape"), 1.2, this);
    // Ctrl+, needs the keyboard, which the panel never takes: the tooltip does not offer it.
    m_settings->setToolTip(QStringLiteral("Ajustes"));
    m_settings->setAccessibleName(QStringLiteral("Ajustes"));
    connect(m_settings, &QAbstractButton::clicked, this, [] {
        if (openSettingsHandler())
            openSettingsHandler()();
    });
    row->addWidget(m_settings);

    m_collapse = new NotchIconButton(QStringLiteral("chevron.up"), 1.5, this);
    m_collapse->setToolTip(QStringLiteral("Recolher painel"));
    m_collapse->setAccessibleName(QStringLiteral("Recolher painel"));
    connect(m_collapse, &QAbstractButton::clicked, this, [] {
        CameraActions* actions = CameraActions::shared();
        if (NotchController* controller = actions ? actions->notchController() : nullptr)
            controller->scheduleCollapse();
    });
    row->addWidget(m_collapse);
}
