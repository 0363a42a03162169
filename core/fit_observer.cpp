/*
 * Default FitObserver behaviour: it never stops a fit and writes warnings and progress lines
 * unchanged to standard output. FormattedLine builds the text of a printf-style call.
 */
#include "fit_observer.hpp"

#include <cstdarg>
#include <cstdio>

namespace lumora {

bool FitObserver::ContinueAfter(const IterationFigures& /*figures*/) { return true; }

void FitObserver::Warn(const std::string& line) { std::fputs(line.c_str(), stdout); }

void FitObserver::Progress(const std::string& line) { std::fputs(line.c_str(), stdout); }

std::string FormattedLine(const char* format, ...) {
  std::va_list arguments;
  va_start(arguments, format);
  std::va_list measuring;
  va_copy(measuring, arguments);
  // The length is measured on a copy, because vsnprintf consumes the va_list it reads; a format
  // error yields an empty line.
  const int length = std::vsnprintf(nullptr, 0, format, measuring);
  va_end(measuring);
  std::string line(length > 0 ? static_cast<std::size_t>(length) : 0, '\0');
  if (length > 0) {
    std::vsnprintf(line.data(), line.size() + 1, format, arguments);
  }
  va_end(arguments);
  return line;
}

}  // namespace lumora
