#include "common/os_error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <ios>
#include <new>
#include <stdexcept>
#include <system_error>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

namespace vx {
namespace {

TEST(OsErrorNumberOf, TheSystemsNumberOfEveryKindOfSystemError) {
  struct Case {
    const char* name;
    std::exception_ptr fault;
    std::optional<int> number;
  } const cases[] = {
      {"standard, generic", std::make_exception_ptr(std::system_error(EAGAIN, std::generic_category())), EAGAIN},
      {"standard, system", std::make_exception_ptr(std::system_error(ENOSPC, std::system_category())), ENOSPC},
      {"file system",
       std::make_exception_ptr(std::filesystem::filesystem_error("x", std::error_code(EACCES, std::system_category()))),
       EACCES},
      {"stream with a system code",
       std::make_exception_ptr(std::ios_base::failure("x", std::error_code(EIO, std::generic_category()))), EIO},
      {"stream's own code", std::make_exception_ptr(std::ios_base::failure("x")), std::nullopt},
      {"boost, system",
       std::make_exception_ptr(boost::system::system_error(EAGAIN, boost::system::system_category(), "epoll")),
       EAGAIN},
      {"boost, generic",
       std::make_exception_ptr(boost::system::system_error(EMFILE, boost::system::generic_category())), EMFILE},
      {"boost wrapping a standard code",
       std::make_exception_ptr(boost::system::system_error(std::error_code(ENOENT, std::generic_category()))),
       ENOENT},
      {"boost, a library's own code", std::make_exception_ptr(boost::system::system_error(boost::asio::error::eof)),
       std::nullopt},
      {"no system error", std::make_exception_ptr(std::runtime_error("x")), std::nullopt},
      {"memory", std::make_exception_ptr(std::bad_alloc()), std::nullopt},
      {"no fault", nullptr, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(os_error_number_of(c.fault), c.number) << c.name;
}

TEST(SystemErrorCodeOf, BoostCodesComeAsTheStandardCategoriesOwn) {
  const auto system = system_error_code_of(
      std::make_exception_ptr(boost::system::system_error(EAGAIN, boost::system::system_category())));
  EXPECT_EQ(system, std::error_code(EAGAIN, std::system_category()));
  const auto generic = system_error_code_of(
      std::make_exception_ptr(boost::system::system_error(EAGAIN, boost::system::generic_category())));
  EXPECT_EQ(generic, std::error_code(EAGAIN, std::generic_category()));
  const auto stream = system_error_code_of(std::make_exception_ptr(std::ios_base::failure("x")));
  EXPECT_EQ(stream, std::make_error_code(std::io_errc::stream));
  EXPECT_EQ(system_error_code_of(std::make_exception_ptr(std::runtime_error("x"))), std::nullopt);
}

}  // namespace
}  // namespace vx
