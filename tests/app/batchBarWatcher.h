#pragma once

#include <QPushButton>
#include <QProgressBar>
#include <QStringList>
#include <QTimer>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <functional>

#include "Unit1.h"

// While alive, looks at the window's bar after each change of its value while a batch
// runs (in the background, the bar's text shown): at the window's next look at its
// events, right after it has set the bar from every transfer's count, so that count() is
// read at the instant the bar was set. In the looks between empty and full (total): the
// largest distance of the bar from count(), the bytes on the service's side or the disk's;
// the most connections open() at a look; each text the bar showed, in order.
class BatchBarWatcher {
 public:
  BatchBarWatcher(TForm1& form, std::int64_t total, std::function<std::int64_t()> count, std::function<int()> open) {
    auto look = [this, &form, total, count, open] {
      pending = false;
      const QProgressBar& bar = *form.ProgressBar1;
      if (!form.batchesRunning() || !bar.isTextVisible()) return;
      const std::int64_t shown = bar.value();
      if (bar.maximum() == total && shown > 0 && shown < total) {
        ++looks;
        farthest = std::max(farthest, std::abs(shown - count()));
      }
      mostOpen = std::max(mostOpen, open());
      if (texts.isEmpty() || texts.last() != bar.text()) texts << bar.text();
    };
    connection = QObject::connect(form.ProgressBar1, &QProgressBar::valueChanged, &form, [this, &form, look] {
      if (pending) return;
      pending = true;
      QTimer::singleShot(0, &form, look);
    });
  }
  ~BatchBarWatcher() { QObject::disconnect(connection); }
  BatchBarWatcher(const BatchBarWatcher&) = delete;
  BatchBarWatcher& operator=(const BatchBarWatcher&) = delete;

  int looks = 0;
  std::int64_t farthest = 0;
  int mostOpen = 0;
  QStringList texts;

 private:
  bool pending = false;
  QMetaObject::Connection connection;
};
