/*
 * Checks the way from an I/O code to the text a failed run prints. A code waits in the shared
 * PendingIoError: NoteIoError sets it, and CheckIo, by raising an EInOutError, or TakeIoError, by
 * returning the code, sets it back to 0. Tests that note a code therefore also use it up, or the
 * next test would start with it. FormatFailureReport then turns an exception, or its separate
 * parts, into two lines ended by CR LF.
 */
#include <string>

#include <gtest/gtest.h>

#include "app/report.h"
#include "failure/failure.h"
#include "platform/platform.h"

namespace imgunpack {
namespace {

// Five codes have their own text; the rest, zero and negative ones included, show the bare number.
// The messages carry no full stop, since the report adds it.
TEST(IoErrorMessage, TableThenGenericText) {
  const struct {
    int code;
    const char* message;
  } cases[] = {
      {2, "File not found"},
      {3, "Invalid filename"},
      {4, "Too many open files"},
      {5, "File access denied"},
      {100, "Read beyond end of file"},
      {101, "I/O error 101"},
      {106, "I/O error 106"},
      {131, "I/O error 131"},
      {105, "I/O error 105"},
      {1005, "I/O error 1005"},
      {-7, "I/O error -7"},
      {0, "I/O error 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(IoErrorMessage(c.code), c.message);
  }
}

TEST(CheckIo, RaisesTheLastPendingCodeOnceAndClearsIt) {
  NoteIoError(28);
  NoteIoError(0);  // a success leaves the code alone
  // Replaces the 28 noted above, so CheckIo must raise 32.
  NoteIoError(32);
  try {
    CheckIo();
    FAIL() << "nothing raised";
  } catch (const EInOutError& e) {
    EXPECT_EQ(e.ErrorCode(), 32);
    EXPECT_EQ(e.Message(), "I/O error 32");
    EXPECT_STREQ(e.ClassName(), "EInOutError");
    EXPECT_NE(e.Location(), 0U);
  }
  EXPECT_EQ(PendingIoError, 0);
  EXPECT_NO_THROW(CheckIo());
}

TEST(TakeIoError, ReturnsAndClearsWithoutRaising) {
  // Holds only if no earlier test in the process left a code pending.
  EXPECT_EQ(TakeIoError(), 0);
  NoteIoError(100);
  EXPECT_EQ(TakeIoError(), 100);
  EXPECT_EQ(PendingIoError, 0);
}

// What the report prints for each failure a run can end with: its class's
// name as the report's first line shows it, and its message.
TEST(FailureClasses, EachIsReportedUnderItsOwnName) {
  NoteIoError(100);
  std::string raised;
  try {
    CheckIo();
  } catch (const Exception& e) {
    // Caught as the base class, so the name EInOutError has to come from the object itself.
    raised = FormatFailureReport(e, 0x2A);
  }
  const struct {
    std::string report;
    const char* className;
    const char* message;
  } cases[] = {
      {raised, "EInOutError", "Read beyond end of file."},
      {FormatFailureReport(EFCreateError("Cannot create file \"a\". Is a directory"), 0x2A),
       "EFCreateError", "Cannot create file \"a\". Is a directory."},
      {FormatFailureReport(EWriteError("Stream write error"), 0x2A), "EWriteError",
       "Stream write error."},
      {FormatFailureReport(EOutOfResources("Not enough memory resources"), 0x2A), "EOutOfResources",
       "Not enough memory resources."},
      {FormatFailureReport(OutOfMemoryFailure(), 0x2A), "EOutOfMemory", "Out of memory."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.className);
    EXPECT_EQ(c.report, std::string("Exception ") + c.className + " in module " +
                            platform::ExecutableName() + " at 0000002A.\r\n" + c.message + "\r\n");
  }
}

TEST(FormatFailureReport, FullStopRuleAndLocation) {
  const struct {
    const char* message;
    const char* secondLine;
  } cases[] = {
      {"Read beyond end of file", "Read beyond end of file.\r\n"},
      {"Ends already.", "Ends already.\r\n"},
      {"", "\r\n"},
      {"Two..", "Two..\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    // A full stop is added unless the message is empty or already ends in one, and the location is
    // padded to eight hex digits: 0x1A2B gives 00001A2B.
    EXPECT_EQ(
        FormatFailureReport("EInOutError", "imgunpack", 0x1A2Bu, c.message),
        std::string("Exception EInOutError in module imgunpack at 00001A2B.\r\n") + c.secondLine);
  }
  // The 28 characters end at the first digit of the location, enough to show that a value with the
  // top bit set is printed unsigned.
  EXPECT_EQ(FormatFailureReport("E", "m", 0xFFFFFFFFu, "x").substr(0, 28),
            "Exception E in module m at F");
}

TEST(FormatFailureReport, CutAt1024Characters) {
  const std::string header = "Exception EFCreateError in module imgunpack at 00000000.\r\n";
  const std::string exact(1024 - header.size() - 3, 'a');  // + "." + CR LF
  EXPECT_EQ(FormatFailureReport("EFCreateError", "imgunpack", 0, exact).size(), 1024U);
  // The header takes 58 characters and `exact` 963, so with the full stop and CR LF the first
  // report is exactly 1024. Four more make 1028, and the cut drops the last b and those three.
  const std::string text = FormatFailureReport("EFCreateError", "imgunpack", 0, exact + "bbbb");
  ASSERT_EQ(text.size(), 1024U);
  EXPECT_EQ(text.substr(header.size()), exact + "bbb");  // full stop and line end cut off
}

}  // namespace
}  // namespace imgunpack
