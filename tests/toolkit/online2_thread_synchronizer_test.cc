// ThreadSynchronizer: a bounded buffer passed between two threads keeps
// every item in order under contention, SetAbort releases a stalled side,
// and misuse raises instead of deadlocking or unlocking what is not held.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <thread>
#include <vector>

#include "base/kaldi-error.h"
#include "online2/online-nnet2-decoding-threaded.h"

namespace kaldi {
namespace {

using Sync = ThreadSynchronizer;

// Items 0..n-1 through a buffer of at most `capacity`, each side unlocking
// with failure when it can do nothing, as the decoder's threads do.
std::vector<int> PassThrough(int n, size_t capacity) {
  Sync sync;
  std::deque<int> buffer;
  std::vector<int> received;
  std::thread producer([&] {
    int next = 0;
    while (next < n) {
      if (!sync.Lock(Sync::kProducer)) return;
      if (buffer.size() >= capacity) {
        sync.UnlockFailure(Sync::kProducer);
        continue;
      }
      while (buffer.size() < capacity && next < n) buffer.push_back(next++);
      sync.UnlockSuccess(Sync::kProducer);
    }
  });
  while (static_cast<int>(received.size()) < n) {
    if (!sync.Lock(Sync::kConsumer)) break;
    if (buffer.empty()) {
      sync.UnlockFailure(Sync::kConsumer);
      continue;
    }
    received.push_back(buffer.front());
    buffer.pop_front();
    sync.UnlockSuccess(Sync::kConsumer);
  }
  producer.join();
  return received;
}

TEST(ThreadSynchronizerTest, BufferKeepsEveryItemInOrder) {
  for (size_t capacity : {1, 3, 50}) {
    std::vector<int> got = PassThrough(20000, capacity);
    ASSERT_EQ(got.size(), 20000u);
    for (int i = 0; i < 20000; i++) ASSERT_EQ(got[i], i) << capacity;
  }
}

TEST(ThreadSynchronizerTest, AbortReleasesAStalledSide) {
  Sync sync;
  ASSERT_TRUE(sync.Lock(Sync::kConsumer));
  ASSERT_TRUE(sync.UnlockFailure(Sync::kConsumer));
  bool result = true;
  std::thread stalled([&] { result = sync.Lock(Sync::kConsumer); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  sync.SetAbort();
  stalled.join();
  EXPECT_FALSE(result);
  EXPECT_FALSE(sync.Lock(Sync::kProducer));
}

TEST(ThreadSynchronizerTest, MisuseRaises) {
  Sync a;
  EXPECT_THROW(a.UnlockSuccess(Sync::kProducer), KaldiFatalError);
  ASSERT_TRUE(a.Lock(Sync::kProducer));
  EXPECT_THROW(a.Lock(Sync::kProducer), KaldiFatalError);
  EXPECT_THROW(a.UnlockFailure(Sync::kConsumer), KaldiFatalError);
  ASSERT_TRUE(a.UnlockFailure(Sync::kProducer));
  ASSERT_TRUE(a.Lock(Sync::kConsumer));
  EXPECT_THROW(a.UnlockFailure(Sync::kConsumer), KaldiFatalError);
  // Released by the refused call: both sides lock again.
  ASSERT_TRUE(a.Lock(Sync::kProducer));
  ASSERT_TRUE(a.UnlockSuccess(Sync::kProducer));
  ASSERT_TRUE(a.Lock(Sync::kConsumer));
  ASSERT_TRUE(a.UnlockSuccess(Sync::kConsumer));
}

TEST(ThreadSynchronizerTest, AnotherThreadMayUnlock) {
  Sync sync;
  std::thread([&] { ASSERT_TRUE(sync.Lock(Sync::kProducer)); }).join();
  EXPECT_TRUE(sync.UnlockSuccess(Sync::kProducer));
  EXPECT_TRUE(sync.Lock(Sync::kConsumer));
}

TEST(OnlineNnet2DecodingThreadedConfigTest, CheckRefusesBadValues) {
  OnlineNnet2DecodingThreadedConfig c;
  c.Check();
  int32 OnlineNnet2DecodingThreadedConfig::*fields[] = {
      &OnlineNnet2DecodingThreadedConfig::max_buffered_features,
      &OnlineNnet2DecodingThreadedConfig::feature_batch_size,
      &OnlineNnet2DecodingThreadedConfig::nnet_batch_size,
      &OnlineNnet2DecodingThreadedConfig::decode_batch_size};
  for (auto field : fields) {
    OnlineNnet2DecodingThreadedConfig bad;
    bad.*field = 0;
    EXPECT_THROW(bad.Check(), KaldiFatalError);
  }
  c.max_loglikes_copy = -1;
  EXPECT_THROW(c.Check(), KaldiFatalError);
}

}  // namespace
}  // namespace kaldi
