#pragma once

#include <QSize>
#include <QString>

class QFormLayout;
class QGroupBox;
class QLabel;
class QVBoxLayout;
class QWidget;

// The pieces the settings screens and the media browser are made of: a scrolling page with the
// standard margin, titled sections with a footer line, dimmed and red texts. Texts are always plain
// (never read as markup).
namespace SettingsForm {

// Fills `tab` with a scroll area holding a page; returns the page's layout (the form margins of
// FormStyle). The scroll bar shows only when the window is made smaller than the page.
QVBoxLayout* scrollingPage(QWidget* tab);
// A titled section added to `page`, followed by its footer in the caption style when there is one.
QGroupBox* section(QVBoxLayout* page, const QString& header, const QString& footer = {});
// The same section holding a field grid, or a column, in the form style.
QFormLayout* sectionFields(QVBoxLayout* page, const QString& header, const QString& footer = {});
QVBoxLayout* sectionColumn(QVBoxLayout* page, const QString& header, const QString& footer = {});
// The size a tab wants to show all of its page without a scroll bar.
QSize naturalSize(QWidget* tab);
// Text in the secondary (dimmed) colour, optionally in the caption style; wraps.
QLabel* secondaryText(const QString& text, QWidget* parent, bool caption = false);
// The red caption line of an error, hidden until a text is set and shown.
QLabel* errorText(QWidget* parent);

}
