#pragma once

#include <QString>

class QDialogButtonBox;
class QFormLayout;
class QLabel;
class QLayout;
class QVBoxLayout;
class QWidget;

// The one look of every form: the settings tabs, the camera editor, the discovery sheet, the
// schedule editor and the welcome window. The same margins around the content, the same spacing
// between blocks and between rows, labels right-aligned in one column beside their fields (a
// label never wraps a row into two lines, so the columns stay aligned), footers in the caption
// style under their block, and buttons in a QDialogButtonBox, in the order of the desktop.
namespace FormStyle {

// Around a window's or a tab's content.
inline constexpr int Margin = 20;
// Between the blocks of a form: title, fields, footer, messages, buttons.
inline constexpr int BlockSpacing = 16;
// Between rows of fields, and between a label and its field.
inline constexpr int RowSpacing = 8;
inline constexpr int LabelSpacing = 12;
// Inside a titled section (a group box) of a settings tab.
inline constexpr int SectionMargin = 12;

// A window's (or tab's) column: the margins and block spacing above.
QVBoxLayout* column(QWidget* window);
// A two-column field grid; `parent` may be null when the grid goes into another layout.
QFormLayout* fields(QWidget* parent = nullptr);
// Sets a layout's margins and spacing for the inside of a titled section.
void styleSection(QLayout* layout);
// The form's title in the headline style.
QLabel* title(const QString& text, QWidget* parent);
// A footer: caption size, secondary colour, wrapping, plain text.
QLabel* footer(const QString& text, QWidget* parent);
// The buttons row of a form; buttons are added with their roles and placed as the desktop places them.
QDialogButtonBox* buttons(QWidget* parent);

}
