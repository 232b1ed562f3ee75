#pragma once

#include <QAbstractTableModel>
#include <QByteArray>
#include <QIcon>
#include <QStringList>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "listing.h"

class QMimeData;

// ListView1's rows: name, size and upload time. A row is kept compact, as the key's
// UTF-8 bytes and two integers; a cell's text is made only when it is drawn, so that a
// bucket of a million objects fits in little memory. Rows stay in the order they were
// appended (the service's) until sort() orders them; rows appended after that take their
// places in that order. Each row has an id, its place among the rows appended since the
// last clear(), which stays its own while rows come, go and change places.
//
// Folder rows (a listing's common prefixes) stand above every object, in the order they
// came, and stay there when sorted; their size and time cells are empty. A filter shows
// only the rows whose shown name holds a text, ignoring case; while it is on, rows that
// come, go or change places make the shown rows afresh (one reset).
class ListingModel : public QAbstractTableModel {
 public:
  enum Column { Name, Size, Time };
  // The row's whole key (a folder's ends in "/"), and whether it is a folder.
  static constexpr int KeyRole = Qt::UserRole;
  static constexpr int FolderRole = Qt::UserRole + 1;
  // The object's size in bytes (0 for a folder, or a size that is not a whole number).
  static constexpr int SizeRole = Qt::UserRole + 2;
  using QAbstractTableModel::QAbstractTableModel;

  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;
  // A name edited in place is handed to onRename (the row's id, the new name); the row
  // changes only through rename(), once the service has moved the object.
  bool setData(const QModelIndex& index, const QVariant& value, int role = Qt::EditRole) override;
  std::function<void(std::uint32_t id, const QString& name)> onRename;
  // While set, rows can be dragged out: a drag of the rows of ids carries what it returns
  // (nullptr: no drag).
  std::function<QMimeData*(const std::vector<std::uint32_t>& ids)> dragData;
  QStringList mimeTypes() const override;
  QMimeData* mimeData(const QModelIndexList& indexes) const override;
  Qt::DropActions supportedDragActions() const override { return Qt::CopyAction; }
  // Gives the row of id the key name, keeping its size, time and place.
  void rename(std::uint32_t id, const std::string& name);
  // The id of a shown row (with the filter on, of the rows it shows).
  std::uint32_t idAt(int row) const { return shownIds()[static_cast<std::size_t>(row)]; }

  // Removes every row, in one reset.
  void clear();
  // Adds the rows after the present ones in one insertion, or, once sorted, at their
  // places in the sort (one insertion and one layout change).
  void append(const std::vector<bucketdesk::ListingRow>& rows);
  // Replaces the rows of the keys that are shown (size and time, in place) and appends
  // the others as append() does.
  void upsert(const std::vector<bucketdesk::ListingRow>& rows);
  // Adds folder rows after the folders shown and before every object.
  void appendFolders(const std::vector<std::string>& prefixes);
  bool isFolder(std::uint32_t id) const { return isFolder(rows[id]); }
  // Names are shown without their first `bytes` bytes: the folder being viewed.
  void setNamesFrom(std::size_t bytes);
  // Readable: sizes as "300.0 MiB" with the exact bytes in the tooltip, and the column
  // titles in the user's language; otherwise plain digits under the fixed Chinese titles.
  void setReadable(bool on);

  // Shows only the rows whose shown name contains text, compared after Unicode case
  // folding; an empty text shows every row. Cheaper when text holds the previous one.
  void setFilter(const QString& text);
  bool filtering() const { return !needle.isEmpty(); }
  // Removes the shown rows from row on, those of deleted objects; the order of the
  // others stays. Their keys' bytes are given back by clear().
  bool removeRows(int row, int count, const QModelIndex& parent = {}) override;
  // Removes the rows of the ids that are still shown, one removal per run of neighbours.
  void removeIds(const std::vector<std::uint32_t>& ids);

  // The ids of the shown rows first to last, each pair a range of shown rows.
  std::vector<std::uint32_t> idsOf(const std::vector<std::pair<int, int>>& shownRanges) const;
  std::string keyOf(std::uint32_t id) const;
  // The size as a number (0 for one that is not an integer).
  std::int64_t sizeOf(std::uint32_t id) const { return rows[id].size; }
  // The shown row of id, or -1 when it is not shown.
  int rowOf(std::uint32_t id) const;
  // The sum of the shown rows' sizes, of all or of ranges of shown rows.
  std::int64_t totalSize() const { return filtering() ? filteredBytes : shownBytes; }
  std::int64_t sizeOf(const std::vector<std::pair<int, int>>& shownRanges) const;
  // How many of the shown rows are folders (they stand first).
  int folderCount() const;

  // Orders the rows by column: the name by the bytes of its UTF-8 text (which is code
  // point order), size and upload time as numbers; rows that compare equal keep the
  // order they were appended in. Descending is exactly the reverse of ascending.
  void sort(int column, Qt::SortOrder order = Qt::AscendingOrder) override;

 private:
  struct Row {
    std::uint64_t keyAt;       // the key's first byte in text
    std::uint32_t keyLength;
    std::uint32_t sizeLength;  // 0: the size is `size`; otherwise its text follows the key
    std::int64_t size;
    std::int64_t putTime;      // seconds since 1970 UTC
  };
  // sizeLength of a folder row.
  static constexpr std::uint32_t kFolder = UINT32_MAX;
  static bool isFolder(const Row& row) { return row.sizeLength == kFolder; }
  // The ids shown: all of order, or those that pass the filter.
  const std::vector<std::uint32_t>& shownIds() const { return filtering() ? filtered : order; }
  const Row& shown(int row) const;
  // The shown part of a row's name.
  std::string_view nameOf(const Row& row) const;
  // Brings folded up to every row.
  void foldNames();
  // Whether id's folded name holds needle.
  bool matches(std::uint32_t id) const;
  // filtered (and filteredBytes) from scratch: the ids of order whose names match.
  void refilter();
  // Runs change on the rows; with the filter on, inside one reset that makes the shown
  // rows afresh (change then emits nothing of its own).
  template <typename Change>
  void changeRows(Change&& change);
  bool quiet = false;  // within changeRows() with the filter on
  void appendRows(const std::vector<bucketdesk::ListingRow>& added);
  void upsertRows(const std::vector<bucketdesk::ListingRow>& given);
  // ids ordered by column, ascending; ties keep the order of their ids.
  std::vector<std::uint32_t> ascendingBy(int column, std::vector<std::uint32_t> ids) const;
  // Whether row a comes before row b in the sort by column and direction.
  bool before(std::uint32_t a, std::uint32_t b) const;
  // Makes sorted the shown order, moving the indexes that the view keeps with their rows.
  void reorder(std::vector<std::uint32_t> sorted);
  // Adds added to rows and text; returns the first new id.
  std::uint32_t store(const std::vector<bucketdesk::ListingRow>& added);
  long double sizeValue(const Row& row) const;

  std::vector<Row> rows;              // by id: in the order appended, removed ones included
  std::string text;                   // the keys' bytes (and sizes that are not integers)
  std::vector<std::uint32_t> order;   // the ids of the shown rows, in the shown order
  int sortColumn = -1;                // -1: the order appended
  Qt::SortOrder sortOrder = Qt::AscendingOrder;
  std::int64_t shownBytes = 0;
  std::size_t namesFrom = 0;
  mutable QIcon folderIcon;
  bool readable = false;
  // The filter: needle is its case-folded UTF-8 text; filtered the ids shown, in order.
  QByteArray needle;
  std::vector<std::uint32_t> filtered;
  std::int64_t filteredBytes = 0;
  // The shown names case-folded, by id, one after the other; foldedEnd[id] ends id's.
  // Covers the first foldedEnd.size() ids; emptied when the names shown change.
  std::string folded;
  std::vector<std::uint32_t> foldedEnd;
};
