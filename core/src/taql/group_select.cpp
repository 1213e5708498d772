// The grouped SELECT pipeline: rows through WHERE, grouped by the GROUPBY keys (or all of
// them one group), groups through HAVING, ordered by ORDERBY and cut by OFFSET and LIMIT,
// and one result row per group.
//
// Keys are evaluated for all rows at once by the block evaluator; keys of one numeric or
// Bool kind are hashed and compared as 64-bit words, any other key as values. A group is
// a stretch of one row list in which the groups lie one after another, so the rows of a
// group are one span for as long as the statement runs.
#include <random>

#include <fmt/format.h>

#include "panic.hpp"
#include "taql/eval.hpp"
#include "taql/eval_internal.hpp"
#include "values/datafile.hpp"

namespace tavorine::taql {

namespace {

// The groups: group g holds rows[starts[g] .. starts[g + 1]), in source order.
struct Grouping {
  std::vector<std::int64_t> rows;
  std::vector<std::size_t> starts = {0};
  // The selection the groups were made from, and the group of each of its rows (both
  // empty when `rows` is the selection, all of it one group; the selection alone empty
  // when it is every row of the table).
  std::vector<std::int64_t> selection;
  ColumnVector<std::uint32_t> group_of;
  // The group of each row in 16 bits instead (`group_of` empty), when a grouping of every
  // row into fewer than 65536 groups made it so.
  ColumnVector<std::uint16_t> group_of16;
  // A grouping of every row: the value of each GROUPBY key that is not a stored column at
  // every row (nothing for a stored one), as evaluated to find the groups.
  std::vector<std::optional<TypedColumn>> keys;

  std::size_t size() const { return starts.size() - 1; }
  std::span<const std::int64_t> group(std::size_t g) const {
    return std::span<const std::int64_t>(rows).subspan(starts[g], starts[g + 1] - starts[g]);
  }
};

std::uint64_t hash_seed() {
  static const std::uint64_t seed = [] {
    std::random_device rd;
    return (std::uint64_t{rd()} << 32) ^ rd();
  }();
  return seed;
}

// The 64-bit finaliser of MurmurHash3: every input bit reaches every output bit.
std::uint64_t mix(std::uint64_t h) {
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdULL;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ULL;
  h ^= h >> 33;
  return h;
}

// The key of a row (its position in the row list) over all GROUPBY keys.
class Keys {
 public:
  explicit Keys(std::vector<RowValues> keys) : keys_(std::move(keys)) {}

  std::uint64_t hash(std::size_t i) const {
    std::uint64_t h = hash_seed();
    for (const RowValues& k : keys_) {
      const std::uint64_t w = k.form == RowValues::Form::Boxed ? key_hash(k.boxed[i]) : k.words[i];
      h = mix(h ^ w) + 0x9e3779b97f4a7c15ULL;
    }
    return h;
  }
  // The words of the only key when it is held as words (Int, Float or Bool values), where
  // equal words are equal keys; null otherwise.
  const std::vector<std::uint64_t>* single_words() const {
    return keys_.size() == 1 && keys_[0].form != RowValues::Form::Boxed ? &keys_[0].words : nullptr;
  }
  bool equal(std::size_t a, std::size_t b) const {
    for (const RowValues& k : keys_) {
      if (k.form == RowValues::Form::Boxed ? !same_key(k.boxed[a], k.boxed[b]) : k.words[a] != k.words[b]) return false;
    }
    return true;
  }

 private:
  std::vector<RowValues> keys_;
};

constexpr std::uint32_t kNoGroup = UINT32_MAX;

TaqlError too_many_groups() { return TaqlError::eval("GROUPBY: too many groups"); }

// The hash of a key as `number_keys` probes for it: one word, or the words of two keys.
std::uint64_t key_slot_hash(std::uint64_t seed, std::uint64_t w) { return mix(seed ^ w); }
std::uint64_t key_slot_hash(std::uint64_t seed, const std::pair<std::uint64_t, std::uint64_t>& w) {
  return mix(mix(seed ^ w.first) ^ w.second);
}

// Numbers the distinct keys of positions 0 .. n - 1 (key(i): a word, or a pair of words,
// where equal keys are equal words) in the order of their first positions; the group of
// each position goes to group_of. Returns the number of groups.
template <class KeyOf>
TaqlOutcome<std::size_t> number_keys(std::size_t n, const KeyOf& key, ColumnVector<std::uint32_t>& group_of) {
  using Key = std::decay_t<decltype(key(std::size_t{0}))>;
  // The slots hold the keys themselves, so a probe touches nothing else. Kept at most
  // half full.
  struct Slot {
    Key word;
    std::uint32_t group;
  };
  std::vector<Slot> slots(64, Slot{Key{}, kNoGroup});
  std::size_t groups = 0;
  const std::uint64_t seed = hash_seed();
  for (std::size_t i = 0; i < n; ++i) {
    if ((groups + 1) * 2 > slots.size()) {
      std::vector<Slot> grown(slots.size() * 2, Slot{Key{}, kNoGroup});
      for (const Slot& slot : slots) {
        if (slot.group == kNoGroup) continue;
        std::size_t s = key_slot_hash(seed, slot.word) & (grown.size() - 1);
        while (grown[s].group != kNoGroup) s = (s + 1) & (grown.size() - 1);
        grown[s] = slot;
      }
      slots = std::move(grown);
    }
    const Key w = key(i);
    std::size_t s = key_slot_hash(seed, w) & (slots.size() - 1);
    while (slots[s].group != kNoGroup && slots[s].word != w) s = (s + 1) & (slots.size() - 1);
    if (slots[s].group == kNoGroup) {
      if (groups >= kNoGroup) return fail(too_many_groups());
      slots[s] = Slot{w, static_cast<std::uint32_t>(groups++)};
    }
    group_of[i] = slots[s].group;
  }
  return groups;
}

// Integers that lie within a span about as long as their list, numbered in the order of
// their first positions by a table indexed by value, without hashing: first their span
// is seen (`widen`, in any number of pieces), then, when it is `narrow`, they are
// numbered (`number`, in pieces of consecutive positions).
class NarrowInts {
 public:
  template <class Value>
  void widen(std::size_t count, const Value& value) {
    std::int64_t lo = lo_, hi = hi_;
    for (std::size_t i = 0; i < count; ++i) {
      const std::int64_t v = value(i);
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
    lo_ = lo;
    hi_ = hi;
  }
  // Whether the span seen suits n integers; makes the table when it does.
  bool narrow(std::size_t n) {
    if (n == 0) return true;
    const std::uint64_t width = static_cast<std::uint64_t>(hi_) - static_cast<std::uint64_t>(lo_);
    if (hi_ < lo_ || width >= width_limit(n)) return false;
    group_at_.assign(width + 1, kNoGroup);
    sizes_.assign(width + 1, 0);
    return true;
  }
  // Widens the span and its table to hold value(0 .. count - 1) too, keeping the groups
  // numbered so far: the same as `widen` and `narrow` over every value, block by block,
  // in one pass. False when the span no longer suits n integers.
  template <class Value>
  bool cover(std::size_t count, const Value& value, std::size_t n) {
    std::int64_t lo = lo_, hi = hi_;
    for (std::size_t i = 0; i < count; ++i) {
      const std::int64_t v = value(i);
      lo = std::min(lo, v);
      hi = std::max(hi, v);
    }
    if (count == 0 || (lo == lo_ && hi == hi_)) return true;
    const std::uint64_t limit = width_limit(n);
    const std::uint64_t needed = static_cast<std::uint64_t>(hi) - static_cast<std::uint64_t>(lo);
    if (needed >= limit) return false;
    if (!group_at_.empty()) {
      // Room beyond the values seen, as much as the span already held (within the
      // limit): keys that rise block by block copy the table only a few times.
      const auto room = static_cast<std::int64_t>(
          std::min<std::uint64_t>(static_cast<std::uint64_t>(hi_) - static_cast<std::uint64_t>(lo_) + 1, limit - 1 - needed));
      if (lo < lo_ && lo >= INT64_MIN + room) {
        lo -= room;
      } else if (hi > hi_ && hi <= INT64_MAX - room) {
        hi += room;
      }
    }
    const std::uint64_t width = static_cast<std::uint64_t>(hi) - static_cast<std::uint64_t>(lo);
    std::vector<std::uint32_t> grown(width + 1, kNoGroup);
    if (!group_at_.empty()) {
      std::copy(group_at_.begin(), group_at_.end(),
                grown.begin() + static_cast<std::ptrdiff_t>(static_cast<std::uint64_t>(lo_) - static_cast<std::uint64_t>(lo)));
    }
    group_at_ = std::move(grown);
    sizes_.resize(width + 1, 0);
    lo_ = lo;
    hi_ = hi;
    return true;
  }
  // Numbers value(0 .. count - 1) into out[0 .. count - 1] as long as the values lie
  // within the span seen, in one pass; answers how many it numbered.
  template <class Value, class Group>
  std::size_t number_within(std::size_t count, const Value& value, Group* out) {
    if (group_at_.empty()) return 0;
    const std::uint64_t width = static_cast<std::uint64_t>(hi_) - static_cast<std::uint64_t>(lo_);
    std::uint32_t* at = group_at_.data();
    std::size_t* sizes = sizes_.data();
    std::uint32_t groups = groups_;
    std::size_t i = 0;
    for (; i < count; ++i) {
      const std::uint64_t place = static_cast<std::uint64_t>(value(i)) - static_cast<std::uint64_t>(lo_);
      if (place > width) break;
      std::uint32_t& g = at[place];
      if (g == kNoGroup) g = groups++;
      out[i] = static_cast<Group>(g);
      ++sizes[g];
    }
    groups_ = groups;
    return i;
  }
  // Numbers value(0 .. count - 1) into out[0 .. count - 1]. REQUIRES: narrow(), and
  // every value within the span seen.
  template <class Value, class Group>
  void number(std::size_t count, const Value& value, Group* out) {
    const std::size_t numbered = number_within(count, value, out);
    TV_ASSERT(numbered == count);
  }
  std::size_t groups() const { return groups_; }
  // The widths (highest less lowest) that suit n integers: a table no longer than their
  // list, or than a small one.
  static std::uint64_t width_limit(std::size_t n) {
    constexpr std::uint64_t kNarrow = std::uint64_t{1} << 16;
    return std::min<std::uint64_t>(std::max<std::uint64_t>(kNarrow, n), std::uint64_t{1} << 22);
  }
  // Where each group's rows begin when they lie one group after another, and where they
  // end (the sizes counted while numbering).
  std::vector<std::size_t> starts() const {
    std::vector<std::size_t> out(groups_ + 1, 0);
    for (std::size_t g = 0; g < groups_; ++g) out[g + 1] = out[g] + sizes_[g];
    return out;
  }

 private:
  std::int64_t lo_ = INT64_MAX;
  std::int64_t hi_ = INT64_MIN;
  std::vector<std::uint32_t> group_at_;
  // The rows of each group numbered so far (there are at most as many groups as values
  // in the span).
  std::vector<std::size_t> sizes_;
  std::uint32_t groups_ = 0;
};

// The integers value(0 .. n - 1) numbered by NarrowInts; nothing when their span is wide.
template <class Value>
std::optional<std::size_t> number_narrow_ints(std::size_t n, const Value& value, ColumnVector<std::uint32_t>& group_of) {
  NarrowInts ints;
  ints.widen(n, value);
  if (!ints.narrow(n)) return std::nullopt;
  ints.number(n, value, group_of.data());
  return ints.groups();
}

// Every row numbered by a stored Int or Bool column walked in storage order, without a
// copy of the column, when it is not cached yet and its values lie within a narrow span.
// Answers where each group's rows begin (and end) when they lie one group after another.
// Nothing otherwise (a failed walk included: the column's own read then reports).
template <class Group>
std::optional<std::vector<std::size_t>> number_walked_ints(EvalCtx& ctx, std::span<const Expr> exprs, std::size_t n,
                                                           ColumnVector<Group>& group_of, bool& crowded) {
  const std::string* name = exprs.size() == 1 ? stored_column(exprs[0]) : nullptr;
  const auto position = name ? ctx.streamed_column(*name) : std::nullopt;
  const auto form = position ? walked_scalar_form(ctx.table(), *position) : std::nullopt;
  if (!form || (*form != ColumnValues::Form::Int && *form != ColumnValues::Form::Bool) || ctx.table().nrow() != n) {
    return std::nullopt;
  }
  NarrowInts ints;
  std::size_t walked_rows = 0;
  bool out_of_order = false;
  bool wide = false;
  // Each block of rows as integers (Bool bytes are 0 or 1), numbered as long as the
  // blocks come in order and their span stays narrow.
  const auto number = [&](std::int64_t first, std::size_t rows, const auto& value) {
    if (wide) return;
    // Keys within the span seen so far are numbered in one pass; the span is widened for
    // the rest of the block from the first key beyond it.
    Group* out = group_of.data() + first;
    const std::size_t done = ints.number_within(rows, value, out);
    if (done < rows) {
      const auto rest = [&value, done](std::size_t i) { return value(done + i); };
      if (!ints.cover(rows - done, rest, n)) {
        wide = true;
        return;
      }
      ints.number(rows - done, rest, out + done);
    }
    // More groups than the numbers' width holds: numbered again in a wider one.
    crowded = ints.groups() > std::size_t{std::numeric_limits<Group>::max()} + 1;
    wide = crowded;
  };
  const auto in_order = [&](std::int64_t first, std::size_t rows) {
    out_of_order = out_of_order || !walked_on(walked_rows, n, first, rows);
    return !out_of_order;
  };
  const table::Table& t = ctx.table();
  const auto walked =
      t.desc().columns[*position].data_type == DataType::Int
          // Stored 32-bit integers are numbered as they are, without widening them first.
          ? walk_int32_column(t, *position, 1 << 14,
                              [&](std::int64_t first, std::size_t rows, const std::int32_t* v) {
                                if (in_order(first, rows)) number(first, rows, [v](std::size_t i) { return std::int64_t{v[i]}; });
                              })
          : walk_scalar_column(t, *position, 1 << 14,
                               [&](std::int64_t first, std::size_t rows, ColumnValues::Form f, const void* values) {
                                 if (!in_order(first, rows)) return;
                                 if (f == ColumnValues::Form::Bool) {
                                   const auto* b = static_cast<const std::uint8_t*>(values);
                                   number(first, rows, [b](std::size_t i) { return std::int64_t{b[i] != 0}; });
                                 } else {
                                   const auto* v = static_cast<const std::int64_t*>(values);
                                   number(first, rows, [v](std::size_t i) { return v[i]; });
                                 }
                               });
  if (!walked || out_of_order || walked_rows != n || wide) return std::nullopt;
  return ints.starts();
}

// The cached values of a key that is a scalar numeric or Bool column holding all n rows
// (row(i) the row number of the i-th, ascending); null for any other key.
template <class Row>
const ColumnValues* column_key(EvalCtx& ctx, const Expr& expr, std::size_t n, const Row& row) {
  const std::string* name = stored_column(expr);
  if (!name || !ctx.has_column(*name)) return nullptr;
  const auto col = ctx.column(*name);
  if (!col || (*col)->is_array() || (*col)->cell_elements() != 1) return nullptr;
  // The rows are ascending: the first and the last tell whether all lie in the column.
  if (n > 0 && (row(0) < 0 || static_cast<std::uint64_t>(row(n - 1)) >= (*col)->rows())) return nullptr;
  const auto form = (*col)->form();
  if (form != ColumnValues::Form::Bool && form != ColumnValues::Form::Int && form != ColumnValues::Form::Float) {
    return nullptr;
  }
  return *col;
}

// Calls take(integral, word) for a key whose values are `from[at(i)]` for the i-th row, as
// the evaluated key would hold it: Bool as 0 or 1, Int as its two's complement
// (`integral` true for both), Float as its key word. The words are read through plain
// pointers: the compiler cannot tell that the stores of the numbering leave the
// containers' own pointers alone, and would load them again for every row.
template <class At, class Take>
auto with_key_words(const void* values, ColumnValues::Form form, const At& at, Take&& take) {
  const auto ints = [&](const auto* from) {
    return take(std::true_type{}, [from, &at](std::size_t i) {
      const auto v = from[at(i)];
      if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::uint8_t>) {
        return std::int64_t{v != 0};
      } else {
        return static_cast<std::int64_t>(v);
      }
    });
  };
  switch (form) {
    case ColumnValues::Form::Bool: return ints(static_cast<const std::uint8_t*>(values));
    case ColumnValues::Form::Int: return ints(static_cast<const std::int64_t*>(values));
    default:
      return take(std::false_type{}, [from = static_cast<const double*>(values), &at](std::size_t i) {
        return static_cast<std::int64_t>(float_key_word(from[at(i)]));
      });
  }
}

// Where a key's values lie, found once per key: the cached values of its stored column
// (`column_key`), read at each row's number, or the key evaluated at the rows in their
// order.
struct KeyValues {
  const void* values = nullptr;
  ColumnValues::Form form = ColumnValues::Form::Int;
  bool by_row = false;
};

KeyValues stored_key(const ColumnValues& col) {
  const auto& storage = col.storage();
  switch (col.form()) {
    case ColumnValues::Form::Bool: return {std::get<1>(storage).data(), col.form(), true};
    case ColumnValues::Form::Int: return {std::get<2>(storage).data(), col.form(), true};
    default: return {std::get<3>(storage).data(), col.form(), true};
  }
}

// REQUIRES: the column holds Bool, Int64 or Double values, one a row.
KeyValues evaluated_key(const TypedColumn& column) {
  const auto form = column.type == DataType::Bool    ? ColumnValues::Form::Bool
                    : column.type == DataType::Int64 ? ColumnValues::Form::Int
                                                     : ColumnValues::Form::Float;
  return {column.bytes().data(), form, false};
}

// Calls take(integral, word) with a stored key's value (`by_row`) at the i-th of the rows
// (row(i) the row number of the i-th).
template <class Row, class Take>
auto with_stored_key(const KeyValues& key, const Row& row, Take&& take) {
  return with_key_words(key.values, key.form, [&row](std::size_t i) { return static_cast<std::size_t>(row(i)); },
                        take);
}

// The same for any key.
template <class Row, class Take>
auto with_key(const KeyValues& key, const Row& row, Take&& take) {
  if (!key.by_row) return with_key_words(key.values, key.form, [](std::size_t i) { return i; }, take);
  return with_stored_key(key, row, take);
}

// Two integer keys numbered as one integer, (first - its least) * (width of second) +
// (second - its least), when that product of their spans suits n integers; nothing
// otherwise. Equal pairs are equal integers, and the groups come in the same order.
template <class First, class Second>
std::optional<std::size_t> number_narrow_pairs(std::size_t n, const First& first, const Second& second,
                                               ColumnVector<std::uint32_t>& group_of) {
  if (n == 0) return 0;
  std::int64_t lo1 = INT64_MAX, hi1 = INT64_MIN, lo2 = INT64_MAX, hi2 = INT64_MIN;
  for (std::size_t i = 0; i < n; ++i) {
    const std::int64_t a = first(i), b = second(i);
    lo1 = std::min(lo1, a);
    hi1 = std::max(hi1, a);
    lo2 = std::min(lo2, b);
    hi2 = std::max(hi2, b);
  }
  const std::uint64_t width1 = static_cast<std::uint64_t>(hi1) - static_cast<std::uint64_t>(lo1);
  const std::uint64_t width2 = static_cast<std::uint64_t>(hi2) - static_cast<std::uint64_t>(lo2);
  std::uint64_t span = 0;
  if (width1 >= NarrowInts::width_limit(n) || width2 >= NarrowInts::width_limit(n) ||
      __builtin_mul_overflow(width1 + 1, width2 + 1, &span) || span > NarrowInts::width_limit(n)) {
    return std::nullopt;
  }
  const auto joined = [&, lo1, lo2, stride = width2 + 1](std::size_t i) {
    return static_cast<std::int64_t>((static_cast<std::uint64_t>(first(i)) - static_cast<std::uint64_t>(lo1)) * stride +
                                     (static_cast<std::uint64_t>(second(i)) - static_cast<std::uint64_t>(lo2)));
  };
  return number_narrow_ints(n, joined, group_of);
}

using Numbered = std::optional<TaqlOutcome<std::size_t>>;

// Two keys' values numbered as pairs, in the order of their first positions.
template <class First, class Second>
Numbered number_pairs(std::size_t n, bool integral, const First& first, const Second& second,
                      ColumnVector<std::uint32_t>& group_of) {
  if (integral) {
    if (const auto groups = number_narrow_pairs(n, first, second, group_of)) return *groups;
  }
  return number_keys(
      n,
      [&first, &second](std::size_t i) {
        return std::pair{static_cast<std::uint64_t>(first(i)), static_cast<std::uint64_t>(second(i))};
      },
      group_of);
}

// The groups of n rows (row(i) the row number of the i-th, ascending) when every key is
// a scalar numeric or Bool column, whose cached values are read by row, or an
// expression `evaluate` gives as such a column (Bool, Int64 or Double values at the rows
// in their order). Nothing for any other keys, and when an evaluation fails (the general
// road then reports the error that comes first). Keys after the first two are folded in
// one at a time: the groups so far and the next key numbered as pairs, which keeps the
// groups in the order of their first rows, as every key pair is one group pair.
template <class Row, class Evaluate>
Numbered number_column_key(EvalCtx& ctx, std::span<const Expr> exprs, std::size_t n, const Row& row,
                           ColumnVector<std::uint32_t>& group_of, const Evaluate& evaluate,
                           std::vector<std::optional<TypedColumn>>* kept_keys = nullptr) {
  if (exprs.empty()) return std::nullopt;
  std::vector<std::optional<TypedColumn>> evaluated(exprs.size());
  std::vector<KeyValues> keys(exprs.size());
  for (std::size_t k = 0; k < exprs.size(); ++k) {
    if (const ColumnValues* col = column_key(ctx, exprs[k], n, row)) {
      keys[k] = stored_key(*col);
      continue;
    }
    // A stored column of another kind takes the general road.
    if (stored_column(exprs[k]) != nullptr) return std::nullopt;
    auto values = evaluate(exprs[k]);
    if (!values || !*values) return std::nullopt;
    TypedColumn& column = **values;
    if (!column.cell_shape.empty() || column.rows != n ||
        (column.type != DataType::Bool && column.type != DataType::Int64 && column.type != DataType::Double)) {
      return std::nullopt;
    }
    evaluated[k] = std::move(column);
    keys[k] = evaluated_key(*evaluated[k]);
  }
  const auto key = [&](std::size_t k, auto&& take) { return with_key(keys[k], row, take); };
  const auto as_word = [](const auto& value) {
    return [&value](std::size_t i) { return static_cast<std::uint64_t>(value(i)); };
  };
  Numbered numbered;
  std::size_t folded = 2;
  if (exprs.size() == 1) {
    numbered = key(0, [&](auto integral, const auto& value) -> Numbered {
      if constexpr (std::decay_t<decltype(integral)>::value) {
        if (const auto groups = number_narrow_ints(n, value, group_of)) return *groups;
      }
      return number_keys(n, as_word(value), group_of);
    });
  } else if (keys[0].by_row && keys[1].by_row) {
    // Two stored keys read by row in one pass (made for stored keys alone: each pairing
    // of forms is compiled once, not again for evaluated keys that never come here).
    numbered = with_stored_key(keys[0], row, [&](auto integral1, const auto& first) -> Numbered {
      return with_stored_key(keys[1], row, [&](auto integral2, const auto& second) -> Numbered {
        return number_pairs(n, decltype(integral1)::value && decltype(integral2)::value, first, second, group_of);
      });
    });
  } else {
    numbered = key(0, [&](auto integral, const auto& value) -> Numbered {
      if constexpr (std::decay_t<decltype(integral)>::value) {
        if (const auto groups = number_narrow_ints(n, value, group_of)) return *groups;
      }
      return number_keys(n, as_word(value), group_of);
    });
    folded = 1;
  }
  for (std::size_t k = folded; k < exprs.size() && numbered && *numbered; ++k) {
    // The groups so far are read where the new ones are written: each position's group is
    // read before it is replaced.
    const std::uint32_t* so_far = group_of.data();
    numbered = key(k, [&](auto integral, const auto& value) -> Numbered {
      return number_pairs(n, decltype(integral)::value, [so_far](std::size_t i) { return std::int64_t{so_far[i]}; },
                          value, group_of);
    });
  }
  if (kept_keys != nullptr) *kept_keys = std::move(evaluated);
  return numbered;
}

// Where each group's rows begin when its rows lie one group after another (group_of:
// the group of each row), and where they end.
std::vector<std::size_t> group_starts(std::size_t groups, const ColumnVector<std::uint32_t>& group_of) {
  std::vector<std::size_t> starts(groups + 1, 0);
  for (const std::uint32_t g : group_of) ++starts[g + 1];
  for (std::size_t g = 0; g < groups; ++g) starts[g + 1] += starts[g];
  return starts;
}

// The n rows (row(i) the i-th) bucketed by group into out.rows (out.group_of: the group
// of each, out.starts: where each group begins), each bucket in row order.
template <class Row>
void fill_rows(Grouping& out, std::size_t n, const Row& row) {
  const ColumnVector<std::uint32_t>& group_of = out.group_of;
  std::vector<std::size_t> fill(out.starts.begin(), out.starts.end() - 1);
  // Advised before the first touch: a few large pages fault in far faster than many
  // small ones.
  out.rows.reserve(n);
  datafile::advise_huge_pages(out.rows.data(), n * sizeof(std::int64_t));
  out.rows.resize(n);
  std::int64_t* to = out.rows.data();
  std::size_t* next = fill.data();
  const std::uint32_t* group = group_of.data();
  for (std::size_t i = 0; i < n; ++i) to[next[group[i]]++] = row(i);
}

// The rows of a list bucketed by group; the list becomes the grouping's selection.
Grouping bucketed(std::size_t groups, ColumnVector<std::uint32_t> group_of, std::vector<std::int64_t> rows) {
  Grouping out;
  out.starts = group_starts(groups, group_of);
  out.group_of = std::move(group_of);
  fill_rows(out, rows.size(), [from = rows.data()](std::size_t i) { return from[i]; });
  out.selection = std::move(rows);
  return out;
}

template <class Group = std::uint32_t>
ColumnVector<Group> group_numbers(std::size_t n) {
  ColumnVector<Group> group_of(n);
  datafile::advise_huge_pages(group_of.data(), n * sizeof(Group));
  return group_of;
}

// The row lists of a grouping of every row of the table made without them (its groups
// in 32 bits from then on).
void fill_every_row(Grouping& groups) {
  if (!groups.group_of16.empty()) {
    groups.group_of = group_numbers(groups.group_of16.size());
    std::copy(groups.group_of16.begin(), groups.group_of16.end(), groups.group_of.begin());
    groups.group_of16 = {};
  }
  fill_rows(groups, groups.group_of.size(), [](std::size_t i) { return static_cast<std::int64_t>(i); });
}

// Every row of the table grouped by a key `number_column_key` takes, without a list of
// the selection nor yet the groups' row lists (`fill_every_row` makes them); nothing for
// any other key.
std::optional<TaqlOutcome<Grouping>> group_every_row(EvalCtx& ctx, std::span<const Expr> exprs) {
  const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(ctx.table().nrow(), INT64_MAX));
  const auto row = [](std::size_t i) { return static_cast<std::int64_t>(i); };
  Grouping out;
  // Numbered in 16 bits while the groups fit, which halves the memory the numbers take
  // and the time to write and read them.
  bool crowded = false;
  ColumnVector<std::uint16_t> group_of16 = group_numbers<std::uint16_t>(n);
  if (auto starts = number_walked_ints(ctx, exprs, n, group_of16, crowded)) {
    out.starts = std::move(*starts);
    out.group_of16 = std::move(group_of16);
    return out;
  }
  group_of16 = {};
  ColumnVector<std::uint32_t> group_of = group_numbers(n);
  std::optional<std::vector<std::size_t>> starts;
  if (crowded) starts = number_walked_ints(ctx, exprs, n, group_of, crowded);
  if (!starts) {
    const auto evaluate = [&ctx, n](const Expr& e) { return ctx.eval_column(e, 0, static_cast<std::int64_t>(n)); };
    auto keyed = number_column_key(ctx, exprs, n, row, group_of, evaluate, &out.keys);
    if (!keyed) return std::nullopt;
    if (!*keyed) return fail(std::move(*keyed).error());
    starts = group_starts(**keyed, group_of);
  }
  out.starts = std::move(*starts);
  out.group_of = std::move(group_of);
  return out;
}

// Groups the rows by their keys: groups in the order of their first rows. The first
// key error in row order (and key order within a row) ends the grouping, naming its row.
TaqlOutcome<Grouping> group_rows(EvalCtx& ctx, std::span<const Expr> exprs, std::vector<std::int64_t> rows) {
  ColumnVector<std::uint32_t> group_of = group_numbers(rows.size());
  const auto evaluate = [&ctx, &rows](const Expr& e) {
    return ctx.eval_column(e, std::span<const std::int64_t>(rows));
  };
  if (auto groups = number_column_key(ctx, exprs, rows.size(), [from = rows.data()](std::size_t i) { return from[i]; },
                                      group_of, evaluate)) {
    return bucketed(TV_TRY(std::move(*groups)), std::move(group_of), std::move(rows));
  }

  std::vector<RowValues> values;
  values.reserve(exprs.size());
  std::optional<std::size_t> failed;  // the key whose error comes first
  for (const Expr& e : exprs) {
    values.push_back(ctx.eval_at(e, rows));
    const auto& error = values.back().error;
    if (error && (!failed || error->first < values[*failed].error->first)) failed = values.size() - 1;
  }
  if (failed) {
    auto& [position, error] = *values[*failed].error;
    return fail(TaqlError::at_row(std::move(error), rows[position]));
  }
  for (RowValues& v : values) {
    if (v.form != RowValues::Form::Float) continue;
    for (std::uint64_t& w : v.words) w = float_key_word(std::bit_cast<double>(w));
  }
  const Keys keys(std::move(values));

  if (const std::vector<std::uint64_t>* words = keys.single_words()) {
    const std::size_t groups =
        TV_TRY(number_keys(rows.size(), [words](std::size_t i) { return (*words)[i]; }, group_of));
    return bucketed(groups, std::move(group_of), std::move(rows));
  }

  // Open addressing over group numbers; each group is found by the position of its first
  // row. The table is kept at most half full.
  std::vector<std::size_t> first;  // per group: position of its first row
  std::vector<std::uint32_t> slots(64, kNoGroup);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    if ((first.size() + 1) * 2 > slots.size()) {
      std::vector<std::uint32_t> grown(slots.size() * 2, kNoGroup);
      for (std::size_t g = 0; g < first.size(); ++g) {
        std::size_t s = keys.hash(first[g]) & (grown.size() - 1);
        while (grown[s] != kNoGroup) s = (s + 1) & (grown.size() - 1);
        grown[s] = static_cast<std::uint32_t>(g);
      }
      slots = std::move(grown);
    }
    std::size_t s = keys.hash(i) & (slots.size() - 1);
    while (slots[s] != kNoGroup && !keys.equal(first[slots[s]], i)) s = (s + 1) & (slots.size() - 1);
    if (slots[s] == kNoGroup) {
      if (first.size() >= kNoGroup) return fail(too_many_groups());
      slots[s] = static_cast<std::uint32_t>(first.size());
      first.push_back(i);
    }
    group_of[i] = slots[s];
  }

  return bucketed(first.size(), std::move(group_of), std::move(rows));
}

// The stored cells of a column at the groups' first rows (row 0 for an empty group).
// Nothing when a group has no first row in the table: the value is evaluated then.
std::optional<TaqlOutcome<std::vector<RecordValue>>> first_cells(EvalCtx& ctx, const std::string& name,
                                                                 const Grouping& groups,
                                                                 std::span<const std::size_t> kept) {
  std::vector<std::int64_t> rows;
  rows.reserve(kept.size());
  for (const std::size_t g : kept) {
    const auto group = groups.group(g);
    if (group.empty() && ctx.table().nrow() == 0) return std::nullopt;
    rows.push_back(group.empty() ? 0 : group.front());
  }
  return stored_cells(ctx, name, rows);
}

// The value of an evaluated key (Bool, Int64 or Double values) at a row.
TqValue key_value(const TypedColumn& key, std::size_t row) {
  // The bytes are aligned for their type.
  const std::uint8_t* bytes = key.bytes().data();
  switch (key.type) {
    case DataType::Bool: return TqValue(bytes[row] != 0);
    case DataType::Int64: return TqValue(reinterpret_cast<const std::int64_t*>(bytes)[row]);
    default: return TqValue(reinterpret_cast<const double*>(bytes)[row]);
  }
}

// The cells of Bool, Int64 or Double values, one a row, at the rows (every row when
// none are named); nothing for values of another kind or shape.
std::optional<std::vector<RecordValue>> typed_cells(const TypedColumn& values,
                                                    std::optional<std::span<const std::int64_t>> rows) {
  if (!values.cell_shape.empty() ||
      (values.type != DataType::Bool && values.type != DataType::Int64 && values.type != DataType::Double)) {
    return std::nullopt;
  }
  const std::size_t n = rows ? rows->size() : values.rows;
  std::vector<RecordValue> out;
  out.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    auto cell = stored_cell(key_value(values, rows ? static_cast<std::size_t>((*rows)[i]) : i));
    if (!cell) return std::nullopt;
    out.push_back(std::move(*cell));
  }
  return out;
}

// The result columns of a statement over every row grouped, without the groups' row
// lists: each entry is GCOUNT, an aggregate `EvalCtx::group_values` takes, or a stored
// column (its cells at the groups' first rows). Nothing for any other statement, or when
// an entry cannot be made so: evaluation group by group then makes (or fails) it.
std::optional<std::vector<std::vector<RecordValue>>> columns_without_rows(EvalCtx& ctx, const Select& select,
                                                                          std::span<const ColumnEntry> projection,
                                                                          const Grouping& groups) {
  if (select.having || !select.orderby.empty() || !groups.rows.empty()) return std::nullopt;
  struct Unshare {
    EvalCtx& ctx;
    ~Unshare() { ctx.share_group({}); }
  } unshare{ctx};
  const GroupLayout layout{{}, groups.starts, {}, groups.group_of, groups.group_of16};
  std::vector<const Expr*> asked;
  for (const ColumnEntry& entry : projection) asked.push_back(&entry.expr);
  ctx.share_groups(layout, asked);
  std::vector<std::size_t> kept(groups.size());
  for (std::size_t g = 0; g < kept.size(); ++g) kept[g] = g;
  cut_items(kept, select.offset, select.limit);

  std::vector<std::vector<RecordValue>> columns(projection.size());
  std::vector<std::int64_t> firsts;  // of the kept groups, once a stored column needs them
  for (std::size_t e = 0; e < projection.size(); ++e) {
    // An entry that is a GROUPBY key evaluated to find the groups: its value at each
    // group's first row, which is the value of an expression without aggregates over the
    // group.
    const TypedColumn* key = nullptr;
    for (std::size_t k = 0; k < groups.keys.size() && key == nullptr; ++k) {
      if (groups.keys[k] && select.groupby[k] == projection[e].expr) key = &*groups.keys[k];
    }
    // Any other entry without aggregates is evaluated at the groups' first rows alone.
    const bool at_firsts = same_at_first_row(projection[e].expr);
    if (const std::string* name = stored_column(projection[e].expr); name || key || at_firsts) {
      if (firsts.empty() && !kept.empty()) {
        // Groups are numbered in the order of their first rows.
        std::vector<std::int64_t> first(groups.size());
        std::size_t found = 0;
        layout.with_group_of([&](const auto* group_of) {
          for (std::size_t i = 0; i < layout.numbered() && found < first.size(); ++i) {
            if (group_of[i] == found) first[found++] = static_cast<std::int64_t>(i);
          }
        });
        if (found != first.size()) return std::nullopt;
        for (const std::size_t g : kept) firsts.push_back(first[g]);
      }
      if (key != nullptr || name == nullptr) {
        std::optional<TaqlOutcome<TypedColumn>> evaluated;
        if (key == nullptr) {
          evaluated = ctx.eval_column(projection[e].expr, firsts);
          if (!evaluated || !*evaluated) return std::nullopt;
        }
        // A key holds every row's value; an entry evaluated here only the first rows'.
        auto cells = key != nullptr ? typed_cells(*key, firsts) : typed_cells(**evaluated, std::nullopt);
        if (!cells) return std::nullopt;
        columns[e] = std::move(*cells);
        continue;
      }
      auto cells = stored_cells(ctx, *name, firsts);
      if (!cells) return std::nullopt;
      columns[e] = std::move(*cells);
      continue;
    }
    auto values = ctx.group_values(projection[e].expr, kept);
    if (!values) return std::nullopt;
    columns[e].reserve(values->size());
    for (const TqValue& v : *values) {
      // A value no cell can hold is reported by the group road.
      auto cell = stored_cell(v);
      if (!cell) return std::nullopt;
      columns[e].push_back(std::move(*cell));
    }
  }
  return columns;
}

// The answer of a plain count: a statement without GROUPBY, HAVING or ORDERBY whose
// every entry is GCOUNT. Its one group is the rows WHERE keeps, counted as they are
// found rather than listed. Nothing for any other statement.
std::optional<TaqlOutcome<std::vector<std::vector<RecordValue>>>> counted_without_rows(
    EvalCtx& ctx, const Select& select, std::span<const ColumnEntry> projection) {
  if (!select.groupby.empty() || select.having || !select.orderby.empty()) return std::nullopt;
  for (const ColumnEntry& entry : projection) {
    const auto* call = entry.expr.get_if<Expr::Call>();
    if (call == nullptr || upper_ascii(call->name) != "GCOUNT") return std::nullopt;
  }
  auto count = where_count(ctx, select.where_);
  if (!count) return TaqlOutcome<std::vector<std::vector<RecordValue>>>(fail(std::move(count).error()));
  std::vector<std::size_t> kept{0};
  cut_items(kept, select.offset, select.limit);
  std::vector<std::vector<RecordValue>> columns(projection.size());
  for (auto& column : columns) {
    for (std::size_t g = 0; g < kept.size(); ++g) {
      column.push_back(RecordValue(static_cast<std::int64_t>(std::min<std::uint64_t>(*count, INT64_MAX))));
    }
  }
  return TaqlOutcome<std::vector<std::vector<RecordValue>>>(std::move(columns));
}

// The groups a grouped SELECT answers with, in its order: those HAVING keeps, sorted by
// ORDERBY, then cut by OFFSET and LIMIT.
TaqlOutcome<std::vector<std::size_t>> kept_groups(EvalCtx& ctx, const Select& select, const Grouping& groups) {
  std::vector<std::size_t> kept;
  kept.reserve(groups.size());
  for (std::size_t g = 0; g < groups.size(); ++g) {
    if (select.having) {
      ctx.share_group(groups.group(g));
      const TqValue truth = TV_TRY(ctx.eval_group(*select.having, groups.group(g)));
      if (!TV_TRY(condition_truth(truth, *select.having))) continue;
    }
    kept.push_back(g);
  }

  if (!select.orderby.empty()) {
    std::vector<std::vector<TqValue>> values(select.orderby.size());
    for (std::size_t k = 0; k < select.orderby.size(); ++k) {
      values[k].reserve(kept.size());
      for (const std::size_t g : kept) {
        ctx.share_group(groups.group(g));
        values[k].push_back(TV_TRY(ctx.eval_group(select.orderby[k].expr, groups.group(g))));
      }
    }
    const std::vector<std::size_t> order = order_of_keys(std::move(values), select.orderby);
    std::vector<std::size_t> sorted(order.size());
    for (std::size_t i = 0; i < order.size(); ++i) sorted[i] = kept[order[i]];
    kept = std::move(sorted);
  }
  cut_items(kept, select.offset, select.limit);
  return kept;
}

// The values group by group, so that the aggregates of one group share their work. The
// error reported is the one a column-by-column evaluation meets first: that of the
// first failing entry, at its first failing group; entries after a failed one are not
// evaluated any further.
TaqlOutcome<std::vector<std::vector<RecordValue>>> group_by_group_columns(EvalCtx& ctx,
                                                                          std::span<const ColumnEntry> projection,
                                                                          const Grouping& groups,
                                                                          std::span<const std::size_t> kept) {
  std::vector<std::vector<RecordValue>> columns(projection.size());
  std::optional<std::pair<std::size_t, TaqlError>> failed;
  std::vector<std::uint8_t> stored(projection.size(), 0);
  for (std::size_t e = 0; e < projection.size() && !failed; ++e) {
    const std::string* name = stored_column(projection[e].expr);
    if (!name) continue;
    auto cells = first_cells(ctx, *name, groups, kept);
    if (!cells) continue;
    if (!*cells) {
      failed.emplace(e, std::move(*cells).error());
      break;
    }
    columns[e] = std::move(**cells);
    stored[e] = 1;
  }
  for (const std::size_t g : kept) {
    const auto group = groups.group(g);
    ctx.share_group(group);
    for (std::size_t e = 0; e < projection.size() && (!failed || e < failed->first); ++e) {
      if (stored[e]) continue;
      auto value = ctx.eval_group(projection[e].expr, group);
      if (!value) {
        failed.emplace(e, std::move(value).error());
        break;
      }
      auto cell = stored_cell(*value);
      if (!cell) {
        failed.emplace(e, TaqlError::eval(std::move(cell).error()));
        break;
      }
      columns[e].push_back(std::move(*cell));
    }
  }
  if (failed) return fail(std::move(failed->second));
  return columns;
}

}  // namespace

TaqlOutcome<std::vector<std::vector<RecordValue>>> grouped_columns(EvalCtx& ctx, const Select& select,
                                                                  std::span<const ColumnEntry> projection) {
  for (const Expr& key : select.groupby) TV_CHECK(check_expression(ctx, key, false, "GROUPBY"));
  if (select.having) TV_CHECK(check_expression(ctx, *select.having, true, "HAVING"));
  for (const OrderKey& key : select.orderby) TV_CHECK(check_expression(ctx, key.expr, true, "ORDERBY"));
  for (const ColumnEntry& entry : projection) TV_CHECK(check_expression(ctx, entry.expr, true, "SELECT"));
  if (auto counted = counted_without_rows(ctx, select, projection)) return std::move(*counted);
  Grouping groups;
  auto every_row = select.where_ || select.groupby.empty() ? std::nullopt : group_every_row(ctx, select.groupby);
  if (every_row) {
    groups = TV_TRY(std::move(*every_row));
    if (auto columns = columns_without_rows(ctx, select, projection, groups)) return std::move(*columns);
    fill_every_row(groups);
  } else if (select.groupby.empty()) {
    groups.rows = TV_TRY(where_rows(ctx, select.where_));
    groups.starts.push_back(groups.rows.size());
  } else {
    groups = TV_TRY(group_rows(ctx, select.groupby, TV_TRY(where_rows(ctx, select.where_))));
  }
  // Every exit drops the work kept for a group, whose rows go with `groups`.
  struct Unshare {
    EvalCtx& ctx;
    ~Unshare() { ctx.share_group({}); }
  } unshare{ctx};
  std::vector<const Expr*> asked;
  for (const ColumnEntry& entry : projection) asked.push_back(&entry.expr);
  if (select.having) asked.push_back(&*select.having);
  for (const OrderKey& key : select.orderby) asked.push_back(&key.expr);
  ctx.share_groups(GroupLayout{groups.rows, groups.starts, groups.group_of.empty() ? groups.rows : groups.selection,
                               groups.group_of},
                   asked);

  const std::vector<std::size_t> kept = TV_TRY(kept_groups(ctx, select, groups));
  return group_by_group_columns(ctx, projection, groups, kept);
}

}  // namespace tavorine::taql
