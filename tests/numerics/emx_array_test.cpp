/*
 * Checks the life cycle of the emxArray records: creation, wrapping of caller data, growth and
 * destruction, and then the non-finite constants. The tests follow the fields that must agree with
 * each other: shape, allocated count, values pointer and the ownsValues flag, which tells whether
 * the storage belongs to the record or to the caller. Growth is driven through reserveElements and
 * resizeFirstDimension, both of which report refusal by returning false. The constants are mutable
 * globals, so the last test overwrites two of them and has the toolkit's initialisation restore
 * them.
 */
#include "tavric/numerics/emx_array.h"

#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <vector>

#include "tavric/numerics/emx_array_internal.h"
#include "tavric/numerics/matlab_coded_toolkit.h"
#include "tavric/numerics/rt_nonfinite.h"

namespace {

using tavric::numerics::reserveElements;
using tavric::numerics::resizeFirstDimension;

// Read during static initialisation, before any test can call
// rt_InitInfAndNaN: the constants must already hold their values.
const bool kConstantsReadyAtLoad = std::isnan(rtNaN) && std::signbit(rtNaN) && std::isnan(rtNaNF) &&
                                   std::signbit(rtNaNF) && rtInf > 0 && std::isinf(rtInf) && rtInfF > 0 &&
                                   std::isinf(rtInfF) && rtMinusInf < 0 && std::isinf(rtMinusInf) &&
                                   rtMinusInfF < 0 && std::isinf(rtMinusInfF);

TEST(EmxArray, CreateZeroFillsOwnedStorageOfTheRequestedShape) {
  emxArray_real_T *a = emxCreate_real_T(3, 4);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->dimCount, 2);
  EXPECT_EQ(a->shape[0], 3);
  EXPECT_EQ(a->shape[1], 4);
  EXPECT_EQ(a->allocated, 12);
  EXPECT_TRUE(a->ownsValues);
  for (int k = 0; k < 12; ++k) EXPECT_EQ(a->values[k], 0.0);
  emxDestroyArray_real_T(a);

  const int size[3] = {2, 3, 5};
  emxArray_int32_T *b = emxCreateND_int32_T(3, size);
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->dimCount, 3);
  EXPECT_EQ(b->shape[2], 5);
  // The count is the product of all dimensions, 2 * 3 * 5 = 30, so index 29 below is the last
  // element.
  EXPECT_EQ(b->allocated, 30);
  EXPECT_EQ(b->values[29], 0);
  emxDestroyArray_int32_T(b);
}

TEST(EmxArray, NoDimensionsMeansOneZeroElement) {
  emxArray_real_T *a = emxCreateND_real_T(0, nullptr);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->dimCount, 0);
  // The product over no dimensions is 1, hence one element and not none.
  EXPECT_EQ(a->allocated, 1);
  ASSERT_NE(a->values, nullptr);
  EXPECT_EQ(a->values[0], 0.0);
  emxDestroyArray_real_T(a);
}

// A negative length or a count beyond int32 must not turn into a huge
// allocation or a record that claims storage it does not have.
TEST(EmxArray, ImpossibleShapesGiveEmptyArrays) {
  struct Case {
    // Each pair defeats a simpler check. INT_MIN * INT_MIN is positive in 64 bits, so the sign of
    // the product does not reveal negative lengths, and 65536 * 65536 is 2^32, whose low 32 bits
    // are all zero.
    int rows, cols;
  } cases[] = {{-1, 5}, {5, -3}, {INT_MIN, INT_MIN}, {INT_MAX, 2}, {65536, 65536}};
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.rows << " x " << c.cols);
    emxArray_real32_T *a = emxCreate_real32_T(c.rows, c.cols);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(a->allocated, 0);
    // At least one length must be zero, so that the shape's product agrees with the allocated
    // count of 0.
    EXPECT_EQ(a->shape[0] == 0 || a->shape[1] == 0, true);
    emxDestroyArray_real32_T(a);
    float storage[1] = {1.0f};
    emxArray_real32_T *w = emxCreateWrapper_real32_T(storage, c.rows, c.cols);
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->allocated, 0);
    emxDestroyArray_real32_T(w);
  }
  const int size[2] = {3, -7};
  emxArray_int32_T *nd = emxCreateND_int32_T(2, size);
  EXPECT_EQ(nd->shape[1], 0);
  EXPECT_EQ(nd->allocated, 0);
  emxDestroyArray_int32_T(nd);
}

TEST(EmxArray, WrapperUsesAndLeavesTheCallersData) {
  double data[6] = {1, 2, 3, 4, 5, 6};
  emxArray_real_T *w = emxCreateWrapper_real_T(data, 2, 3);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(w->values, data);
  EXPECT_FALSE(w->ownsValues);
  EXPECT_EQ(w->allocated, 6);
  const int size[1] = {6};
  emxArray_real_T *w1 = emxCreateWrapperND_real_T(data, 1, size);
  EXPECT_EQ(w1->dimCount, 1);
  EXPECT_EQ(w1->values, data);
  emxDestroyArray_real_T(w);
  emxDestroyArray_real_T(w1);
  // Destroying two wrappers over the same buffer releases only the records; freeing the values
  // would be invalid here, as data lives on the stack.
  EXPECT_EQ(data[5], 6.0);  // still ours, unchanged
  emxDestroyArray_real_T(nullptr);
}

TEST(EmxArray, GrowthDoublesFromSixteen) {
  struct Case {
    // Capacity starts at 16 or at the present size if that is larger, and doubles until the count
    // fits: 0 to 40 goes 16, 32, 64, while 20 to 21 gives 40. A count that already fits changes
    // nothing.
    int allocated, count, expected;
  } cases[] = {{0, 5, 16}, {0, 40, 64}, {20, 21, 40}, {16, 16, 16}, {0, 0, 0}};
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.allocated << " -> " << c.count);
    emxArray_real_T *a = emxCreate_real_T(c.allocated, 1);
    for (int k = 0; k < c.allocated; ++k) a->values[k] = k + 1;
    a->shape[0] = c.count;
    // The old count is passed in, as the shape already holds the new one; it says how many values
    // must survive the move.
    ASSERT_TRUE(reserveElements(a, c.allocated, c.count));
    EXPECT_EQ(a->allocated, c.expected);
    for (int k = 0; k < std::min(c.allocated, c.count); ++k) EXPECT_EQ(a->values[k], k + 1);
    // Slots past the old count must read as zero up to the full capacity, not just up to the
    // requested count: for 20 to 21 that is indexes 20 to 39.
    for (int k = c.allocated; k < c.expected; ++k) EXPECT_EQ(a->values[k], 0.0);
    emxDestroyArray_real_T(a);
  }
}

TEST(EmxArray, GrowingWrapperCopiesIntoOwnedStorage) {
  float data[3] = {7, 8, 9};
  emxArray_real32_T *w = emxCreateWrapper_real32_T(data, 3, 1);
  ASSERT_TRUE(resizeFirstDimension(w, 20));
  EXPECT_NE(w->values, data);
  EXPECT_TRUE(w->ownsValues);
  // Three slots are fewer than the starting 16, and 16 is too few for 20, so one doubling gives
  // 32.
  EXPECT_EQ(w->allocated, 32);
  EXPECT_EQ(w->shape[0], 20);
  EXPECT_EQ(w->values[2], 9.0f);
  // A write after the move must not reach the caller's array, which shows that the values were
  // copied.
  w->values[0] = -1;
  EXPECT_EQ(data[0], 7.0f);
  emxDestroyArray_real32_T(w);

  // Fitting in place keeps the caller's storage.
  double d[8] = {};
  emxArray_real_T *v = emxCreateWrapper_real_T(d, 8, 1);
  ASSERT_TRUE(resizeFirstDimension(v, 5));
  EXPECT_EQ(v->values, d);
  EXPECT_FALSE(v->ownsValues);
  emxDestroyArray_real_T(v);
}

TEST(EmxArray, GrowthBeyondInt32IsRefused) {
  emxArray_real_T *a = emxCreate_real_T(4, 1);
  // The sum is formed in 64 bits, since INT_MAX + 1 would overflow an int before the call.
  EXPECT_FALSE(reserveElements(a, 4, int64_t{INT_MAX} + 1));
  EXPECT_EQ(a->allocated, 4);
  // Two large dimensions whose product overflows int32.
  emxArray_real_T *b = emxCreate_real_T(1, 65536);
  EXPECT_FALSE(resizeFirstDimension(b, 65536));
  // After a refusal the first length is 0, so the array reads as empty and no loop over its shape
  // can run past the storage, which stays at 65536 elements.
  EXPECT_EQ(b->shape[0], 0);
  EXPECT_EQ(b->allocated, 65536);
  emxDestroyArray_real_T(a);
  emxDestroyArray_real_T(b);
}

TEST(NonFinite, TestsAndConstants) {
  EXPECT_TRUE(kConstantsReadyAtLoad);
  EXPECT_TRUE(rtIsNaN(rtGetNaN()));
  // The sign is read with signbit because a NaN compares false with everything, so a test such as
  // less than zero cannot see it.
  EXPECT_TRUE(std::signbit(rtGetNaN()));
  EXPECT_TRUE(rtIsNaNF(rtGetNaNF()));
  EXPECT_TRUE(std::signbit(rtGetNaNF()));
  EXPECT_FALSE(rtIsNaN(0.0));
  EXPECT_FALSE(rtIsNaN(rtInf));
  EXPECT_TRUE(rtIsInf(rtGetInf()));
  EXPECT_TRUE(rtIsInf(rtGetMinusInf()));
  EXPECT_TRUE(rtIsInfF(rtGetInfF()));
  EXPECT_TRUE(rtIsInfF(rtGetMinusInfF()));
  EXPECT_LT(rtGetMinusInf(), 0.0);
  EXPECT_LT(rtGetMinusInfF(), 0.0f);
  EXPECT_FALSE(rtIsInf(0.0));
  EXPECT_FALSE(rtIsInf(rtNaN));
  EXPECT_FALSE(rtIsInfF(0.0f));
  EXPECT_FALSE(rtIsInfF(rtNaNF));
  EXPECT_FALSE(rtIsNaNF(1.0f));

  // Spoiling one double and one float constant shows that initialisation writes them again. The
  // load-time check is unaffected, as its result was stored before any test ran.
  rtNaN = 0.0;
  rtInfF = 0.0f;
  matlabCodedToolkit_initialize();
  EXPECT_TRUE(std::isnan(rtNaN));
  EXPECT_TRUE(std::isinf(rtInfF));
  matlabCodedToolkit_terminate();
  // Terminating must leave the constants usable, so NaN is still NaN afterwards.
  EXPECT_TRUE(std::isnan(rtNaN));
}

}  // namespace
