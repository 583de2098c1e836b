#include "CoverageBar.h"

#include <QPainter>

#include "Features/Timeline/TimelineScrub.h"
#include "UI/Components/TextStyles.h"

CoverageBar::CoverageBar(QWidget* parent)
    : QWidget(parent)
{
    setFixedHeight(10);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void CoverageBar::setRecordings(const QList<RecordingRecord>& recordings, const QDate& date)
{
    m_recordings = recordings;
    m_date = date;
    update();
}

void CoverageBar::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    const qreal radius = height() / 2.0;
    painter.setBrush(TextStyles::secondary(palette(), 0.15));
    painter.drawRoundedRect(QRectF(rect()), radius, radius);
    QColor accent = palette().color(QPalette::Highlight);
    accent.setAlphaF(0.75f);
    painter.setBrush(accent);
    for (const QRectF& mark : TimelineScrub::coverageMarks(m_recordings, m_date, width(), height()))
        painter.drawRoundedRect(mark, std::min(radius, mark.width() / 2), radius);
}
