#include "SettingsForm.h"

#include <QGroupBox>
#include <QLabel>
#include <QScrollArea>
#include <QVBoxLayout>

#include "UI/Components/TextStyles.h"

namespace SettingsForm {

QVBoxLayout* scrollingPage(QWidget* tab)
{
    auto* outer = new QVBoxLayout(tab);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* scroll = new QScrollArea(tab);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* page = new QWidget;
    auto* layout = new QVBoxLayout(page);
    layout->setContentsMargins(20, 20, 20, 20);
    scroll->setWidget(page);
    outer->addWidget(scroll);
    return layout;
}

QGroupBox* section(QVBoxLayout* page, const QString& header, const QString& footer)
{
    QWidget* parent = page->parentWidget();
    auto* box = new QGroupBox(header, parent);
    page->addWidget(box);
    if (!footer.isEmpty())
        page->addWidget(secondaryText(footer, parent, true));
    return box;
}

QLabel* secondaryText(const QString& text, QWidget* parent, bool caption)
{
    auto* label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    if (caption)
        label->setFont(TextStyles::caption(label->font()));
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, TextStyles::secondary(palette));
    label->setPalette(palette);
    return label;
}

QLabel* errorText(QWidget* parent)
{
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    label->setFont(TextStyles::caption(label->font()));
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, TextStyles::errorRed());
    label->setPalette(palette);
    label->hide();
    return label;
}

}
