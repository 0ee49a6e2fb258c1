/*
 * Turns a composed message into output: a MessageLogger gathers text and its origin, and assigning
 * it to Log or LogAndThrow calls LogMessage. That passes the text to the installed handler or,
 * without one, prints a line to stderr. The handler and the program name are process-wide.
 */
#include "base/kaldi-error.h"

#include <atomic>
#include <cstring>
#include <iostream>

namespace kaldi {

int32 g_kaldi_verbose_level = 0;

namespace {
std::string program_name;
std::atomic<LogHandler> log_handler{nullptr};

const char *ShortFileName(const char *path) {
  if (path == nullptr) return "";
  const char *slash = std::strrchr(path, '/');
  return slash ? slash + 1 : path;
}
}  // namespace

void SetProgramName(const char *basename) {
  program_name = basename ? basename : "";
}

const char *GetProgramName() { return program_name.c_str(); }

MessageLogger::MessageLogger(LogMessageEnvelope::Severity severity,
                             const char *func, const char *file, int32 line) {
  envelope_.severity = severity;
  envelope_.func = func;
  // Keeps a pointer into the caller's path, not a copy: "base/x.cc" becomes "x.cc".
  envelope_.file = ShortFileName(file);
  envelope_.line = line;
}

void MessageLogger::LogMessage() const {
  // Loaded once, so a concurrent SetLogHandler cannot change it between the test and the call.
  LogHandler handler = log_handler.load();
  std::string text = GetMessage();
  if (handler != nullptr) {
    // The text is a local string; a handler that keeps the message must copy it.
    handler(envelope_, text.c_str());
    return;
  }
  std::ostringstream full;
  switch (envelope_.severity) {
    case LogMessageEnvelope::kInfo:
      full << "LOG (";
      break;
    case LogMessageEnvelope::kWarning:
      full << "WARNING (";
      break;
    case LogMessageEnvelope::kAssertFailed:
      full << "ASSERTION_FAILED (";
      break;
    case LogMessageEnvelope::kError:
      full << "ERROR (";
      break;
    default:
      // Positive severities land here: KALDI_VLOG(2) prints "VLOG[2] (".
      full << "VLOG[" << envelope_.severity << "] (";
  }
  full << program_name << ':' << envelope_.func << "():" << envelope_.file
       << ':' << envelope_.line << ") " << text << '\n';
  std::cerr << full.str();
}

void KaldiAssertFailure_(const char *func, const char *file, int32 line,
                         const char *cond_str) {
  MessageLogger logger(LogMessageEnvelope::kAssertFailed, func, file, line);
  logger << "Assertion failed: (" << cond_str << ")";
  MessageLogger::LogAndThrow() = logger;
}

LogHandler SetLogHandler(LogHandler handler) {
  return log_handler.exchange(handler);
}

}  // namespace kaldi
