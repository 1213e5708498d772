// Group evaluation: an expression over the rows of one group. Aggregates reduce a column
// over the group's rows, taking its values from the context's column cache by row number
// (never evaluating an expression per row); everything else combines the group values of
// its operands with the row evaluator's own operator functions and function library.
#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <limits>
#include <utility>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <fmt/format.h>

#include "values/datafile.hpp"
#include "quanta/calendar.hpp"
#include "taql/eval.hpp"
#include "taql/exact_sum.hpp"
#include "taql/eval_internal.hpp"

namespace tavorine::taql {

// The aggregate work kept for the group `share_group` names: per column, the group's
// numbers sorted in total order, which the statistics that pick positions or multiply
// in order need.
struct GroupWork {
  std::span<const std::int64_t> group;
  struct Sorted {
    std::size_t column;
    std::vector<double> values;
    bool all_int;
  };
  std::vector<Sorted> sorted;
  // Every group of the statement, when named, and per column the numbers of all groups
  // in the layout's order, a group's sorted once a statistic needs their order (`usable`
  // false when the column is not a typed scalar column, which then goes group by group).
  GroupLayout layout;
  struct AllGrouped {
    std::size_t column = 0;
    bool usable = false;
    // The numbers as their total-order keys.
    ColumnVector<std::uint64_t> keys;
    bool all_int = true;
    // Per group, the exact sum of its numbers rounded once (shared by SUM and MEAN).
    std::vector<double> sums;
    // The group last asked for, `run_size` numbers at `run_offset` of `keys`: their sum,
    // and the numbers themselves, sorted, once a statistic needs them (empty until then;
    // a group is never empty).
    std::vector<double> run;
    std::size_t run_offset = SIZE_MAX;
    std::size_t run_size = 0;
    double run_sum = -0.0;
  };
  std::vector<AllGrouped> all_grouped;
  // Per column, the sum of the numbers of each group of the layout, taken in one pass
  // over the column in row order (`usable` false when the column cannot be summed so).
  struct AllSums {
    std::size_t column = 0;
    bool usable = false;
    // An Int or Bool column, summed exactly in 128 bits; `wide` when some integer lies
    // beyond the 2^53 that doubles hold exactly.
    bool all_int = true;
    bool wide = false;
    std::vector<__int128> ints;
    // A Float column: per group, the exact sum rounded once.
    std::vector<double> floats;
  };
  std::vector<AllSums> all_sums;
  // Per column, the least and greatest number of each group of the layout in the total
  // order, as total-order keys, taken in one pass over the column in row order (`usable`
  // false when the column cannot be walked so).
  struct AllExtremes {
    std::size_t column = 0;
    bool usable = false;
    bool all_int = true;
    std::vector<std::uint64_t> least;
    std::vector<std::uint64_t> greatest;
  };
  std::vector<AllExtremes> all_extremes;
  // Columns whose sums and extremes the statement both asks for: made in one pass.
  std::vector<std::size_t> together;
  // Columns whose walk from storage failed: read instead, not walked again per group.
  std::vector<std::size_t> unwalked;
};

namespace {

bool is_named(std::string_view name, std::string_view upper_word) {
  return name.size() == upper_word.size() && upper_ascii(name) == upper_word;
}

// The aggregates and the statistic behind each (none for the value-kind GFIRST, GLAST).
constexpr std::pair<std::string_view, std::string_view> kAggregates[] = {
    {"GMIN", "MIN"},         {"GMAX", "MAX"},       {"GSUM", "SUM"},          {"GAVG", "MEAN"},
    {"GMEAN", "MEAN"},       {"GRMS", "RMS"},       {"GSUMSQR", "SUMSQR"},    {"GPRODUCT", "PRODUCT"},
    {"GSTDDEV", "STDDEV"},   {"GVARIANCE", "VARIANCE"}, {"GMEDIAN", "MEDIAN"}, {"GFRACTILE", "FRACTILE"},
    {"GANY", "ANY"},         {"GALL", "ALL"},       {"GNTRUE", "NTRUE"},      {"GNFALSE", "NFALSE"},
    {"GFIRST", ""},          {"GLAST", ""},
};

const std::pair<std::string_view, std::string_view>* aggregate(std::string_view upper) {
  for (const auto& entry : kAggregates) {
    if (entry.first == upper) return &entry;
  }
  return nullptr;
}


// The statistics defined over the sorted numbers (MIN, MAX, MEDIAN and FRACTILE only pick
// positions, and take sorted numbers when they are at hand).
bool needs_order(std::string_view stat) {
  return stat == "SUM" || stat == "SUMSQR" || stat == "PRODUCT" || stat == "MEAN" || stat == "RMS" ||
         stat == "VARIANCE" || stat == "STDDEV";
}

std::int64_t first_row(std::span<const std::int64_t> group) { return group.empty() ? 0 : group.front(); }

bool in_column(const ColumnValues& col, std::int64_t row) {
  return row >= 0 && static_cast<std::uint64_t>(row) < col.rows();
}

// How many of a column's values at a row are true, and how many values there are: the
// value itself, or each element of an array cell, as the statistics flatten cells (an
// array has no one truth value), read without building the value.
std::pair<std::int64_t, std::int64_t> truths_at(const ColumnValues& col, std::int64_t row) {
  if (!in_column(col, row)) return {0, 1};  // Int 0
  const auto r = static_cast<std::size_t>(row);
  const std::size_t n = col.is_array() ? col.cell_elements() : 1;
  const auto count = [&](const auto& values, auto truth) {
    std::int64_t yes = 0;
    for (std::size_t e = r * n; e < (r + 1) * n; ++e) yes += truth(values[e]) ? 1 : 0;
    return std::pair{yes, static_cast<std::int64_t>(n)};
  };
  switch (col.form()) {
    case ColumnValues::Form::Bool: return count(std::get<1>(col.storage()), [](std::uint8_t v) { return v != 0; });
    case ColumnValues::Form::Int: return count(std::get<2>(col.storage()), [](std::int64_t v) { return v != 0; });
    case ColumnValues::Form::Float: return count(std::get<3>(col.storage()), [](double v) { return v != 0.0; });
    case ColumnValues::Form::Complex:
      return count(std::get<4>(col.storage()), [](std::complex<double> v) { return v != std::complex<double>(); });
    case ColumnValues::Form::Boxed: break;
  }
  const TqValue& value = std::get<0>(col.storage())[r];
  const auto* list = element_list(value);
  if (list == nullptr) return {value.truthy() ? 1 : 0, 1};
  std::int64_t yes = 0;
  for (std::size_t e = 0; e < list->size(); ++e) yes += list->at(e).truthy() ? 1 : 0;
  return {yes, static_cast<std::int64_t>(list->size())};
}

// The numbers of a column at the group's rows, array cells flattened, as `stat_input`
// gives them: straight from a typed column, through the values otherwise.
TaqlOutcome<StatInput> group_numbers(std::string_view name, const ColumnValues& col,
                                     std::span<const std::int64_t> group) {
  const ColumnValues::Form form = col.form();
  const bool typed = form == ColumnValues::Form::Bool || form == ColumnValues::Form::Int ||
                     form == ColumnValues::Form::Float;
  if (!typed) {
    std::vector<TqValue> values;
    values.reserve(group.size());
    for (const std::int64_t row : group) values.push_back(col.at(row));
    return stat_input(name, values);
  }
  StatInput in;
  const std::size_t n = col.cell_elements();
  in.values.reserve(group.size() * n);
  bool any_float = false;
  std::visit(
      [&](const auto& data) {
        using V = std::decay_t<decltype(data)>;
        if constexpr (!std::is_same_v<V, std::vector<TqValue>> && !std::is_same_v<V, ColumnVector<std::complex<double>>>) {
          for (const std::int64_t row : group) {
            if (!in_column(col, row)) {
              in.values.push_back(0.0);  // Int 0
              continue;
            }
            const auto* cell = data.data() + static_cast<std::size_t>(row) * n;
            for (std::size_t e = 0; e < n; ++e) in.values.push_back(static_cast<double>(cell[e]));
            any_float |= form == ColumnValues::Form::Float && n > 0;
          }
        }
      },
      col.storage());
  in.all_int = !any_float;
  return in;
}

// Places keys at the next free place of their group's stretch of `keys` (`next`: per
// group, that place), many groups at once. Each group's keys wait in a line of their own
// and go out a whole cache line at a time, past the cache: writing to a thousand places
// at once would otherwise keep reading the lines it is about to fill. Partial lines (a
// group's first and last) are written as usual. Every key is out once `finish` ran.
class StagedScatter {
 public:
  // Staging pays once the groups are more than the lines a store buffer combines, and
  // while their lines stay in cache.
  static bool suits(std::size_t groups) { return groups >= 32 && groups <= (std::size_t{1} << 13); }

  StagedScatter(std::uint64_t* keys, std::span<const std::size_t> starts, std::size_t* next)
      : keys_(keys), starts_(starts), next_(next), base_((reinterpret_cast<std::uintptr_t>(keys) >> 3) & 7),
        lines_((starts.size() - 1) * 8) {}

  // Places key(k) for each k < rows in group group[k]. The loop keeps what it needs in
  // locals: the compiler cannot tell that the stores leave the members alone, and would
  // load them again for every key.
  template <class Group, class Key>
  void put(const Group* group, std::size_t rows, const Key& key) {
    std::size_t* next = next_;
    std::uint64_t* lines = lines_.data();
    const std::size_t base = base_;
    for (std::size_t k = 0; k < rows; ++k) {
      const std::size_t g = group[k];
      const std::size_t i = next[g]++;
      const std::size_t slot = (base + i) & 7;
      lines[g * 8 + slot] = key(k);
      if (slot == 7) flush(g, i);
    }
  }
  void finish() {
    for (std::size_t g = 0; g + 1 < starts_.size(); ++g) {
      const std::size_t end = next_[g];
      if (end > starts_[g] && ((base_ + end - 1) & 7) != 7) flush(g, end - 1);
    }
#if defined(__SSE2__)
    _mm_sfence();
#endif
  }

 private:
  // Writes group g's staged keys of the line that holds place `last`, up to it.
  void flush(std::size_t g, std::size_t last) {
    const std::size_t slot = (base_ + last) & 7;
    const std::size_t line_start = last - slot;  // may lie before the group (or before 0)
    const std::size_t from = last - std::min(slot, last - starts_[g]);
    const std::uint64_t* line = lines_.data() + g * 8;
    std::uint64_t* to = keys_ + from;
#if defined(__SSE2__)
    if (from == line_start && slot == 7) {
      for (std::size_t k = 0; k < 8; ++k) _mm_stream_si64(reinterpret_cast<long long*>(to + k), static_cast<long long>(line[k]));
      return;
    }
#endif
    std::copy(line + (from - line_start), line + slot + 1, to);
  }

  std::uint64_t* keys_;
  std::span<const std::size_t> starts_;
  std::size_t* next_;
  std::size_t base_;
  std::vector<std::uint64_t> lines_;
};

// The number of rows the layout groups (its row lists may be left out when every row of
// the table is grouped: `group_of` then counts them).
std::size_t layout_size(const GroupLayout& layout) {
  return layout.numbered() == 0 ? layout.rows.size() : layout.numbered();
}

// Whether the cached values of a typed scalar column serve every row of the layout: the
// rows of its selection (or every row of the table) all lie in the column.
bool cached_layout(const ColumnValues& col, const GroupLayout& layout) {
  const std::size_t n = layout_size(layout);
  const auto selection = layout.selection;
  const bool numbered = layout.numbered() != 0;
  const bool every_row = selection.empty() && numbered;
  const ColumnValues::Form form = col.form();
  if ((form != ColumnValues::Form::Bool && form != ColumnValues::Form::Int && form != ColumnValues::Form::Float) ||
      col.is_array() || col.cell_elements() != 1 || (selection.size() != n && !every_row) ||
      (numbered && layout.numbered() != n) || layout.starts.empty() || (!numbered && layout.starts.size() != 2)) {
    return false;
  }
  // The selection is ascending: its ends tell whether every row lies in the column.
  return n == 0 || (every_row ? in_column(col, static_cast<std::int64_t>(n - 1))
                              : in_column(col, selection.front()) && in_column(col, selection.back()));
}

// Calls take(from) with the typed values of a column `cached_layout` accepts (Bool bytes,
// 64-bit integers or doubles).
template <class Take>
void with_typed_values(const ColumnValues& col, Take&& take) {
  switch (col.form()) {
    case ColumnValues::Form::Bool: return take(std::get<1>(col.storage()).data());
    case ColumnValues::Form::Int: return take(std::get<2>(col.storage()).data());
    default: return take(std::get<3>(col.storage()).data());
  }
}

// The numbers of a typed scalar column over every group of the layout, with each
// group's sum: read along the selection (one pass over the column) and placed where each
// row's group keeps it. Not usable when the column is not a typed scalar
// column or a row lies outside it.
GroupWork::AllGrouped group_all_numbers(std::size_t position, const ColumnValues& col, const GroupLayout& layout) {
  GroupWork::AllGrouped out;
  out.column = position;
  out.usable = false;
  out.all_int = col.form() != ColumnValues::Form::Float;
  if (!cached_layout(col, layout)) return out;
  const std::size_t n = layout_size(layout);
  const bool numbered = layout.numbered() != 0;
  const bool every_row = layout.selection.empty() && numbered;
  out.keys.resize(n);
  datafile::advise_huge_pages(out.keys.data(), n * sizeof(std::uint64_t));
  with_typed_values(col, [&](const auto* from) {
    // Plain pointers: the compiler cannot tell that the stores leave the containers' own
    // pointers alone, and would load them again for every row.
    const std::int64_t* rows = layout.selection.data();
    std::uint64_t* keys = out.keys.data();
    const auto key = [from](std::int64_t row) {
      return total_order_key(static_cast<double>(from[static_cast<std::size_t>(row)]));
    };
    if (!numbered) {
      for (std::size_t i = 0; i < n; ++i) keys[i] = key(rows[i]);
      return;
    }
    std::vector<std::size_t> fill(layout.starts.begin(), layout.starts.end() - 1);
    std::size_t* next = fill.data();
    layout.with_group_of([&](const auto* group_of) {
      if (every_row) {
        for (std::size_t i = 0; i < n; ++i) keys[next[group_of[i]]++] = key(static_cast<std::int64_t>(i));
      } else {
        for (std::size_t i = 0; i < n; ++i) keys[next[group_of[i]]++] = key(rows[i]);
      }
    });
  });
  out.sums = sum_key_runs(out.keys, layout.starts);
  out.usable = true;
  return out;
}

// The form in which a stored scalar column's values come when it is walked over a
// layout that groups every row of the table; nothing when it cannot be walked so.
std::optional<ColumnValues::Form> walkable(const table::Table& t, std::size_t position, const GroupLayout& layout) {
  const std::size_t n = layout_size(layout);
  const auto form = walked_scalar_form(t, position);
  if (!form || !layout.selection.empty() || layout.numbered() != n || t.nrow() != n || layout.starts.empty()) {
    return std::nullopt;
  }
  return form;
}

// Walks a column `walkable` accepts in storage order (no copy of the whole column is
// made), handing each block of rows to take(group, rows, values): the groups of its rows
// and their values (Bool bytes, 64-bit integers or doubles). False when the walk failed
// or did not hand every row once, in order (the column's own read then reports).
template <class Take>
bool walk_layout(const table::Table& t, std::size_t position, const GroupLayout& layout, Take&& take) {
  const std::size_t n = layout_size(layout);
  std::size_t walked_rows = 0;
  bool out_of_order = false;
  const auto hand = [&](std::int64_t first, std::size_t rows, const auto* values) {
    if (out_of_order || !walked_on(walked_rows, n, first, rows)) {
      out_of_order = true;
      return;
    }
    layout.with_group_of([&](const auto* group_of) { take(group_of + first, rows, values); });
  };
  const auto walked = walk_scalar_column(t, position, 1 << 14,
                                         [&](std::int64_t first, std::size_t rows, ColumnValues::Form f, const void* v) {
                                           switch (f) {
                                             case ColumnValues::Form::Bool:
                                               return hand(first, rows, static_cast<const std::uint8_t*>(v));
                                             case ColumnValues::Form::Int:
                                               return hand(first, rows, static_cast<const std::int64_t*>(v));
                                             default: return hand(first, rows, static_cast<const double*>(v));
                                           }
                                         });
  return walked && !out_of_order && walked_rows == n;
}

// The numbers of a stored scalar column over every group of a layout that groups every
// row of the table, walked in storage order straight to where each row's group keeps
// them, with each group's sum. Nothing when the column cannot be walked or the walk fails.
std::optional<GroupWork::AllGrouped> walk_all_numbers(const table::Table& t, std::size_t position,
                                                    const GroupLayout& layout) {
  const auto form = walkable(t, position, layout);
  if (!form) return std::nullopt;
  const std::size_t n = layout_size(layout);
  GroupWork::AllGrouped out;
  out.column = position;
  out.all_int = *form != ColumnValues::Form::Float;
  out.keys.resize(n);
  datafile::advise_huge_pages(out.keys.data(), n * sizeof(std::uint64_t));
  std::vector<std::size_t> fill(layout.starts.begin(), layout.starts.end() - 1);
  std::size_t* next = fill.data();
  std::uint64_t* keys = out.keys.data();
  std::optional<StagedScatter> staged;
  if (StagedScatter::suits(layout.starts.size() - 1)) staged.emplace(keys, layout.starts, next);
  const bool walked = walk_layout(t, position, layout, [&](const auto* group, std::size_t rows, const auto* values) {
    if (staged) {
      staged->put(group, rows, [values](std::size_t k) { return total_order_key(static_cast<double>(values[k])); });
    } else {
      for (std::size_t k = 0; k < rows; ++k) keys[next[group[k]]++] = total_order_key(static_cast<double>(values[k]));
    }
  });
  if (staged) staged->finish();
  if (!walked) return std::nullopt;
  out.sums = sum_key_runs(out.keys, layout.starts);
  out.usable = true;
  return out;
}

// Hands the cached values of a typed scalar column `cached_layout` accepts to
// acc.add(count, group, value) with each row's group, in one pass along the selection.
template <class Acc>
void add_cached_groups(Acc& acc, const ColumnValues& col, const GroupLayout& layout) {
  const std::size_t n = layout_size(layout);
  const std::int64_t* rows = layout.selection.data();
  with_typed_values(col, [&](const auto* from) {
    const auto at_row = [from, rows](std::size_t i) { return from[static_cast<std::size_t>(rows[i])]; };
    if (layout.numbered() == 0) return acc.add(n, [](std::size_t) { return std::size_t{0}; }, at_row);
    layout.with_group_of([&](const auto* group_of) {
      const auto group = [group_of](std::size_t i) { return std::size_t{group_of[i]}; };
      if (layout.selection.empty()) {
        acc.add(n, group, [from](std::size_t i) { return from[i]; });
      } else {
        acc.add(n, group, at_row);
      }
    });
  });
}

// The same for a stored column `walkable` accepts, walked in storage order; false when
// the walk failed.
template <class Acc>
bool add_walked_groups(Acc& acc, const table::Table& t, std::size_t position, const GroupLayout& layout) {
  return walk_layout(t, position, layout, [&](const auto* group, std::size_t rows, const auto* values) {
    acc.add(rows, [group](std::size_t k) { return std::size_t{group[k]}; }, [values](std::size_t k) { return values[k]; });
  });
}

// Layouts of at most this many groups are summed in one pass over the column, each
// group's sum kept in words of its own (kSumWords * 8 bytes a group); the sums of more
// groups come from their numbers placed group by group.
constexpr std::size_t kDirectSumGroups = std::size_t{1} << 14;

// The sums of many groups taken in one pass, each number added with its group: exactly,
// rounded once, for doubles; in 128 bits for integers and Bools.
class GroupSummer {
 public:
  GroupSummer(std::size_t column, std::size_t groups, bool integers) : groups_(groups), exact_(integers ? 0 : groups) {
    out_.column = column;
    out_.all_int = integers;
    if (integers) out_.ints.assign(groups, 0);
  }
  // Adds value(i) to the sum of group group(i), for i < count.
  template <class Group, class Value>
  void add(std::size_t count, Group group, Value value) {
    if (!out_.all_int) return exact_.add(count, group, value);
    __int128* ints = out_.ints.data();
    constexpr std::uint64_t kExact = std::uint64_t{1} << 53;
    std::uint64_t wide = 0;
    for (std::size_t i = 0; i < count; ++i) {
      const auto x = static_cast<std::int64_t>(value(i));
      ints[group(i)] += x;
      wide |= static_cast<std::uint64_t>(x) + kExact > 2 * kExact;
    }
    out_.wide = out_.wide || wide != 0;
  }
  GroupWork::AllSums finish() && {
    if (!out_.all_int) {
      out_.floats.resize(groups_);
      for (std::size_t g = 0; g < groups_; ++g) out_.floats[g] = exact_.value(g);
    }
    out_.usable = true;
    return std::move(out_);
  }

 private:
  GroupWork::AllSums out_;
  std::size_t groups_;
  GroupExactSums exact_;
};

// The groups of a layout, when few enough to be summed in one pass.
std::optional<std::size_t> summed_groups(const GroupLayout& layout) {
  const std::size_t groups = layout.starts.empty() ? 0 : layout.starts.size() - 1;
  if (groups == 0 || groups > kDirectSumGroups) return std::nullopt;
  return groups;
}

// The least and greatest numbers of many groups taken in one pass, each number compared
// with its group's as total-order keys (the order MIN and MAX pick from).
class GroupExtremes {
 public:
  GroupExtremes(std::size_t column, std::size_t groups, bool integers) {
    out_.column = column;
    out_.all_int = integers;
    out_.least.assign(groups, std::numeric_limits<std::uint64_t>::max());
    out_.greatest.assign(groups, 0);
  }
  // Takes value(i) into group group(i), for i < count.
  template <class Group, class Value>
  void add(std::size_t count, Group group, Value value) {
    std::uint64_t* least = out_.least.data();
    std::uint64_t* greatest = out_.greatest.data();
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint64_t key = total_order_key(static_cast<double>(value(i)));
      const std::size_t g = group(i);
      least[g] = std::min(least[g], key);
      greatest[g] = std::max(greatest[g], key);
    }
  }
  GroupWork::AllExtremes finish() && {
    out_.usable = true;
    return std::move(out_);
  }

 private:
  GroupWork::AllExtremes out_;
};

// The sums and the extremes of a column in one pass, for a statement that asks for both:
// each stretch of the walk is summed and ranged while it is at hand.
struct SumsAndExtremes {
  std::size_t column = 0;
  bool usable = false;
  GroupWork::AllSums sums;
  GroupWork::AllExtremes extremes;
};

class GroupSummerAndExtremes {
 public:
  GroupSummerAndExtremes(std::size_t column, std::size_t groups, bool integers)
      : column_(column), sums_(column, groups, integers), extremes_(column, groups, integers) {}
  template <class Group, class Value>
  void add(std::size_t count, Group group, Value value) {
    sums_.add(count, group, value);
    extremes_.add(count, group, value);
  }
  SumsAndExtremes finish() && { return {column_, true, std::move(sums_).finish(), std::move(extremes_).finish()}; }

 private:
  std::size_t column_;
  GroupSummer sums_;
  GroupExtremes extremes_;
};

// What the accumulator `Acc` (GroupSummer, GroupExtremes or both) gives for a typed scalar
// column over every group of the layout, from its cached values; not usable when
// `cached_layout` refuses the column or the groups are many.
template <class Acc>
auto cached_pass(std::size_t position, const ColumnValues& col, const GroupLayout& layout) {
  using Out = decltype(std::declval<Acc>().finish());
  const auto groups = summed_groups(layout);
  if (!groups || !cached_layout(col, layout)) {
    Out unusable;
    unusable.column = position;
    return unusable;
  }
  Acc acc(position, *groups, col.form() != ColumnValues::Form::Float);
  add_cached_groups(acc, col, layout);
  return std::move(acc).finish();
}

// The same for a stored column not read yet, walked in storage order instead; nothing
// when it cannot be walked or the walk fails.
template <class Acc>
auto walked_pass(const table::Table& t, std::size_t position, const GroupLayout& layout)
    -> std::optional<decltype(std::declval<Acc>().finish())> {
  const auto groups = summed_groups(layout);
  const auto form = groups ? walkable(t, position, layout) : std::nullopt;
  if (!form) return std::nullopt;
  Acc acc(position, *groups, *form != ColumnValues::Form::Float);
  if (!add_walked_groups(acc, t, position, layout)) return std::nullopt;
  return std::move(acc).finish();
}

// The index of `group` in the layout when it is exactly one whole, non-empty group of
// the layout; nothing otherwise.
std::optional<std::size_t> whole_group(const GroupLayout& layout, std::span<const std::int64_t> group) {
  const auto rows = layout.rows;
  const auto starts = layout.starts;
  if (group.empty() || rows.empty() || group.data() < rows.data() || group.data() + group.size() > rows.data() + rows.size()) {
    return std::nullopt;
  }
  const auto offset = static_cast<std::size_t>(group.data() - rows.data());
  const auto g = std::lower_bound(starts.begin(), starts.end(), offset);
  if (g == starts.end() || *g != offset || g + 1 == starts.end() || *(g + 1) - offset != group.size()) {
    return std::nullopt;
  }
  return static_cast<std::size_t>(g - starts.begin());
}

// A usable copy of a column's numbers by group with the numbers of group g as its run.
GroupWork::AllGrouped* with_run(GroupWork::AllGrouped& all, std::span<const std::size_t> starts, std::size_t g) {
  if (!all.usable || g >= all.sums.size()) return nullptr;
  if (all.run_offset != starts[g]) {
    all.run.clear();
    all.run_offset = starts[g];
    all.run_size = starts[g + 1] - starts[g];
    all.run_sum = all.sums[g];
  }
  return &all;
}

// The copy of a column (numbers by group or sums) over every group in `copies`, made by
// `make` (giving an optional copy) the first time it is asked for; null when it cannot
// be made.
template <class Copy, class Make>
Copy* column_copy(std::vector<Copy>& copies, std::size_t position, Make&& make) {
  auto it = std::ranges::find(copies, position, &Copy::column);
  if (it != copies.end()) return &*it;
  auto made = make();
  if (!made) return nullptr;
  copies.push_back(std::move(*made));
  return &copies.back();
}

template <class Make>
GroupWork::AllGrouped* grouped_copy(GroupWork& work, std::size_t position, Make&& make) {
  return column_copy(work.all_grouped, position, std::forward<Make>(make));
}

// What `walk` (giving an optional copy) walks from storage for a column not read yet;
// nothing when it cannot be walked, which is remembered so that the groups read the
// column instead from then on.
template <class Walk>
auto walk_once(GroupWork& work, std::size_t position, Walk&& walk) -> decltype(walk()) {
  if (std::ranges::find(work.unwalked, position) != work.unwalked.end()) return std::nullopt;
  auto walked = walk();
  if (!walked) work.unwalked.push_back(position);
  return walked;
}

std::optional<GroupWork::AllGrouped> walk_grouped_once(GroupWork& work, const table::Table& t, std::size_t position) {
  return walk_once(work, position, [&] { return walk_all_numbers(t, position, work.layout); });
}

// What one pass over a column gives for every group of the layout through the
// accumulator `Acc` (GroupSummer: the sums; GroupExtremes: the extremes), kept in
// `copies` and made on first use: walked from storage when the column is not read yet
// (`streamed`), else from its cached values (`cached`, null when not at hand). Null when
// it cannot be made so: too many groups, a column that is not a typed scalar one, or a
// failed walk.
template <class Acc, class Copy>
Copy* one_pass(GroupWork& work, std::vector<Copy> GroupWork::*copies, const table::Table& t, std::size_t position,
               bool streamed, const ColumnValues* cached) {
  if (!summed_groups(work.layout)) return nullptr;
  auto* made = column_copy(work.*copies, position, [&]() -> std::optional<Copy> {
    if (streamed) return walk_once(work, position, [&] { return walked_pass<Acc>(t, position, work.layout); });
    if (cached == nullptr) return std::nullopt;
    return cached_pass<Acc>(position, *cached, work.layout);
  });
  return made && made->usable ? made : nullptr;
}

// Makes the sums and the extremes of a column the statement asks both of in one pass,
// when neither is made yet. Nothing is kept when that pass cannot be made: each is then
// made (or not) on its own, a failed walk not tried again.
void both_in_one_pass(GroupWork& work, const table::Table& t, std::size_t position, bool streamed,
                      const ColumnValues* cached) {
  if (std::ranges::find(work.together, position) == work.together.end() ||
      std::ranges::find(work.all_sums, position, &GroupWork::AllSums::column) != work.all_sums.end() ||
      std::ranges::find(work.all_extremes, position, &GroupWork::AllExtremes::column) != work.all_extremes.end() ||
      !summed_groups(work.layout)) {
    return;
  }
  std::optional<SumsAndExtremes> made;
  if (streamed) {
    made = walk_once(work, position, [&] { return walked_pass<GroupSummerAndExtremes>(t, position, work.layout); });
  } else if (cached != nullptr) {
    made = cached_pass<GroupSummerAndExtremes>(position, *cached, work.layout);
  }
  if (!made || !made->usable) return;
  work.all_sums.push_back(std::move(made->sums));
  work.all_extremes.push_back(std::move(made->extremes));
}

GroupWork::AllSums* group_sums(GroupWork& work, const table::Table& t, std::size_t position, bool streamed,
                               const ColumnValues* cached) {
  both_in_one_pass(work, t, position, streamed, cached);
  return one_pass<GroupSummer>(work, &GroupWork::all_sums, t, position, streamed, cached);
}

GroupWork::AllExtremes* group_extremes(GroupWork& work, const table::Table& t, std::size_t position, bool streamed,
                                       const ColumnValues* cached) {
  both_in_one_pass(work, t, position, streamed, cached);
  return one_pass<GroupExtremes>(work, &GroupWork::all_extremes, t, position, streamed, cached);
}

bool is_sum_stat(std::string_view stat) { return stat == "SUM" || stat == "MEAN"; }

bool is_extreme_stat(std::string_view stat) { return stat == "MIN" || stat == "MAX"; }

// MIN or MAX of group g from its least and greatest numbers: the statistic of the group's
// sorted numbers, of which these are the ends (a NaN, which the order puts at an end,
// makes it NaN as there).
TqValue extreme_stat(std::string_view stat, const GroupWork::AllExtremes& extremes, std::size_t g) {
  const std::array<double, 2> ends{from_total_order_key(extremes.least[g]), from_total_order_key(extremes.greatest[g])};
  return sorted_stats(stat, ends, extremes.all_int);
}

// SUM or MEAN of group g from the sums of its column; nothing when an integer sum leaves
// 64 bits, or for the MEAN of integers of which some lies beyond 2^53 (a mean is taken
// over the numbers as doubles): the group's own numbers then give the answer or the error.
std::optional<TqValue> sum_stat(std::string_view stat, const GroupWork::AllSums& sums, std::span<const std::size_t> starts,
                                std::size_t g) {
  const auto count = static_cast<double>(starts[g + 1] - starts[g]);
  if (!sums.all_int) return stat == "SUM" ? sums.floats[g] : sums.floats[g] / count;
  const __int128 sum = sums.ints[g];
  if (stat == "MEAN") {
    if (sums.wide) return std::nullopt;
    return static_cast<double>(sum) / count;
  }
  if (sum > std::numeric_limits<std::int64_t>::max() || sum < std::numeric_limits<std::int64_t>::min()) {
    return std::nullopt;
  }
  return TqValue(static_cast<std::int64_t>(sum));
}

// The numbers of one whole group of the layout from the column's copy by group of all
// groups (made on first use, from the cached column), with their sum; nothing when
// the layout does not hold exactly that group or the column cannot be copied so.
GroupWork::AllGrouped* grouped_run(GroupWork& work, std::size_t position, const ColumnValues& col,
                                std::span<const std::int64_t> group) {
  const auto g = whole_group(work.layout, group);
  if (!g) return nullptr;
  auto* all = grouped_copy(work, position, [&] { return std::optional(group_all_numbers(position, col, work.layout)); });
  return all ? with_run(*all, work.layout.starts, *g) : nullptr;
}

// The same for a column not read yet, walked in storage order instead of read; nothing
// when it cannot be walked.
GroupWork::AllGrouped* walked_grouped_run(GroupWork& work, const table::Table& t, std::optional<std::size_t> position,
                                       std::span<const std::int64_t> group) {
  const auto g = position ? whole_group(work.layout, group) : std::nullopt;
  if (!g) return nullptr;
  auto* all = grouped_copy(work, *position, [&] { return walk_grouped_once(work, t, *position); });
  return all ? with_run(*all, work.layout.starts, *g) : nullptr;
}

// Whether a statistic of a group's numbers taken as doubles is exact: always for a
// column of doubles, whose statistics are doubles; for integers, a sum (of squares) only
// while it stays within the 2^53 that doubles hold exactly, and never a product.
bool grouped_exact(std::string_view stat, const GroupWork::AllGrouped& all) {
  if (!all.all_int || (stat != "SUM" && stat != "SUMSQR" && stat != "PRODUCT")) return true;
  if (stat == "PRODUCT") return false;
  const std::uint64_t* keys = all.keys.data() + all.run_offset;
  double most = 0.0;
  for (std::size_t i = 0; i < all.run_size; ++i) most = std::max(most, std::fabs(from_total_order_key(keys[i])));
  const double term = stat == "SUM" ? most : most * most;
  return term * static_cast<double>(all.run_size) <= 9007199254740992.0;  // 2^53
}

// The integers of an Int or Bool column (scalar or array cells) at the group's rows;
// nothing for a column of any other form.
std::optional<std::vector<std::int64_t>> group_integers(const ColumnValues& col, std::span<const std::int64_t> group) {
  if (col.form() != ColumnValues::Form::Int && col.form() != ColumnValues::Form::Bool) return std::nullopt;
  std::vector<std::int64_t> out;
  const std::size_t n = col.cell_elements();
  out.reserve(group.size() * n);
  std::visit(
      [&](const auto& data) {
        using V = std::decay_t<decltype(data)>;
        if constexpr (std::is_same_v<V, ColumnVector<std::int64_t>> || std::is_same_v<V, ColumnVector<std::uint8_t>>) {
          for (const std::int64_t row : group) {
            if (!in_column(col, row)) {
              out.push_back(0);  // Int 0
              continue;
            }
            const auto* cell = data.data() + static_cast<std::size_t>(row) * n;
            out.insert(out.end(), cell, cell + n);
          }
        }
      },
      col.storage());
  return out;
}

// A statistic that needs the whole order (or a sum), from a group's numbers.
TqValue grouped_stat(std::string_view stat, GroupWork::AllGrouped& all) {
  // The sum is at hand (a group is never empty).
  if (stat == "SUM") return all.all_int ? TqValue(quanta::saturating_int(all.run_sum)) : TqValue(all.run_sum);
  if (stat == "MEAN") return all.run_sum / static_cast<double>(all.run_size);
  if (all.run.empty()) {
    // Sorted here, when first needed: sums and means need no order.
    const auto keys = std::span(all.keys).subspan(all.run_offset, all.run_size);
    sort_total_keys(keys);
    all.run.resize(all.run_size);
    for (std::size_t i = 0; i < all.run_size; ++i) all.run[i] = from_total_order_key(keys[i]);
  }
  return sorted_stats(stat, all.run, all.all_int);
}

// The values of a scalar Float column at a group of consecutive rows, in place.
std::optional<std::span<const double>> float_run(const ColumnValues& col, std::span<const std::int64_t> group) {
  if (col.is_array() || col.form() != ColumnValues::Form::Float || group.empty()) return std::nullopt;
  const std::int64_t first = group.front();
  if (!in_column(col, first) || !in_column(col, group.back())) return std::nullopt;
  bool consecutive = true;
  for (std::size_t i = 0; i < group.size(); ++i) consecutive &= group[i] == first + static_cast<std::int64_t>(i);
  if (!consecutive) return std::nullopt;
  return std::span<const double>(std::get<3>(col.storage())).subspan(static_cast<std::size_t>(first), group.size());
}

// The column's values at the group's rows as one list, typed when the column is; the
// cells of an array column stacked into one array with a first axis more. A typed column
// is copied once, straight from its elements.
TaqlOutcome<TqValue> group_list(const ColumnValues& col, std::span<const std::int64_t> group) {
  const bool all_in = std::all_of(group.begin(), group.end(), [&](std::int64_t r) { return in_column(col, r); });
  if (col.form() != ColumnValues::Form::Boxed && all_in && group.size() <= UINT32_MAX) {
    const std::size_t n = col.is_array() ? col.cell_elements() : 1;
    TqArray out = std::visit(
        [&](const auto& data) {
          using V = std::decay_t<decltype(data)>;
          if constexpr (std::is_same_v<V, std::vector<TqValue>>) {
            return TqArray();
          } else {
            std::vector<typename V::value_type> picked;
            picked.reserve(group.size() * n);
            for (const std::int64_t row : group) {
              const auto* from = data.data() + static_cast<std::size_t>(row) * n;
              picked.insert(picked.end(), from, from + n);
            }
            if constexpr (std::is_same_v<V, ColumnVector<std::uint8_t>>) {
              return TqArray::bools(std::move(picked));
            } else {
              return TqArray(std::move(picked));
            }
          }
        },
        col.storage());
    if (col.is_array()) {
      std::vector<std::uint32_t> shape{static_cast<std::uint32_t>(group.size())};
      if (col.cell_shape().size() > 1) {
        shape.insert(shape.end(), col.cell_shape().begin(), col.cell_shape().end());
      } else {
        shape.push_back(static_cast<std::uint32_t>(n));
      }
      out.set_shape(shape);
    }
    return TqValue(std::move(out));
  }
  std::vector<TqValue> values;
  values.reserve(group.size());
  for (const std::int64_t row : group) values.push_back(col.at(row));
  auto stack = stack_values("GAGGR", std::move(values));
  if (!stack) return fail(TaqlError::eval(std::move(stack).error()));
  return std::move(*stack);
}

// The column an aggregate's first argument names, or the aggregate's argument error.
TaqlOutcome<const std::string*> column_argument(std::string_view upper, std::span<const Expr> args) {
  if (args.empty()) {
    const std::string message = upper == "GFRACTILE"
                                    ? fmt::format("{} expects 1 or 2 arguments, got 0", upper)
                                    : fmt::format("{} expects 1 argument(s), got 0", upper);
    return fail(TaqlError::eval(message));
  }
  const auto* name = args[0].get_if<Expr::Name>();
  if (!name) return fail(TaqlError::eval(fmt::format("{} expects a column name, got {}", upper, source_text(args[0]))));
  return &name->name;
}

// ANY, ALL, NTRUE or NFALSE of a column over a group's rows, each element of an array cell
// counted as one value.
TqValue truth_stat(std::string_view stat, const ColumnValues& col, std::span<const std::int64_t> group) {
  std::int64_t yes = 0, all = 0;
  for (const std::int64_t row : group) {
    const auto [t, n] = truths_at(col, row);
    yes += t;
    all += n;
  }
  const auto no = all - yes;
  if (stat == "ANY") return yes > 0;
  if (stat == "ALL") return no == 0;
  return stat == "NTRUE" ? yes : no;
}

// The sorted numbers of the column at `position` kept for the work's group, if any.
const GroupWork::Sorted* sorted_numbers(const GroupWork& work, std::size_t position) {
  const GroupWork::Sorted* sorted = nullptr;
  for (const auto& s : work.sorted) {
    if (s.column == position) sorted = &s;
  }
  return sorted;
}

}  // namespace

void EvalCtx::share_group(std::span<const std::int64_t> group) {
  if (group.empty()) {
    group_work_.reset();
    return;
  }
  if (!group_work_) group_work_ = std::make_shared<GroupWork>();
  group_work_->group = group;
  group_work_->sorted.clear();
}

void EvalCtx::share_groups(const GroupLayout& layout, std::span<const Expr* const> asked) {
  if (!group_work_) group_work_ = std::make_shared<GroupWork>();
  GroupWork& work = *group_work_;
  work.layout = layout;
  work.all_grouped.clear();
  work.all_sums.clear();
  work.all_extremes.clear();
  work.unwalked.clear();
  // The columns of the aggregates asked for, anywhere in the expressions.
  work.together.clear();
  std::vector<std::size_t> summed, ranged;
  std::vector<const Expr*> pending(asked.begin(), asked.end());
  while (!pending.empty()) {
    const Expr& e = *pending.back();
    pending.pop_back();
    push_children(e, pending);
    const auto* call = e.get_if<Expr::Call>();
    const auto* agg = call && call->args.size() == 1 ? aggregate(upper_ascii(call->name)) : nullptr;
    const auto* name = agg ? call->args[0].get_if<Expr::Name>() : nullptr;
    if (!name || (!is_sum_stat(agg->second) && !is_extreme_stat(agg->second))) continue;
    if (const auto at = find_position(name->name)) (is_sum_stat(agg->second) ? summed : ranged).push_back(*at);
  }
  for (const std::size_t column : summed) {
    if (std::ranges::find(ranged, column) != ranged.end() && std::ranges::find(work.together, column) == work.together.end()) {
      work.together.push_back(column);
    }
  }
}

TaqlOutcome<TqValue> EvalCtx::eval_group(const Expr& expr, std::span<const std::int64_t> group) {
  if (const auto* n = expr.get_if<Expr::Name>()) {
    if (is_rowid(n->name) || is_named(n->name, "GROWID")) {
      return fail(TaqlError::eval(fmt::format("{} is only available as {}()", n->name, n->name)));
    }
    const ColumnValues* col = TV_TRY(column(n->name));
    return col->at(first_row(group));
  }
  if (const auto* n = expr.get_if<Expr::Call>()) return call_group(n->name, n->args, group);
  return eval_node_with(*this, expr, [&](const Expr& e) { return eval_group(e, group); });
}

TaqlOutcome<TqValue> EvalCtx::call_group(std::string_view name, std::span<const Expr> args,
                                         std::span<const std::int64_t> group) {
  const std::string upper = upper_ascii(name);
  if (upper == "GCOUNT") return static_cast<std::int64_t>(group.size());
  if (upper == "GROWID") return TqArray(std::vector<std::int64_t>(group.begin(), group.end()));
  if (upper == "GAGGR") {
    if (args.empty()) return fail(TaqlError::eval("GAGGR expects 1 argument(s), got 0"));
    const auto* column_name = args[0].get_if<Expr::Name>();
    if (!column_name) return fail(TaqlError::eval("GAGGR expects a column name, got " + source_text(args[0])));
    const ColumnValues* col = TV_TRY(column(column_name->name));
    return group_list(*col, group);
  }
  if (aggregate(upper)) return group_agg(upper, args, group);
  if (upper == "ROWID" || upper == "ROWNR" || upper == "ROWNUMBER" || upper == "ISKEYWORD" || upper == "ISCOLUMN") {
    return call_row(name, args, first_row(group));
  }
  std::vector<TqValue> values;
  values.reserve(args.size());
  for (const Expr& arg : args) values.push_back(TV_TRY(eval_group(arg, group)));
  return scalar_func(upper, std::move(values));
}

TaqlOutcome<TqValue> EvalCtx::group_agg(std::string_view name, std::span<const Expr> args,
                                        std::span<const std::int64_t> group) {
  const std::string_view stat = aggregate(name)->second;
  const std::string* column_name = TV_TRY(column_argument(name, args));
  // The sums of every group, taken in one pass over the column when the group is one of
  // the layout's: walked from storage when the column is not read yet, else from the
  // cached column.
  const auto summed = [&](std::optional<std::size_t> position, const ColumnValues* cached) -> std::optional<TqValue> {
    const bool one_pass = is_sum_stat(stat) || is_extreme_stat(stat);
    const auto g = position && group_work_ && one_pass ? whole_group(group_work_->layout, group) : std::nullopt;
    if (g && is_extreme_stat(stat)) {
      const auto* extremes = group_extremes(*group_work_, *table_, *position, cached == nullptr, cached);
      return extremes ? std::optional(extreme_stat(stat, *extremes, *g)) : std::nullopt;
    }
    const auto* sums = g ? group_sums(*group_work_, *table_, *position, cached == nullptr, cached) : nullptr;
    return sums ? sum_stat(stat, *sums, group_work_->layout.starts, *g) : std::nullopt;
  };
  if (const auto streamed = streamed_column(*column_name)) {
    if (auto sum = summed(streamed, nullptr)) return std::move(*sum);
  }
  // A column not read yet goes straight from storage into the groups' numbers.
  if (needs_order(stat) && group_work_) {
    const auto walked = walked_grouped_run(*group_work_, *table_, streamed_column(*column_name), group);
    if (walked && grouped_exact(stat, *walked)) return grouped_stat(stat, *walked);
  }
  const ColumnValues* col = TV_TRY(column(*column_name));
  if (auto sum = summed(TV_TRY(this->position(*column_name)), col)) return std::move(*sum);

  if (stat.empty()) {  // GFIRST, GLAST
    if (group.empty()) return TqValue();
    return col->at(name == "GFIRST" ? group.front() : group.back());
  }
  if (stat == "ANY" || stat == "ALL" || stat == "NTRUE" || stat == "NFALSE") return truth_stat(stat, *col, group);

  double fraction = 0.5;
  if (stat == "FRACTILE" && args.size() > 1) {
    const TqValue f = TV_TRY(eval_row(args[1], first_row(group)));
    fraction = f.kind() == TqKind::Float || f.kind() == TqKind::Int || f.kind() == TqKind::Bool ? *as_f(f) : 0.5;
  }
  if (stat == "FRACTILE") TV_CHECK(check_fraction(fraction));

  // The group's numbers sorted, kept for the other aggregates over this group and column.
  const std::size_t position = TV_TRY(this->position(*column_name));
  GroupWork* work = group_work_ && group_work_->group.data() == group.data() &&
                            group_work_->group.size() == group.size()
                        ? group_work_.get()
                        : nullptr;
  const GroupWork::Sorted* sorted = work ? sorted_numbers(*work, position) : nullptr;
  if (!sorted && needs_order(stat) && group_work_) {
    if (GroupWork::AllGrouped* all = grouped_run(*group_work_, position, *col, group);
        all && grouped_exact(stat, *all)) {
      return grouped_stat(stat, *all);
    }
  }
  // Integers are summed and multiplied exactly, beyond the 53 bits of a double.
  if (is_integer_stat(stat)) {
    if (const auto integers = group_integers(*col, group)) return *integer_stats(stat, *integers);
  }
  if (!sorted && (stat == "MEDIAN" || stat == "FRACTILE")) {
    // A stretch of rows of a Float column is selected in place, without a copy.
    if (const auto run = float_run(*col, group)) return stat == "MEDIAN" ? median_in(*run) : fractile_of(*run, fraction);
  }
  if (!sorted) {
    StatInput in = TV_TRY(group_numbers(name, *col, group));
    if (!needs_order(stat)) {
      if (stat == "FRACTILE") return fractile_of(in.values, fraction);
      return number_stats(stat, in.values, in.all_int);
    }
    sort_total(in.values);
    if (!work) return sorted_stats(stat, in.values, in.all_int);
    work->sorted.push_back({position, std::move(in.values), in.all_int});
    sorted = &work->sorted.back();
  }
  if (stat == "FRACTILE") return sorted_fractile(sorted->values, fraction);
  return sorted_stats(stat, sorted->values, sorted->all_int);
}

std::optional<std::vector<TqValue>> EvalCtx::group_values(const Expr& expr, std::span<const std::size_t> kept) {
  const auto* call = expr.get_if<Expr::Call>();
  if (!call || !group_work_) return std::nullopt;
  const auto starts = group_work_->layout.starts;
  for (const std::size_t g : kept) {
    if (g + 1 >= starts.size() || starts[g + 1] <= starts[g]) return std::nullopt;
  }
  const std::string upper = upper_ascii(call->name);
  std::vector<TqValue> out;
  out.reserve(kept.size());
  if (upper == "GCOUNT") {
    for (const std::size_t g : kept) out.emplace_back(static_cast<std::int64_t>(starts[g + 1] - starts[g]));
    return out;
  }
  const auto* agg = aggregate(upper);
  const auto* name = call->args.size() == 1 ? call->args[0].get_if<Expr::Name>() : nullptr;
  if (!agg || !(needs_order(agg->second) || is_extreme_stat(agg->second)) || !name) return std::nullopt;
  // The column's sums by group, or its numbers placed by group: walked from storage when
  // not read yet, from the cache when read; anything else (and any failure) goes group
  // by group.
  const auto streamed = streamed_column(name->name);
  const auto position = streamed ? TaqlOutcome<std::size_t>(*streamed) : this->position(name->name);
  if (!position) return std::nullopt;
  if (is_sum_stat(agg->second)) {
    if (const auto* sums = group_sums(*group_work_, *table_, *position, streamed.has_value(), cache_.find(*position))) {
      for (const std::size_t g : kept) {
        auto value = sum_stat(agg->second, *sums, starts, g);
        if (!value) return std::nullopt;
        out.push_back(std::move(*value));
      }
      return out;
    }
  }
  if (is_extreme_stat(agg->second)) {
    if (const auto* extremes =
            group_extremes(*group_work_, *table_, *position, streamed.has_value(), cache_.find(*position))) {
      for (const std::size_t g : kept) out.push_back(extreme_stat(agg->second, *extremes, g));
      return out;
    }
  }
  GroupWork::AllGrouped* sorted =
      grouped_copy(*group_work_, *position, [&]() -> std::optional<GroupWork::AllGrouped> {
        if (streamed) return walk_grouped_once(*group_work_, *table_, *position);
        const ColumnValues* cached = cache_.find(*position);
        if (cached == nullptr) return std::nullopt;
        return group_all_numbers(*position, *cached, group_work_->layout);
      });
  if (!sorted) return std::nullopt;
  for (const std::size_t g : kept) {
    GroupWork::AllGrouped* all = with_run(*sorted, starts, g);
    if (!all || !grouped_exact(agg->second, *all)) return std::nullopt;
    out.push_back(grouped_stat(agg->second, *all));
  }
  return out;
}

bool is_group_function(std::string_view upper) {
  return upper == "GCOUNT" || upper == "GROWID" || upper == "GAGGR" || aggregate(upper) != nullptr;
}

namespace {

// Whether a group function is called anywhere in the expressions (or, with `names`, a
// name group evaluation refuses is named: ROWID or GROWID).
bool calls_group_function(std::vector<const Expr*> pending, bool names = false) {
  while (!pending.empty()) {
    const Expr* e = pending.back();
    pending.pop_back();
    if (const auto* call = e->get_if<Expr::Call>(); call && is_group_function(upper_ascii(call->name))) return true;
    if (const auto* n = e->get_if<Expr::Name>(); names && n && (is_rowid(n->name) || is_named(n->name, "GROWID"))) {
      return true;
    }
    // A subquery is a statement of its own: its aggregates group its own rows.
    push_children(*e, pending);
  }
  return false;
}

}  // namespace

bool same_at_first_row(const Expr& expr) { return !calls_group_function({&expr}, true); }

bool uses_aggregate(const Select& select) {
  if (!select.columns) return false;
  std::vector<const Expr*> pending;
  for (const ColumnEntry& entry : *select.columns) pending.push_back(&entry.expr);
  return calls_group_function(std::move(pending));
}

}  // namespace tavorine::taql
