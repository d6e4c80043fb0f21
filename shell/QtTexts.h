#pragma once
// Qt's own texts (the standard buttons' "OK", "Cancel", the file dialog) in
// the program's language, Chinese, whatever the system's locale: from
// Debian's qt6-translations-l10n.
class QCoreApplication;
class QTranslator;

// Installs the translation on `app` (which owns it); nullptr when the
// translations are not installed (Qt's English texts stay).
QTranslator* InstallQtTexts(QCoreApplication& app);
