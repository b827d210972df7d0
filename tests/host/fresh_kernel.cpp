// Every test starts from the kernel as loaded, as it would in a process of
// its own: the modules keep their state in file-local variables, and a test
// that left a framebuffer mapped, coins in the casino or a key held down
// must not change what the next test sees.
#include <gtest/gtest.h>

#include "fake_arch.h"

namespace {

class FreshKernel : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo&) override {
        fake::reset();
        fake::reload_kernel();
    }
};

// Registered before gtest_main runs the tests.
const bool registered = [] {
    ::testing::UnitTest::GetInstance()->listeners().Append(new FreshKernel);
    return true;
}();

}  // namespace
