/*
 * Runs the tests after GoogleTest has taken its own flags and the driver environment is installed.
 */
#include <gtest/gtest.h>

#include "driver_env.h"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    kt::test::InstallDriverEnvironment();
    return RUN_ALL_TESTS();
}
