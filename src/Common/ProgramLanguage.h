#pragma once

#include <QString>

class QCoreApplication;

// Both programs speak Portuguese (Brazil) whatever the session's locale: dates, numbers and Qt's
// own texts (key-sequence fields, file errors, dialog buttons) follow the program, not LANG.
namespace ProgramLanguage {

// Makes pt_BR the default locale and installs Qt's own pt_BR translations (Debian's
// qt6-translations-l10n) into the application. Idempotent; safe before any window exists.
// Returns false when Qt's catalogue could not be loaded (the texts then stay in English, and the
// process says so once on stderr, naming the package).
bool install(QCoreApplication* app);
// The same with Qt's catalogues looked for in catalogueFolder.
bool install(QCoreApplication* app, const QString& catalogueFolder);

// Where Qt's catalogues are looked for: Qt's translations folder.
QString translationsPath();

}
