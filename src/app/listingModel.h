#pragma once

#include <QAbstractTableModel>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "listing.h"

// ListView1's rows: name, size and upload time. A row is kept compact, as the key's
// UTF-8 bytes and two integers; a cell's text is made only when it is drawn, so that a
// bucket of a million objects fits in little memory. Rows stay in the order they were
// appended (the service's) until sort() orders them; rows appended after that take their
// places in that order. Each row has an id, its place among the rows appended since the
// last clear(), which stays its own while rows come, go and change places.
class ListingModel : public QAbstractTableModel {
 public:
  enum Column { Name, Size, Time };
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
  // Gives the row of id the key name, keeping its size, time and place.
  void rename(std::uint32_t id, const std::string& name);
  // The id of a shown row.
  std::uint32_t idAt(int row) const { return order[static_cast<std::size_t>(row)]; }

  // Removes every row, in one reset.
  void clear();
  // Adds the rows after the present ones in one insertion, or, once sorted, at their
  // places in the sort (one insertion and one layout change).
  void append(const std::vector<bucketdesk::ListingRow>& rows);
  // Replaces the rows of the keys that are shown (size and time, in place) and appends
  // the others as append() does.
  void upsert(const std::vector<bucketdesk::ListingRow>& rows);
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
  std::int64_t totalSize() const { return shownBytes; }
  std::int64_t sizeOf(const std::vector<std::pair<int, int>>& shownRanges) const;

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
  const Row& shown(int row) const;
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
};
