// Error reporting and logging of the toolkit: the KALDI_ERR / KALDI_WARN /
// KALDI_LOG / KALDI_VLOG streams, checked assertions and the log-handler hook.
#ifndef KALDI_BASE_KALDI_ERROR_H_
#define KALDI_BASE_KALDI_ERROR_H_

#include <limits>
#include <sstream>
#include <stdexcept>
#include <string>

#include "base/kaldi-types.h"

namespace kaldi {

// Verbosity threshold for KALDI_VLOG; messages above it are not composed.
extern int32 g_kaldi_verbose_level;
inline int32 GetVerboseLevel() { return g_kaldi_verbose_level; }
inline void SetVerboseLevel(int32 level) { g_kaldi_verbose_level = level; }

// Name printed in front of log messages by the default handler.
void SetProgramName(const char *basename);
const char *GetProgramName();

// Where a message comes from and how severe it is. Verbose messages have a
// positive severity equal to their verbosity level.
struct LogMessageEnvelope {
  enum Severity {
    kAssertFailed = -3,
    kError = -2,
    kWarning = -1,
    kInfo = 0,
  };
  int severity;
  const char *func;
  const char *file;
  int32 line;
};

// Thrown by KALDI_ERR and by failed assertions. The message is held by the
// std::runtime_error base; what() returns a fixed text, as the toolkit's does,
// so callers read the message through KaldiMessage().
class KaldiFatalError : public std::runtime_error {
 public:
  explicit KaldiFatalError(const std::string &message)
      : std::runtime_error(message) {}
  explicit KaldiFatalError(const char *message) : std::runtime_error(message) {}
  const char *what() const noexcept override {
    return "kaldi::KaldiFatalError";
  }
  const char *KaldiMessage() const { return std::runtime_error::what(); }
};

// Composes one message; hands it to the log handler (or prints it) when it is
// assigned to MessageLogger::Log(), and throws KaldiFatalError for errors.
class MessageLogger {
 public:
  MessageLogger(LogMessageEnvelope::Severity severity, const char *func,
                const char *file, int32 line);

  template <typename T>
  MessageLogger &operator<<(const T &val) {
    ss_ << val;
    return *this;
  }

  // Assigning a logger to Log() emits the message. For errors and failed
  // assertions it then throws KaldiFatalError carrying the message text.
  struct Log final {
    void operator=(const MessageLogger &logger) { logger.LogMessage(); }
  };
  struct LogAndThrow final {
    [[noreturn]] void operator=(const MessageLogger &logger) {
      logger.LogMessage();
      throw KaldiFatalError(logger.GetMessage());
    }
  };

  std::string GetMessage() const { return ss_.str(); }

 private:
  void LogMessage() const;

  LogMessageEnvelope envelope_;
  std::ostringstream ss_;
};

#define KALDI_ERR                                                 \
  ::kaldi::MessageLogger::LogAndThrow() = ::kaldi::MessageLogger( \
      ::kaldi::LogMessageEnvelope::kError, __func__, __FILE__, __LINE__)
#define KALDI_WARN                                        \
  ::kaldi::MessageLogger::Log() = ::kaldi::MessageLogger( \
      ::kaldi::LogMessageEnvelope::kWarning, __func__, __FILE__, __LINE__)
#define KALDI_LOG                                         \
  ::kaldi::MessageLogger::Log() = ::kaldi::MessageLogger( \
      ::kaldi::LogMessageEnvelope::kInfo, __func__, __FILE__, __LINE__)
#define KALDI_VLOG(v)                                                    \
  if ((v) <= ::kaldi::GetVerboseLevel())                                 \
  ::kaldi::MessageLogger::Log() =                                        \
      ::kaldi::MessageLogger((::kaldi::LogMessageEnvelope::Severity)(v), \
                             __func__, __FILE__, __LINE__)

// Raises KaldiFatalError "Assertion failed: (cond)" after logging it.
[[noreturn]] void KaldiAssertFailure_(const char *func, const char *file,
                                      int32 line, const char *cond_str);

// Assertions are always checked: a failure throws, it never aborts.
#define KALDI_ASSERT(cond)                                               \
  do {                                                                   \
    if (!(cond))                                                         \
      ::kaldi::KaldiAssertFailure_(__func__, __FILE__, __LINE__, #cond); \
  } while (0)
#define KALDI_PARANOID_ASSERT(cond) KALDI_ASSERT(cond)

#define KALDI_COMPILE_TIME_ASSERT(b) static_assert(b, "compile-time assertion")
#define KALDI_ASSERT_IS_INTEGER_TYPE(I)                   \
  static_assert(std::numeric_limits<I>::is_specialized && \
                    std::numeric_limits<I>::is_integer,   \
                "integer type required")
#define KALDI_ASSERT_IS_FLOATING_TYPE(F)                  \
  static_assert(std::numeric_limits<F>::is_specialized && \
                    !std::numeric_limits<F>::is_integer,  \
                "floating type required")

#define KALDI_DISALLOW_COPY_AND_ASSIGN(type) \
  type(const type &) = delete;               \
  void operator=(const type &) = delete

// The log handler receives every message (informational, verbose, warning,
// error) instead of the default printing to stderr.
typedef void (*LogHandler)(const LogMessageEnvelope &envelope,
                           const char *message);

// Installs a handler (null restores printing) and returns the previous one.
LogHandler SetLogHandler(LogHandler handler);

}  // namespace kaldi

#endif  // KALDI_BASE_KALDI_ERROR_H_
