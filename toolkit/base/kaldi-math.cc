/*
 * Supplies random draws and a power-of-two helper. The distributions all build on Rand, which uses
 * either the caller's state or the locked process-wide generator.
 */
#include "base/kaldi-math.h"

#include <mutex>

namespace kaldi {

int32 RoundUpToNearestPowerOfTwo(int32 n) {
  KALDI_ASSERT(n > 0);
  // Decrementing first keeps exact powers: 8 becomes 7, whose bits are already filled, and returns
  // 8; 9 becomes 8, fills to 15 and returns 16.
  n--;
  n |= n >> 1;
  n |= n >> 2;
  n |= n >> 4;
  n |= n >> 8;
  n |= n >> 16;
  return n + 1;
}

namespace {
std::mutex rand_mutex;
}

int Rand(struct RandomState *state) {
  if (state) return rand_r(&state->seed);
  std::lock_guard<std::mutex> lock(rand_mutex);
  return rand();
}

RandomState::RandomState() { seed = unsigned(Rand()) + 27437; }

bool WithProb(BaseFloat prob, struct RandomState *state) {
  KALDI_ASSERT(prob >= 0 && prob <= 1.1);
  if (prob == 0) return false;
  if (prob == 1.0) return true;
  // Example: 1e-8 passes with chance 1/128, then retries as 1.28e-6, and the product is again
  // 1e-8.
  if (prob * RAND_MAX < 128.0) {
    // Too small for one draw to resolve: draw with probability 1/128 first.
    if (Rand(state) < RAND_MAX / 128) return WithProb(prob * 128.0, state);
    return false;
  }
  return Rand(state) < (RAND_MAX + static_cast<BaseFloat>(1.0)) * prob;
}

int32 RandInt(int32 min_val, int32 max_val, struct RandomState *state) {
  KALDI_ASSERT(max_val >= min_val);
  if (max_val == min_val) return min_val;
  return min_val + static_cast<int32>(Rand(state)) %
                       static_cast<int32>(max_val + 1 - min_val);
}

// Multiplies uniform draws until the product drops to exp(-lambda); the count less one is the
// result. Lambda 0 gives 0.
int32 RandPoisson(float lambda, struct RandomState *state) {
  KALDI_ASSERT(lambda >= 0);
  float limit = std::exp(-lambda), p = 1.0;
  int32 k = 0;
  do {
    k++;
    p *= RandUniform(state);
  } while (p > limit);
  return k - 1;
}

void RandGauss2(float *a, float *b, RandomState *state) {
  KALDI_ASSERT(a != nullptr && b != nullptr);
  float u1 = RandUniform(state);
  float u2 = RandUniform(state);
  // RandUniform does not return 0, so the log stays finite.
  u1 = std::sqrt(-2.0f * std::log(u1));
  u2 = 2.0f * M_PI * u2;
  *a = u1 * std::cos(u2);
  *b = u1 * std::sin(u2);
}

void RandGauss2(double *a, double *b, RandomState *state) {
  float fa, fb;
  RandGauss2(&fa, &fb, state);
  *a = fa;
  *b = fb;
}

}  // namespace kaldi
