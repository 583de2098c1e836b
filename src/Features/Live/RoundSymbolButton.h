#pragma once

#include <QAbstractButton>
#include <QColor>
#include <QString>

// A round control without chrome: a symbol centred in a filled circle. The player's buttons and
// the PTZ pad are made of these.
class RoundSymbolButton final : public QAbstractButton
{
    Q_OBJECT
    Q_DISABLE_COPY_MOVE(RoundSymbolButton)

public:
    RoundSymbolButton(const QString& symbol, int symbolSize, QWidget* parent = nullptr, int diameter = 30);

    QString symbol() const { return m_symbol; }
    QColor glyphColor() const { return m_glyph; }
    QColor fillColor() const { return m_fill; }

    void setSymbol(const QString& symbol);
    void setGlyphColor(const QColor& color);
    void setFillColor(const QColor& color);

    QSize sizeHint() const override { return QSize(m_diameter, m_diameter); }

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    QString m_symbol;
    int m_symbolSize;
    int m_diameter;
    QColor m_glyph = Qt::white;
    QColor m_fill = QColor(255, 255, 255, 38);
};
