/*
 * Checks one conversion: 2^32 / 1000000 is 4294.97, cut to 4294.
 */
#include <gtest/gtest.h>
#include "vorlok.h"
TEST(smoke, builds) { EXPECT_EQ(usec_to_frac(1), 4294u); }
