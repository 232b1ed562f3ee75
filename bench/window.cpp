// bench-window CONFIG [--sort-runs N] [--file LISTING] [--folder PREFIX] [--screenshot PNG]
//              [--filter TEXT]: the window on Qt's offscreen platform against the service
// that the settings file CONFIG names. Clicks the list button and takes the time until the
// last row is in the table and the visible rows are painted (with --file, shows that
// listing answer's rows instead; with --folder, opens that folder in the folder view, as
// Enter on its row does); then clicks each column's header twice (ascending, then
// reversed), timing each sort up to the repaint. With --filter, types TEXT into the
// filter one key stroke at a time, timing each up to the repaint. --screenshot saves the
// window as it is after the listing (and the filter).
// Prints one JSON line: {"rows": N, "click_to_last_row": s, "sort": {"name": [s, ...], ...},
// "filter": [s, ...]}. Run it under bench-peak for the window's peak memory.
#include <QApplication>
#include <QCheckBox>
#include <QHeaderView>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <QTimer>
#include <QTableView>

#include <chrono>
#include <cstring>
#include <iostream>
#include <string>

#include "Unit1.h"
#include "benchSupport.h"
#include "listing.h"
#include "settings.h"

namespace {

double secondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The visible rows drawn now, as a person would see them.
void paintNow(TForm1& form) {
  QApplication::processEvents();
  form.ListView1->viewport()->repaint();
}

}  // namespace

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") && qEnvironmentVariableIsEmpty("DISPLAY"))
    qputenv("QT_QPA_PLATFORM", "offscreen");
  const char* usage =
      "usage: bench-window CONFIG [--sort-runs N] [--file LISTING] [--folder PREFIX] [--screenshot PNG] [--filter TEXT]\n";
  std::string config, file, folder, screenshot, filter;
  bool inFolder = false;
  int sortRuns = 1;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--sort-runs") == 0 && i + 1 < argc) sortRuns = std::atoi(argv[++i]);
    else if (std::strcmp(argv[i], "--file") == 0 && i + 1 < argc) file = argv[++i];
    else if (std::strcmp(argv[i], "--folder") == 0 && i + 1 < argc) folder = argv[++i], inFolder = true;
    else if (std::strcmp(argv[i], "--screenshot") == 0 && i + 1 < argc) screenshot = argv[++i];
    else if (std::strcmp(argv[i], "--filter") == 0 && i + 1 < argc) filter = argv[++i];
    else if (config.empty() && argv[i][0] != '-') config = argv[i];
    else {
      std::cerr << usage;
      return 2;
    }
  }
  if (config.empty() || sortRuns < 1) {
    std::cerr << usage;
    return 2;
  }
  QApplication app(argc, argv);
  bucketdesk::Settings settings;
  try {
    settings = bucketdesk::loadSettings(config);
    settings.requireAccount();
  } catch (const std::exception& failure) {
    std::cerr << "bench-window: " << failure.what() << "\n";
    return 2;
  }

  TForm1 form(settings);
  Form1 = &form;
  form.show();
  QApplication::processEvents();
  // Any box (a failure, skipped entries) ends the run as a failure.
  std::string box;
  QTimer closer;
  QObject::connect(&closer, &QTimer::timeout, [&] {
    if (auto* shown = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
      box = shown->text().toStdString();
      shown->done(QMessageBox::Ok);
    }
  });
  closer.start(50);

  form.FoldersBox->setChecked(inFolder);
  auto start = std::chrono::steady_clock::now();
  if (inFolder) {
    form.dispatch([&] { form.openFolder(folder); });
  } else if (file.empty()) {
    QTest::mouseClick(form.Button1, Qt::LeftButton);
  } else {
    try {
      form.showListing(bucketdesk::parseListing(bucketdesk::bench::readWholeFile(file)));
    } catch (const std::exception& failure) {
      std::cerr << "bench-window: " << failure.what() << "\n";
      return 1;
    }
  }
  paintNow(form);
  const double listing = secondsSince(start);
  const int rows = form.ListView1->model()->rowCount();
  if (!box.empty()) {
    std::cerr << "bench-window: the window said: " << box << "\n";
    return 1;
  }

  std::string filterTimes;
  if (!filter.empty()) {
    form.showFilter();  // as Ctrl+F does
    for (const QChar c : QString::fromStdString(filter)) {
      start = std::chrono::steady_clock::now();
      // A key event with the character's text, as a keyboard layout gives it.
      QKeyEvent press(QEvent::KeyPress, Qt::Key_unknown, Qt::NoModifier, QString(c));
      QApplication::sendEvent(form.FilterEdit, &press);
      paintNow(form);
      filterTimes += (filterTimes.empty() ? "" : ", ") + std::to_string(secondsSince(start));
    }
  }
  if (!screenshot.empty() && !form.grab().save(QString::fromStdString(screenshot))) {
    std::cerr << "bench-window: cannot save " << screenshot << "\n";
    return 1;
  }
  const int shownRows = form.ListView1->model()->rowCount();

  QHeaderView* header = form.ListView1->horizontalHeader();
  std::string sorts;
  const char* names[] = {"name", "size", "time"};
  for (int column = 0; column < 3; ++column) {
    std::string times;
    for (int run = 0; run < sortRuns * 2; ++run) {
      const QRect place(header->sectionViewportPosition(column), 0, header->sectionSize(column), header->height());
      start = std::chrono::steady_clock::now();
      QTest::mouseClick(header->viewport(), Qt::LeftButton, {}, place.center());
      paintNow(form);
      times += (times.empty() ? "" : ", ") + std::to_string(secondsSince(start));
    }
    sorts += std::string(column ? ", " : "") + "\"" + names[column] + "\": [" + times + "]";
  }
  std::cout << "{\"rows\": " << rows << ", \"click_to_last_row\": " << listing << ", \"sort\": {" << sorts
            << "}, \"filter\": [" << filterTimes << "], \"shown_after_filter\": " << shownRows << "}" << std::endl;
  Form1 = nullptr;
  return 0;
}
