#include "listingModel.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdlib>
#include <numeric>
#include <utility>

#include <QApplication>
#include <QStyle>

#include <string.h>

#include "Unit1.h"

namespace {

// A key's place in the name order, 8 bytes at a time: the next 8 bytes from depth as one
// big-endian number (zeros past the end), how many bytes were left there (9 when the key
// goes on beyond them), and the row.
struct NameEntry {
  std::uint64_t chunk;
  std::uint32_t rest;
  std::uint32_t row;
  bool operator<(const NameEntry& other) const {
    if (chunk != other.chunk) return chunk < other.chunk;
    if (rest != other.rest) return rest < other.rest;
    return row < other.row;
  }
};

// Sorts the pairs (key, row) and returns the rows in that order.
template <typename Key>
std::vector<std::uint32_t> rowsInOrder(std::vector<std::pair<Key, std::uint32_t>>& keyed) {
  std::sort(keyed.begin(), keyed.end());
  std::vector<std::uint32_t> result(keyed.size());
  for (std::size_t i = 0; i < keyed.size(); ++i) result[i] = keyed[i].second;
  return result;
}

}  // namespace

int ListingModel::rowCount(const QModelIndex& parent) const {
  if (parent.isValid()) return 0;
  return static_cast<int>(filtering() ? filtered.size() : rows.size());
}

int ListingModel::columnCount(const QModelIndex& parent) const { return parent.isValid() ? 0 : 3; }

std::uint32_t ListingModel::rowAt(int row) const {
  const auto at = static_cast<std::size_t>(row);
  if (filtering()) return filtered[at];
  return static_cast<std::uint32_t>(order.empty() ? at : order[at]);
}

std::string_view ListingModel::nameOf(const Row& row) const {
  const std::size_t from = std::min<std::size_t>(namesFrom, row.keyLength);
  return std::string_view(text).substr(row.keyAt + from, row.keyLength - from);
}

QVariant ListingModel::data(const QModelIndex& index, int role) const {
  if (!index.isValid()) return {};
  const Row& row = shown(index.row());
  if (role == KeyRole) return QString::fromUtf8(text.data() + row.keyAt, static_cast<qsizetype>(row.keyLength));
  if (role == FolderRole) return isFolder(row);
  if (role == Qt::DecorationRole && index.column() == Name && isFolder(row)) {
    if (folderIcon.isNull()) folderIcon = QApplication::style()->standardIcon(QStyle::SP_DirIcon);
    return folderIcon;
  }
  if (role != Qt::DisplayRole) return {};
  if (isFolder(row) && index.column() != Name) return QString();
  switch (index.column()) {
    case Name: {
      const std::string_view name = nameOf(row);
      return QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size()));
    }
    case Size:
      if (row.sizeLength == 0) return QString::number(row.size);
      return QString::fromUtf8(text.data() + row.keyAt + row.keyLength, static_cast<qsizetype>(row.sizeLength));
    default: return uploadTimeText(row.putTime);
  }
}

QVariant ListingModel::headerData(int section, Qt::Orientation orientation, int role) const {
  static const std::array<QString, 3> captions = {QStringLiteral("文件名"), QStringLiteral("文件大小"),
                                                  QStringLiteral("上传时间")};
  if (orientation != Qt::Horizontal || section < 0 || section > 2) return {};
  if (role == Qt::InitialSortOrderRole) return int(Qt::AscendingOrder);
  if (role != Qt::DisplayRole) return {};
  return captions[static_cast<std::size_t>(section)];
}

Qt::ItemFlags ListingModel::flags(const QModelIndex& index) const {
  return index.isValid() ? Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemNeverHasChildren : Qt::NoItemFlags;
}

bool ListingModel::removeRows(int row, int count, const QModelIndex& parent) {
  if (parent.isValid() || row < 0 || count <= 0 || row > rowCount() - count) return false;
  beginRemoveRows({}, row, row + count - 1);
  std::vector<std::uint32_t> gone;
  for (int at = row; at < row + count; ++at) gone.push_back(rowAt(at));
  std::sort(gone.begin(), gone.end());
  auto isGone = [&gone](std::uint32_t index) { return std::binary_search(gone.begin(), gone.end(), index); };
  // Each later row moves down by the number of removed rows before it.
  auto renumber = [&](std::vector<std::uint32_t>& indexes) {
    indexes.erase(std::remove_if(indexes.begin(), indexes.end(), isGone), indexes.end());
    for (std::uint32_t& index : indexes)
      index -= static_cast<std::uint32_t>(std::lower_bound(gone.begin(), gone.end(), index) - gone.begin());
  };
  renumber(order);
  renumber(filtered);
  folders -= static_cast<std::uint32_t>(std::lower_bound(gone.begin(), gone.end(), folders) - gone.begin());
  std::size_t kept = 0;
  for (std::size_t at = 0, next = 0; at < rows.size(); ++at) {
    if (next < gone.size() && gone[next] == at) {
      ++next;
      continue;
    }
    rows[kept++] = rows[at];
  }
  rows.resize(kept);
  folded.clear();
  foldedEnd.clear();
  endRemoveRows();
  return true;
}

void ListingModel::clear() {
  beginResetModel();
  // Swapped out, so that a large listing's memory goes back at once.
  std::vector<Row>().swap(rows);
  std::string().swap(text);
  std::vector<std::uint32_t>().swap(order);
  std::vector<std::uint32_t>().swap(filtered);
  std::string().swap(folded);
  std::vector<std::uint32_t>().swap(foldedEnd);
  folders = 0;
  endResetModel();
}

void ListingModel::append(const std::vector<bucketdesk::ListingRow>& added) {
  if (added.empty()) return;
  // Filtered, the new rows that match join the shown ones: the view starts afresh.
  if (filtering()) beginResetModel();
  const int first = static_cast<int>(rows.size());
  if (!filtering()) beginInsertRows({}, first, first + static_cast<int>(added.size()) - 1);
  for (const bucketdesk::ListingRow& row : added) {
    Row compact{text.size(), static_cast<std::uint32_t>(row.key.size()), 0, 0, row.putTime};
    text += row.key;
    const char* end = row.fsize.data() + row.fsize.size();
    auto [stop, error] = std::from_chars(row.fsize.data(), end, compact.size);
    // A size that is not a 64-bit integer (a fraction, an exponent, beyond 2^63) keeps its text.
    if (error != std::errc() || stop != end || row.fsize.empty()) {
      compact.size = 0;
      compact.sizeLength = static_cast<std::uint32_t>(row.fsize.size());
      text += row.fsize;
    }
    rows.push_back(compact);
    if (!order.empty()) order.push_back(static_cast<std::uint32_t>(rows.size() - 1));
  }
  if (!filtering()) {
    endInsertRows();
    return;
  }
  refilter();
  endResetModel();
}

void ListingModel::appendFolders(const std::vector<std::string>& prefixes) {
  if (prefixes.empty()) return;
  const auto count = static_cast<std::uint32_t>(prefixes.size());
  if (filtering()) beginResetModel();
  else beginInsertRows({}, static_cast<int>(folders), static_cast<int>(folders + count) - 1);
  std::vector<Row> added;
  for (const std::string& prefix : prefixes) {
    added.push_back({text.size(), static_cast<std::uint32_t>(prefix.size()), kFolder, 0, 0});
    text += prefix;
  }
  rows.insert(rows.begin() + folders, added.begin(), added.end());
  // Rows at or after the insertion move up; the new ones are shown after the other folders.
  if (!order.empty()) {
    for (std::uint32_t& index : order)
      if (index >= folders) index += count;
    std::vector<std::uint32_t> newRows(count);
    std::iota(newRows.begin(), newRows.end(), folders);
    order.insert(order.begin() + folders, newRows.begin(), newRows.end());
  }
  folders += count;
  folded.clear();
  foldedEnd.clear();
  if (!filtering()) {
    endInsertRows();
    return;
  }
  refilter();
  endResetModel();
}

void ListingModel::setNamesFrom(std::size_t bytes) {
  if (bytes == namesFrom) return;
  beginResetModel();
  namesFrom = bytes;
  folded.clear();
  foldedEnd.clear();
  if (filtering()) refilter();
  endResetModel();
}

void ListingModel::foldNames() {
  for (std::size_t i = foldedEnd.size(); i < rows.size(); ++i) {
    const std::string_view name = nameOf(rows[i]);
    const bool ascii = std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    if (ascii) {
      for (char c : name) folded += c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    } else {
      const QString wide = QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size()));
      folded += wide.toCaseFolded().toStdString();
    }
    foldedEnd.push_back(static_cast<std::uint32_t>(folded.size()));
  }
}

bool ListingModel::matches(std::uint32_t index) const {
  const std::size_t begin = index == 0 ? 0 : foldedEnd[index - 1];
  const std::size_t length = foldedEnd[index] - begin;
  return length >= static_cast<std::size_t>(needle.size()) &&
         ::memmem(folded.data() + begin, length, needle.constData(), static_cast<std::size_t>(needle.size()));
}

void ListingModel::refilter() {
  foldNames();
  filtered.clear();
  for (std::size_t at = 0; at < rows.size(); ++at) {
    const auto index = static_cast<std::uint32_t>(order.empty() ? at : order[at]);
    if (matches(index)) filtered.push_back(index);
  }
}

void ListingModel::setFilter(const QString& filterText) {
  const QByteArray wanted = filterText.toCaseFolded().toUtf8();
  if (wanted == needle) return;
  // Rows that hold the longer text are among those that held the shorter one.
  const bool narrowing = filtering() && wanted.contains(needle);
  beginResetModel();
  needle = wanted;
  if (narrowing) {
    foldNames();
    filtered.erase(std::remove_if(filtered.begin(), filtered.end(), [this](std::uint32_t index) { return !matches(index); }),
                   filtered.end());
  } else if (filtering()) {
    refilter();
  } else {
    std::vector<std::uint32_t>().swap(filtered);
  }
  endResetModel();
}

std::vector<std::uint32_t> ListingModel::ascendingBy(int column) const {
  const auto count = static_cast<std::uint32_t>(rows.size());
  if (column == Size || column == Time) {
    const bool exact = std::all_of(rows.begin(), rows.end(), [](const Row& r) { return r.sizeLength == 0; });
    if (column == Time || exact) {
      std::vector<std::pair<std::int64_t, std::uint32_t>> keyed(count);
      for (std::uint32_t i = 0; i < count; ++i) keyed[i] = {column == Time ? rows[i].putTime : rows[i].size, i};
      return rowsInOrder(keyed);
    }
    // Sizes written as fractions or beyond 64 bits: compared as long double, exact for every 64-bit integer.
    std::vector<std::pair<long double, std::uint32_t>> keyed(count);
    for (std::uint32_t i = 0; i < count; ++i) {
      const Row& r = rows[i];
      keyed[i] = {r.sizeLength == 0 ? static_cast<long double>(r.size)
                                    : std::strtold(std::string(text, r.keyAt + r.keyLength, r.sizeLength).c_str(),
                                                   nullptr),
                  i};
    }
    return rowsInOrder(keyed);
  }

  // Names: sorted 8 bytes at a time, each run of equal leading bytes again by the next
  // 8, so that a key's bytes are read about once instead of at every comparison.
  std::vector<NameEntry> entries(count);
  auto load = [this](NameEntry& entry, std::size_t depth) {
    const Row& r = rows[entry.row];
    const std::size_t left = r.keyLength > depth ? r.keyLength - depth : 0;
    const auto* bytes = reinterpret_cast<const unsigned char*>(text.data() + r.keyAt + depth);
    std::uint64_t chunk = 0;
    for (std::size_t i = 0; i < 8; ++i) chunk = chunk << 8 | (i < left ? bytes[i] : 0u);
    entry.chunk = chunk;
    entry.rest = static_cast<std::uint32_t>(std::min<std::size_t>(left, 9));
  };
  for (std::uint32_t i = 0; i < count; ++i) {
    entries[i].row = i;
    load(entries[i], 0);
  }
  struct Range {
    std::size_t begin, end, depth;
  };
  std::vector<Range> pending = {{0, count, 0}};
  while (!pending.empty()) {
    const Range range = pending.back();
    pending.pop_back();
    if (range.depth > 0)
      for (std::size_t i = range.begin; i < range.end; ++i) load(entries[i], range.depth);
    std::sort(entries.begin() + static_cast<std::ptrdiff_t>(range.begin),
              entries.begin() + static_cast<std::ptrdiff_t>(range.end));
    for (std::size_t i = range.begin; i < range.end;) {
      std::size_t j = i + 1;
      while (j < range.end && entries[j].chunk == entries[i].chunk && entries[j].rest == entries[i].rest) ++j;
      // Keys that go on past these 8 equal bytes are told apart by the bytes after them.
      if (entries[i].rest == 9 && j - i > 1) pending.push_back({i, j, range.depth + 8});
      i = j;
    }
  }
  std::vector<std::uint32_t> result(count);
  for (std::uint32_t i = 0; i < count; ++i) result[i] = entries[i].row;
  return result;
}

void ListingModel::sort(int column, Qt::SortOrder sortOrder) {
  if (column < Name || column > Time) return;
  std::vector<std::uint32_t> sorted = ascendingBy(column);
  if (sortOrder == Qt::DescendingOrder) std::reverse(sorted.begin(), sorted.end());
  // Folders stay above the objects, in the order of the column among themselves.
  std::stable_partition(sorted.begin(), sorted.end(), [this](std::uint32_t index) { return index < folders; });
  if (filtering()) {
    beginResetModel();
    order = std::move(sorted);
    refilter();
    endResetModel();
    return;
  }

  emit layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
  // Indexes that the view keeps (current, selected) follow their rows.
  const QModelIndexList kept = persistentIndexList();
  if (!kept.isEmpty()) {
    std::vector<std::uint32_t> newRow(sorted.size());
    for (std::uint32_t i = 0; i < sorted.size(); ++i) newRow[sorted[i]] = i;
    QModelIndexList moved;
    for (const QModelIndex& index : kept) {
      const auto was = static_cast<std::size_t>(index.row());
      moved << createIndex(static_cast<int>(newRow[order.empty() ? was : order[was]]), index.column());
    }
    changePersistentIndexList(kept, moved);
  }
  order = std::move(sorted);
  emit layoutChanged({}, QAbstractItemModel::VerticalSortHint);
}
