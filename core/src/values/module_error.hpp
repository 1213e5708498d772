// ModuleError: the shape of a module's error type whose message is finished when the
// error is made. An error is a kind (the module's own enum) and the text a caller sees;
// an error that wraps another module's error keeps that error whole and shows its
// message unchanged.
//
// A module's error type derives from ModuleError<ItsType, ItsKind, Inner...>, where
// Inner are the error types it may wrap, and inherits the constructors:
//
//   enum class SsmErrorKind { AipsIo, Io, File, UnexpectedObject, EndianMismatch, ... };
//   class SsmError : public ModuleError<SsmError, SsmErrorKind, aipsio::AipsIoError> {
//    public:
//     static SsmError no_such_bucket(uint32_t bucket);  // the module's own texts
//    private:
//     using ModuleError::ModuleError;
//     friend ModuleError;
//   };
//
// The readers of table files share some failures with the same wording; a module whose
// kind enum names them gets their constructors here: aipsio (AipsIo), io (Io), file
// (File), unexpected_object (UnexpectedObject) and endian_mismatch (EndianMismatch).
// Low level: includes only the standard library and text.hpp.
#pragma once

#include <concepts>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "text.hpp"

namespace tavorine {

namespace error_text {
// "unexpected object type \"found\", expected \"expected\"".
std::string unexpected_object(std::string_view found, std::string_view expected);
// "data file endian flag true does not match table flag false".
std::string endian_mismatch(bool file_flag, bool table_flag);
}  // namespace error_text

template <class Derived, class KindT, class... Inner>
class ModuleError {
 public:
  using Kind = KindT;

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  // The wrapped error when it is an E; null otherwise.
  template <class E>
  const E* inner() const {
    return std::get_if<E>(&inner_);
  }
  bool operator==(const ModuleError&) const = default;

  // Constructors of the failures every table-file reader shares.
  template <class AipsIoError>
  static Derived aipsio(AipsIoError inner)
    requires requires { Kind::AipsIo; }
  {
    return Derived(Kind::AipsIo, std::move(inner));
  }
  static Derived io(int errnum)
    requires requires { Kind::Io; }
  {
    return Derived(Kind::Io, text::os_error(errnum));
  }
  template <class FileIoError>
  static Derived file(FileIoError inner)
    requires requires { Kind::File; }
  {
    return Derived(Kind::File, std::move(inner));
  }
  static Derived unexpected_object(std::string_view found, std::string_view expected)
    requires requires { Kind::UnexpectedObject; }
  {
    return Derived(Kind::UnexpectedObject, error_text::unexpected_object(found, expected));
  }
  static Derived endian_mismatch(bool file_flag, bool table_flag)
    requires requires { Kind::EndianMismatch; }
  {
    return Derived(Kind::EndianMismatch, error_text::endian_mismatch(file_flag, table_flag));
  }

 protected:
  ModuleError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}
  // An error of `kind` wrapping `inner`, whose message it shows.
  template <class E>
    requires(std::same_as<E, Inner> || ...)
  ModuleError(Kind kind, E inner) : kind_(kind), message_(inner.message()), inner_(std::move(inner)) {}

 private:
  Kind kind_;
  std::string message_;
  std::variant<std::monostate, Inner...> inner_;
};

}  // namespace tavorine
