/*
 * Tests the bounded queue that passes minibatches from a producer to a consumer, and the rule
 * choosing how many dimensions a rank-limited matrix keeps. The queue can end in three ways:
 * Finish after the last item, Fail with an error, or Abandon. The tests fix what Push, Pop and
 * Error answer after each.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>
#include <vector>

#include "base/kaldi-error.h"
#include "nnet2/minibatch-queue.h"
#include "nnet2/nnet-limit-rank.h"

namespace kaldi {
namespace nnet2 {
namespace {

// With room for just 2 of the 100 items, the producer has to rely on the consumer making space.
TEST(MinibatchQueue, HandsOverEverythingInOrder) {
  MinibatchQueue<int> queue(2);
  std::vector<int> got;
  std::thread consumer([&]() {
    int item;
    while (queue.Pop(&item)) got.push_back(item);
  });
  for (int i = 0; i < 100; i++) {
    int item = i;
    ASSERT_TRUE(queue.Push(&item));
  }
  // Finish is what makes Pop return false once the queue is drained. Without it the consumer would
  // keep waiting and join would never return.
  queue.Finish();
  consumer.join();
  ASSERT_EQ(got.size(), 100u);
  for (int i = 0; i < 100; i++) EXPECT_EQ(got[i], i);
  EXPECT_FALSE(queue.Error());
}

TEST(MinibatchQueue, AFailureStopsTheProducerAndKeepsTheFirstError) {
  MinibatchQueue<int> queue(1);
  std::thread consumer([&]() {
    int item;
    queue.Pop(&item);
    queue.Fail(std::make_exception_ptr(std::runtime_error("first")));
    queue.Fail(std::make_exception_ptr(std::runtime_error("second")));
  });
  // The producer would wait for room forever without the failure.
  int pushed = 0;
  // The break skips the increment, so pushed counts accepted items only.
  for (int i = 0; i < 1000; i++, pushed++) {
    int item = i;
    if (!queue.Push(&item)) break;
  }
  consumer.join();
  EXPECT_LT(pushed, 1000);
  try {
    std::rethrow_exception(queue.Error());
  } catch (const std::runtime_error &e) {
    EXPECT_STREQ(e.what(), "first");
  }
}

// Everything runs in one thread, so the capacity must be at least 3 or the pushes would wait with
// nobody popping. After the failure new items are refused, but Pop still yields 0, 1, 2 before it
// returns false.
TEST(MinibatchQueue, WhatWasQueuedBeforeAFailureIsStillHandedOut) {
  MinibatchQueue<int> queue(3);
  for (int i = 0; i < 3; i++) {
    int item = i;
    ASSERT_TRUE(queue.Push(&item));
  }
  queue.Fail(std::make_exception_ptr(std::runtime_error("read error")));
  int item = 7;
  EXPECT_FALSE(queue.Push(&item));
  std::vector<int> got;
  while (queue.Pop(&item)) got.push_back(item);
  EXPECT_EQ(got, std::vector<int>({0, 1, 2}));
}

TEST(MinibatchQueue, AbandoningStopsBothSides) {
  MinibatchQueue<int> queue(1);
  int item = 1;
  ASSERT_TRUE(queue.Push(&item));
  // Unlike Fail, this drops the item already queued, so Pop returns false at once, and it leaves
  // no error behind.
  queue.Abandon();
  EXPECT_FALSE(queue.Push(&item));
  EXPECT_FALSE(queue.Pop(&item));
  EXPECT_FALSE(queue.Error());
}

TEST(LimitRank, RetainedDimension) {
  // The smaller root of (rows + cols) d - d^2 = p rows cols, rounded down.
  struct Case {
    int32 rows, cols;
    BaseFloat proportion;
    // For 64 by 195 at 0.75 the bound is 9360: d = 43 gives 259 * 43 - 43 * 43 = 9288, while 44
    // would give 9460. A want of 0 marks a case that must throw, as no dimension would be left.
    int32 want;
  } cases[] = {{64, 195, 0.75, 43},
               {67, 64, 0.75, 32},
               {10, 10, 1.0, 10},
               {100, 1, 0.5, 0},
               {512, 512, 0.5, 149}};
  for (const Case &c : cases) {
    if (c.want == 0) {
      EXPECT_THROW(LimitRankRetainedDim(c.rows, c.cols, c.proportion),
                   KaldiFatalError);
      continue;
    }
    int32 d = LimitRankRetainedDim(c.rows, c.cols, c.proportion);
    EXPECT_EQ(d, c.want) << c.rows << "x" << c.cols;
    double kept = (c.rows + c.cols) * d - 1.0 * d * d;
    // The small factor allows for rounding where the bound is met exactly, as with 10 by 10 at
    // 1.0.
    EXPECT_LE(kept, c.proportion * c.rows * c.cols * (1 + 1e-6));
  }
  // The proportion must be above 0 and at most 1.
  EXPECT_THROW(LimitRankRetainedDim(10, 10, 0.0), KaldiFatalError);
  EXPECT_THROW(LimitRankRetainedDim(10, 10, 1.5), KaldiFatalError);
}

}  // namespace
}  // namespace nnet2
}  // namespace kaldi
