/*
 * Checks that wrapping joins texts and keeps identity, and that errno texts start in lower case
 * after an optional prefix.
 */
#include "lib/errs/errs.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace tessaryn::errs {
namespace {

TEST(ErrorTest, WrapJoinsTextsAndKeepsIdentity) {
  const Error fixed = Error::New("invalid job name");
  const Error other = Error::New("invalid job name");
  const Error wrapped = fixed.Wrap("job name cannot be empty");
  EXPECT_EQ(wrapped.Text(), "job name cannot be empty: invalid job name");
  EXPECT_TRUE(wrapped.Is(fixed));
  EXPECT_FALSE(wrapped.Is(other)) << "same text is not the same error";
  EXPECT_TRUE(wrapped.Wrap("outer").Is(fixed));
  // The link runs one way: an inner error does not know its wrappers.
  EXPECT_FALSE(fixed.Is(wrapped));
}

TEST(ErrorTest, ErrnoTextIsLowerCased) {
  EXPECT_EQ(FromErrno(ENOENT).Text(), "no such file or directory");
  EXPECT_EQ(FromErrno(EACCES, "open /x").Text(), "open /x: permission denied");
  EXPECT_EQ(EOFError().Text(), "EOF");
  // Fails if each call made a new error, despite the equal text.
  EXPECT_TRUE(EOFError().Is(EOFError()));
}

}  // namespace
}  // namespace tessaryn::errs
