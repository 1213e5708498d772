// The pending-cell buffer of a writer (single cells and typed blocks) against a plain
// map of values, and blocks flushed into the storage-manager files in place.
#include <sys/stat.h>

#include <cstring>
#include <functional>
#include <map>
#include <random>
#include <string_view>

#include <gtest/gtest.h>

#include "create_helpers.hpp"
#include "scratch_dir.hpp"
#include "values/pending.hpp"

namespace tavorine::pending {
namespace {

using table::create_testing::arr;
using types::ArrayData;

template <class T>
CellBlock scalar_block(std::vector<T> values) {
  CellBlock b;
  b.rows = values.size();
  b.data = ArrayData(std::move(values));
  return b;
}

template <class T>
CellBlock array_block(std::uint64_t rows, std::vector<std::uint32_t> shape, std::vector<T> values) {
  CellBlock b;
  b.rows = rows;
  b.scalar = false;
  b.cell_shape = std::move(shape);
  b.data = ArrayData(std::move(values));
  return b;
}

std::map<std::uint64_t, RecordValue> contents(const PendingColumn& column) {
  std::map<std::uint64_t, RecordValue> out;
  std::uint64_t previous = 0;
  bool first = true;
  column.for_each([&](std::uint64_t row, const RecordValue& v) {
    EXPECT_TRUE(first || row > previous) << "rows out of order at " << row;
    first = false;
    previous = row;
    out.emplace(row, v);
    return true;
  });
  return out;
}

CellBlock text_block(const std::vector<std::string>& values) {
  TextCells texts;
  for (const auto& v : values) EXPECT_TRUE(texts.add(v));
  return CellBlock::of_texts(std::move(texts));
}

// The values of a block written by operation `op`, and a single value of the block's
// form or, now and then, of another (which splits a block).
struct BlockForm {
  std::function<std::vector<RecordValue>(int op, std::uint64_t n)> values;
  std::function<CellBlock(const std::vector<RecordValue>&)> block;
  std::function<RecordValue(int op, bool other)> single;
};

BlockForm double_form() {
  return {[](int op, std::uint64_t n) {
            std::vector<RecordValue> out;
            for (std::uint64_t i = 0; i < n; ++i) out.emplace_back(double(op * 1000 + i));
            return out;
          },
          [](const std::vector<RecordValue>& values) {
            std::vector<double> d;
            for (const auto& v : values) d.push_back(*v.get_if<double>());
            return scalar_block(d);
          },
          [](int op, bool other) { return other ? RecordValue(std::int32_t(op)) : RecordValue(double(op) + 0.5); }};
}

BlockForm text_form() {
  // Empty, non-ASCII and long texts among short ones.
  auto text = [](int op, std::uint64_t i) -> std::string {
    switch ((op + i) % 5) {
      case 0: return "";
      case 1: return "wörld" + std::to_string(op);
      case 2: return std::string(100 + i, 'x');
      default: return std::to_string(op) + "_" + std::to_string(i);
    }
  };
  return {[=](int op, std::uint64_t n) {
            std::vector<RecordValue> out;
            for (std::uint64_t i = 0; i < n; ++i) out.emplace_back(text(op, i));
            return out;
          },
          [](const std::vector<RecordValue>& values) {
            std::vector<std::string> t;
            for (const auto& v : values) t.push_back(*v.get_if<std::string>());
            return text_block(t);
          },
          [=](int op, bool other) { return other ? RecordValue(std::int32_t(op)) : RecordValue(text(op, 7)); }};
}

// Cells of three flags, held packed, so that cells and the slices cut from a block start
// inside bytes.
BlockForm flag_form() {
  auto cell = [](int op, std::uint64_t i, std::uint32_t n) {
    std::vector<types::BoolElem> flags;
    for (std::uint32_t e = 0; e < n; ++e) flags.emplace_back((op * 7 + i * 3 + e) % 5 < 2);
    return RecordValue(types::ArrayValue{{n}, ArrayData(std::move(flags))});
  };
  return {[=](int op, std::uint64_t n) {
            std::vector<RecordValue> out;
            for (std::uint64_t i = 0; i < n; ++i) out.push_back(cell(op, i, 3));
            return out;
          },
          [](const std::vector<RecordValue>& values) {
            // Flag k at bit k % 8 of byte k / 8, least significant first.
            auto bits = std::make_shared<std::vector<std::uint8_t>>((3 * values.size() + 7) / 8);
            std::uint64_t k = 0;
            for (const auto& v : values)
              for (const auto f : std::get<std::vector<types::BoolElem>>(v.get_if<types::ArrayValue>()->data.storage())) {
                if (f) (*bits)[k / 8] |= static_cast<std::uint8_t>(1u << (k % 8));
                ++k;
              }
            return CellBlock::of_flags(values.size(), {3}, std::move(bits));
          },
          [=](int op, bool other) { return cell(op, 1, other ? 2 : 3); }};
}

// The flags of the model's cells from `row` on, `count` cells of three.
std::vector<std::uint8_t> model_flags(const std::map<std::uint64_t, RecordValue>& model, std::uint64_t row,
                                      std::uint64_t count) {
  std::vector<std::uint8_t> out;
  for (std::uint64_t k = 0; k < count; ++k)
    for (const auto f : std::get<std::vector<types::BoolElem>>(model.at(row + k).get_if<types::ArrayValue>()->data.storage()))
      out.push_back(f ? 1 : 0);
  return out;
}

// Random puts, block puts, drops and shifts give what a map of single values gives, for
// numeric blocks, for blocks of texts (which are cut and joined without copying) and for
// packed flags (cut without copying, never joined), whose runs give their flags unpacked
// from any cell on.
TEST(PendingColumn, MatchesAMapOfValues) {
  for (const auto& [name, form] :
       {std::pair{"Double", double_form()}, std::pair{"String", text_form()}, std::pair{"Bool", flag_form()}}) {
    SCOPED_TRACE(name);
    std::mt19937_64 rng(7);
    int appended = 0;
    for (int round = 0; round < 30; ++round) {
      PendingColumn column;
      std::map<std::uint64_t, RecordValue> model;
      std::uint64_t next_row = 0;  // after the last single put: puts in row order
      for (int op = 0; op < 60; ++op) {
        const auto kind = rng() % 10;
        if (kind < 3) {
          const std::uint64_t row = rng() % 2 == 0 ? next_row : rng() % 200;
          next_row = row + 1;
          const RecordValue v = form.single(op, rng() % 4 == 0);
          // A number appended to the last block does what put does, or nothing.
          const double* number = v.get_if<double>();
          if (number != nullptr && rng() % 4 != 0 && column.append_next(row, *number)) {
            ++appended;
          } else {
            column.put(row, v);
          }
          model.insert_or_assign(row, v);
        } else if (kind < 7) {
          const std::uint64_t start = rng() % 200, n = 1 + rng() % 40;
          const auto values = form.values(op, n);
          column.put_block(start, form.block(values));
          for (std::uint64_t i = 0; i < n; ++i) model.insert_or_assign(start + i, values[i]);
        } else if (kind < 9) {
          std::vector<std::uint64_t> rows;
          for (int i = 0; i < 5; ++i) rows.push_back(rng() % 240);
          std::sort(rows.begin(), rows.end());
          rows.erase(std::unique(rows.begin(), rows.end()), rows.end());
          column.drop(rows);
          std::map<std::uint64_t, RecordValue> next;
          for (auto& [row, v] : model) {
            const auto below = std::lower_bound(rows.begin(), rows.end(), row);
            if (below != rows.end() && *below == row) continue;
            next.emplace(row - static_cast<std::uint64_t>(below - rows.begin()), v);
          }
          model = std::move(next);
        } else {
          const std::uint64_t first = rng() % 200, added = 1 + rng() % 20;
          column.shift_from(first, added);
          std::map<std::uint64_t, RecordValue> next;
          for (auto& [row, v] : model) next.emplace(row >= first ? row + added : row, v);
          model = std::move(next);
        }
        ASSERT_EQ(contents(column), model) << "round " << round << " op " << op;
        ASSERT_EQ(column.size(), model.size());
        column.visit(
            0, UINT64_MAX, [](std::uint64_t, const RecordValue&) { return true; },
            [&](std::uint64_t row, const CellBlock& block, std::uint64_t index, std::uint64_t count) {
              EXPECT_TRUE(block.valid());
              if (!block.is_packed()) return true;
              const auto expect = model_flags(model, row, count);
              std::vector<std::uint8_t> unpacked(expect.size());
              block.unpack_flags(index, count, unpacked.data());
              EXPECT_EQ(unpacked, expect) << "row " << row;
              const auto bytes = block.bytes(index, count);
              EXPECT_EQ(std::vector<std::uint8_t>(bytes.begin(), bytes.end()), expect) << "row " << row;
              return true;
            });
        for (std::uint64_t row : {std::uint64_t{0}, std::uint64_t{57}, std::uint64_t{199}}) {
          const auto it = model.find(row);
          const auto got = column.get(row);
          ASSERT_EQ(got.has_value(), it != model.end()) << row;
          if (got) {
            EXPECT_EQ(*got, it->second);
          }
        }
      }
    }
    if (std::string_view(name) == "Double") {
      EXPECT_GT(appended, 0);
    }
  }
}

// Texts written in consecutive runs become one block; a block cut by a single cell
// shares its texts with its pieces, and a small piece takes a copy of its own.
TEST(PendingColumn, TextBlocksJoinAndShare) {
  PendingColumn column;
  column.put_block(0, text_block({"a", "", "ü"}));
  column.put_block(3, text_block({"d", "e"}));
  std::vector<std::tuple<std::uint64_t, std::uint64_t, const TextCells*>> runs;
  auto collect = [&] {
    runs.clear();
    column.visit(
        0, 100, [](std::uint64_t, const RecordValue&) { return true; },
        [&](std::uint64_t row, const CellBlock& block, std::uint64_t, std::uint64_t count) {
          EXPECT_TRUE(block.is_text() && block.valid());
          EXPECT_TRUE(block.bytes(0, count).empty());
          runs.emplace_back(row, count, block.texts.get());
          return true;
        });
  };
  collect();
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(std::get<1>(runs[0]), 5u);
  const TextCells* joined = std::get<2>(runs[0]);
  column.put(1, RecordValue(std::string("new")));
  collect();
  ASSERT_EQ(runs.size(), 2u);
  EXPECT_NE(std::get<2>(runs[0]), joined);  // row 0 alone holds a copy
  EXPECT_EQ(std::get<2>(runs[1]), joined);  // rows 2..4 share the texts
  const std::vector<std::string> expect = {"a", "new", "ü", "d", "e"};
  for (std::uint64_t r = 0; r < expect.size(); ++r) EXPECT_EQ(*column.get(r), RecordValue(expect[r])) << r;
}

// Texts of `width` UTF-32 units each, NUL-padded, laid out as a NumPy str array holds
// them, one byte past an aligned start so that no load may assume alignment.
struct Utf32Texts {
  std::vector<std::uint8_t> bytes;
  const std::uint8_t* units() const { return bytes.data() + 1; }
};

Utf32Texts utf32_texts(const std::vector<std::u32string>& texts, std::size_t width) {
  Utf32Texts out;
  out.bytes.assign(1 + texts.size() * width * 4, 0);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    std::memcpy(out.bytes.data() + 1 + i * width * 4, texts[i].data(), texts[i].size() * 4);
  }
  return out;
}

TEST(TextCells, AddUtf32MatchesUtf8) {
  struct Case {
    const char* what;
    std::vector<std::u32string> texts;
    std::size_t width;
    std::vector<std::string> utf8;  // empty: refused
  };
  // Every length of a wide text, some with NULs inside (in the last eight bytes and
  // before them): the padding is found a word at a time.
  Case lengths{"every length up to a width of 20", {}, 20, {}};
  for (std::size_t n = 0; n <= 20; ++n) {
    for (const bool inner : {false, true}) {
      std::u32string text(n, U'x');
      std::string utf8(n, 'x');
      if (inner && n > 2) text[n - 2] = utf8[n - 2] = '\0';
      if (inner && n > 8) text[n - 9] = utf8[n - 9] = '\0';
      lengths.texts.push_back(text);
      lengths.utf8.push_back(utf8);
    }
  }
  const std::vector<Case> cases = {
      lengths,
      {"ascii padded", {U"abc", U"abcdef", U""}, 6, {"abc", "abcdef", ""}},
      {"no width", {U"", U""}, 0, {"", ""}},
      {"inner NUL kept, trailing dropped", {std::u32string(U"a\0b", 3), std::u32string(U"ab\0", 3)}, 4,
       {std::string("a\0b", 3), "ab"}},
      {"other characters at start, middle, end",
       {U"\u00e9ab", U"a\u20acb", U"ab\U0001F600", U"plain"}, 5,
       {"\xc3\xa9" "ab", "a\xe2\x82\xac" "b", "ab\xf0\x9f\x98\x80", "plain"}},
      {"only wide characters", {U"\U0001F600\U0001F601"}, 2, {"\xf0\x9f\x98\x80\xf0\x9f\x98\x81"}},
      {"surrogate", {U"ok", std::u32string(1, char32_t{0xD800})}, 2, {}},
      {"past U+10FFFF", {std::u32string(1, char32_t{0x110000}), U"ok"}, 2, {}},
  };
  for (const auto& c : cases) {
    TextCells texts;
    ASSERT_TRUE(texts.add("before"));
    const auto laid = utf32_texts(c.texts, c.width);
    const bool added = texts.add_utf32(laid.units(), c.texts.size(), c.width);
    EXPECT_EQ(added, !c.utf8.empty()) << c.what;
    // A refusal adds nothing; what was there stays.
    ASSERT_EQ(texts.size(), 1 + (added ? c.utf8.size() : 0)) << c.what;
    EXPECT_EQ(texts.at(0), "before") << c.what;
    for (std::size_t i = 0; added && i < c.utf8.size(); ++i) EXPECT_EQ(texts.at(i + 1), c.utf8[i]) << c.what << " " << i;
    ASSERT_TRUE(texts.add("after")) << c.what;
    EXPECT_EQ(texts.at(texts.size() - 1), "after") << c.what;
  }
}

// A long loop of puts in row order fills blocks of a bounded size one after another, each
// appended to without being copied; the cells read back, and a put over a cell of a later
// block or a block put across two of them lands where it should.
TEST(PendingColumn, LongAppendRunsFillBlocksOfBoundedSize) {
  constexpr std::uint64_t kRows = 100000;
  PendingColumn column;
  column.put(0, RecordValue(0.5));
  column.put(1, RecordValue(1.5));
  for (std::uint64_t row = 2; row < kRows; ++row) ASSERT_TRUE(column.append_next(row, static_cast<double>(row) + 0.5));
  std::uint64_t blocks = 0, largest = 0;
  column.visit(
      0, kRows, [&](std::uint64_t, const RecordValue&) { return false; },
      [&](std::uint64_t, const CellBlock& block, std::uint64_t, std::uint64_t) {
        ++blocks;
        largest = std::max<std::uint64_t>(largest, block.rows * sizeof(double));
        return true;
      });
  EXPECT_EQ(blocks, kRows * sizeof(double) / kApartBytes + 1);
  EXPECT_LE(largest, kApartBytes);
  column.put(70000, RecordValue(-1.0));
  column.put_block(32760, scalar_block<double>({-2, -3, -4, -5, -6, -7, -8, -9, -10, -11}));
  std::vector<double> want(kRows);
  for (std::uint64_t row = 0; row < kRows; ++row) want[row] = static_cast<double>(row) + 0.5;
  want[70000] = -1;
  for (std::uint64_t i = 0; i < 10; ++i) want[32760 + i] = -2.0 - static_cast<double>(i);
  EXPECT_EQ(column.size(), kRows);
  std::uint64_t next = 0;
  column.visit(
      0, kRows, [&](std::uint64_t, const RecordValue&) { return false; },
      [&](std::uint64_t row, const CellBlock& block, std::uint64_t index, std::uint64_t count) {
        EXPECT_EQ(row, next);
        const auto bytes = block.bytes(index, count);
        std::vector<double> got(count);
        std::memcpy(got.data(), bytes.data(), bytes.size());
        EXPECT_TRUE(std::equal(got.begin(), got.end(), want.begin() + static_cast<std::ptrdiff_t>(row))) << row;
        next = row + count;
        return true;
      });
  EXPECT_EQ(next, kRows);
  EXPECT_EQ(*column.get(kRows - 1), RecordValue(static_cast<double>(kRows - 1) + 0.5));
}

TEST(PendingColumn, ArrayBlocksAndVisitRuns) {
  PendingColumn column;
  column.put_block(10, array_block<float>(3, {2}, {1, 2, 3, 4, 5, 6}));
  column.put_block(13, array_block<float>(2, {2}, {7, 8, 9, 10}));  // joins the block before
  column.put(11, arr<float>({2}, {0, 0}));                          // written into the block
  column.put(12, arr<float>({3}, {1, 1, 1}));                       // another shape: splits it
  std::vector<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>> runs;
  std::vector<std::uint64_t> singles;
  column.visit(
      0, 100,
      [&](std::uint64_t row, const RecordValue&) {
        singles.push_back(row);
        return true;
      },
      [&](std::uint64_t row, const CellBlock& block, std::uint64_t index, std::uint64_t count) {
        runs.emplace_back(row, index, count);
        EXPECT_EQ(block.bytes(index, count).size(), count * 2 * sizeof(float));
        return true;
      });
  EXPECT_EQ(singles, (std::vector<std::uint64_t>{12}));
  EXPECT_EQ(runs, (std::vector<std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>>{{10, 0, 2}, {13, 0, 2}}));
  EXPECT_EQ(*column.get(11), arr<float>({2}, {0, 0}));
  EXPECT_EQ(*column.get(14), arr<float>({2}, {9, 10}));
  EXPECT_EQ(column.size(), 5u);
}

// ---------------------------------------------------------------------------------------
// Blocks flushed in place: every family of cell the in-place patch writes from a block,
// in both byte orders, with single cells inside and beside the blocks.

using namespace table::create_testing;
using table::ColumnValues;
using table::WritableTable;
using tabledesc::ColumnDesc;

constexpr std::uint64_t kBlockRows = 300;

// Eight columns of kBlockRows rows written in `dir`, returned as their values: in one
// StandardStMan D (Double), B (Bool), C (Complex), I (indirect Float arrays) and X
// (direct Int arrays); T in a TiledColumnStMan; E (Double) and K (Complex) in managers
// of one column each, where a block's rows run on over whole buckets.
std::vector<ColumnValues> write_block_columns(bool big, const std::string& dir) {
  constexpr std::uint64_t kRows = kBlockRows;
  std::vector<ColumnDesc> ssm_columns = {
      scalar("D", DataType::Double), scalar("B", DataType::Bool), scalar("C", DataType::Complex),
      array("I", DataType::Float, "StandardStMan", std::vector<std::int64_t>{3}),
      array("X", DataType::Int, "StandardStMan", std::vector<std::int64_t>{2}, true)};
  const ColumnDesc tiled = array("T", DataType::Float, "TiledColumnStMan", std::vector<std::int64_t>{4});
  const ColumnDesc alone_d = scalar("E", DataType::Double), alone_c = scalar("K", DataType::Complex);
  std::vector<ColumnValues> expected(8);
  std::vector<std::vector<std::optional<RecordValue>>> stored(8);
  for (std::uint64_t r = 0; r < kRows; ++r) {
    const auto f = static_cast<float>(r);
    expected[0].push_back(RecordValue(double(r)));
    expected[1].push_back(RecordValue(r % 2 == 0));
    expected[2].push_back(RecordValue(std::complex<float>(f, -f)));
    expected[3].push_back(arr<float>({3}, {f, f, f}));
    expected[4].push_back(arr<std::int32_t>({2}, {std::int32_t(r), 1}));
    expected[5].push_back(arr<float>({4}, {f, 0, 0, f}));
    expected[6].push_back(RecordValue(double(r) * 3));
    expected[7].push_back(RecordValue(std::complex<float>(-f, f)));
  }
  for (std::size_t c = 0; c < 8; ++c) stored[c].assign(expected[c].begin(), expected[c].end());
  testing::TableFixture fx(big, kRows);
  std::vector<testing::FixtureColumn> ssm;
  for (std::size_t c = 0; c < 5; ++c) ssm.push_back({ssm_columns[c], stored[c]});
  fx.ssm(ssm);
  fx.tiled("TiledColumnStMan", {tiled, stored[5]});
  fx.ssm({{alone_d, stored[6]}});
  fx.ssm({{alone_c, stored[7]}});
  fx.write(dir);
  return expected;
}

TEST(PendingFlush, BlocksArePatchedInPlaceInBothByteOrders) {
  constexpr std::uint64_t kRows = kBlockRows;
  for (const bool big : {false, true}) {
    SCOPED_TRACE(big ? "big-endian" : "little-endian");
    testing::ScratchDir dir;
    std::vector<ColumnValues> expected = write_block_columns(big, dir.path());

    auto wt = writer_over(dir.path());
    constexpr std::uint64_t kStart = 20, kCount = 250;
    std::vector<double> d;
    std::vector<BoolElem> b;
    std::vector<std::complex<float>> c;
    std::vector<float> i, t;
    std::vector<std::int32_t> x;
    for (std::uint64_t k = 0; k < kCount; ++k) {
      const std::uint64_t r = kStart + k;
      const auto f = static_cast<float>(r) + 0.25f;
      d.push_back(-double(r));
      b.push_back(r % 3 == 0);
      c.emplace_back(f, 2 * f);
      for (int e = 0; e < 3; ++e) i.push_back(f + float(e));
      x.insert(x.end(), {-std::int32_t(r), 7});
      for (int e = 0; e < 4; ++e) t.push_back(f * float(e));
      expected[0][r] = RecordValue(d.back());
      expected[1][r] = RecordValue(bool(b.back()));
      expected[2][r] = RecordValue(c.back());
      expected[3][r] = arr<float>({3}, {f, f + 1, f + 2});
      expected[4][r] = arr<std::int32_t>({2}, {-std::int32_t(r), 7});
      expected[5][r] = arr<float>({4}, {0, f, 2 * f, 3 * f});
      expected[6][r] = RecordValue(d.back() / 2);
      expected[7][r] = RecordValue(c.back() * 2.0f);
    }
    std::vector<double> e;
    std::vector<std::complex<float>> k;
    for (std::uint64_t j = 0; j < kCount; ++j) {
      e.push_back(*expected[6][kStart + j].get_if<double>());
      k.push_back(*expected[7][kStart + j].get_if<std::complex<float>>());
    }
    ASSERT_EQ(message_of(wt.putblock(0, kStart, scalar_block(d))), "ok");
    ASSERT_EQ(message_of(wt.putblock(1, kStart, scalar_block(b))), "ok");
    ASSERT_EQ(message_of(wt.putblock(2, kStart, scalar_block(c))), "ok");
    ASSERT_EQ(message_of(wt.putblock(3, kStart, array_block(kCount, {3}, i))), "ok");
    ASSERT_EQ(message_of(wt.putblock(4, kStart, array_block(kCount, {2}, x))), "ok");
    ASSERT_EQ(message_of(wt.putblock(5, kStart, array_block(kCount, {4}, t))), "ok");
    ASSERT_EQ(message_of(wt.putblock(6, kStart, scalar_block(e))), "ok");
    ASSERT_EQ(message_of(wt.putblock(7, kStart, scalar_block(k))), "ok");
    // Single cells inside a block, before it and right next to it on both sides.
    for (std::size_t col = 0; col < 8; ++col) {
      for (std::uint64_t r : {std::uint64_t{3}, kStart - 1, std::uint64_t{100}, kStart + kCount}) {
        RecordValue v = expected[col][(r + 7) % kRows];
        ASSERT_TRUE(wt.putcell(col, r, v));
        expected[col][r] = v;
      }
    }
    ASSERT_EQ(message_of(wt.flush()), "ok");
    EXPECT_EQ(wt.rewrite_count, 0u);
    expect_reads_back(dir.path(), expected);
  }
}

// Blocks of flags held packed, flushed in place in both byte orders: inline in the
// buckets, as array-file records and in tiles. The blocks start and end inside bytes of
// the stored bits, and a cell put inside one splits it.
TEST(PendingFlush, PackedFlagBlocksArePatchedInPlaceInBothByteOrders) {
  constexpr std::uint64_t kRows = 200, kStart = 5, kCount = 150;
  auto cell = [](std::uint64_t r, int salt) {
    std::vector<BoolElem> f;
    for (int e = 0; e < 3; ++e) f.emplace_back((r * 5 + e + salt) % 3 == 0);
    return RecordValue(types::ArrayValue{{3}, ArrayData(std::move(f))});
  };
  for (const bool big : {false, true}) {
    SCOPED_TRACE(big ? "big-endian" : "little-endian");
    testing::ScratchDir dir;
    const std::vector<ColumnDesc> columns = {array("F", DataType::Bool, "StandardStMan", std::vector<std::int64_t>{3}, true),
                                             array("R", DataType::Bool, "StandardStMan", std::vector<std::int64_t>{3}),
                                             array("T", DataType::Bool, "TiledColumnStMan", std::vector<std::int64_t>{3})};
    std::vector<ColumnValues> expected(3);
    std::vector<std::vector<std::optional<RecordValue>>> stored(3);
    for (std::size_t c = 0; c < 3; ++c) {
      for (std::uint64_t r = 0; r < kRows; ++r) expected[c].push_back(cell(r, 0));
      stored[c].assign(expected[c].begin(), expected[c].end());
    }
    testing::TableFixture fx(big, kRows);
    fx.ssm({{columns[0], stored[0]}, {columns[1], stored[1]}});
    fx.tiled("TiledColumnStMan", {columns[2], stored[2]});
    fx.write(dir.path());

    auto wt = writer_over(dir.path());
    for (std::size_t c = 0; c < 3; ++c) {
      // Flag k of the block at bit k % 8 of byte k / 8.
      auto bits = std::make_shared<std::vector<std::uint8_t>>((3 * kCount + 7) / 8);
      for (std::uint64_t k = 0; k < kCount; ++k) {
        const RecordValue v = cell(kStart + k, 1 + static_cast<int>(c));
        const auto& flags = std::get<std::vector<BoolElem>>(v.get_if<types::ArrayValue>()->data.storage());
        for (std::uint64_t e = 0; e < 3; ++e)
          if (flags[e]) (*bits)[(3 * k + e) / 8] |= static_cast<std::uint8_t>(1u << ((3 * k + e) % 8));
        expected[c][kStart + k] = v;
      }
      ASSERT_EQ(message_of(wt.putblock(c, kStart, CellBlock::of_flags(kCount, {3}, std::move(bits)))), "ok");
      const RecordValue inside = cell(77, 9);
      ASSERT_TRUE(wt.putcell(c, 77, inside));
      expected[c][77] = inside;
    }
    ASSERT_EQ(message_of(wt.flush()), "ok");
    EXPECT_EQ(wt.rewrite_count, 0u);
    expect_reads_back(dir.path(), expected);
  }
}

// Blocks of texts flushed in place in both byte orders: texts held in their cells (empty
// and non-ASCII among them) and fixed-length cells, which keep the longest whole-character
// prefix; single cells inside and beside the block. A text too long for its cell makes the
// flush lay the column out again, the block's texts with it.
TEST(PendingFlush, TextBlocksArePatchedInPlaceInBothByteOrders) {
  constexpr std::uint64_t kRows = 100, kStart = 10, kCount = 80;
  for (const bool big : {false, true}) {
    for (const bool long_text : {false, true}) {
      SCOPED_TRACE(std::string(big ? "big-endian" : "little-endian") + (long_text ? ", long text" : ""));
      testing::ScratchDir dir;
      const ColumnDesc s = scalar("S", DataType::String), f = TableFixture::scalar("F", DataType::String, "StandardStMan", 6);
      const ColumnDesc x = scalar("X", DataType::Int);
      std::vector<ColumnValues> expected(3);
      for (std::uint64_t r = 0; r < kRows; ++r) {
        expected[0].push_back(RecordValue("s" + std::to_string(r)));
        expected[1].push_back(RecordValue("f" + std::to_string(r)));
        expected[2].push_back(RecordValue(std::int32_t(r)));
      }
      testing::TableFixture fx(big, kRows);
      fx.ssm({{s, {expected[0].begin(), expected[0].end()}},
              {f, {expected[1].begin(), expected[1].end()}},
              {x, {expected[2].begin(), expected[2].end()}}});
      fx.write(dir.path());

      auto wt = writer_over(dir.path());
      const std::vector<std::string> kinds = {"", "ü", "日本", "12345678", "abcdeü"};
      std::vector<std::string> sv, fv;
      for (std::uint64_t k = 0; k < kCount; ++k) {
        sv.push_back(k % 2 ? kinds[k % kinds.size()] : std::to_string(k));
        fv.push_back(kinds[(k + 1) % kinds.size()] + "z");
      }
      if (long_text) sv[40] = std::string(5000, 'L');
      // A fixed-length cell keeps the longest whole-character prefix that fits 6 bytes.
      auto prefix6 = [](const std::string& t) {
        std::size_t n = std::min<std::size_t>(t.size(), 6);
        while (n > 0 && n < t.size() && (static_cast<unsigned char>(t[n]) & 0xC0) == 0x80) --n;
        return t.substr(0, n);
      };
      for (std::uint64_t k = 0; k < kCount; ++k) {
        expected[0][kStart + k] = RecordValue(sv[k]);
        expected[1][kStart + k] = RecordValue(prefix6(fv[k]));
      }
      ASSERT_EQ(message_of(wt.putblock(0, kStart, text_block(sv))), "ok");
      ASSERT_EQ(message_of(wt.putblock(1, kStart, text_block(fv))), "ok");
      for (std::size_t col = 0; col < 2; ++col) {
        for (std::uint64_t r : {std::uint64_t{3}, kStart - 1, std::uint64_t{50}, kStart + kCount}) {
          ASSERT_TRUE(wt.putcell(col, r, RecordValue(std::string("c") + std::to_string(r))));
          expected[col][r] = RecordValue(std::string("c") + std::to_string(r));
        }
      }
      // Written in place: the file stays the one it was.
      auto inode = [&] {
        struct stat st {};
        EXPECT_EQ(::stat((dir.path() + "/table.f0").c_str(), &st), 0);
        return st.st_ino;
      };
      const auto before = inode();
      ASSERT_EQ(message_of(wt.flush()), "ok");
      if (!long_text) {
        EXPECT_EQ(inode(), before);
      }
      expect_reads_back(dir.path(), expected);
    }
  }
}

// IncrementalStMan runs with blocks laid over them in place, in both byte orders: the
// block's values are read where they lie (or swapped), equal neighbours join their runs,
// and a bucket that no longer holds its rows splits without a rewrite.
TEST(PendingFlush, IncrementalStManBlocksLaidOverRunsInBothByteOrders) {
  constexpr std::uint64_t kRows = 400;
  for (const bool big : {false, true}) {
    SCOPED_TRACE(big ? "big-endian" : "little-endian");
    testing::ScratchDir dir;
    const ColumnDesc d = scalar("D", DataType::Double, "IncrementalStMan");
    const ColumnDesc c = scalar("C", DataType::Complex, "IncrementalStMan");
    std::vector<ColumnValues> expected(2);
    for (std::uint64_t r = 0; r < kRows; ++r) {
      expected[0].push_back(RecordValue(double(r / 10)));
      expected[1].push_back(RecordValue(std::complex<float>(float(r / 5), 1)));
    }
    testing::TableFixture fx(big, kRows);
    fx.ism({{d, {expected[0].begin(), expected[0].end()}}, {c, {expected[1].begin(), expected[1].end()}}}, 512);
    fx.write(dir.path());

    auto wt = writer_over(dir.path());
    std::vector<double> dv;
    std::vector<std::complex<float>> cv;
    for (std::uint64_t r = 100; r < 300; ++r) {
      // D keeps runs (some equal to the stored neighbours); C changes every row.
      dv.push_back(double(r / 20 == 5 ? 9 : r / 20));
      cv.emplace_back(float(r), -float(r));
      expected[0][r] = RecordValue(dv.back());
      expected[1][r] = RecordValue(cv.back());
    }
    ASSERT_EQ(message_of(wt.putblock(0, 100, scalar_block(dv))), "ok");
    ASSERT_EQ(message_of(wt.putblock(1, 100, scalar_block(cv))), "ok");
    ASSERT_TRUE(wt.putcell(0, 150, RecordValue(-1.0)));
    expected[0][150] = RecordValue(-1.0);
    ASSERT_EQ(message_of(wt.flush()), "ok");
    EXPECT_EQ(wt.rewrite_count, 0u);
    expect_reads_back(dir.path(), expected);
  }
}

TEST(PendingFlush, PutblockRefusalsAndRowsPastTheEnd) {
  auto w = WritableTable::create("/tmp/x", table_of({scalar("A", DataType::Double),
                                                     array("M", DataType::Float, "StandardStMan",
                                                           std::vector<std::int64_t>{2})}));
  w.nrow = 4;
  EXPECT_EQ(message_of(w.putblock(0, 0, scalar_block<float>({1, 2}))), "column A: expected Double elements, got Float elements");
  EXPECT_EQ(message_of(w.putblock(1, 0, array_block<float>(1, {3}, {1, 2, 3}))),
            "column M: a cell of shape [3] does not match the fixed shape [2]");
  EXPECT_EQ(message_of(w.putblock(0, 4, scalar_block<double>({1}))), "row 4 is out of range (table has 4 rows)");
  EXPECT_EQ(message_of(w.putblock(0, 2, scalar_block<double>({1, 2, 3}))), "row 4 is out of range (table has 4 rows)");
  EXPECT_EQ(w.pending_cells(0).size(), 2u);  // the rows before the end are kept
  EXPECT_EQ(*w.pending_cells(0).get(3), RecordValue(2.0));
  EXPECT_TRUE(w.pending_cells(1).empty());
}

}  // namespace
}  // namespace tavorine::pending
