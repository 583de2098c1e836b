#pragma once

#include <optional>

#include <QColor>
#include <QFont>
#include <QLabel>
#include <QPalette>
#include <QString>

#include "UI/Components/TextStyles.h"

// Labels of the settings forms. Every text is plain: names, addresses and error texts that come
// from cameras or the network are never read as markup.
namespace FormText {

inline QColor green()
{
    return QColor(0x34, 0xc7, 0x59);
}

// Also inside list rows and buttons, whose own palettes would otherwise repaint the text.
inline void setColor(QLabel* label, const QColor& color)
{
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, color);
    label->setPalette(palette);
    label->setStyleSheet(QStringLiteral("color: %1;").arg(color.name(QColor::HexArgb)));
}

inline QLabel* label(const QString& text, QWidget* parent, bool wrap = false)
{
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    label->setWordWrap(wrap);
    return label;
}

// A caption in `color`, wrapping onto as many lines as it needs; hidden while it has no text.
inline QLabel* message(QWidget* parent, const QColor& color)
{
    auto* line = label(QString(), parent, true);
    line->setFont(TextStyles::caption(line->font()));
    setColor(line, color);
    line->setTextInteractionFlags(Qt::TextSelectableByMouse);
    line->hide();
    return line;
}

inline void show(QLabel* line, const std::optional<QString>& text)
{
    line->setText(text.value_or(QString()));
    line->setVisible(text.has_value());
}

}
