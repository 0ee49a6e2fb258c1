/*
 * Formats characters for messages and pauses the calling thread; the two functions share no state.
 */
#include "base/kaldi-utils.h"

#include <cctype>
#include <chrono>
#include <sstream>
#include <thread>

namespace kaldi {

std::string CharToString(const char &c) {
  std::ostringstream ss;
  // The cast matters because isprint is undefined for negative values other than EOF.
  if (std::isprint(static_cast<unsigned char>(c)))
    ss << '\'' << c << '\'';
  else
    ss << "[character " << static_cast<int>(c) << ']';
  return ss.str();
}

void Sleep(double seconds) {
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
}

}  // namespace kaldi
