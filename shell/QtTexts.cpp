/*
 * Loads Qt's Chinese translation of its own texts from Qt's translations folder and installs it on
 * the application.
 */
#include "shell/QtTexts.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

QTranslator* InstallQtTexts(QCoreApplication& app) {
  auto* translator = new QTranslator(&app);
  if (!translator->load(QLocale(QLocale::Chinese, QLocale::China), "qtbase", "_",
                        QLibraryInfo::path(QLibraryInfo::TranslationsPath)) ||
      !QCoreApplication::installTranslator(translator)) {
    // The file is missing or installation failed, so none is kept.
    delete translator;
    return nullptr;
  }
  return translator;
}
