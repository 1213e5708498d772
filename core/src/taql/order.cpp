// Row ordering (ORDERBY) and row selection (WHERE, ORDERBY, OFFSET, LIMIT).
//
// Key values are computed once per row and key. A key of integers, of numbers or of
// texts is compared in a typed form (numbers by a key word in which every NaN comes after
// every number and -0.0 equals 0.0); any other key goes through `compare`, the same total
// order on values. Keys that all order by one word per row (integers, numbers) are
// sorted as pairs of word and position, the first key over every row and each further
// key within the stretches equal so far; any other keys go through our own merge sort: a
// merge only ever takes the next element of one run or the other, so every position is
// taken exactly once.
#include <algorithm>
#include <cmath>
#include <ranges>
#include <string_view>

#include "panic.hpp"
#include "taql/eval.hpp"
#include "taql/eval_internal.hpp"
#include "taql/pattern.hpp"
#include "text.hpp"

namespace tavorine::taql {

namespace {

// The word that orders a number as ORDERBY does: by value, -0.0 equal to 0.0, and every
// NaN after every number, all NaNs equal.
std::uint64_t number_key(double x) {
  if (std::isnan(x)) return UINT64_MAX;
  return total_order_key(x == 0.0 ? 0.0 : x);
}

// One ORDERBY key over the rows being sorted, indexed by position in the row list.
struct KeyColumn {
  enum class Form : std::uint8_t { Int, Float, Text, Values };
  Form form = Form::Values;
  bool desc = false;
  std::vector<std::int64_t> ints;
  // Float: the numbers' sort keys (`number_key`).
  std::vector<std::uint64_t> floats;
  // Int or Float over every row of the table in order: the cached column itself, in place
  // of `ints` or `floats`.
  const std::int64_t* int_column = nullptr;
  const double* float_column = nullptr;
  std::vector<TqValue> values;       // Values, and the owners of Text's views
  std::vector<std::string_view> texts;
  // Int or Float words read only when the items are sorted on the key: its stored
  // column, walked then (see walk_words_into).
  std::optional<std::size_t> walk_position;

  std::int64_t int_at(std::size_t i) const { return int_column != nullptr ? int_column[i] : ints[i]; }
  std::uint64_t float_at(std::size_t i) const { return float_column != nullptr ? number_key(float_column[i]) : floats[i]; }

  Ordering at(std::size_t a, std::size_t b) const {
    auto order = [](const auto& x, const auto& y) {
      return x < y ? Ordering::Less : (y < x ? Ordering::Greater : Ordering::Equal);
    };
    switch (form) {
      case Form::Int: return order(int_at(a), int_at(b));
      case Form::Float: return order(float_at(a), float_at(b));
      case Form::Text: return order(texts[a], texts[b]);
      case Form::Values: break;
    }
    return compare(values[a], values[b]);
  }
};

// A typed form for values that admit a strict order; the values stay as they are
// otherwise. Integers and floats order together by value (as `compare` does), so a mixed
// key is kept as doubles only when every integer converts exactly.
void choose_form(KeyColumn& key) {
  const auto& values = key.values;
  const auto all = [&](TqKind kind) {
    return std::all_of(values.begin(), values.end(), [&](const TqValue& v) { return v.kind() == kind; });
  };
  if (all(TqKind::Int)) {
    key.ints.reserve(values.size());
    for (const auto& v : values) key.ints.push_back(*v.get_if<std::int64_t>());
    key.form = KeyColumn::Form::Int;
    key.values.clear();
  } else if (all(TqKind::Str)) {
    key.texts.reserve(values.size());
    for (const auto& v : values) key.texts.push_back(*v.get_if<std::string>());
    key.form = KeyColumn::Form::Text;
  } else {
    constexpr double kExactInt = 9007199254740992.0;  // 2^53
    std::vector<std::uint64_t> floats;
    floats.reserve(values.size());
    for (const auto& v : values) {
      if (const auto* f = v.get_if<double>()) {
        floats.push_back(number_key(*f));
      } else if (const auto* i = v.get_if<std::int64_t>();
                 i && std::abs(static_cast<double>(*i)) <= kExactInt) {
        floats.push_back(number_key(static_cast<double>(*i)));
      } else {
        return;
      }
    }
    key.floats = std::move(floats);
    key.form = KeyColumn::Form::Float;
    key.values.clear();
  }
}

// Whether the rows are 0, 1, 2, ... in order.
template <class Row>
bool is_every_row(std::span<const Row> rows) {
  return std::ranges::equal(rows, std::views::iota(std::size_t{0}, rows.size()),
                            [](Row row, std::size_t i) { return static_cast<std::size_t>(row) == i; });
}

// The key's values at the rows. A plain column of numbers is taken straight from the
// cached column without building a value per row.
template <class Row>
Status<TaqlError> key_values(EvalCtx& ctx, const OrderKey& order, std::span<const Row> rows, KeyColumn& key) {
  key.desc = order.desc;
  const auto* name = order.expr.get_if<Expr::Name>();
  if (name && !is_rowid(name->name)) {
    const ColumnValues* column = TV_TRY(ctx.column(name->name));
    const auto in_range = [&](Row row) {
      if constexpr (std::is_signed_v<Row>) {
        if (row < 0) return false;
      }
      return static_cast<std::uint64_t>(row) < column->rows();
    };
    if (!column->is_array() && std::all_of(rows.begin(), rows.end(), in_range)) {
      // Every row in order: the key reads the cached column, without a copy of it.
      const bool every_row = rows.size() == column->rows() && is_every_row(rows);
      if (every_row && column->form() == ColumnValues::Form::Int) {
        key.int_column = std::get<ColumnVector<std::int64_t>>(column->storage()).data();
        key.form = KeyColumn::Form::Int;
        return {};
      }
      if (every_row && column->form() == ColumnValues::Form::Float) {
        key.float_column = std::get<ColumnVector<double>>(column->storage()).data();
        key.form = KeyColumn::Form::Float;
        return {};
      }
      if (column->form() == ColumnValues::Form::Int) {
        const auto& data = std::get<ColumnVector<std::int64_t>>(column->storage());
        key.ints.resize(rows.size());
        for (std::size_t i = 0; i < rows.size(); ++i) key.ints[i] = data[static_cast<std::size_t>(rows[i])];
        key.form = KeyColumn::Form::Int;
        return {};
      }
      if (column->form() == ColumnValues::Form::Float) {
        const auto& data = std::get<ColumnVector<double>>(column->storage());
        key.floats.resize(rows.size());
        for (std::size_t i = 0; i < rows.size(); ++i) key.floats[i] = number_key(data[static_cast<std::size_t>(rows[i])]);
        key.form = KeyColumn::Form::Float;
        return {};
      }
    }
  }
  key.values.reserve(rows.size());
  for (const Row row : rows) {
    auto value = ctx.eval_row(order.expr, static_cast<std::int64_t>(row));
    if (!value) return fail(TaqlError::at_row(std::move(value).error(), static_cast<std::int64_t>(row)));
    key.values.push_back(std::move(*value));
  }
  choose_form(key);
  return {};
}

// The ORDERBY comparator on positions: the first unequal key decides (reversed for
// DESC); items equal in every key keep their order, which the stable sort gives.
bool before(std::span<const KeyColumn> keys, std::size_t a, std::size_t b) {
  for (const auto& key : keys) {
    const Ordering c = key.at(a, b);
    if (c != Ordering::Equal) return key.desc ? c == Ordering::Greater : c == Ordering::Less;
  }
  return false;
}

// A stable bottom-up merge sort of `items` by `less`. Needs no property of `less` to
// terminate or to keep every item exactly once.
template <class T, class Less>
void merge_sort(std::vector<T>& items, Less less) {
  const std::size_t n = items.size();
  constexpr std::size_t kRun = 16;
  // Short runs by insertion; each step moves one item past larger ones only.
  for (std::size_t start = 0; start < n; start += kRun) {
    const std::size_t end = std::min(n, start + kRun);
    for (std::size_t i = start + 1; i < end; ++i) {
      T item = std::move(items[i]);
      std::size_t j = i;
      for (; j > start && less(item, items[j - 1]); --j) items[j] = std::move(items[j - 1]);
      items[j] = std::move(item);
    }
  }
  if (n <= kRun) return;
  std::vector<T> scratch(n);
  std::vector<T>* from = &items;
  std::vector<T>* to = &scratch;
  for (std::size_t width = kRun; width < n; width *= 2) {
    for (std::size_t lo = 0; lo < n; lo += 2 * width) {
      const std::size_t mid = std::min(n, lo + width);
      const std::size_t hi = std::min(n, lo + 2 * width);
      std::size_t i = lo, j = mid, k = lo;
      // Take from the right run only when it is strictly before: equal items keep order.
      while (i < mid && j < hi) (*to)[k++] = less((*from)[j], (*from)[i]) ? std::move((*from)[j++]) : std::move((*from)[i++]);
      while (i < mid) (*to)[k++] = std::move((*from)[i++]);
      while (j < hi) (*to)[k++] = std::move((*from)[j++]);
    }
    std::swap(from, to);
  }
  if (from != &items) items = std::move(*from);
}

// Whether the key orders by one word per item (`word_at`).
bool has_words(const KeyColumn& key) { return key.form == KeyColumn::Form::Int || key.form == KeyColumn::Form::Float; }

// The word that orders a key's item as ORDERBY does, reversed for DESC (equal items keep
// equal words): integers with the sign bit flipped, numbers by `number_key`.
std::uint64_t int_word(std::int64_t v, bool desc) {
  const std::uint64_t w = static_cast<std::uint64_t>(v) ^ (std::uint64_t{1} << 63);
  return desc ? ~w : w;
}
std::uint64_t float_word(std::uint64_t key, bool desc) { return desc ? ~key : key; }
std::uint64_t word_at(const KeyColumn& key, std::size_t i) {
  return key.form == KeyColumn::Form::Int ? int_word(key.int_at(i), key.desc) : float_word(key.float_at(i), key.desc);
}

using Pairs = std::vector<std::pair<std::uint64_t, std::size_t>>;

// Walks a stored numeric column of `rows` rows, handing each row's value on as
// on_int(row, std::int64_t) or on_float(row, double). Int columns are walked as the
// 32-bit integers they are stored as, which are read into the walk's buffer rather than
// through the file's mapping, whose pages would count against the sort's memory. False
// when the storage refuses the walk or hands on a row outside the column.
template <class OnInt, class OnFloat>
bool walk_numbers(const table::Table& t, std::size_t position, std::size_t rows, OnInt on_int, OnFloat on_float) {
  bool inside = true;
  const auto fits = [&](std::int64_t first, std::size_t count) {
    const auto at = static_cast<std::size_t>(first);
    inside = inside && first >= 0 && at <= rows && count <= rows - at;
    return inside;
  };
  if (t.desc().columns[position].data_type == DataType::Int) {
    const auto walked = walk_int32_column(t, position, 1 << 14, [&](std::int64_t first, std::size_t count,
                                                                     const std::int32_t* values) {
      if (!fits(first, count)) return;
      for (std::size_t k = 0; k < count; ++k) on_int(static_cast<std::size_t>(first) + k, std::int64_t{values[k]});
    });
    return walked && inside;
  }
  const auto walked = walk_scalar_column(
      t, position, 1 << 14, [&](std::int64_t first, std::size_t count, ColumnValues::Form got, const void* values) {
        if (!fits(first, count)) return;
        const auto at = static_cast<std::size_t>(first);
        for (std::size_t k = 0; k < count; ++k) {
          if (got == ColumnValues::Form::Int) {
            on_int(at + k, static_cast<const std::int64_t*>(values)[k]);
          } else {
            on_float(at + k, static_cast<const double*>(values)[k]);
          }
        }
      });
  return walked && inside;
}

// The words of a further key put into the pairs' first halves, each at the place its
// item has in the order so far: the key's stored column walked, an index from item to
// place leading each value home (32 bits a place where they suffice). False when the
// walk fails or hands on values of more than one form.
bool walk_words_into(const table::Table& t, const KeyColumn& key, Pairs& pairs) {
  const std::size_t items = pairs.size();
  const bool narrow = items <= UINT32_MAX;
  std::vector<std::uint32_t> place32(narrow ? items : 0);
  std::vector<std::size_t> place(narrow ? 0 : items);
  for (std::size_t i = 0; i < items; ++i) {
    if (narrow) {
      place32[pairs[i].second] = static_cast<std::uint32_t>(i);
    } else {
      place[pairs[i].second] = i;
    }
  }
  const auto place_of = [&](std::size_t at) { return narrow ? std::size_t{place32[at]} : place[at]; };
  const bool ints = key.form == KeyColumn::Form::Int;
  bool one_form = true;
  const bool walked = walk_numbers(
      t, *key.walk_position, items,
      [&](std::size_t at, std::int64_t v) {
        pairs[place_of(at)].first = int_word(v, key.desc);
        one_form = one_form && ints;
      },
      [&](std::size_t at, double x) {
        pairs[place_of(at)].first = float_word(number_key(x), key.desc);
        one_form = one_form && !ints;
      });
  return walked && one_form;
}

// Keys that each order by words: the items sorted by the first key, then each stretch of
// items equal in the keys so far sorted by the next key. Pairs (word, position) are
// sorted as pairs: a total order, so items equal in every key keep their order. Gives the
// pairs in order, their positions the order of the items; a further key is sorted a
// stretch at a time in a scratch as long as the stretch.
// `pairs` may come with the first key's words already (then keys[0] is not read). A key
// with a walk position is walked from `walked_from` when its turn comes; nothing when
// that walk fails.
std::optional<Pairs> pairs_in_order(std::span<KeyColumn> keys, std::size_t items, std::optional<Pairs> first = std::nullopt,
                                    const table::Table* walked_from = nullptr) {
  Pairs pairs;
  if (first) {
    pairs = std::move(*first);
  } else {
    pairs.resize(items);
    for (std::size_t i = 0; i < items; ++i) pairs[i] = {word_at(keys[0], i), i};
  }
  // The first key's values are no longer needed: its words are in the pairs.
  std::vector<std::int64_t>().swap(keys[0].ints);
  std::vector<std::uint64_t>().swap(keys[0].floats);
  std::sort(pairs.begin(), pairs.end());
  if (keys.size() == 1) return pairs;
  // starts[i]: item i begins a stretch equal in the keys so far.
  std::vector<std::uint8_t> starts(items + 1, 0);
  for (std::size_t i = 0; i < items; ++i) starts[i] = i == 0 || pairs[i].first != pairs[i - 1].first;
  starts[items] = 1;
  std::vector<std::pair<std::uint64_t, std::size_t>> stretch;
  for (std::size_t k = 1; k < keys.size(); ++k) {
    if (keys[k].walk_position) {
      // The earlier keys' words are spent (the stretches hold what they said): the
      // pairs take this key's words, and each stretch is sorted where it lies.
      if (walked_from == nullptr || !walk_words_into(*walked_from, keys[k], pairs)) return std::nullopt;
      for (std::size_t a = 0; a < items;) {
        std::size_t b = a + 1;
        while (!starts[b]) ++b;
        if (b - a > 1) {
          std::sort(pairs.begin() + static_cast<std::ptrdiff_t>(a), pairs.begin() + static_cast<std::ptrdiff_t>(b));
          for (std::size_t i = a + 1; i < b; ++i) starts[i] = starts[i] | (pairs[i].first != pairs[i - 1].first);
        }
        a = b;
      }
      continue;
    }
    for (std::size_t a = 0; a < items;) {
      std::size_t b = a + 1;
      while (!starts[b]) ++b;
      if (b - a > 1) {
        stretch.resize(b - a);
        for (std::size_t i = a; i < b; ++i) stretch[i - a] = {word_at(keys[k], pairs[i].second), pairs[i].second};
        std::sort(stretch.begin(), stretch.end());
        for (std::size_t i = a; i < b; ++i) {
          pairs[i].second = stretch[i - a].second;
          if (i > a && stretch[i - a].first != stretch[i - a - 1].first) starts[i] = 1;
        }
      }
      a = b;
    }
    // Sorted on: the key's values go before the next key is read.
    std::vector<std::int64_t>().swap(keys[k].ints);
    std::vector<std::uint64_t>().swap(keys[k].floats);
  }
  return pairs;
}

bool all_words(std::span<const KeyColumn> keys) { return !keys.empty() && std::all_of(keys.begin(), keys.end(), has_words); }

// The positions of the items in ORDERBY order.
std::vector<std::size_t> sorted_positions(std::span<KeyColumn> columns, std::size_t items) {
  std::vector<std::size_t> order(items);
  if (all_words(columns)) {
    const auto pairs = pairs_in_order(columns, items);
    TV_ASSERT(pairs.has_value());  // no key is walked late
    for (std::size_t i = 0; i < items; ++i) order[i] = (*pairs)[i].second;
    return order;
  }
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  merge_sort(order, [&](std::size_t a, std::size_t b) { return before(columns, a, b); });
  return order;
}

// The position of a key that is a stored column of numbers not yet read and walkable.
std::optional<std::size_t> walkable_key(const EvalCtx& ctx, const OrderKey& key) {
  const auto* name = key.expr.get_if<Expr::Name>();
  if (!name || is_rowid(name->name)) return std::nullopt;
  const auto position = ctx.streamed_column(name->name);
  if (!position) return std::nullopt;
  const auto form = walked_scalar_form(ctx.table(), *position);
  if (!form || *form == ColumnValues::Form::Bool) return std::nullopt;
  return position;
}

// The pairs (word, row) of every row of the table for such a key, its words taken as the
// column is walked, without a copy of the column; nothing for any other key, or when the
// storage refuses the walk.
std::optional<Pairs> walked_pairs(EvalCtx& ctx, const OrderKey& key, std::size_t rows) {
  const auto position = walkable_key(ctx, key);
  if (!position || ctx.table().nrow() != rows) return std::nullopt;
  Pairs pairs(rows);
  const bool walked = walk_numbers(
      ctx.table(), *position, rows, [&](std::size_t at, std::int64_t v) { pairs[at] = {int_word(v, key.desc), at}; },
      [&](std::size_t at, double x) { pairs[at] = {float_word(number_key(x), key.desc), at}; });
  if (!walked) return std::nullopt;
  return pairs;
}

// A further key over every row of the table, its values taken as its stored column is
// walked: owned by the key and let go once the rows are sorted on it, where the cached
// column would stay for the rest of the query. False, and the key untouched, for any
// other key or when the storage refuses the walk.
bool walked_key(EvalCtx& ctx, const OrderKey& key, std::size_t rows, KeyColumn& column) {
  const auto position = walkable_key(ctx, key);
  if (!position || ctx.table().nrow() != rows) return false;
  const bool ints = walked_scalar_form(ctx.table(), *position) == ColumnValues::Form::Int;
  std::vector<std::int64_t> int_values(ints ? rows : 0);
  std::vector<std::uint64_t> float_keys(ints ? 0 : rows);
  bool one_form = true;
  const bool walked = walk_numbers(
      ctx.table(), *position, rows,
      [&](std::size_t at, std::int64_t v) {
        if (ints) int_values[at] = v;
        one_form = one_form && ints;
      },
      [&](std::size_t at, double x) {
        if (!ints) float_keys[at] = number_key(x);
        one_form = one_form && !ints;
      });
  if (!walked || !one_form) return false;
  column.desc = key.desc;
  column.form = ints ? KeyColumn::Form::Int : KeyColumn::Form::Float;
  column.ints = std::move(int_values);
  column.floats = std::move(float_keys);
  return true;
}

// Every row of the table sorted on keys that are all stored numeric columns, each
// walked: the first into the pairs, each further one into the pairs' words when its turn
// comes, so that no key's values are held beside the pairs but for one index of places.
// Nothing when a walk fails.
std::optional<Pairs> walked_order(EvalCtx& ctx, std::span<const OrderKey> keys, std::size_t rows) {
  std::vector<KeyColumn> columns(keys.size());
  for (std::size_t k = 1; k < keys.size(); ++k) {
    columns[k].walk_position = walkable_key(ctx, keys[k]);
    columns[k].desc = keys[k].desc;
    columns[k].form = walked_scalar_form(ctx.table(), *columns[k].walk_position) == ColumnValues::Form::Int
                          ? KeyColumn::Form::Int
                          : KeyColumn::Form::Float;
  }
  auto first = walked_pairs(ctx, keys[0], rows);
  if (!first) return std::nullopt;
  columns[0].form = KeyColumn::Form::Int;  // its words are in the pairs
  return pairs_in_order(columns, rows, std::move(first), &ctx.table());
}

template <class Row>
Status<TaqlError> sort_rows_as(EvalCtx& ctx, std::vector<Row>& rows, std::span<const OrderKey> keys) {
  std::vector<KeyColumn> columns(keys.size());
  // Every row of the table in order (no WHERE) is its own position: the first key may be
  // walked straight into the pairs, and the list is let go while the pairs are sorted
  // and made again from their positions.
  const std::size_t n = rows.size();
  const bool every_row = is_every_row<Row>(rows);
  const bool defer = every_row && walkable_key(ctx, keys[0]);
  if (defer && std::all_of(keys.begin() + 1, keys.end(), [&](const OrderKey& k) { return walkable_key(ctx, k).has_value(); })) {
    std::vector<Row>().swap(rows);
    if (auto pairs = walked_order(ctx, keys, n)) {
      rows.resize(n);
      for (std::size_t i = 0; i < n; ++i) rows[i] = static_cast<Row>((*pairs)[i].second);
      return {};
    }
    // A walk the storage refused: the keys are read as values below.
    rows = all_rows<Row>(n);
  }
  if (!defer) TV_CHECK(key_values<Row>(ctx, keys[0], rows, columns[0]));
  for (std::size_t k = 1; k < keys.size(); ++k) {
    if (every_row && walked_key(ctx, keys[k], n, columns[k])) continue;
    if (auto done = key_values<Row>(ctx, keys[k], rows, columns[k]); !done) {
      // A failure of the first key is the one to report, as in key order.
      if (defer) TV_CHECK(key_values<Row>(ctx, keys[0], rows, columns[0]));
      return done;
    }
  }
  std::optional<Pairs> first;
  if (defer && std::all_of(columns.begin() + 1, columns.end(), has_words)) first = walked_pairs(ctx, keys[0], n);
  if (first) {
    columns[0].form = KeyColumn::Form::Int;  // its words are in the pairs
  } else if (defer) {
    TV_CHECK(key_values<Row>(ctx, keys[0], rows, columns[0]));
  }
  // The rows are put in order through the order itself (the casts keep every value).
  if (all_words(columns)) {
    if (every_row) std::vector<Row>().swap(rows);
    auto pairs = pairs_in_order(columns, n, std::move(first));
    TV_ASSERT(pairs.has_value());  // no key is walked late
    columns.clear();
    if (every_row) {
      rows.resize(n);
    } else {
      for (auto& pair : *pairs) pair.second = static_cast<std::size_t>(rows[pair.second]);
    }
    for (std::size_t i = 0; i < n; ++i) rows[i] = static_cast<Row>((*pairs)[i].second);
    return {};
  }
  std::vector<std::size_t> order = sorted_positions(columns, rows.size());
  columns.clear();
  for (std::size_t& at : order) at = static_cast<std::size_t>(rows[at]);
  for (std::size_t i = 0; i < order.size(); ++i) rows[i] = static_cast<Row>(order[i]);
  return {};
}

// The pattern of a text match `column LIKE 'text'` (ILIKE, NOT LIKE) or `column ~ p`
// (!~), p a text or REGEX, PATTERN or SQLPATTERN of a text, compiled; with the column's
// name. Nothing for any other condition, or a pattern that does not compile (the rows'
// own road reports it).
std::optional<std::pair<std::string, TextMatcher>> text_match(const Expr& where) {
  const auto* match = where.get_if<Expr::Binary>();
  if (!match || (match->op.kind != BinOp::Kind::Like && match->op.kind != BinOp::Kind::Regex)) return std::nullopt;
  const auto* column = match->left->get_if<Expr::Name>();
  if (!column || is_rowid(column->name)) return std::nullopt;
  std::optional<Result<TextMatcher, std::string>> matcher;
  if (const auto* text = match->right->get_if<Expr::Str>()) {
    matcher = match->op.kind == BinOp::Kind::Like ? TextMatcher::like(text->value, match->op.case_insensitive)
                                                   : TextMatcher::of_kind(PatternKind::Regex, text->value);
  } else if (const auto* call = match->right->get_if<Expr::Call>();
             call && match->op.kind == BinOp::Kind::Regex && call->args.size() == 1) {
    const auto* text = call->args[0].get_if<Expr::Str>();
    const std::string name = upper_ascii(call->name);
    const std::optional<PatternKind> kind = name == "REGEX"        ? std::optional(PatternKind::Regex)
                                            : name == "PATTERN"    ? std::optional(PatternKind::Pattern)
                                            : name == "SQLPATTERN" ? std::optional(PatternKind::SqlPattern)
                                                                   : std::nullopt;
    if (text && kind) matcher = TextMatcher::of_kind(*kind, text->value);
  }
  if (!matcher || !*matcher) return std::nullopt;
  return std::pair{column->name, std::move(**matcher)};
}

// The rows of a WHERE that matches a stored text column against one pattern: the texts
// read a block at a time and matched by the pattern compiled once. Nothing when the
// condition has another form, the column's texts cannot be read so, or one is not UTF-8
// (the rows' own road then decides, as it decodes texts).
template <class Row>
std::optional<std::vector<Row>> text_match_rows(EvalCtx& ctx, const Expr& where) {
  auto match = text_match(where);
  if (!match) return std::nullopt;
  const table::Table& t = ctx.table();
  const auto names = t.colnames();
  const auto it = std::find(names.begin(), names.end(), match->first);
  if (it == names.end()) return std::nullopt;
  const auto column = static_cast<std::size_t>(it - names.begin());
  const bool negated = where.get_if<Expr::Binary>()->op.negated;
  constexpr std::uint64_t kTextRows = 1 << 16;
  std::vector<Row> out;
  table::TextColumn texts;
  for (std::uint64_t first = 0; first < t.nrow(); first += kTextRows) {
    const std::uint64_t count = std::min(kTextRows, t.nrow() - first);
    texts.bytes.clear();
    texts.ends.clear();
    const auto read = t.gather_texts(column, first, count, texts);
    if (!read || !*read || texts.ends.size() != count) return std::nullopt;
    const std::string_view bytes(texts.bytes);
    const bool ascii = text::is_ascii(bytes);
    std::uint64_t from = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
      const std::string_view one = bytes.substr(from, texts.ends[i] - from);
      if (!ascii && !text::is_utf8(one)) return std::nullopt;
      if (match->second.matches(one, ascii || text::is_ascii(one)) != negated) out.push_back(static_cast<Row>(first + i));
      from = texts.ends[i];
    }
  }
  return out;
}

// The rows whose WHERE condition is truthy (all rows without one), as signed or
// unsigned numbers.
template <class Row>
TaqlOutcome<std::vector<Row>> kept_rows(EvalCtx& ctx, const std::optional<Expr>& where) {
  if (where) {
    TV_CHECK(check_expression(ctx, *where, false, "WHERE"));
    if (auto matched = text_match_rows<Row>(ctx, *where)) return std::move(*matched);
    return ctx.where_rows<Row>(*where);
  }
  const auto nrow = static_cast<std::int64_t>(std::min<std::uint64_t>(ctx.table().nrow(), INT64_MAX));
  return all_rows<Row>(static_cast<std::size_t>(nrow));
}

template <class Row>
TaqlOutcome<std::vector<Row>> select_rows_as(EvalCtx& ctx, const Select& select) {
  for (const OrderKey& key : select.orderby) TV_CHECK(check_expression(ctx, key.expr, false, "ORDERBY"));
  std::vector<Row> rows = TV_TRY(kept_rows<Row>(ctx, select.where_));
  if (!select.orderby.empty()) TV_CHECK(sort_rows_as(ctx, rows, select.orderby));
  cut_items(rows, select.offset, select.limit);
  return rows;
}

}  // namespace

Status<TaqlError> sort_rows(EvalCtx& ctx, std::vector<std::int64_t>& rows, std::span<const OrderKey> keys) {
  return sort_rows_as(ctx, rows, keys);
}

std::vector<std::size_t> order_of_keys(std::vector<std::vector<TqValue>> values, std::span<const OrderKey> keys) {
  std::vector<KeyColumn> columns(keys.size());
  const std::size_t items = values.empty() ? 0 : values.front().size();
  for (std::size_t k = 0; k < keys.size(); ++k) {
    columns[k].desc = keys[k].desc;
    columns[k].values = std::move(values[k]);
    choose_form(columns[k]);
  }
  return sorted_positions(columns, items);
}

TaqlOutcome<std::vector<std::int64_t>> where_rows(EvalCtx& ctx, const std::optional<Expr>& where) {
  return kept_rows<std::int64_t>(ctx, where);
}

TaqlOutcome<std::uint64_t> where_count(EvalCtx& ctx, const std::optional<Expr>& where) {
  if (!where) return ctx.table().nrow();
  TV_CHECK(check_expression(ctx, *where, false, "WHERE"));
  if (auto matched = text_match_rows<std::uint64_t>(ctx, *where)) return matched->size();
  return ctx.count_where(*where);
}

TaqlOutcome<std::vector<std::int64_t>> select_rows(EvalCtx& ctx, const Select& select) {
  return select_rows_as<std::int64_t>(ctx, select);
}

TaqlOutcome<std::vector<std::uint64_t>> select_row_numbers(EvalCtx& ctx, const Select& select) {
  return select_rows_as<std::uint64_t>(ctx, select);
}

TaqlOutcome<RowFlags> where_flags(EvalCtx& ctx, const Expr& where) {
  TV_CHECK(check_expression(ctx, where, false, "WHERE"));
  if (auto matched = text_match_rows<std::uint64_t>(ctx, where)) {
    RowFlags out;
    const std::uint64_t nrow = ctx.table().nrow();
    out.bits.assign(static_cast<std::size_t>(nrow / 64 + (nrow % 64 != 0)), 0);
    for (const std::uint64_t row : *matched) {
      TV_ASSERT(row < nrow);
      out.bits[row / 64] |= std::uint64_t{1} << (row % 64);
    }
    out.count = matched->size();
    return out;
  }
  return ctx.flag_where(where);
}

std::vector<std::uint64_t> execute_row_order(std::vector<std::int64_t> rows) {
  // select_rows gives only numbers from 0 up, so the conversion keeps every value.
  return std::vector<std::uint64_t>(rows.begin(), rows.end());
}

}  // namespace tavorine::taql
