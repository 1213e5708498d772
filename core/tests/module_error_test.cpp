#include "values/module_error.hpp"

#include <gtest/gtest.h>

#include <cerrno>

#include "quanta/error.hpp"
#include "storage/ism.hpp"
#include "storage/ssm.hpp"

namespace tavorine {
namespace {

// A wrapping error keeps what it wraps whole, through every level, and shows the
// innermost text unchanged; the shared constructors word their failures alike in
// every module that has them.
TEST(ModuleError, WrappingKeepsTheInnerErrorAndItsText) {
  const auto stream = aipsio::AipsIoError::bad_magic(24, 0x12345678);
  const auto ssm_error = ssm::SsmError::aipsio(stream);
  const auto ism_error = ism::IsmError::ssm(ssm_error);

  EXPECT_EQ(ssm_error.kind(), ssm::SsmError::Kind::AipsIo);
  EXPECT_EQ(ism_error.kind(), ism::IsmError::Kind::Ssm);
  EXPECT_EQ(ism_error.message(), stream.message());
  ASSERT_NE(ism_error.inner<ssm::SsmError>(), nullptr);
  ASSERT_NE(ism_error.inner<ssm::SsmError>()->inner<aipsio::AipsIoError>(), nullptr);
  EXPECT_EQ(*ism_error.inner<ssm::SsmError>()->inner<aipsio::AipsIoError>(), stream);
  EXPECT_EQ(ism_error.inner<aipsio::AipsIoError>(), nullptr);
  EXPECT_EQ(ssm::SsmError::corrupt("x").inner<aipsio::AipsIoError>(), nullptr);

  EXPECT_EQ(ism::IsmError::io(ENOENT).message(), ssm::SsmError::io(ENOENT).message());
  EXPECT_EQ(ism::IsmError::io(ENOENT).kind(), ism::IsmError::Kind::Io);
  EXPECT_EQ(ism::IsmError::unexpected_object("Blick", "Block").message(),
            R"(unexpected object type "Blick", expected "Block")");
  EXPECT_EQ(ism::IsmError::endian_mismatch(false, true).message(),
            "data file endian flag false does not match table flag true");
}

TEST(ModuleError, EqualityComparesKindAndText) {
  EXPECT_EQ(quanta::Error::cannot_add(), quanta::Error::cannot_add());
  EXPECT_NE(quanta::Error::cannot_add(), quanta::Error::cannot_subtract());
}

}  // namespace
}  // namespace tavorine
