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

// While alive, looks at the window's bar every 20 ms while a batch runs (its buttons
// disabled, the bar's text shown): in the looks between empty and full (total), the
// largest distance of the bar from count(), the bytes on the service's side or the disk's;
// the most connections open() at a look; each text the bar showed, in order.
class BatchBarWatcher {
 public:
  BatchBarWatcher(TForm1& form, std::int64_t total, std::function<std::int64_t()> count, std::function<int()> open) {
    timer.setInterval(20);
    QObject::connect(&timer, &QTimer::timeout, &form, [this, &form, total, count, open] {
      const QProgressBar& bar = *form.ProgressBar1;
      if (form.Button1->isEnabled() || !bar.isTextVisible()) return;
      const std::int64_t shown = bar.value();
      if (bar.maximum() == total && shown > 0 && shown < total) {
        ++looks;
        farthest = std::max(farthest, std::abs(shown - count()));
      }
      mostOpen = std::max(mostOpen, open());
      if (texts.isEmpty() || texts.last() != bar.text()) texts << bar.text();
    });
    timer.start();
  }

  int looks = 0;
  std::int64_t farthest = 0;
  int mostOpen = 0;
  QStringList texts;

 private:
  QTimer timer;
};
