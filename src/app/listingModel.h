#pragma once

#include <QAbstractTableModel>

#include <cstdint>
#include <string>
#include <vector>

#include "listing.h"

// ListView1's rows: name, size and upload time. A row is kept compact, as the key's
// UTF-8 bytes and two integers; a cell's text is made only when it is drawn, so that a
// bucket of a million objects fits in little memory. Rows stay in the order they were
// appended (the service's) until sort() orders them.
class ListingModel : public QAbstractTableModel {
 public:
  enum Column { Name, Size, Time };
  using QAbstractTableModel::QAbstractTableModel;

  int rowCount(const QModelIndex& parent = {}) const override;
  int columnCount(const QModelIndex& parent = {}) const override;
  QVariant data(const QModelIndex& index, int role) const override;
  QVariant headerData(int section, Qt::Orientation orientation, int role) const override;
  Qt::ItemFlags flags(const QModelIndex& index) const override;

  // Removes every row, in one reset.
  void clear();
  // Adds the rows after the present ones, in one insertion.
  void append(const std::vector<bucketdesk::ListingRow>& rows);
  // Removes the shown rows from row on, those of deleted objects; the order of the
  // others stays. Their keys' bytes are given back by clear().
  bool removeRows(int row, int count, const QModelIndex& parent = {}) override;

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
  std::vector<std::uint32_t> ascendingBy(int column) const;

  std::vector<Row> rows;              // in the order appended
  std::string text;                   // the keys' bytes (and sizes that are not integers)
  std::vector<std::uint32_t> order;   // the shown order; empty while it is the appended one
};
