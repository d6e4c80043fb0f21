/*
 * Installs Qt's own translations into the running application and checks that a stock message box
 * then labels its standard Ok and Cancel buttons in Chinese.
 */
#include "shell/QtTexts.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QCoreApplication>
#include <QMessageBox>
#include <QTranslator>

#include "tests/unit/shell/ShellTestSupport.h"

TEST(QtTextsTest, QtsOwnButtonsSpeakTheProgramsLanguage) {
  QTranslator* translator = InstallQtTexts(*QCoreApplication::instance());
  ASSERT_NE(translator, nullptr) << "qt6-translations-l10n (scripts/install-deps installs it)";
  QMessageBox box(QMessageBox::Information, "t", "x", QMessageBox::Ok | QMessageBox::Cancel);
  EXPECT_EQ(box.button(QMessageBox::Ok)->text(), QString::fromUtf8("确定"));
  EXPECT_EQ(box.button(QMessageBox::Cancel)->text(), QString::fromUtf8("取消"));
  // The caller owns the returned translator, so it is removed from the application before it is
  // deleted and later tests run without it.
  QCoreApplication::removeTranslator(translator);
  delete translator;
}
