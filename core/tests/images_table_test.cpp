// Image tables: the layout the writer makes, reading it back through Image, storing a
// raster, and the refusals that leave what stands at the path untouched.
#include <gtest/gtest.h>

#include <filesystem>
#include <cstring>
#include <fstream>
#include <limits>

#include "images/images.hpp"
#include "scratch_dir.hpp"
#include "table/create.hpp"
#include "table/internal/build.hpp"
#include "table/paths.hpp"

namespace tavorine::images {
namespace {

namespace fs = std::filesystem;
using image::Image;
using image::ImageError;
using testing::ScratchDir;
using write::ImageMeta;

// Binary mode keeps the bytes as they stand on disk, which the exact comparisons below rely on. A
// file that cannot be opened gives an empty string, so a missing file shows up as a failed
// comparison, not as an exception.
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Names come back in the record's own order, so comparing with a list checks the order of the
// fields as well as their presence.
std::vector<std::string> field_names(const TableRecord& r) {
  std::vector<std::string> out;
  for (const auto& f : r.desc.fields) out.push_back(f.name);
  return out;
}

// Creates the image, then opens it again from disk, so the returned Image shows what was written,
// not what was asked for. The checks are EXPECT because gtest's ASSERT macros need a function
// returning void. Callers that want only the files drop the result.
Image make(const std::string& path, std::vector<std::uint64_t> shape, ImageMeta meta = {}) {
  const auto coords = coordsys::CoordinateSystem::default_for(shape);
  auto made = write::create_image_table(path, shape, coords, meta);
  EXPECT_TRUE(made) << made.error().message();
  auto opened = Image::open(path);
  EXPECT_TRUE(opened) << opened.error().message();
  return std::move(*opened);
}

// Shape and values are in NumPy order, last axis fastest. The caller must pass as many values as
// the product of the shape.
ArrayValue doubles(std::vector<std::uint32_t> shape, std::vector<double> v) { return ArrayValue{shape, std::move(v)}; }

TEST(ImageTable, LayoutOfACreatedImage) {
  ScratchDir dir;
  const std::string path = dir / "a.im";
  ImageMeta meta;
  meta.unit = "Jy/beam";
  const Image image = make(path, {2, 3, 4}, meta);

  EXPECT_EQ(slurp(path + "/table.info"), "Type = Image\nSubType = \n\n");
  // The count is 13 bytes for the Type line, 11 for the SubType line with its trailing blank, and
  // 1 for the empty line that ends the file.
  EXPECT_EQ(slurp(path + "/table.info").size(), 25u);
  const table::Table t = *table::Table::open(path, true);
  EXPECT_EQ(t.nrow(), 1u);
  ASSERT_EQ(t.desc().columns.size(), 1u);
  const auto& map = t.desc().columns[0];
  EXPECT_EQ(map.name, "map");
  EXPECT_EQ(map.data_type, types::DataType::Float);
  EXPECT_EQ(map.data_manager_type, "TiledCellStMan");
  EXPECT_EQ(map.data_manager_group, "map");
  EXPECT_EQ(map.option, 4);  // fixed shape
  // make was given {2, 3, 4}; the column description holds the axes reversed, while Image turns
  // them back in the checks further down.
  EXPECT_EQ(map.shape, (std::vector<std::int64_t>{4, 3, 2}));  // stored order
  EXPECT_EQ(field_names(t.desc().keywords),
            (std::vector<std::string>{"coords", "imageinfo", "units", "miscinfo", "logtable"}));
  // The reference is relative to the image and names the table opened below as path + "/logtable",
  // so no absolute path is stored.
  EXPECT_EQ(*t.desc().keywords.get("logtable"), RecordValue(types::TablePath{"././logtable"}));
  // The keyword holds the bare unit. The quotes seen later in image.unit() are added on reading.
  EXPECT_EQ(*t.desc().keywords.get("units"), RecordValue(std::string("Jy/beam")));

  const table::Table log = *table::Table::open(path + "/logtable", true);
  EXPECT_EQ(log.nrow(), 0u);
  EXPECT_EQ(log.colnames(), (std::vector<std::string>{"TIME", "PRIORITY", "MESSAGE", "LOCATION", "OBJECT_ID"}));
  EXPECT_EQ(log.desc().columns[1].max_length, 9);
  EXPECT_EQ(log.desc().columns[0].data_manager_type, "StandardStMan");
  EXPECT_EQ(log.desc().columns[0].comment, "MJD in seconds");

  // Read back: the shape, Float zeros, the unit, the default imageinfo.
  EXPECT_EQ(image.shape(), (std::vector<std::uint64_t>{2, 3, 4}));
  const ArrayValue raster = *image.getdata();
  EXPECT_EQ(raster.shape, (std::vector<std::uint32_t>{2, 3, 4}));
  // std::get throws if the raster holds another element type, so this line checks the type along
  // with the 2 * 3 * 4 = 24 zeros.
  EXPECT_EQ(std::get<std::vector<float>>(raster.data.storage()), std::vector<float>(24, 0.0f));
  EXPECT_EQ(image.unit(), "'Jy/beam'");
  EXPECT_EQ(image.imageinfo(), ImageMeta::default_info());
  EXPECT_TRUE(image.miscinfo().empty());
  EXPECT_EQ(image.coords().naxes, 3u);
}

// Follows one raster through three ways of reading: getdata, read_into with floats and read_into
// with doubles. All three must agree element by element, in the order the values were given.
TEST(ImageTable, PutDataConvertsAndReadsBackInNumPyOrder) {
  ScratchDir dir;
  const std::string path = dir / "b.im";
  make(path, {3, 4});
  std::vector<double> values(12);
  // Multiples of 0.1 mostly have no exact float, so the narrowing on the way to disk becomes
  // visible in the comparisons.
  for (int i = 0; i < 12; ++i) values[i] = 0.1 * i;
  ASSERT_TRUE(write::put_data(path, doubles({3, 4}, values)));
  const Image image = *Image::open(path);
  // Kept in a named variable because stored, below, is a reference into it.
  const ArrayValue raster = *image.getdata();
  EXPECT_EQ(raster.shape, (std::vector<std::uint32_t>{3, 4}));
  const auto& stored = std::get<std::vector<float>>(raster.data.storage());
  std::vector<float> direct(12);
  ASSERT_TRUE(image.read_into(std::span(direct)));
  std::vector<double> wide(12);
  ASSERT_TRUE(image.read_into(std::span(wide)));
  for (int i = 0; i < 12; ++i) {
    EXPECT_EQ(stored[i], static_cast<float>(values[i]));
    EXPECT_EQ(direct[i], stored[i]);
    // Reading into doubles widens the stored float and does not bring back the original value:
    // element 1 is 0.10000000149..., not 0.1.
    EXPECT_EQ(wide[i], static_cast<double>(stored[i]));
  }
  // Integers are converted element by element.
  ASSERT_TRUE(write::put_data(path, ArrayValue{{3, 4}, std::vector<std::int32_t>(12, -7)}));
  // The image is opened anew so that the values come from disk and not from the object opened
  // before this write. The temporaries live until the end of the full expression, which keeps the
  // reference from std::get valid during the comparison.
  EXPECT_EQ(std::get<std::vector<float>>(Image::open(path)->getdata()->data.storage()), std::vector<float>(12, -7.0f));
  // A room of the wrong size is refused, not overrun.
  std::vector<float> small(5);
  EXPECT_FALSE(image.read_into(std::span(small)));
}

TEST(ImageTable, PutDataRefusals) {
  ScratchDir dir;
  const std::string path = dir / "c.im";
  make(path, {3, 4});
  struct Case {
    ArrayValue array;
    std::string message;
  };
  // The {4, 3} case has the right number of elements, 12, and must still be refused: the axes are
  // compared, not just the total.
  const std::vector<Case> cases = {
      {doubles({2, 2}, std::vector<double>(4)), "putdata: array shape [2, 2] does not match the image [3, 4]"},
      {doubles({4, 3}, std::vector<double>(12)), "putdata: array shape [4, 3] does not match the image [3, 4]"},
      // The shape is checked before the element type.
      {ArrayValue{{2}, std::vector<std::complex<float>>(2)}, "putdata: array shape [2] does not match the image [3, 4]"},
      {ArrayValue{{3, 4}, std::vector<std::complex<float>>(12)},
       "putdata: invalid data type Array<Complex> for an image that stores Float"},
      {ArrayValue{{3, 4}, std::vector<std::string>(12)},
       "putdata: invalid data type Array<String> for an image that stores Float"},
      {ArrayValue{{3, 4}, std::vector<types::BoolElem>(12)},
       "putdata: invalid data type Array<Bool> for an image that stores Float"},
  };
  // The arrays in the cases hold zeros or empty values, and so does a fresh image. Filling it with
  // 5.0 first makes a write that slipped through visible in the last check.
  ASSERT_TRUE(write::put_data(path, doubles({3, 4}, std::vector<double>(12, 5.0))));
  for (const auto& c : cases) {
    auto put = write::put_data(path, c.array);
    ASSERT_FALSE(put);
    EXPECT_EQ(put.error().message(), c.message);
  }
  // Nothing was changed by the refusals.
  EXPECT_EQ(std::get<std::vector<float>>(Image::open(path)->getdata()->data.storage()), std::vector<float>(12, 5.0f));
}

// The map as other software keeps it: manager 0 a TiledCellStMan whose one hypercube is
// the image (first axis fastest, no row axis), tiled by a default that stays within the
// image, its elements little-endian float32 in "table.f0_TSM0".
TEST(ImageTable, MapIsOneTiledCellHypercube) {
  ScratchDir dir;
  const std::string path = dir / "c.im";
  make(path, {5, 7});
  std::vector<double> pixels(35);
  // Every pixel is different, nonzero and exact as a float, so a swapped axis or a shifted element
  // cannot go unnoticed.
  for (std::size_t i = 0; i < pixels.size(); ++i) pixels[i] = static_cast<double>(i) + 0.5;
  ASSERT_TRUE(write::put_data(path, doubles({5, 7}, pixels)));

  // Header integers are four bytes, most significant first: 7 becomes 00 00 00 07. The braces
  // build the string from a list of characters, which keeps its zero bytes.
  auto be = [](std::uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
  };
  // A string is its length followed by its characters, with no terminator: "map" takes 4 + 3 = 7
  // bytes.
  auto text = [&](std::string_view s) { return be(static_cast<std::uint32_t>(s.size())) + std::string(s); };
  // An AipsIO object: u32 length from the length field to its end, name, version, contents.
  auto object = [&](std::string_view name, std::uint32_t version, const std::string& body) {
    // The four terms are the length field itself, the name's length, the version and the contents.
    // A nested object is passed in whole within body, so the outer length covers the inner length
    // field too.
    return be(static_cast<std::uint32_t>(4 + 4 + name.size() + 4 + body.size())) + text(name) + be(version) + body;
  };
  // For {7, 5} the body is 12 bytes, the count and two axes, and the object's length field reads 4
  // + 4 + 9 + 4 + 12 = 33.
  auto iposition = [&](std::vector<std::uint32_t> v) {
    std::string body = be(static_cast<std::uint32_t>(v.size()));
    for (auto e : v) body += be(e);
    return object("IPosition", 1, body);
  };
  const std::string empty_values = object("Record", 1, object("RecordDesc", 2, be(0)) + be(1));
  // The two equal positions are the cube's shape and its tile shape: an image this small is a
  // single tile. One-byte fields are written as std::string(1, '\0') because a "\0" literal would
  // convert to an empty string.
  const std::string cube = be(1) + empty_values + std::string(1, '\0') + be(2) + iposition({7, 5}) + iposition({7, 5}) +
                           be(0) /* file 0 */ + be(0) /* offset */;
  // The 140 is the size in bytes of the tile file checked below, 5 * 7 pixels of 4 bytes. Changing
  // the image's shape means changing it here, in both positions and in that check.
  const std::string tiledstman =
      object("TiledStMan", 2,
             std::string(1, '\0') + be(0) /* seq */ + be(1) /* rows */ + be(1) + be(7) /* Float */ + text("map") +
                 be(0) + be(2) /* dimensions */ + be(1) + std::string(1, '\1') + be(1) + be(0) + be(140) +
                 be(1) /* cubes */ + cube);
  // The leading word stands once, before the outermost object, and lies outside its length, which
  // starts counting at the object's own length field.
  const std::string header = be(0xBEBEBEBE) + object("TiledCellStMan", 1, iposition({7, 5}) + tiledstman);
  EXPECT_EQ(slurp(path + "/table.f0"), header);

  const std::string tiles = slurp(path + "/table.f0_TSM0");
  ASSERT_EQ(tiles.size(), 140u);
  // Pixel i sits at byte 4 * i with no reordering, because the last NumPy axis is the first stored
  // one and the single tile covers the whole image. With several tiles this simple mapping would
  // not hold.
  for (std::size_t i = 0; i < pixels.size(); ++i) {
    float f;
    // memcpy avoids reading a float through a pointer that may be misaligned. It takes the bytes
    // in host order, so the comparison presumes a little-endian machine.
    std::memcpy(&f, tiles.data() + 4 * i, 4);
    EXPECT_EQ(f, static_cast<float>(pixels[i])) << i;
  }

  // Tiles keep near 32768 elements and never exceed the image along an axis.
  struct Case {
    std::vector<std::int64_t> shape, tile;  // first axis fastest
  };
  // In these cases each tile side divides its axis evenly and the product stays at or below 32768:
  // 64 * 128 * 4 is exactly 32768, 25000 is 100000 / 4, 31250 is 1000000 / 32, and 8192 * 3 is
  // 24576. Axes of length 1 stay 1.
  for (const Case& c : std::vector<Case>{{{7, 5}, {7, 5}},
                                         {{256, 256, 4}, {64, 128, 4}},
                                         {{100000}, {25000}},
                                         {{1, 1, 1, 1000000}, {1, 1, 1, 31250}},
                                         {{32768, 3}, {8192, 3}}}) {
    EXPECT_EQ(table::default_cell_tile(c.shape), c.tile) << types::debug_text(c.shape);
  }

  // An axis of length 0 is refused before anything is written.
  const std::vector<std::uint64_t> flat = {0, 3};
  const auto coords = coordsys::CoordinateSystem::default_for(flat);
  auto empty = write::create_image_table(dir / "e.im", flat, coords, {});
  ASSERT_FALSE(empty);
  EXPECT_NE(empty.error().message().find("has an axis of length 0"), std::string::npos) << empty.error().message();
  EXPECT_FALSE(fs::exists(dir / "e.im"));
}

TEST(ImageTable, PutDataFallsBackToTheDescribedShape) {
  ScratchDir dir;
  const std::string path = dir / "d.im";
  make(path, {3, 4});
  // The tile file cut short: the raster cell cannot be read any more.
  for (const auto& entry : fs::directory_iterator(path)) {
    // Eight bytes leave two of the twelve floats. The iterator does not descend into
    // subdirectories, so the log table is not touched.
    if (entry.path().filename().string().find("_TSM") != std::string::npos) fs::resize_file(entry.path(), 8);
  }
  // Opening fails outright, so put_data cannot learn the shape from a readable raster and has to
  // use the one in the column description.
  ASSERT_FALSE(Image::open(path));
  // {2, 6} also has 12 elements, which shows that the damaged image still enforces its exact
  // shape.
  auto wrong = write::put_data(path, doubles({2, 6}, std::vector<double>(12)));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().message(), "putdata: array shape [2, 6] does not match the image [3, 4]");
  // A write of the right shape makes the image readable again, as the reopening below confirms.
  ASSERT_TRUE(write::put_data(path, doubles({3, 4}, std::vector<double>(12, 2.0))));
  EXPECT_EQ(std::get<std::vector<float>>(Image::open(path)->getdata()->data.storage()), std::vector<float>(12, 2.0f));
}

TEST(ImageTable, CreateReplacesOnlyAnImageTable) {
  ScratchDir dir;
  const auto coords = coordsys::CoordinateSystem::default_for(std::vector<std::uint64_t>{4});
  const std::vector<std::uint64_t> shape{4};

  // An image table is replaced completely.
  const std::string old_image = dir / "old.im";
  make(old_image, {2, 2});
  { std::ofstream(old_image + "/extra") << "x"; }
  // The old image has four pixels like the new one but another shape, and it holds a stray file.
  // An overwrite in place could leave that file behind; replacing the directory cannot.
  ASSERT_TRUE(write::create_image_table(old_image, shape, coords, {}));
  EXPECT_FALSE(fs::exists(old_image + "/extra"));
  EXPECT_EQ(Image::open(old_image)->shape(), shape);

  // A regular file, a plain directory and a plain table stay as they are.
  const std::string file = dir / "file.fits";
  { std::ofstream(file) << "keep"; }
  const std::string plain_dir = dir / "plain";
  fs::create_directory(plain_dir);
  { std::ofstream(plain_dir + "/mine.txt") << "keep"; }
  const std::string plain_table = dir / "plain.tab";
  make(plain_table, {2});
  // Without table.info the directory is still a valid table, as table_exists confirms at the end,
  // but no longer counts as an image table and so must not be replaced.
  fs::remove(plain_table + "/table.info");
  struct Case {
    std::string path;
    std::string message;
  };
  for (const Case& c : {Case{file, "cannot replace existing image: Not a directory"},
                        Case{plain_dir, "cannot replace existing image: it holds a directory that is no table, not an image table"},
                        Case{plain_table, "cannot replace existing image: it holds a table without table.info, not an image table"}}) {
    auto made = write::create_image_table(c.path, shape, coords, {});
    ASSERT_FALSE(made) << c.path;
    EXPECT_EQ(made.error().message(), c.path + ": " + c.message);
  }
  EXPECT_EQ(slurp(file), "keep");
  EXPECT_EQ(slurp(plain_dir + "/mine.txt"), "keep");
  EXPECT_TRUE(table::table_exists(plain_table));
}

TEST(ImageTable, SaveRefusesTheSourceAndItsRelatives) {
  ScratchDir dir;
  const std::string source_path = dir / "src.im";
  make(source_path, {2, 3});
  ASSERT_TRUE(write::put_data(source_path, doubles({2, 3}, {1, 2, 3, 4, 5, 6})));
  // The inner image lies in the source's own directory, so deleting the source would delete it as
  // well.
  const std::string inner = source_path + "/inner.im";
  make(inner, {2});
  const Image source = *Image::open(source_path);
  const Image inner_image = *Image::open(inner);

  // The source itself (also through a symbolic link), an image inside it, and, from the
  // inner image, the image that holds it.
  fs::create_symlink(source_path, dir / "link.im");
  // Creating an image removes the whole directory that stood at the target. In each of these pairs
  // that would destroy the pixels being saved, or an image around or inside them, so the refusal
  // has to come before any removal.
  for (const auto& [image, target] : {std::pair{&source, source_path}, std::pair{&source, dir / "link.im"},
                                      std::pair{&source, inner}, std::pair{&inner_image, source_path}}) {
    auto saved = write::save_image(*image, target);
    ASSERT_FALSE(saved) << target;
    EXPECT_NE(saved.error().message().find("cannot replace existing image: it is, holds or lies inside"),
              std::string::npos);
  }
  EXPECT_EQ(std::get<std::vector<float>>(Image::open(source_path)->getdata()->data.storage()),
            (std::vector<float>{1, 2, 3, 4, 5, 6}));
  EXPECT_TRUE(Image::open(inner));

  // A copy elsewhere carries raster, coordinates and metadata.
  const std::string copy = dir / "copy.im";
  ASSERT_TRUE(write::save_image(source, copy));
  const Image saved = *Image::open(copy);
  EXPECT_EQ(*saved.getdata(), *source.getdata());
  EXPECT_EQ(saved.coords().to_record(), source.coords().to_record());
  EXPECT_EQ(saved.unit(), source.unit());
  EXPECT_EQ(saved.imageinfo(), source.imageinfo());
}

TEST(ImageSource, OpenDecidesByWhatIsOnDisk) {
  ScratchDir dir;
  const std::string plain = dir / "plain";
  make(plain, {2});
  fs::remove(plain + "/table.info");
  const std::string info_dir = dir / "infodir";
  // Creates infodir and, inside it, a directory named table.info: the name alone does not make an
  // image table, it has to be a file.
  fs::create_directories(info_dir + "/table.info");
  const std::string text = dir / "notes.txt";
  { std::ofstream(text) << "hello"; }
  for (const std::string& p : {plain, info_dir, dir / "missing"}) {
    auto opened = Image::open(p);
    ASSERT_FALSE(opened);
    EXPECT_TRUE(opened.error().is<ImageError::NoSuchImage>());
    EXPECT_EQ(opened.error().message(), p + ": no such image (not an image table directory or a FITS file)");
  }
  // An existing regular file is handed to the FITS reader, so its failure is a FitsError and not
  // NoSuchImage.
  auto fits = Image::open(text);
  ASSERT_FALSE(fits);
  ASSERT_TRUE(fits.error().is<fits::FitsError>());
  EXPECT_NE(fits.error().message().find("no SIMPLE card"), std::string::npos);
}

TEST(ImageSource, UnitsAndInfoRecords) {
  ScratchDir dir;
  const std::string path = dir / "u.im";
  make(path, {2});
  struct Case {
    std::optional<RecordValue> units;
    std::string unit;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "''"},
      {RecordValue(std::int32_t{3}), "''"},
      {RecordValue(std::string("'Jy'")), "'Jy'"},
      {RecordValue(std::string("Jy/beam")), "'Jy/beam'"},
  };
  // Each pass edits the same table on disk, so both keywords are removed first to keep the
  // previous case from leaking in. From the second pass on imageinfo is already gone, so remove is
  // also called for an absent name. The flush must come before Image::open, which reads from disk.
  for (const auto& c : cases) {
    auto t = *table::Table::open(path, false);
    auto w = table::WritableTable::over(t);
    w.desc.keywords.remove("units");
    w.desc.keywords.remove("imageinfo");
    if (c.units) w.putkeyword("units", *c.units);
    ASSERT_TRUE(w.flush());
    const Image image = *Image::open(path);
    // A missing or non-string keyword reads as an empty quoted unit, and a unit already in quotes
    // is not quoted twice.
    EXPECT_EQ(image.unit(), c.unit);
    // A table without the keyword gives an empty record, unlike the in-memory image below, whose
    // empty imageinfo reads as the default.
    EXPECT_TRUE(image.imageinfo().empty());
  }
  // The raster column is the first array column, whatever its name.
  const auto table_image = *image::TableImage::open(path);
  EXPECT_EQ(table_image.raster_column, 0u);
  EXPECT_FALSE(table_image.keyword_value("Units").has_value());
  // This value was left on disk by the last pass of the loop; reordering the cases would change
  // it. The lookup just above shows that names are case-sensitive.
  EXPECT_EQ(table_image.keyword_value("units"), RecordValue(std::string("Jy/beam")));
  EXPECT_TRUE(table_image.keyword_value("coords").has_value());

  // In memory: an empty imageinfo reads as the default one; from_image strips quotes.
  Image memory(image::MemoryImage{ArrayValue{{2}, std::vector<float>{1, 2}}, {2},
                                  coordsys::CoordinateSystem::default_for(std::vector<std::uint64_t>{2}),
                                  ImageMeta{{}, "'Jy'", {}}});
  EXPECT_EQ(memory.imageinfo(), ImageMeta::default_info());
  EXPECT_EQ(memory.unit(), "'Jy'");
  EXPECT_EQ(ImageMeta::from_image(memory).unit, "Jy");
}

TEST(ImageTable, CoerceFloat) {
  // 16777217 is 2^24 + 1, the first positive integer a float cannot hold, and rounds to 16777216.
  // Integers may lose precision this way without being refused.
  const ArrayValue ints{{2}, std::vector<std::int64_t>{16777217, -3}};
  EXPECT_EQ(write::coerce_float(ints), (ArrayValue{{2}, std::vector<float>{16777216.0f, -3.0f}}));
  // Types that are not converted come back unchanged and without an error; put_data is what
  // refuses them, with a message naming the type.
  for (const ArrayValue& same : {ArrayValue{{1}, std::vector<types::BoolElem>{true}},
                                 ArrayValue{{1}, std::vector<std::string>{"x"}}}) {
    EXPECT_EQ(write::coerce_float(same), same);
  }
  // A finite Double that would round to an infinity is refused, named by its position in
  // NumPy order (flat index 23 of [2, 3, 4] is [1, 2, 3]); NaN, infinities and the
  // largest float pass.
  std::vector<double> doubles(24, std::numeric_limits<double>::quiet_NaN());
  doubles[0] = std::numeric_limits<double>::infinity();
  doubles[1] = 0x1.fffffep127;
  // The offending value is the last element, so the check has to get past the NaNs, the infinity
  // and the largest float first. Its position follows from 1 * 12 + 2 * 4 + 3 = 23.
  doubles[23] = -1e300;
  const auto refused = write::coerce_float(ArrayValue{{2, 3, 4}, doubles});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "putdata: -1e+300 does not fit an image that stores Float (pixel [1, 2, 3])");
  doubles[23] = 0.5;
  const auto kept = write::coerce_float(ArrayValue{{2, 3, 4}, doubles});
  ASSERT_TRUE(kept);
  // Only the size is compared, because NaN is unequal to itself and an equality check on the
  // arrays would fail.
  EXPECT_EQ(kept->data.size(), 24u);
}

}  // namespace
}  // namespace tavorine::images
