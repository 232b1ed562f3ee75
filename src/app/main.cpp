#include <QApplication>

#include "Unit1.h"
#include "coreDumps.h"

int main(int argc, char* argv[]) {
  bucketdesk::keepSecretsOutOfCoreDumps();
  QApplication app(argc, argv);
  TForm1 form;
  Form1 = &form;
  form.show();
  int status = QApplication::exec();
  Form1 = nullptr;
  return status;
}
