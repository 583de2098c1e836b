#include "EmptyStateView.h"

#include <QLabel>
#include <QVBoxLayout>

#include "UI/Components/TextStyles.h"
#include "UI/SymbolIcons.h"

EmptyStateView::EmptyStateView(const QString& symbol, const QString& title, const QString& description, QWidget* parent)
    : QWidget(parent)
    , m_title(title)
{
    auto* layout = new QVBoxLayout(this);
    layout->addStretch(1);
    auto* icon = new QLabel(this);
    icon->setObjectName(QStringLiteral("emptyStateSymbol"));
    icon->setPixmap(SymbolIcons::pixmap(symbol, 40, TextStyles::secondary(palette()), devicePixelRatioF()));
    icon->setAlignment(Qt::AlignCenter);
    layout->addWidget(icon);
    auto* heading = new QLabel(title, this);
    heading->setTextFormat(Qt::PlainText);
    heading->setFont(TextStyles::styled(font(), 17, QFont::Bold));
    heading->setAlignment(Qt::AlignCenter);
    layout->addWidget(heading);
    auto* text = new QLabel(description, this);
    text->setTextFormat(Qt::PlainText);
    text->setAlignment(Qt::AlignCenter);
    QPalette secondary = text->palette();
    secondary.setColor(QPalette::WindowText, TextStyles::secondary(palette()));
    text->setPalette(secondary);
    layout->addWidget(text);
    layout->addStretch(1);
}
