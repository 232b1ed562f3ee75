#include <QApplication>

#include "Unit1.h"
#include "coreDumps.h"
#include "translations.h"

int main(int argc, char* argv[]) {
  bucketdesk::keepSecretsOutOfCoreDumps();
  QApplication app(argc, argv);
  installTranslations();
  TForm1 form;
  Form1 = &form;
  form.show();
  // Without a complete account the window asks for one instead of failing at the first command.
  QMetaObject::invokeMethod(&form, [&form] { form.askForAccountIfIncomplete(); }, Qt::QueuedConnection);
  int status = QApplication::exec();
  Form1 = nullptr;
  return status;
}
