#pragma once

#include <QAbstractTableModel>
#include <QDockWidget>
#include <QString>
#include <QTimer>
#include <QUrl>

#include <cstddef>
#include <functional>
#include <vector>

#include "windowTransfers.h"

class QAction;
class QLabel;
class QTableView;

// The window's transfers as a table, one row per file, from the records of the window's
// accounting: the rows come as records are added and follow them as they change; finished
// rows stay until cleared, the last kMostFinished of them.
class TransfersModel : public QAbstractTableModel {
  Q_OBJECT

 public:
  enum Column { NameColumn, DirectionColumn, SizeColumn, ProgressColumn, RateColumn, StateColumn, ErrorColumn,
                AccountColumn, ColumnCount };
  // Every cell: the record's number (FileRole); the progress cell: done per thousand, -1
  // while the size is unknown or for a failed transfer (ProgressRole).
  enum Role { FileRole = Qt::UserRole + 1, ProgressRole };
  static constexpr std::size_t kMostFinished = 1000;

  explicit TransfersModel(WindowTransfers& transfers, QObject* parent = nullptr);

  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role = Qt::DisplayRole) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;

  // The record shown in row.
  std::size_t fileAt(int row) const { return rows[static_cast<std::size_t>(row)]; }
  // Takes in the records added since the last look and shows every row as it stands now.
  void refresh();
  // Removes the rows of the transfers that ended (done, failed, cancelled).
  void clearFinished();
  // Removes the rows of files (retried under new records, say).
  void remove(const std::vector<std::size_t>& files);
  // Whether a row's transfer has not ended yet.
  bool anyUnfinished() const;

  // The line above the table: "12 of 120 files, 1.2 GiB of 8.0 GiB, 38.2 MiB/s, about 3 min
  // left", over the rows shown; the rate and the time left only while transfers run (not
  // only paused ones).
  QString totalsText() const;
  // "queued", "running", "retrying in 3 s", "done", "failed", "cancelled".
  static QString stateText(bucketdesk::TransferState state, WindowTransfers::Clock::time_point retryAt);
  // "about 3 min left" for seconds to go.
  static QString timeLeftText(double seconds);

 private:
  void removeRows(std::vector<int> rowsGone);
  WindowTransfers& transfers;
  std::vector<std::size_t> rows;
  std::size_t known = 0;  // records taken in so far
};

// The transfers panel: a dock at the bottom of the main window with the totals, the
// actions on all transfers and on those selected, and the table of transfers.
class TransfersPanel : public QDockWidget {
  Q_OBJECT

 public:
  explicit TransfersPanel(WindowTransfers& transfers, QWidget* parent = nullptr);

  // The records of the selected rows, in the table's order.
  std::vector<std::size_t> selectedFiles() const;

  TransfersModel* model;
  QLabel* TotalsLabel;
  QTableView* TransfersView;
  // On all transfers.
  QAction* PauseAllAction;
  QAction* ResumeAllAction;
  QAction* ClearFinishedAction;
  // On the selected ones; also the table's context menu.
  QAction* RetryAction;
  QAction* CancelAction;
  QAction* PauseAction;
  QAction* ResumeAction;
  QAction* ShowInBucketAction;
  QAction* OpenFolderAction;

  // What Retry and Show in Bucket do, set by the window: transfer the records' files
  // again (their rows leave the table for the new ones), show the record's object in the
  // table.
  std::function<void(const std::vector<std::size_t>& files)> retry;
  std::function<void(std::size_t file)> showInBucket;
  // Opens a folder in the desktop's file manager.
  std::function<void(const QUrl& folder)> openFolder;

  // Whether the window may start a command now (Retry and Show in Bucket are commands).
  std::function<bool()> idle;
  // Offers the actions that apply to the rows selected and the records as they stand.
  void updateActions();

 signals:
  // The totals line as it changes while a batch runs.
  void totalsChanged(const QString& totals);

 private:
  void refresh();
  // Cancel, Pause or Resume of each selected row.
  void actOnSelected(bool (WindowTransfers::*act)(std::size_t file));
  WindowTransfers& transfers;
  QTimer ticks;
};
