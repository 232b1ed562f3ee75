// bench-delete CONFIG: the window on Qt's offscreen platform against the service that the
// settings file CONFIG names. Lists the whole bucket, selects every row and deletes them
// through the Delete action, the question answered Yes. Prints one JSON line:
// {"rows": N, "listed_rss_kib": K, "before_listing_rss_kib": K, "question": s, "delete": s,
//  "left": N, "summary": "..."}: the time from the action to the question, from Yes to the
// summary box, and the rows left in the table. Run it under bench-peak for the peak.
#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QMessageBox>
#include <QTableView>
#include <QTimer>

#include <chrono>
#include <fstream>
#include <iostream>
#include <string>

#include "Unit1.h"
#include "settings.h"

namespace {

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

long rssKib() {
  std::ifstream status("/proc/self/status");
  std::string name;
  long value = 0;
  while (status >> name) {
    if (name == "VmRSS:" && status >> value) return value;
    status.ignore(1 << 20, '\n');
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  if (argc != 2) {
    std::cerr << "usage: bench-delete CONFIG\n";
    return 2;
  }
  QApplication app(argc, argv);
  bucketdesk::Settings settings;
  try {
    settings = bucketdesk::loadSettings(std::string(argv[1]));
    settings.requireAccount();
  } catch (const std::exception& failure) {
    std::cerr << "bench-delete: " << failure.what() << "\n";
    return 2;
  }
  TForm1 form(settings);
  Form1 = &form;
  form.show();
  QApplication::processEvents();
  const long before = rssKib();
  form.dispatch([&] { form.Button1Click(); });
  QApplication::processEvents();
  const long listed = rssKib();
  const int rows = form.ListView1->model()->rowCount();

  // The question is timed from the action to the moment it is up, the delete from Yes to the summary.
  auto start = std::chrono::steady_clock::now();
  double question = -1, deleting = -1;
  std::string summary;
  QTimer boxes;
  QObject::connect(&boxes, &QTimer::timeout, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    if (!box || !box->isVisible()) return;
    if (question < 0) {
      question = secondsSince(start);
      start = std::chrono::steady_clock::now();
      box->button(QMessageBox::Yes)->click();
    } else {
      deleting = secondsSince(start);
      summary = box->text().toStdString();
      box->done(QMessageBox::Ok);
    }
  });
  boxes.start(1);
  form.ListView1->selectAll();
  start = std::chrono::steady_clock::now();
  form.DeleteAction->trigger();
  boxes.stop();
  for (char& c : summary)
    if (c == '"' || c == '\\' || c == '\n') c = ' ';
  std::cout << "{\"rows\": " << rows << ", \"before_listing_rss_kib\": " << before << ", \"listed_rss_kib\": " << listed
            << ", \"question\": " << question << ", \"delete\": " << deleting
            << ", \"left\": " << form.ListView1->model()->rowCount() << ", \"summary\": \"" << summary << "\"}"
            << std::endl;
  Form1 = nullptr;
  return 0;
}
