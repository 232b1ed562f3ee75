#include "translations.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

namespace {

// Qt's own texts that the translations word otherwise (natural words, and "大小" as in the
// window's column title); named here so that they stay in the .ts files.
[[maybe_unused]] const char* const kQtTexts[] = {
    QT_TRANSLATE_NOOP("QPlatformTheme", "Yes to &All"),
    QT_TRANSLATE_NOOP("QPlatformTheme", "N&o to All"),
    QT_TRANSLATE_NOOP("QFileSystemModel", "Size"),
};

// Installs the translation file name for locale from folder, if there is one.
void install(const QLocale& locale, const QString& name, const QString& folder) {
  auto* translator = new QTranslator(QCoreApplication::instance());
  if (translator->load(locale, name, QStringLiteral("_"), folder))
    QCoreApplication::installTranslator(translator);
  else
    delete translator;
}

}  // namespace

void installTranslations() {
  const QLocale locale = QLocale::system();
  // Qt's first: a translator installed later is asked first, so ours wins where both have a text.
  install(locale, QStringLiteral("qtbase"), QLibraryInfo::path(QLibraryInfo::TranslationsPath));
  install(locale, QStringLiteral("bucketdesk"), QStringLiteral(":/i18n"));
}
