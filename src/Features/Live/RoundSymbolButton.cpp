#include "RoundSymbolButton.h"

#include <QPainter>

#include "UI/SymbolIcons.h"

RoundSymbolButton::RoundSymbolButton(const QString& symbol, int symbolSize, QWidget* parent, int diameter)
    : QAbstractButton(parent)
    , m_symbol(symbol)
    , m_symbolSize(symbolSize)
    , m_diameter(diameter)
{
    setFixedSize(diameter, diameter);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::NoFocus);
    setAttribute(Qt::WA_NoMousePropagation);
}

void RoundSymbolButton::setSymbol(const QString& symbol)
{
    if (symbol == m_symbol)
        return;
    m_symbol = symbol;
    update();
}

void RoundSymbolButton::setGlyphColor(const QColor& color)
{
    if (color == m_glyph)
        return;
    m_glyph = color;
    update();
}

void RoundSymbolButton::setFillColor(const QColor& color)
{
    if (color == m_fill)
        return;
    m_fill = color;
    update();
}

void RoundSymbolButton::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(m_fill);
    painter.drawEllipse(QRectF(rect()));
    const QPixmap glyph = SymbolIcons::pixmap(m_symbol, m_symbolSize, m_glyph, devicePixelRatioF());
    const QSizeF size = glyph.deviceIndependentSize();
    painter.drawPixmap(QPointF((width() - size.width()) / 2.0, (height() - size.height()) / 2.0), glyph);
}
