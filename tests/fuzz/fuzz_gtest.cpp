// gtest failures that host stand-ins report outside a test (ADD_FAILURE in
// the fake firmware) end a fuzz run.
#include <gtest/gtest.h>

#include "fuzz_support.h"

namespace {
class AbortOnFailure : public testing::EmptyTestEventListener {
    void OnTestPartResult(const testing::TestPartResult& result) override
    {
        if (result.failed())
            fuzz::fail(result.file_name() ? result.file_name() : "?", result.line_number(), result.message());
    }
};
} // namespace

namespace fuzz {
void gtest_failures_abort()
{
    static bool installed = false;
    if (!installed) {
        testing::UnitTest::GetInstance()->listeners().Append(new AbortOnFailure);
        installed = true;
    }
}
} // namespace fuzz
