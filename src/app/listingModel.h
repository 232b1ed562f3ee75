#pragma once

#include <QAbstractTableModel>
#include <QByteArray>
#include <QIcon>

#include <cstdint>
#include <string>
#include <vector>

#include "listing.h"

// ListView1's rows: name, size and upload time. A row is kept compact, as the key's
// UTF-8 bytes and two integers; a cell's text is made only when it is drawn, so that a
// bucket of a million objects fits in little memory. Rows stay in the order they were
// appended (the service's) until sort() orders them.
//
// Folder rows (a listing's common prefixes) stand above every object, in the order they
// came, and stay there when sorted; their size and time cells are empty. A filter shows
// only the rows whose shown name holds a text, ignoring case.
class ListingModel : public QAbstractTableModel {
 public:
  enum Column { Name, Size, Time };
  // The row's whole key (a folder's ends in "/"), and whether it is a folder.
  static constexpr int KeyRole = Qt::UserRole;
  static constexpr int FolderRole = Qt::UserRole + 1;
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
  // Adds folder rows after the folders present and before every object.
  void appendFolders(const std::vector<std::string>& prefixes);
  // Names are shown without their first `bytes` bytes: the folder being viewed.
  void setNamesFrom(std::size_t bytes);

  // Shows only the rows whose shown name contains text, compared after Unicode case
  // folding; an empty text shows every row. Cheaper when text holds the previous one.
  void setFilter(const QString& text);
  bool filtering() const { return !needle.isEmpty(); }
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
  // sizeLength of a folder row.
  static constexpr std::uint32_t kFolder = UINT32_MAX;
  static bool isFolder(const Row& row) { return row.sizeLength == kFolder; }

  // The index in rows of the shown row.
  std::uint32_t rowAt(int row) const;
  const Row& shown(int row) const { return rows[rowAt(row)]; }
  std::vector<std::uint32_t> ascendingBy(int column) const;
  // The shown part of a row's name.
  std::string_view nameOf(const Row& row) const;
  // Brings folded up to every row.
  void foldNames();
  // Whether row index's folded name holds needle.
  bool matches(std::uint32_t index) const;
  // filtered from scratch: the rows in order whose names match.
  void refilter();

  std::vector<Row> rows;              // folders first, then objects in the order appended
  std::string text;                   // the keys' bytes (and sizes that are not integers)
  std::vector<std::uint32_t> order;   // the shown order; empty while it is the appended one
  std::uint32_t folders = 0;          // rows[0, folders) are folder rows
  std::size_t namesFrom = 0;
  mutable QIcon folderIcon;
  // The filter: needle is its case-folded UTF-8 text; filtered the rows shown, in order.
  QByteArray needle;
  std::vector<std::uint32_t> filtered;
  // The shown names case-folded, one after the other; foldedEnd[i] ends row i's. Covers
  // the first foldedEnd.size() rows; emptied whenever rows move.
  std::string folded;
  std::vector<std::uint32_t> foldedEnd;
};
