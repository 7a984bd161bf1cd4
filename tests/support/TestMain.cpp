/*
 * Calls enterPrivateShmOrExit before Google Test initialises and runs every registered test.
 */
#include "PrivateShm.h"

#include <gtest/gtest.h>

int main (int argc, char** argv)
{
    zqk::test::enterPrivateShmOrExit();
    ::testing::InitGoogleTest (&argc, argv);
    return RUN_ALL_TESTS();
}
